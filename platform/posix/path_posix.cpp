// Paths on POSIX: '/' separates directories; there are no drives.
#include "platform/path.h"

extern "C" {

char os_path_separator(void) { return '/'; }
int os_path_is_separator(int c) { return c == '/'; }
int os_path_is_drive_mark(int) { return 0; }

}  // extern "C"
