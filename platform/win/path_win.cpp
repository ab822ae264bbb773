// Paths on Windows: '\' separates directories ('/' is read as one too);
// "C:" is a drive prefix.
#include "platform/path.h"

extern "C" {

char os_path_separator(void) { return '\\'; }
int os_path_is_separator(int c) { return c == '\\' || c == '/'; }
int os_path_is_drive_mark(int c) { return c == ':'; }

}  // extern "C"
