// The pvn tool against the scripted transport: what the tool sends for a
// write whose items do not all resolve, for a write the node refuses for
// want of the administration key, and a wait that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/nodehost.h"
#include "tests/support/scripted_transport.h"
#include "tests/support/test_nodes.h"
#include "tools/pvn/cli_app.h"

namespace pvn::cli {
namespace {

namespace scripted = pvn::scripted;
using Names = std::vector<std::string>;

class ToolOnScriptedNode : public testing::Test {
 protected:
  void SetUp() override {
    scripted::plug_in();
    scripted::reset();
    test_nodes::reset();
    test_nodes::add_node("N1", true);
    ::unsetenv("PVN_ADMIN_KEY");
    context_.out = &out_;
    context_.err = &err_;
    context_.own_node = OwnNode{"N1", 0};
  }
  void TearDown() override {
    scripted::release_all();
    scripted::reset();
    ::unsetenv("PVN_ADMIN_KEY");
  }
  int run(const std::vector<std::string> &args) {
    std::istringstream in;
    return run_arguments(args, context_, in);
  }
  // The writes sent: the fields of the items each carried.
  static std::vector<scripted::Request> writes() {
    std::vector<scripted::Request> out;
    for (const auto &r : scripted::requests()) {
      if (r.code == PVN_REQ_WRITE) out.push_back(r);
    }
    return out;
  }
  static Names fields_of(const scripted::Request &r) {
    Names out;
    for (const auto &item : r.items) {
      if (!item.field.empty()) out.push_back(item.tag + "." + item.field);
    }
    return out;
  }

  std::ostringstream out_, err_;
  Context context_;
};

TEST_F(ToolOnScriptedNode, WriteSendsOnlyTheItemsThatResolved) {
  scripted::answer("N1", scripted::Answer().error(1, PVN_E_NOT_LOOKED_UP));  // the lookup: B unknown
  EXPECT_EQ(run({"write", "N1:A.F_CV", "7", "N1:B.F_CV", "8", "N1:C.F_CV", "9"}), kExitFailed);
  auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fields_of(sent[0]), (Names{"A.F_CV", "C.F_CV"}));
  std::vector<uint8_t> values = scripted::bytes_of(7.0f);
  std::vector<uint8_t> nine = scripted::bytes_of(9.0f);
  values.insert(values.end(), nine.begin(), nine.end());
  EXPECT_EQ(sent[0].data, values);
  EXPECT_EQ(out_.str(), "N1:A.F_CV <- 7\nN1:C.F_CV <- 9\n");
  EXPECT_NE(err_.str().find("pvn: N1:B.F_CV: status 1750"), std::string::npos) << err_.str();
}

TEST_F(ToolOnScriptedNode, RefusedForWantOfTheKeyGoesAgainAloneWithTheKey) {
  scripted::set_default_address("A_LOCK", scripted::address_of(PVN_MACH_TEXT, 3, 7, 8217, 8));
  struct Case {
    const char *name;
    const char *env;  // PVN_ADMIN_KEY
    uint32_t key;
  } cases[] = {
      {"default key", nullptr, 0x06176D69u},
      {"key from the environment", "0x00C0FFEE", 0x00C0FFEEu},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    scripted::clear_requests();
    out_.str("");
    if (c.env != nullptr) ::setenv("PVN_ADMIN_KEY", c.env, 1);
    scripted::answer("N1", scripted::Answer());                   // the lookup
    scripted::answer("N1", scripted::Answer().error(0, 1775));    // the first write: A_LOCK refused
    EXPECT_EQ(run({"write", "N1:T.A_LOCK", "", "N1:T.F_HILIM", "5"}), kExitOk) << err_.str();
    auto sent = writes();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(fields_of(sent[0]), (Names{"T.A_LOCK", "T.F_HILIM"}));
    EXPECT_EQ(sent[0].key, 0xFFFFu);  // an ordinary write first
    EXPECT_EQ(fields_of(sent[1]), Names{"T.A_LOCK"});
    EXPECT_EQ(sent[1].key, c.key);
    EXPECT_EQ(sent[1].data, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(out_.str(), "N1:T.A_LOCK <- \nN1:T.F_HILIM <- 5\n");
  }
}

TEST_F(ToolOnScriptedNode, TimeoutEndsAWaitThatNeverCompletes) {
  // The program ends the process when the time runs out; here the expiry
  // lets the held request go, so that the command returns and the test
  // sees when the expiry came.
  std::atomic<int> expiries{0};
  std::atomic<double> seconds{0};
  Watchdog watchdog([&](double s) {
    seconds = s;
    ++expiries;
    scripted::release_all();
  });
  context_.watchdog = &watchdog;
  scripted::hold_next("N1");
  run({"--timeout", "0.2", "read", "N1:T.F_CV"});
  EXPECT_EQ(expiries.load(), 1);
  EXPECT_EQ(seconds.load(), 0.2);
  EXPECT_EQ(scripted::timeouts(), 0u);  // the transport's own limit was not reached

  // A command that ends in time leaves the watchdog disarmed.
  EXPECT_EQ(run({"--timeout", "0.2", "read", "N1:T.F_CV"}), kExitOk) << err_.str();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(expiries.load(), 1);
}

}  // namespace
}  // namespace pvn::cli
