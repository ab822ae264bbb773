// The own node's names, and the machine name handed to the node services
// (seen by a spy that stands in for the services' call: POSIX only, where
// the dynamic linker lets a program interpose a library's symbol).
#include <cstdint>

#include "tests/support/machine_name_spy.h"
#include "tests/support/test_nodes.h"
#include "tests/unit/unit_fixture.h"

namespace pvn::test {
namespace {

TEST(Identity, NamesComeFromTheNodeServices) {
  pvn::test_nodes::reset();
  pvn::test_nodes::add_node("HOST1", true);
  pvn::test_nodes::set_my_node("HOST1");
  char name[17] = {};
  EXPECT_EQ(pvn_get_myname(name), 0);
  EXPECT_STREQ(name, "HOST1");
  char physical[17] = {};
  EXPECT_EQ(pvn_get_my_physical_name(physical), 0);
  EXPECT_NE(physical[0], '\0');
  machine_name_spy::reset();
  EXPECT_EQ(pvn_get_machine_name(7, 9), 0);
  uint32_t a = 0, b = 0;
  EXPECT_EQ(machine_name_spy::calls(&a, &b), 1u);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 9u);
  EXPECT_EQ(pvn_get_myname(nullptr), PVN_E_BAD_ARGUMENT);
  pvn::test_nodes::reset();
}

}  // namespace
}  // namespace pvn::test
