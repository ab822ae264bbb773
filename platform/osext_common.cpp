// The parts of the operating-system extension library that are the same
// on every platform: the test hook of the map calls, and what names a
// program that may be started.
#include "platform/osext_common.h"

#include <atomic>

#include "platform/osext.h"

namespace {

std::atomic<unsigned> g_map_countdown{0};

}  // namespace

namespace pvn::osext {

bool map_should_fail() {
  const unsigned n = g_map_countdown.load();
  return n != 0 && g_map_countdown.fetch_sub(1) == 1;
}

bool bare_file_name(const std::string &name) {
  if (name.empty() || name[0] == '.' || name.size() > 255) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace pvn::osext

extern "C" void osext_test_fail_map(unsigned nth) { g_map_countdown.store(nth); }
