// Completion as the caller sees it: the data_valid state after each kind of
// request and outcome, the statuses that mean lost data, and the node
// services' node_flag, which turns the stamp check off.
#include <string>
#include <vector>

#include "tests/support/test_nodes.h"
#include "tests/unit/unit_fixture.h"

namespace pvn::test {
namespace {

using Codes = std::vector<uint8_t>;
using scripted::Answer;

class Completion : public Scripted {
 protected:
  // A fresh group with one float item on N1, looked up; the record the
  // transport receives.
  const ScadaNode *fresh_node() {
    pvn_delete_group(group_);
    scripted::reset();
    group_ = pvn_define_group(1, 0);
    item_ = define("N1", "FT101", "F_CV");
    pvn_lookup(group_);
    pvn_wait(group_);
    return scripted::last_request().record;
  }
  void read_answered(uint16_t status) {
    scripted::answer("N1", Answer().with_status(status));
    pvn_read(group_);
    pvn_wait(group_);
  }

  uint32_t item_ = PVN_NO_HANDLE;
};

// The statuses of lost data: the node or the connection to it failed.
constexpr uint16_t kConnectionStatuses[] = {
    1600, 1601, 1603, 1605, 1606, 1608, 1609, 1610, 1611, 1613, 1614, 1615,
    1617, 1618, 1619, 1620, 1621, 1622, 1623, 1624, 1625, 1626, 1633, 1634,
    1635, 1636, 1638, 1650, 1651, 1665, 1666, 1667, 1670, 1671, 1679};

TEST_F(Completion, DataValidFollowsEachRequestAndOutcome) {
  enum class Op { kRead, kWrite };
  struct Step {
    Op op;
    std::vector<uint16_t> answers;  // statuses of the requests this step sends, in order
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    uint8_t data_valid;
  };
  const Step read{Op::kRead, {0}};
  const Step write{Op::kWrite, {0}};
  // A read answered 1762, the lookup it starts, the read repeated.
  const Step read_1762{Op::kRead, {PVN_E_LOOKUP_AGAIN, 0, 0}};
  const Case cases[] = {
      {"first read", {read}, 1},
      {"refreshed read", {read, read}, 2},
      {"1762 on refreshed data ends as first data", {read, read, read_1762}, 1},
      {"1762 on first data", {read, read_1762}, 1},
      {"1762 whose lookup loses the connection",
       {read, {Op::kRead, {PVN_E_LOOKUP_AGAIN, 1601}}},
       3},
      {"1762 again on the repeated read",
       {read, read, {Op::kRead, {PVN_E_LOOKUP_AGAIN, 0, PVN_E_LOOKUP_AGAIN}}},
       0},
      {"write turns refreshed data into first data", {read, read, write}, 1},
      {"write keeps first data", {read, write}, 1},
      {"read after a write refreshes", {read, read, write, read}, 2},
      {"failed write classifies nothing", {read, read, {Op::kWrite, {1601}}}, 1},
      {"read losing the connection", {read, read, {Op::kRead, {1601}}}, 3},
      {"read failing otherwise", {read, read, {Op::kRead, {1725}}}, 0},
      {"first read failing", {{Op::kRead, {1725}}}, 0},
      {"good read after lost data", {read, {Op::kRead, {1601}}, read}, 2},
      {"good read after another failure", {read, {Op::kRead, {1725}}, read}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ScadaNode *node = fresh_node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->data_valid, 0);
    for (const Step &step : c.steps) {
      for (uint16_t status : step.answers) scripted::answer("N1", Answer().with_status(status));
      if (step.op == Op::kRead) {
        pvn_read(group_);
      } else {
        pvn_write(group_);
      }
      pvn_wait(group_);
    }
    EXPECT_EQ(scripted::unused_answers(), 0u);  // every step sent what it meant to
    EXPECT_EQ(node->data_valid, c.data_valid);
  }
}

TEST_F(Completion, EveryConnectionStatusMeansLostData) {
  const ScadaNode *node = fresh_node();
  for (uint16_t status : kConnectionStatuses) {
    read_answered(0);  // data held before, so that the failure is a change
    ASSERT_NE(node->data_valid, 0);
    read_answered(status);
    EXPECT_EQ(node->data_valid, 3) << status;
    EXPECT_EQ(pvn_get_error(group_, item_), status);
  }
}

TEST_F(Completion, OtherFailuresMeanNoData) {
  // The neighbours of the connection statuses, and other answers a node gives.
  const uint16_t others[] = {1599, 1602, 1604, 1607, 1612, 1616, 1627, 1632, 1637, 1639,
                             1649, 1652, 1664, 1668, 1669, 1672, 1678, 1680, 99, 1207,
                             1709, 1750, 1914};
  const ScadaNode *node = fresh_node();
  for (uint16_t status : others) {
    read_answered(0);
    ASSERT_NE(node->data_valid, 0);
    read_answered(status);
    EXPECT_EQ(node->data_valid, 0) << status;
    EXPECT_EQ(pvn_get_error(group_, item_), status);
  }
}

TEST_F(Completion, NodeFlagFromTheServicesTurnsTheStampCheckOff) {
  struct Case {
    uint8_t node_flag;
    uint16_t error;  // of the read that sees the new stamp
    Codes next;      // what the read after it sends
  };
  const Case cases[] = {
      {0, PVN_E_STAMP_CHANGED, {PVN_REQ_LOOKUP, PVN_REQ_READ}},
      {1, 0, {PVN_REQ_READ}},
  };
  uint32_t stamp = 5000;
  for (const Case &c : cases) {
    SCOPED_TRACE(int{c.node_flag});
    test_nodes::set_local("N1", true, c.node_flag);
    fresh_node();
    // The services' flag reached the node.
    EXPECT_EQ(scripted::last_request().node_flag, c.node_flag);
    read_answered(0);
    scripted::set_stamp("N1", ++stamp);
    pvn_read(group_);
    pvn_wait(group_);
    EXPECT_EQ(pvn_get_error(group_, item_), c.error);
    scripted::clear_requests();
    pvn_read(group_);
    pvn_wait(group_);
    EXPECT_EQ(codes(scripted::requests()), c.next);
    EXPECT_EQ(pvn_get_error(group_, item_), 0);
  }
}

}  // namespace
}  // namespace pvn::test
