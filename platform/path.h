// How this platform spells paths, for code that composes them character by
// character: the directory separator, and the mark that ends a drive
// prefix (none here).
#ifndef PVN_PLATFORM_PATH_H
#define PVN_PLATFORM_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

// The separator put between a directory and a name.
char os_path_separator(void);
// Non-zero when c separates directories.
int os_path_is_separator(int c);
// Non-zero when c ends a drive prefix ("C:"); this platform has none.
int os_path_is_drive_mark(int c);

#ifdef __cplusplus
}
#endif

#endif
