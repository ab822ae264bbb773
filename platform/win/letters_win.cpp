// Letters on Windows: the system's Unicode character types.
#include "platform/letters.h"

#include <windows.h>

// Refuses values past U+10FFFF and surrogates. Others become UTF-16 for the system: U+1D400
// becomes D835 DC00. Only the first unit's type is read. A failed query gives -1.
extern "C" int os_is_letter(uint32_t code) {
  wchar_t units[2];
  int length = 1;
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    length = 2;
  } else {
    units[0] = static_cast<wchar_t>(code);
  }
  WORD types[2] = {0, 0};
  if (!GetStringTypeW(CT_CTYPE1, units, length, types)) return -1;
  return (types[0] & C1_ALPHA) != 0 ? 1 : 0;
}
