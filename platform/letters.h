// Whether a character beyond ASCII is a letter, by the system's own
// character classes (for the language library's names).
#ifndef PVN_PLATFORM_LETTERS_H
#define PVN_PLATFORM_LETTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the Unicode code point is a letter, 0 when it is not, -1 when
// the system has no classes to tell.
int os_is_letter(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
