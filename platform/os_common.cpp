// The parts of platform/os.h that are the same on every platform: zeroed
// allocation from the C library (a test program may make it fail through
// its seam).
#include "platform/os.h"

#include <cstdlib>

#include "platform/seams.h"

namespace {

bool allocation_should_fail() { return pvn::seams::fails(pvn::seams::fail_alloc); }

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

}  // extern "C"
