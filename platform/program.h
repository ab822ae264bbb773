// The process of the command-line tool: its environment, starting itself
// again with changed settings, the library file it runs with, and the
// local time of the machine.
#ifndef PVN_PLATFORM_PROGRAM_H
#define PVN_PLATFORM_PROGRAM_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace pvn::os {

// Sets a variable of this process's environment, which programs it starts
// inherit.
void set_environment(const char *name, const char *value);

// Starts this program again with args (after the program's name) in the
// environment as it is now, never through a shell. Where the system can
// replace the process (POSIX), this returns only when it could not;
// elsewhere the new process runs to its end with this one's standard
// streams, and its exit code is returned. Empty error when it ran.
struct RunAgain {
  int exit_code = 0;
  std::string error;  // why it could not start
};
RunAgain run_again(const char *program, const std::vector<std::string> &args);

// The file the library pvn was loaded from, "(not found)" when it cannot
// be told.
std::string library_file();

// The local calendar time of a moment (seconds since 1970) and the
// offset of the local zone east of UTC at that moment, in seconds. When
// the system cannot tell the local time, the UTC time and offset 0.
void local_time(std::time_t when, std::tm &parts, long &offset_east);

}  // namespace pvn::os

#endif
