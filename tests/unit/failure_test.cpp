// Failures that only the platform can cause: every allocation the library
// makes, a shareable-memory mapping, a worker thread. The library's objects
// are linked into this program, so the platform's seams are within reach
// of the faults of tests/support/platform_faults.h.
#include <gtest/gtest.h>

#include <string>

#include "platform/os.h"
#include "platform/osext.h"
#include "tests/support/platform_faults.h"
#include "tests/unit/unit_fixture.h"
#include "tests/support/test_nodes.h"
#include "tests/support/test_text.h"

namespace pvn::test {
namespace {

class Failures : public Scripted {
 protected:
  void TearDown() override {
    os_test_fail_alloc(0);
    os_test_fail_thread(0);
    osext_test_fail_map(0);
    Scripted::TearDown();
  }
};

TEST_F(Failures, GroupCreationFreesWhatItAllocated) {
  for (unsigned n : {1u, 2u}) {
    os_test_fail_alloc(n);
    EXPECT_EQ(pvn_define_group(3, 0), nullptr) << n;
  }
  os_test_fail_alloc(0);
}

// Each allocation of a first definition fails in turn: the definition
// fails cleanly, the slot stays free, and the next definition works.
TEST_F(Failures, EveryAllocationOfADefinitionCanFail) {
  bool succeeded = false;
  int failed = 0;
  for (unsigned n = 1; n < 40 && !succeeded; ++n) {
    Group *g = pvn_define_group(0, 0);
    ASSERT_NE(g, nullptr);
    os_test_fail_alloc(n);
    uint32_t h = pvn_define_ntf(g, "N1", "FT101", "F_CV", nullptr);
    os_test_fail_alloc(0);
    succeeded = h != PVN_NO_HANDLE;
    if (!succeeded) {
      ++failed;
      EXPECT_EQ(pvn_query_count(g), 0) << n;
      uint32_t again = pvn_define_ntf(g, "N1", "FT101", "F_CV", nullptr);
      EXPECT_NE(again, PVN_NO_HANDLE) << n;
      EXPECT_EQ(again >> 16, 0u) << n;  // the empty slot was taken again
    }
    pvn_delete_group(g);
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GE(failed, 10);  // the record, its address block, seven arrays, two names
}

TEST_F(Failures, FailedGrowthKeepsTheItemsDefinedSoFar) {
  for (int i = 0; i < 40; ++i) define("N1", ("T" + std::to_string(i)).c_str(), "F_CV");
  os_test_fail_alloc(1);
  EXPECT_EQ(pvn_define_ntf(group_, "N1", "T40", "F_CV", nullptr), PVN_NO_HANDLE);
  os_test_fail_alloc(0);
  EXPECT_EQ(pvn_query_count(group_), 40);
  char tag[31];
  pvn_query_ntf(group_, 39, nullptr, tag, nullptr, nullptr);
  EXPECT_STREQ(tag, "T39");
  EXPECT_EQ(pvn_define_ntf(group_, "N1", "T40", "F_CV", nullptr) & 0xFFFF, 40u);
}

TEST_F(Failures, DataBufferThatCannotBeAllocatedGives99) {
  uint32_t h = define("N1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::clear_requests();
  os_test_fail_alloc(1);
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, h), PVN_E_NO_MEMORY);
  EXPECT_EQ(scripted::request_count(), 0u);  // nothing was sent
  os_test_fail_alloc(1);
  float f = 1;
  EXPECT_EQ(pvn_set_float(group_, h, &f), PVN_E_NO_MEMORY);
  os_test_fail_alloc(0);
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, h), 0);
}

TEST_F(Failures, SlotArrayThatCannotGrowLeavesTheGroupAsItWas) {
  Group *g = pvn_define_group(0, 0);
  os_test_fail_alloc(1);
  EXPECT_EQ(pvn_define_ntf(g, "N1", "A", "F_CV", nullptr), PVN_NO_HANDLE);
  os_test_fail_alloc(0);
  EXPECT_EQ(pvn_query_max_nodes(g), 0);
  pvn_delete_group(g);
}

TEST_F(Failures, WorkerThatCannotStartDeletesOnTheCallersThread) {
  pvn_begin_asyncronous_pvn();
  os_test_fail_thread(1);
  Group *g = pvn_define_group(1, 0);
  pvn_define_ntf(g, "N1", "A", "F_CV", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  scripted::hold_next("N1");
  pvn_read(g);
  scripted::release_after(std::chrono::milliseconds(20), "N1");
  pvn_delete_group_async(g);  // waits for the read itself
  EXPECT_EQ(scripted::pending(), 0u);
  EXPECT_EQ(scripted::timeouts(), 0u);
  pvn_end_asyncronous_pvn();
}

TEST_F(Failures, ShareableMemoryThatCannotBeMappedEndsTheProcess) {
  pvn::test_nodes::set_shared_memory("N2", 4096);
  osext_test_fail_map(1);
  EXPECT_EXIT(pvn_define_ntf(group_, "N2", "A", "F_CV", nullptr), ::testing::ExitedWithCode(1),
              test_text::box_text("Allocation of Shareable Memory Failed"));
  osext_test_fail_map(0);
  // Mapped, the node keeps its region until it is destroyed.
  uint32_t h = define("N2", "A", "F_CV");
  EXPECT_NE(h, PVN_NO_HANDLE);
  pvn_lookup(group_);
  pvn_wait(group_);
  auto r = scripted::last_request();
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(uint32_t{r.record->shm_size}, 4096u);
  EXPECT_NE(static_cast<void *>(r.record->shm_base), nullptr);
}

}  // namespace
}  // namespace pvn::test
