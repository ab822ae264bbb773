// Tag, field and node listings against the embedded database, through the
// list pseudo-fields and, on a node that answers only the legacy ones,
// number by number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "platform/nodehost.h"
#include "tests/e2e/demo_copies.h"

namespace {

namespace fs = std::filesystem;

// These are the tags both demo copies are expected to list under type AI.
const std::set<std::string> kDemoInputs = {"FT101", "LT101", "TT101", "PT101", "FT102", "AT101"};

class Listings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OLD uses a copy of the same demo database marked legacy, so it lists the same tags. FAR only
    // names a remote address.
    dir_ = pvn::test::make_demo_copies("pvn-e2e-enum", {"plant.pdb", "old.pdb"},
                                       "[node]\nname = \"LST\"\n"
                                       "[nodes.LST]\nlocal = true\ndatabase = \"plant.pdb\"\n"
                                       "[nodes.OLD]\nlocal = true\ndatabase = \"old.pdb\"\n"
                                       "legacy = true\n"
                                       "[nodes.FAR]\naddress = \"127.0.0.1:7420\"\n");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Every tag of a type, in pieces of `piece`, with one context.
  static std::set<std::string> all_tags(const char *node, uint8_t type, uint16_t piece,
                                        const char *filter, int *calls) {
    std::set<std::string> out;
    EnumContext context{};
    // Each slot holds one NUL-terminated name and is read from its start.
    std::vector<char> buffer(piece * PVN_TAG_SLOT);
    *calls = 0;
    // The context carries the position from call to call. A call may return names together with
    // PVN_E_LIST_END. Any other nonzero status, or more than 20 calls, stops the loop so that it
    // cannot run forever.
    for (;;) {
      uint16_t count = 0;
      uint16_t status = pvn_enum_all_tags(node, type, filter, buffer.data(), piece, &count, &context);
      ++*calls;
      for (int i = 0; i < count; ++i) out.insert(&buffer[i * PVN_TAG_SLOT]);
      if (status == PVN_E_LIST_END) break;
      EXPECT_EQ(status, 0);
      if (status != 0 || *calls > 20) break;
    }
    return out;
  }

  static fs::path dir_;
};

fs::path Listings::dir_;

TEST_F(Listings, TagsOfATypeInPiecesWithAndWithoutAFilter) {
  uint16_t ai = pvn_type_to_index("LST", "AI");
  ASSERT_NE(ai, 0);
  int calls = 0;
  EXPECT_EQ(all_tags("LST", static_cast<uint8_t>(ai), 4, "", &calls), kDemoInputs);
  // Six tags in pieces of 4 take two calls: 4 with status 0, then 2 with PVN_E_LIST_END.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(all_tags("LST", static_cast<uint8_t>(ai), 50, "FT*", &calls),
            (std::set<std::string>{"FT101", "FT102"}));
  // The pattern was reset after the listing.
  EXPECT_EQ(all_tags("LST", static_cast<uint8_t>(ai), 50, "", &calls), kDemoInputs);
}

TEST_F(Listings, LegacyNodeIsListedByNumber) {
  uint16_t ai = pvn_type_to_index("OLD", "AI");
  ASSERT_NE(ai, 0);
  int calls = 0;
  EXPECT_EQ(all_tags("OLD", static_cast<uint8_t>(ai), 4, "", &calls), kDemoInputs);
  std::vector<char> tags(10 * PVN_TAG_SLOT);
  uint16_t ipns[10], cursor = 0, count = 0;
  // Ten slots hold all six tags, so one call reaches the end of the list.
  EXPECT_EQ(pvn_enum_tags("OLD", tags.data(), ipns, ai, &cursor, 10, &count), PVN_E_LIST_END);
  EXPECT_EQ(count, kDemoInputs.size());
  EXPECT_TRUE(kDemoInputs.count(&tags[0]));
}

TEST_F(Listings, FieldsAreTheSameThroughTheListAndByNumber) {
  for (const char *node : {"LST", "OLD"}) {
    uint16_t ai = pvn_type_to_index(node, "AI");
    std::vector<char> fields(200 * PVN_FIELD_SLOT);
    uint16_t count = 0;
    EnumContext context{};
    // Two hundred slots hold every field, so either status may end this single call.
    uint16_t status = pvn_enum_all_fields(node, static_cast<uint8_t>(ai), fields.data(), 200,
                                          &count, &context);
    EXPECT_TRUE(status == 0 || status == PVN_E_LIST_END) << node << " " << status;
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) names.insert(&fields[i * PVN_FIELD_SLOT]);
    for (const char *f : {"F_CV", "A_DESC", "A_NEXT", "A_PREV", "F_HILIM"})
      EXPECT_TRUE(names.count(f)) << node << " lacks " << f;
  }
}

TEST_F(Listings, NodesKnownToTheServicesAndTheOwnNode) {
  char names[10 * PVN_NODE_SLOT];
  uint16_t cursor = 0, count = 0;
  // The test expects this status and still reads count names.
  EXPECT_EQ(pvn_enum_scada_nodes(names, &cursor, 10, &count), PVN_E_BAD_ARGUMENT);
  std::set<std::string> seen;
  for (int i = 0; i < count; ++i) seen.insert(names + i * PVN_NODE_SLOT);
  // LST is both the own node and one of the configured nodes, and the set counts it once.
  EXPECT_EQ(seen, (std::set<std::string>{"LST", "OLD", "FAR"}));
}

}  // namespace
