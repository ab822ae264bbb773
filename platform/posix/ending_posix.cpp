// On POSIX the static destructors of a shared object run while its threads
// still run (at exit or dlclose), so they may be waited for.
#include "platform/process_exit.h"

extern "C" int os_process_is_ending(void) { return 0; }
