/*
 * Records the two values of each nodehost_machine_name call, then hands the call on to the next
 * definition that the dynamic linker finds. The call count and the last values are kept in
 * atomics; calls() reads them, and reset() clears only the count.
 */
#include "tests/support/machine_name_spy.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace pvn::machine_name_spy {

namespace {

std::atomic<uint32_t> g_calls{0};
std::atomic<uint32_t> g_value1{0};
std::atomic<uint32_t> g_value2{0};

}  // namespace

uint32_t calls(uint32_t *value1, uint32_t *value2) {
  if (value1 != nullptr) *value1 = g_value1.load();
  if (value2 != nullptr) *value2 = g_value2.load();
  return g_calls.load();
}

// Only the count is cleared; the last values stay until the next call overwrites them.
void reset() { g_calls = 0; }

}  // namespace pvn::machine_name_spy

extern "C" __attribute__((visibility("default"))) void nodehost_machine_name(uint16_t *status,
                                                                            uint32_t value1,
                                                                            uint32_t value2) {
  using Real = void (*)(uint16_t *, uint32_t, uint32_t);
  // RTLD_NEXT finds the next definition of the symbol after this object in lookup order. The
  // static local resolves it once, on the first call.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nodehost_machine_name"));
  if (real == nullptr) {
    std::fprintf(stderr, "machine name spy: the real nodehost_machine_name is not loaded\n");
    std::abort();
  }
  // The values are recorded before the real call runs, so they are kept whatever that call does
  // with status.
  pvn::machine_name_spy::g_value1 = value1;
  pvn::machine_name_spy::g_value2 = value2;
  ++pvn::machine_name_spy::g_calls;
  real(status, value1, value2);
}
