// Name handling shared by the group layer and the node engines: copies
// that never split a multibyte character of the process's locale, and
// comparisons without regard to case.
#ifndef PVN_CORE_NAMES_H
#define PVN_CORE_NAMES_H

#include <cstddef>

namespace pvn {

// Number of bytes of text that fit in max_bytes without splitting a
// character (stops at the terminating zero).
size_t fit_bytes(const char *text, size_t max_bytes);

// Copies at most max_bytes of src into dest without splitting a character
// and terminates it; dest holds at least max_bytes + 1 bytes. A null src
// gives an empty text.
void copy_truncated(char *dest, const char *src, size_t max_bytes);

// Compares two names without regard to case, character by character.
bool names_equal_nocase(const char *a, const char *b);

}  // namespace pvn

#endif
