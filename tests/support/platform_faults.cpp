// The countdowns behind tests/support/platform_faults.h, set into the
// platform's seams.
#include "tests/support/platform_faults.h"

#include <atomic>

#include "platform/seams.h"

namespace {

// Countdowns that work as in failing_new.cpp: the number of calls left up to and including the
// failing one, with 0 meaning off.
std::atomic<unsigned> g_alloc_countdown{0};
std::atomic<bool> g_fail_thread{false};
std::atomic<unsigned> g_map_countdown{0};

// Whether the call now counted is the Nth one asked for.
bool counted_down(std::atomic<unsigned> &countdown) {
  const unsigned n = countdown.load(std::memory_order_relaxed);
  // fetch_sub returning 1 marks the Nth call; the relaxed load skips the decrement at 0, so an
  // unarmed counter does not wrap.
  return n != 0 && countdown.fetch_sub(1) == 1;
}

bool alloc_fails() { return counted_down(g_alloc_countdown); }
// Thread starts use a switch rather than a countdown, so every start fails while it is set.
bool thread_fails() { return g_fail_thread.load(); }
bool map_fails() { return counted_down(g_map_countdown); }

}  // namespace

void os_test_fail_alloc(unsigned nth) {
  g_alloc_countdown.store(nth);
  // The countdown is stored before the predicate is installed, so the first call the seam counts
  // already sees the new value; nth 0 stores null in the seam.
  pvn::seams::fail_alloc.store(nth != 0 ? alloc_fails : nullptr);
}

void os_test_fail_thread(int fail) {
  g_fail_thread.store(fail != 0);
  pvn::seams::fail_thread.store(fail != 0 ? thread_fails : nullptr);
}

void osext_test_fail_map(unsigned nth) {
  g_map_countdown.store(nth);
  pvn::seams::fail_map.store(nth != 0 ? map_fails : nullptr);
}

// The hook is stored as given; null removes it.
void os_test_set_message_box_hook(os_message_box_hook hook) { pvn::seams::message_box.store(hook); }
