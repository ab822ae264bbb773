// The guard of the C boundary: whatever a body throws becomes the status
// its entry gives for a call that failed inside, and the process goes on.
#include "common/c_boundary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/textres.h"
#include "tests/support/failing_new.h"
#include "tests/text/temp_dir.h"

namespace pvn {
namespace {

TEST(CBoundary, EveryExceptionBecomesTheFailedStatus) {
  const struct {
    const char *what;
    std::function<void()> raise;
  } cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); }},
      {"runtime_error", [] { throw std::runtime_error("inside"); }},
      {"not an exception class", [] { throw 42; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(guarded(uint16_t{7203}, [&]() -> uint16_t {
                c.raise();
                return 0;
              }),
              7203);
    int failures = 0;
    EXPECT_EQ(guarded_or([&]() -> int { c.raise(); return 1; }, [&]() noexcept { ++failures; return -1; }),
              -1);
    EXPECT_EQ(failures, 1);
    bool ran_to_end = false;
    guarded_void([&] {
      c.raise();
      ran_to_end = true;
    });
    EXPECT_FALSE(ran_to_end);
  }
}

TEST(CBoundary, ABodyThatReturnsGivesItsOwnResult) {
  EXPECT_EQ(guarded(uint16_t{7203}, [] { return uint16_t{7201}; }), 7201);
  int failures = 0;
  EXPECT_EQ(guarded_or([] { return 5; }, [&]() noexcept { ++failures; return -1; }), 5);
  EXPECT_EQ(failures, 0);
  const char *none = guarded(static_cast<const char *>(nullptr), [] { return "text"; });
  EXPECT_STREQ(none, "text");
}

// A real entry: each allocation inside trs_txtopen fails in turn. Every
// such call answers 0 (not opened) instead of ending the process, and the
// component still opens and reads the file afterwards.
TEST(CBoundary, AnEntryWhoseAllocationFailsAnswersItsFailedStatus) {
  pvn::testing::TempDir dir;
  const std::string path = dir.write("GUARD.TXT", "12\tTwelve\n13\tThirteen\n");
  unsigned failed_calls = 0;
  for (unsigned nth = 1;; ++nth) {
    ASSERT_LT(nth, 1000u) << "the open never got through";
    uint32_t handle = 0;
    test::fail_new_at(nth);
    const int32_t opened = trs_txtopen(path.c_str(), &handle);
    const bool failed = test::new_failed();
    if (!failed) {
      ASSERT_EQ(opened, 1);
      EXPECT_EQ(trs_txtclose(&handle), 1);
      break;
    }
    SCOPED_TRACE(nth);
    ++failed_calls;
    if (opened == 1) {
      // A failure the component absorbed itself: the file is open all the same.
      EXPECT_EQ(trs_txtclose(&handle), 1);
    } else {
      EXPECT_EQ(opened, 0);
    }
  }
  EXPECT_GT(failed_calls, 0u);
  uint32_t handle = 0;
  ASSERT_EQ(trs_txtopen(path.c_str(), &handle), 1);
  char text[32] = {};
  EXPECT_EQ(trs_txtget(&handle, 13, text, sizeof text), 1);
  EXPECT_STREQ(text, "Thirteen");
  EXPECT_EQ(trs_txtclose(&handle), 1);
}

}  // namespace
}  // namespace pvn
