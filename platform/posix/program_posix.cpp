// The tool's process on POSIX: setenv, execv of /proc/self/exe, the
// library found among the process's mappings, localtime_r.
#include "platform/program.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pvn::os {

// The third argument 1 replaces any value the variable already has.
void set_environment(const char *name, const char *value) { ::setenv(name, value, 1); }

RunAgain run_again(const char *program, const std::vector<std::string> &args) {
  // argv[0] is the given program name, but the file run is always /proc/self/exe; the casts only
  // fit execv's char* parameters.
  std::vector<char *> argv{const_cast<char *>(program)};
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // execv returns only when it failed to replace the process, and errno then holds the reason.
  RunAgain failed;
  failed.exit_code = -1;
  failed.error = std::strerror(errno);
  return failed;
}

std::string library_file() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // A mapping line's path starts at its first '/', so the first line naming /libpvn.so at or
    // after that point yields the whole path, such as "/usr/lib/libpvn.so".
    std::size_t path = line.find('/');
    if (path != std::string::npos && line.find("/libpvn.so", path) != std::string::npos) return line.substr(path);
  }
  return "(not found)";
}

void local_time(std::time_t when, std::tm &parts, long &offset_east) {
  offset_east = 0;
  // tm_gmtoff is the zone's offset in seconds east of UTC. If localtime_r fails, gmtime_r fills
  // parts with UTC and the offset stays 0.
  if (::localtime_r(&when, &parts) != nullptr) {
    offset_east = parts.tm_gmtoff;
  } else {
    ::gmtime_r(&when, &parts);
  }
}

}  // namespace pvn::os
