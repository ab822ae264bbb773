// Asynchronous reads, polling and deferred group deletion.
#include <chrono>

#include "tests/unit/unit_fixture.h"

namespace pvn::test {
namespace {

using namespace std::chrono_literals;
using scripted::Answer;

class Async : public Scripted {};

// The read stays outstanding until each held request is released, and only then does polling give
// 0 and mark the data valid.
TEST_F(Async, PollingAnAsynchronousReadUntilItEnds) {
  uint32_t h = define("N1", "A", "F_CV");
  define("N2", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  // The next two requests are held, one for each node's part of the read. Releasing N1 alone still
  // polls as PVN_E_SCADA_BUSY, and only releasing N2 as well gives 0.
  scripted::hold_next({}, 2);
  pvn_read_async(group_);
  EXPECT_EQ(pvn_query_wait_async(group_), PVN_E_SCADA_BUSY);
  scripted::release("N1");
  EXPECT_EQ(pvn_query_wait_async(group_), PVN_E_SCADA_BUSY);  // N2 still runs
  scripted::release("N2");
  EXPECT_EQ(pvn_query_wait_async(group_), 0);
  EXPECT_EQ(pvn_get_error(group_, h), 0);
  EXPECT_EQ(pvn_is_data_valid(group_), 1);
}

TEST_F(Async, PollingAPlainReadIsRefused) {
  define("N1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::hold_next("N1");
  pvn_read(group_);
  // Polling an outstanding plain read is refused rather than answered as busy. Once pvn_wait has
  // ended that read, the same poll gives 0.
  EXPECT_EQ(pvn_query_wait_async(group_), PVN_E_BAD_ARGUMENT);
  scripted::release_all();
  pvn_wait(group_);
  EXPECT_EQ(pvn_query_wait_async(group_), 0);
}

TEST_F(Async, SecondAsynchronousReadSendsNothingWhileTheFirstRuns) {
  define("N1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::clear_requests();
  scripted::hold_next("N1");
  pvn_read_async(group_);
  pvn_read_async(group_);
  // Only one request is counted, and it is the asynchronous read, so the second call sent nothing
  // while the first was held.
  EXPECT_EQ(scripted::request_count(), 1u);
  EXPECT_EQ(scripted::last_request().code, PVN_REQ_READ_ASYNC);
}

TEST_F(Async, EarlierItemErrorsShowWhileAnAsynchronousReadRuns) {
  uint32_t a = define("N1", "A", "F_CV");
  uint32_t b = define("N1", "B", "F_CV");
  scripted::answer("N1", Answer());
  // The lookup is answered cleanly and the read by lookup_and_read gives item 1 (b) error 1721.
  // Those results must still show while the next read is held.
  scripted::answer("N1", Answer().error(1, 1721));
  lookup_and_read();
  scripted::hold_next("N1");
  pvn_read_async(group_);
  EXPECT_EQ(pvn_get_error(group_, a), 0);
  EXPECT_EQ(pvn_get_error(group_, b), 1721);
  EXPECT_EQ(pvn_value_changed(group_, a), 0);  // nothing while outstanding
}

TEST_F(Async, DeletionWithoutAsynchronousModeHappensAtOnce) {
  define("N1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  // The 30 ms delay keeps the read outstanding when the deletion starts.
  scripted::answer("N1", Answer().after(30ms));
  pvn_read(group_);
  pvn_delete_group_async(group_);  // waits for the read while destroying
  group_ = nullptr;
  // No pending request remains, so the deletion waited for the read before it returned.
  EXPECT_EQ(scripted::pending(), 0u);
}

TEST_F(Async, EndOfAsynchronousModeWaitsForEveryDeferredDeletion) {
  pvn_begin_asyncronous_pvn();
  for (int i = 0; i < 3; ++i) {
    Group *g = pvn_define_group(1, 0);
    pvn_define_ntf(g, i == 1 ? "R1" : "N1", "A", "F_CV", nullptr);
    pvn_lookup(g);
    pvn_wait(g);
    // The delays are 40, 60 and 80 ms for groups 0, 1 and 2, and group 1 reads R1 rather than N1.
    // Each deletion is deferred while its read is still running.
    scripted::answer(Answer().after(std::chrono::milliseconds(40 + 20 * i)));
    pvn_read(g);
    pvn_delete_group_async(g);
  }
  pvn_end_asyncronous_pvn();
  // With nothing pending, no answer unused and no timeout, ending asynchronous mode waited for all
  // three deferred deletions.
  EXPECT_EQ(scripted::pending(), 0u);
  EXPECT_EQ(scripted::unused_answers(), 0u);
  EXPECT_EQ(scripted::timeouts(), 0u);
}

}  // namespace
}  // namespace pvn::test
