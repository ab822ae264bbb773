// What the operating-system extension library does the same on every
// platform (platform/osext_common.cpp), for its platform files.
#ifndef PVN_PLATFORM_OSEXT_COMMON_H
#define PVN_PLATFORM_OSEXT_COMMON_H

#include <string>

namespace pvn::osext {

// Whether the map call now made must fail (a test program's seam).
bool map_should_fail();

// A program's name that may be started: letters, digits, '_', '-' and '.',
// not beginning with '.', at most 255 bytes; never a path.
bool bare_file_name(const std::string &name);

}  // namespace pvn::osext

#endif
