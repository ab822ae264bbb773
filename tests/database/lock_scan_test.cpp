// Taking blocks off scan and locking them, as the transport sees it.
#include "tests/database/admin_fixture.h"

namespace pvn::test {
namespace {

using Lines = std::vector<std::string>;

class LockScan : public Admin {
 protected:
  // The first requests of every off-scan: the node's scan state.
  const Lines kState = {"1 .A_SACST", "2 .A_SACST"};
  static Lines join(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Queues n plain successful answers, one per request the test lets through.
  static void answer_defaults(int n) {
    for (int i = 0; i < n; ++i) scripted::answer("N1", Answer());
  }
};

TEST_F(LockScan, OffscanWritesTheScanFlagAndPollsUntilTheNodeConfirms) {
  answer_defaults(4);  // state lookup and read, B_SCAN lookup and write
  scripted::answer("N1", Answer().value(0, uint8_t{1}));
  scripted::answer("N1", Answer().value(0, uint8_t{0}));
  // The flag reads 1 on the first poll and 0 on the second, so two polls follow the write.
  EXPECT_EQ(pvn_block_offscan2("N1", "FT101", 0x4321), 0);
  EXPECT_EQ(trace(), join(kState, {"1 FT101.B_SCAN", "3 FT101.B_SCAN", "2 FT101.B_SCAN",
                                   "2 FT101.B_SCAN"}));
  // Request 3 is the write of 0 into B_SCAN, made with the caller's key.
  auto write = scripted::requests()[3];
  EXPECT_EQ(write.key, 0x4321u);
  EXPECT_EQ(write.data, (std::vector<uint8_t>{0}));
  // The default key.
  scripted::clear_requests();
  EXPECT_EQ(pvn_block_offscan("N1", "FT101"), 0);
  // pvn_block_offscan makes the same write with the key 0xFFFF.
  EXPECT_EQ(scripted::requests()[3].key, 0xFFFFu);
}

TEST_F(LockScan, StoppedScanProcessingTakesNothingOffScan) {
  scripted::set_default_value("A_SACST", scripted::text_of("stop ", 6));
  // Once A_SACST reports scan processing stopped, the call returns 0 without touching the block.
  EXPECT_EQ(pvn_block_offscan2("N1", "FT101", 1), 0);
  EXPECT_EQ(trace(), kState);
}

TEST_F(LockScan, UnreadableScanStateIsTakenAsRunning) {
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO));
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO));
  EXPECT_EQ(pvn_block_offscan2("N1", "FT101", 1), 0);
  // The B_SCAN write still goes out, as the fourth request.
  EXPECT_EQ(scripted::requests()[3].code, PVN_REQ_WRITE);
}

TEST_F(LockScan, AnswersToTheOffscanWrite) {
  struct Case {
    uint16_t write_error;
    uint16_t status;
    Lines after_write;
  } cases[] = {
      {1754, 0, {}},   // off scan already: no confirmation awaited
      {1785, 0, {}},
      {1776, 1776, {}},  // refused: the node's error
      {0, 0, {"2 FT101.B_SCAN"}},
  };
  // Errors 1754 and 1785 count as success and are not followed by a poll. Any other error is
  // returned, and 0 leads to polling.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.write_error);
    scripted::clear_requests();
    answer_defaults(3);
    scripted::answer("N1", Answer().error(0, c.write_error));
    EXPECT_EQ(pvn_block_offscan2("N1", "FT101", 1), c.status);
    EXPECT_EQ(trace(), join(join(kState, {"1 FT101.B_SCAN", "3 FT101.B_SCAN"}), c.after_write));
  }
}

TEST_F(LockScan, UnknownBlockIsReportedWithoutAWrite) {
  answer_defaults(2);
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));
  EXPECT_EQ(pvn_block_offscan2("N1", "NOSUCH", 1), PVN_E_NOT_LOOKED_UP);
  // When the B_SCAN lookup fails, its error is returned and no write is made.
  EXPECT_EQ(trace(), join(kState, {"1 NOSUCH.B_SCAN"}));
}

TEST_F(LockScan, FailedPollEndsTheWaitWithItsStatus) {
  answer_defaults(4);
  scripted::answer("N1", Answer().with_status(1601));
  EXPECT_EQ(pvn_block_offscan2("N1", "FT101", 1), 1601);
  // Two state requests, the lookup, the write, and the failing poll make five requests.
  EXPECT_EQ(scripted::request_count(), 5u);
}

TEST_F(LockScan, FlagThatNeverDropsEndsAfterTwentyPolls) {
  scripted::set_default_value("B_SCAN", {1});
  EXPECT_EQ(pvn_block_offscan2("N1", "FT101", 1), 0);
  auto sent = scripted::requests();
  // After 20 reads with the flag still up, the wait ends and returns 0 rather than an error.
  ASSERT_EQ(sent.size(), 4u + 20u);
  EXPECT_EQ(sent.back().code, PVN_REQ_READ);
}

TEST_F(LockScan, LockTakesOffScanLocksAndSetsScanInit) {
  EXPECT_EQ(pvn_block_lock("N1", "FT101"), 0);
  EXPECT_EQ(trace(), join(kState, {"1 FT101.B_SCAN", "3 FT101.B_SCAN", "2 FT101.B_SCAN",
                                   "1 FT101.A_LOCK", "3 FT101.A_LOCK", "1 FT101.B_SINIT",
                                   "3 FT101.B_SINIT"}));
  auto sent = scripted::requests();
  // From the B_SCAN lookup onward, every request of a lock uses the admin key, not a key chosen by
  // the caller.
  for (size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].key, kAdminKey) << i;
  // The lock writes an eight-byte empty text into A_LOCK, and B_SINIT gets the value 1.
  EXPECT_EQ(sent[6].data, scripted::text_of("", 8));
  EXPECT_EQ(sent[8].data, (std::vector<uint8_t>{1}));
}

TEST_F(LockScan, FailedScanInitUnlocksOnceAndIsReturned) {
  answer_defaults(8);  // off scan, lock, B_SINIT lookup
  scripted::answer("N1", Answer().error(0, 1772));
  EXPECT_EQ(pvn_block_lock("N1", "FT101"), 1772);
  Lines t = trace();
  // The off-scan (5), the lock (2) and the B_SINIT lookup and failed write make 9 requests. One
  // unlock, its lookup and write, brings the total to 11.
  ASSERT_EQ(t.size(), 11u);
  EXPECT_EQ(t[9], "1 FT101.A_UNLOC");
  EXPECT_EQ(t[10], "3 FT101.A_UNLOC");
}

TEST_F(LockScan, FailedLockEndsTheLock) {
  answer_defaults(6);
  scripted::answer("N1", Answer().error(0, 1776));
  EXPECT_EQ(pvn_block_lock("N1", "FT101"), 1776);
  // A refused A_LOCK write ends the call with no B_SINIT and no unlock.
  EXPECT_EQ(trace().back(), "3 FT101.A_LOCK");
}

TEST_F(LockScan, NullNamesGive100) {
  EXPECT_EQ(pvn_block_offscan2(nullptr, "T", 1), 100);
  EXPECT_EQ(pvn_block_offscan("N1", nullptr), 100);
  EXPECT_EQ(pvn_block_lock("N1", nullptr), 100);
  EXPECT_EQ(scripted::request_count(), 0u);
}

}  // namespace
}  // namespace pvn::test
