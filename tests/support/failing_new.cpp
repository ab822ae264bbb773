// The global operator new with a countdown (tests/support/failing_new.h).
#include "tests/support/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations still to pass before the armed one fails; 0 means disarmed, and every replaced
// operator new below counts through it.
std::atomic<unsigned> g_countdown{0};
std::atomic<bool> g_failed{false};

void *allocate(std::size_t size) {
  const unsigned n = g_countdown.load(std::memory_order_relaxed);
  // The relaxed load keeps a disarmed counter from being decremented below zero; fetch_sub
  // returning 1 means this call took it from 1 to 0. For example, after fail_new_at(3) the calls
  // see 3, 2 and 1, and the third one throws.
  if (n != 0 && g_countdown.fetch_sub(1) == 1) {
    g_failed.store(true);
    throw std::bad_alloc();
  }
  // malloc(0) may return null, so a zero-size request asks for one byte and still gets a distinct
  // non-null pointer.
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace pvn::test {

void fail_new_at(unsigned nth) {
  g_failed.store(false);
  g_countdown.store(nth);
}

bool new_failed() {
  // Disarming before the flag is read stops a countdown that never reached zero from failing a
  // later allocation.
  g_countdown.store(0);
  return g_failed.exchange(false);
}

}  // namespace pvn::test

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms count the same way, but turn the bad_alloc into nullptr.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// Every form of operator new takes its memory from malloc, so every delete form releases it with
// free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
