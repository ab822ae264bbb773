// Letters on POSIX: the classes of the C.UTF-8 locale.
#include "platform/letters.h"

#include <locale.h>
#include <wctype.h>

extern "C" int os_is_letter(uint32_t code) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return -1;
  return iswalpha_l(static_cast<wint_t>(code), utf8) != 0 ? 1 : 0;
}
