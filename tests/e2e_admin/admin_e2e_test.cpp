// Block administration against the embedded process database: the demo
// plant copied into a temporary directory, once served with every
// pseudo-field (node ADM) and once in legacy mode (node ADML), so that the
// library's fall-backs run against a real engine too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "platform/nodehost.h"
#include "tests/e2e/demo_copies.h"

namespace {

namespace fs = std::filesystem;

// The key passed with the A_UNLOC and A_SACST writes below; every other write in this file passes
// 0 as its key.
constexpr uint32_t kAdminKey = 0x06176D69u;

// Each test runs once per node name, ADM and then ADML, against databases copied once for the
// whole suite. The two modes use separate copies, so one mode's changes never reach the other.
// Within a mode nothing is restored: LIC101 stays deleted and FT101 stays off scan for the tests
// after them.
class AdminE2E : public ::testing::TestWithParam<const char *> {
 protected:
  static void SetUpTestSuite() {
    // The configuration names ADM as this node, serves both copies locally and marks only ADML as
    // legacy. The returned directory is what TearDownTestSuite removes.
    dir_ = pvn::test::make_demo_copies("pvn-e2e-admin", {"modern.pdb", "legacy.pdb"},
                                       "[node]\nname = \"ADM\"\n"
                                       "[nodes.ADM]\nlocal = true\ndatabase = \"modern.pdb\"\n"
                                       "[nodes.ADML]\nlocal = true\ndatabase = \"legacy.pdb\"\n"
                                       "legacy = true\n");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  const char *node() const { return GetParam(); }
  bool legacy() const { return std::string(node()) == "ADML"; }

  // The buffer starts as "?", so a failed read comes back as "?" and not as an empty text. An
  // empty text is what an unlocked A_LOCK reads as.
  std::string text(const char *tag, const char *field) {
    char buffer[256] = "?";
    EXPECT_EQ(pvn_get_one_ascii(node(), tag, field, buffer), 0) << tag << "." << field;
    return buffer;
  }
  // The lookup takes writable tag and field buffers, which it can fill in, as
  // LookupByAddressGivesTheNames shows. The 31-byte tag buffer limits tags to 30 characters, and
  // the empty field gives the block's own address.
  DbAddress block_address(const char *tag) {
    DbAddress a{};
    char t[31];
    char f[20] = "";
    std::strcpy(t, tag);
    EXPECT_EQ(pvn_one_time_lookup(node(), &a, t, f, nullptr), 0) << tag;
    return a;
  }
  // It starts at 0xFF, so a failed read cannot pass for the 0 or 1 the tests expect.
  uint8_t scan_flag(const char *tag) {
    uint8_t flag = 0xFF;
    EXPECT_EQ(pvn_get_one_binary(node(), tag, "B_SCAN", &flag), 0);
    return flag;
  }

  static fs::path dir_;
};

fs::path AdminE2E::dir_;

TEST_P(AdminE2E, DictionaryTablesDescribeTheBlockTypes) {
  const uint16_t ai = pvn_type_to_index(node(), "ai");
  ASSERT_GT(ai, 0);
  EXPECT_EQ(pvn_type_to_index(node(), "NOSUCH"), 0);
  char names[600];
  ASSERT_EQ(pvn_read_blk_names(node(), names, sizeof names), 0);
  // The names table gives 4 bytes to each type index with no terminator, so strnlen caps the read
  // at 4. Index 3, for example, is bytes 12 to 15. The 600-byte buffer is 150 types times 4 bytes.
  EXPECT_EQ(std::string(names + 4 * ai, strnlen(names + 4 * ai, 4)), "AI");
  uint16_t entries[150], sizes[150], used[150];
  ASSERT_EQ(pvn_read_blk_entries(node(), entries, sizeof entries), 0);
  ASSERT_EQ(pvn_read_blk_sizes(node(), sizes, sizeof sizes), 0);
  ASSERT_EQ(pvn_read_blk_used(node(), used, sizeof used), 0);
  EXPECT_GT(entries[ai], 0);
  EXPECT_GT(sizes[ai], 0);
  EXPECT_GE(used[ai], 2);  // FT101 and LT101 at least
  EXPECT_LE(used[ai], entries[ai]);
  // The legacy header holds types 0 to 39; the newer table all 150.
  EXPECT_EQ(entries[149] == 0xFFFF, legacy());
  uint32_t pdbsn = 0;
  ASSERT_EQ(pvn_read_actual_pdbsn(node(), &pdbsn), 0);
  EXPECT_NE(pdbsn, 0u);
  uint32_t size = 0;
  const DbAddress ft101 = block_address("FT101");
  ASSERT_EQ(pvn_read_sizeof_block(node(), &ft101, &size), 0);
  // In legacy mode an AI block has the fixed size 1836. Otherwise the size is a multiple of 1024
  // and at least the dictionary's size for the type.
  if (legacy()) {
    EXPECT_EQ(size, 1836u);
  } else {
    EXPECT_EQ(size % 1024, 0u);
    EXPECT_GE(size, sizes[ai]);
  }
}

TEST_P(AdminE2E, AddedBlockIsFoundLockedOffScanImagedAndDeleted) {
  const uint8_t ai = static_cast<uint8_t>(pvn_type_to_index(node(), "AI"));
  ASSERT_GT(ai, 0);
  uint32_t pdbsn_before = 0;
  ASSERT_EQ(pvn_read_actual_pdbsn(node(), &pdbsn_before), 0);
  ASSERT_EQ(pvn_add_block(node(), "new-ai1", ai), 0);
  // The same tag in another case counts as a duplicate, because tags are upper-cased before the
  // check.
  EXPECT_EQ(pvn_add_block(node(), "NEW-AI1", ai), PVN_E_BLOCK_EXISTS);
  uint32_t pdbsn_after = 0;
  ASSERT_EQ(pvn_read_actual_pdbsn(node(), &pdbsn_after), 0);
  EXPECT_NE(pdbsn_after, pdbsn_before);

  // Found under its upper-cased tag, with the type it was added as.
  const DbAddress block = block_address("NEW-AI1");
  EXPECT_EQ(block.TYPE, ai);
  EXPECT_EQ(text("NEW-AI1", "A_LOCK"), "");  // unlocked at the end of the add

  // Locking also takes the block off scan and sets B_SINIT to 1. Unlocking with A_UNLOC needs
  // kAdminKey.
  ASSERT_EQ(pvn_block_lock(node(), "NEW-AI1"), 0);
  EXPECT_EQ(text("NEW-AI1", "A_LOCK"), "LOCKED");
  EXPECT_EQ(scan_flag("NEW-AI1"), 0);
  uint8_t init = 0;
  EXPECT_EQ(pvn_get_one_binary(node(), "NEW-AI1", "B_SINIT", &init), 0);
  EXPECT_EQ(init, 1);
  EXPECT_EQ(pvn_set_one_ascii(node(), "NEW-AI1", "A_UNLOC", "", kAdminKey), 0);
  EXPECT_EQ(text("NEW-AI1", "A_LOCK"), "");

  // The image: what was read comes back when it is written.
  ASSERT_EQ(pvn_set_one_ascii(node(), "NEW-AI1", "A_DESC", "first", 0), 0);
  uint32_t size = 0;
  ASSERT_EQ(pvn_read_sizeof_block(node(), &block, &size), 0);
  // The buffer is 100 bytes larger than the block and filled with 0xEE. Since byte `size` stays
  // 0xEE afterwards, the read wrote exactly `size` bytes.
  std::vector<uint8_t> image(size + 100, 0xEE);
  ASSERT_EQ(pvn_read_block(node(), "new-ai1", nullptr, image.data(), image.size()), 0);
  EXPECT_EQ(image[size], 0xEE);
  std::vector<uint8_t> by_address(size);
  ASSERT_EQ(pvn_read_block(node(), nullptr, &block, by_address.data(), size), 0);
  EXPECT_TRUE(std::equal(by_address.begin(), by_address.end(), image.begin()));
  ASSERT_EQ(pvn_set_one_ascii(node(), "NEW-AI1", "A_DESC", "second", 0), 0);
  // A buffer one byte short is refused as a whole. The next line shows that A_DESC keeps "second".
  EXPECT_EQ(pvn_write_block(node(), "NEW-AI1", nullptr, image.data(), size - 1),
            PVN_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(text("NEW-AI1", "A_DESC"), "second");  // nothing was written
  // Writing the saved image back restores "first", first by tag and then by address at the write
  // below.
  ASSERT_EQ(pvn_write_block(node(), "NEW-AI1", nullptr, image.data(), size), 0);
  EXPECT_EQ(text("NEW-AI1", "A_DESC"), "first");
  ASSERT_EQ(pvn_set_one_ascii(node(), "NEW-AI1", "A_DESC", "third", 0), 0);
  ASSERT_EQ(pvn_write_block(node(), nullptr, &block, image.data(), size), 0);
  EXPECT_EQ(text("NEW-AI1", "A_DESC"), "first");

  ASSERT_EQ(pvn_delete_block(node(), "new-ai1", 0), 0);
  char tag[31] = "NEW-AI1";
  char field[20] = "";
  // After the delete the tag no longer resolves, and a second delete is refused as not looked up.
  EXPECT_NE(pvn_one_time_lookup(node(), nullptr, tag, field, nullptr), 0);
  EXPECT_EQ(pvn_delete_block(node(), "NEW-AI1", 0), PVN_E_NOT_LOOKED_UP);
}

TEST_P(AdminE2E, LookupByAddressGivesTheNames) {
  DbAddress a{};
  char tag[31] = "FT101";
  char field[20] = "A_DESC";
  ASSERT_EQ(pvn_one_time_lookup(node(), &a, tag, field, nullptr), 0);
  char no_tag[31] = "";
  char no_field[20] = "";
  uint32_t pdbsn = 0;
  // Given a filled address and empty names, the lookup writes the tag and field names and the
  // PDBSN back.
  ASSERT_EQ(pvn_one_time_lookup(node(), &a, no_tag, no_field, &pdbsn), 0);
  EXPECT_STREQ(no_tag, "FT101");
  EXPECT_STREQ(no_field, "A_DESC");
  EXPECT_NE(pdbsn, 0u);
}

TEST_P(AdminE2E, DeleteWithRelinkJoinsTheChain) {
  // Level chain: LT101 -> LIC101 -> LV101.
  ASSERT_EQ(text("LIC101", "A_PREV"), "LT101");
  // The second argument 1 asks for relinking. The neighbours LT101 and LV101 end up pointing at
  // each other.
  ASSERT_EQ(pvn_delete_block(node(), "LIC101", 1), 0);
  EXPECT_EQ(text("LT101", "A_NEXT"), "LV101");
  EXPECT_EQ(text("LT101", "A_LOCK"), "");  // unlocked after the repair
  EXPECT_EQ(text("LV101", "A_PREV"), "LT101");
}

TEST_P(AdminE2E, OffScanWaitsForTheFlagAndRespectsStoppedProcessing) {
  ASSERT_EQ(scan_flag("FT101"), 1);
  // A_SACST is written with an empty tag, which applies to the whole node. While it is STOP,
  // pvn_block_offscan still returns 0 but leaves the flag at 1.
  ASSERT_EQ(pvn_set_one_ascii(node(), "", "A_SACST", "STOP", kAdminKey), 0);
  EXPECT_EQ(pvn_block_offscan(node(), "FT101"), 0);
  EXPECT_EQ(scan_flag("FT101"), 1);  // nothing taken off scan
  ASSERT_EQ(pvn_set_one_ascii(node(), "", "A_SACST", "RUN", kAdminKey), 0);
  EXPECT_EQ(pvn_block_offscan(node(), "FT101"), 0);
  EXPECT_EQ(scan_flag("FT101"), 0);
  EXPECT_NE(pvn_block_offscan(node(), "NOSUCH"), 0);
}

TEST_P(AdminE2E, TagRulesAndUnknownTypesAreRefused) {
  const uint8_t ai = static_cast<uint8_t>(pvn_type_to_index(node(), "AI"));
  EXPECT_EQ(pvn_add_block(node(), "12.5", ai), PVN_E_TAG_NAME_RULES);
  // This tag is 31 characters, one more than the lookup buffers hold.
  EXPECT_EQ(pvn_add_block(node(), "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", ai), PVN_E_TAG_TOO_LONG);
  EXPECT_EQ(pvn_add_block(node(), "FT101", ai), PVN_E_BLOCK_EXISTS);
  // Type index 149 is refused in both modes.
  EXPECT_NE(pvn_add_block(node(), "NOTYPE1", 149), 0);
}

// The tests are named after their parameter, so each result shows as ADM or ADML.
INSTANTIATE_TEST_SUITE_P(Modes, AdminE2E, ::testing::Values("ADM", "ADML"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
