// Whether entries of the event journal are also written to standard
// error. They always go to syslog; a program that uses the library keeps
// its standard error to itself unless the environment variable
// PVN_LOG_STDERR is set to something other than "" or "0" (pvn -v sets
// it). The variable is read at every entry, so a program may set it at
// any time before the entries it wants to see.
#ifndef PVN_COMMON_JOURNAL_ECHO_H
#define PVN_COMMON_JOURNAL_ECHO_H

namespace pvn {

bool journal_echo_to_stderr();

}  // namespace pvn

#endif
