// The console dump of a group, checked line by line against its golden form.
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/unit/unit_fixture.h"

namespace pvn::test {
namespace {

using scripted::Answer;

// Captures what pvn_dump writes to stderr. The first place the group's address appears, printed
// with %p, becomes "<group>", so the golden text does not depend on where the group was allocated.
std::string dump(Group *group) {
  ::testing::internal::CaptureStderr();
  pvn_dump(group);
  std::string out = ::testing::internal::GetCapturedStderr();
  // The first line carries the group's address.
  char address[64];
  std::snprintf(address, sizeof address, "%p", static_cast<void *>(group));
  size_t at = out.find(address);
  if (at != std::string::npos) out.replace(at, std::strlen(address), "<group>");
  return out;
}

std::string golden(const char *name) {
  // The file is read in binary so its \r\n line ends reach the comparison unchanged.
  std::ifstream in(std::string(PVN_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Dump : public Scripted {};

TEST_F(Dump, GroupWithoutSlotsPrintsItsHeaderOnly) {
  Group *empty = pvn_define_group(0, 0);
  // A group defined with no slots prints its handle line, a node count of 0 and a blank line, each
  // ended by \r\n.
  EXPECT_EQ(dump(empty), "Dumping PVN Group - Handle=<group>\r\n Nodes in this group:0 \r\n\r\n");
  pvn_delete_group(empty);
}

TEST_F(Dump, NodeBlockMatchesTheGoldenOutput) {
  // A_DESC and L_CV are given text and 64-bit integer addresses, so the block shows one item of
  // each kind besides the floats.
  scripted::set_default_address("A_DESC", scripted::address_of(PVN_MACH_TEXT, 3, 0, 2, 24));
  scripted::set_default_address("L_CV", scripted::address_of(PVN_MACH_INT64, 3, 0, 9, 8));
  define("N1", "FT101", "F_CV");                              // 0
  uint32_t gone1 = define("N1", "GONE1", "F_CV");             // 1
  uint32_t gone2 = define("N1", "GONE2", "F_CV");             // 2
  define("N1", "FT101", "A_DESC");                            // 3
  define("N1", "A_VERY_LONG_TAG_NAME_OF_30_BYTE", "L_CV");    // 4 (cut)
  define("N2", "LT101", "F_CV");                              // slot 1: no data
  // The first answer is for the lookup and carries pdbsn 77. The second fills the read by item
  // index, and item 4 gets error 1721 as well as its value.
  scripted::answer("N1", Answer().with_pdbsn(77));
  scripted::answer("N1", Answer()
                             .value(0, 12.5f)
                             .text(3, "Feed flow", 24)
                             .value(4, int64_t{9})
                             .error(4, 1721));
  pvn_lookup(group_);
  pvn_wait(group_);
  // Items 1 and 2 are deleted after the lookup, so the N1 block holds deleted entries between
  // items 0 and 3.
  pvn_delete_ntf(group_, gone1);
  pvn_delete_ntf(group_, gone2);
  // Only slot 0 is read, so the N2 slot keeps no data in the dump.
  EXPECT_EQ(pvn_read1(group_, 0), 0);
  EXPECT_EQ(dump(group_), golden("dump_golden.txt"));
}

}  // namespace
}  // namespace pvn::test
