// A fixture for unit tests of the library against the scripted transport:
// nodes N1, N2 (local) and R1 (remote) are known to the node services.
#ifndef PVN_TESTS_UNIT_UNIT_FIXTURE_H
#define PVN_TESTS_UNIT_UNIT_FIXTURE_H

#include <gtest/gtest.h>

#include "include/pvn.h"
#include "platform/nodehost.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/test_nodes.h"

namespace pvn::test {

namespace scripted = pvn::scripted;

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted::plug_in();
    scripted::reset();
    pvn::test_nodes::reset();
    pvn::test_nodes::add_node("N1", true);
    pvn::test_nodes::add_node("N2", true);
    pvn::test_nodes::add_node("R1", false);
    group_ = pvn_define_group(1, 0);
  }
  void TearDown() override {
    scripted::release_all();
    pvn_delete_group(group_);
    scripted::reset();
  }

  uint32_t define(const char *node, const char *tag, const char *field,
                  const DbAddress *address = nullptr) {
    uint32_t h = pvn_define_ntf(group_, node, tag, field, address);
    EXPECT_NE(h, PVN_NO_HANDLE);
    return h;
  }
  void lookup_and_read() {
    pvn_lookup(group_);
    pvn_wait(group_);
    pvn_read(group_);
    pvn_wait(group_);
  }
  static std::vector<uint8_t> codes(const std::vector<scripted::Request> &requests) {
    std::vector<uint8_t> out;
    for (const auto &r : requests) out.push_back(r.code);
    return out;
  }

  Group *group_ = nullptr;
};

}  // namespace pvn::test

#endif
