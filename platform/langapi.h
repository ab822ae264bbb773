// The language library (libpvn_langapi.so): number and text conversions of
// DDE values and one-time reads, and character classes. Numbers are read
// and written in the C locale whatever the process's locale is; texts are
// UTF-8.
#ifndef PVN_PLATFORM_LANGAPI_H
#define PVN_PLATFORM_LANGAPI_H

#include <stdint.h>

#include "common/status_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// Statuses of the language library.
enum {
  LANGAPI_E_BAD_ARGUMENT = PVN_S_BAD_ARGUMENT, // a null pointer or a zero size
  LANGAPI_E_NOT_A_NUMBER = PVN_S_NOT_A_NUMBER // not a number, out of range, or does not fit
};

// The character class of the letters that tag names may hold beyond the
// ASCII letters and digits: "_" and the letters beyond ASCII.
#define LANG_CLASS_NAME_LETTER 7090u

// Reads text as a number: the whole text, blanks before and after aside,
// must be one decimal number ([+-]digits[.digits][e[+-]digits]; no hex,
// "inf" or "nan"). 0 and *value set; LANGAPI_E_NOT_A_NUMBER (value
// untouched) when it is not one or its value does not fit the type.
uint16_t langapi_text_to_float(const char *text, float *value);
uint16_t langapi_text_to_double(const char *text, double *value);

// Writes value in decimal with decimals digits after the point into text,
// which holds width + 1 bytes: at most width characters and the
// terminating zero. When the value does not fit with that many decimals,
// fewer are used; when even none fit, scientific notation with as many
// digits as fit. LANGAPI_E_NOT_A_NUMBER, text untouched, when the value is
// not finite or cannot be shown in width characters.
uint16_t langapi_format_double(double value, uint8_t decimals, uint16_t width, char *text);

// Makes text (a buffer of size bytes) a clean UTF-8 text in place: it is
// zero-terminated within size, a character cut at the end is dropped and
// every byte that is not part of a UTF-8 character becomes '?'. Valid
// UTF-8 stays as it is. 0, or LANGAPI_E_BAD_ARGUMENT.
uint16_t langapi_convert_text(char *text, uint16_t size);

// 1 when the UTF-8 character that begins at position belongs to the class
// char_class, else 0 (also for an unknown class, a null position or a
// byte that does not begin a character).
int16_t lang_char_in_class(const char *position, uint16_t char_class);

#ifdef __cplusplus
}
#endif

#endif
