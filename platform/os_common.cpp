// The parts of platform/os.h that are the same on every platform: zeroed
// allocation from the C library, with the test hook that fails the Nth
// following call.
#include "platform/os.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<unsigned> g_alloc_countdown{0};

bool allocation_should_fail() {
  const unsigned n = g_alloc_countdown.load(std::memory_order_relaxed);
  return n != 0 && g_alloc_countdown.fetch_sub(1) == 1;
}

}  // namespace

extern "C" {

void *os_zalloc(size_t size) {
  if (allocation_should_fail()) return nullptr;
  return std::calloc(1, size == 0 ? 1 : size);
}

void os_free(void *p) { std::free(p); }

void *os_realloc(void *p, size_t size) {
  if (allocation_should_fail()) return nullptr;
  return std::realloc(p, size == 0 ? 1 : size);
}

void os_test_fail_alloc(unsigned nth) { g_alloc_countdown.store(nth); }

}  // extern "C"
