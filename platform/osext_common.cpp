// The parts of the operating-system extension library that are the same
// on every platform: whether a map call is to fail (a test program's
// seam), and what names a program that may be started.
#include "platform/osext_common.h"

#include "platform/seams.h"

namespace pvn::osext {

bool map_should_fail() { return seams::fails(seams::fail_map); }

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
