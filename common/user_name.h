// The rule for the name of a user of the security services, shared by the
// user store and `pvn user`: a user name is one word of printing
// characters, compared without regard to case as every name
// (common/name_fold.h).
#ifndef PVN_COMMON_USER_NAME_H
#define PVN_COMMON_USER_NAME_H

#include <cwchar>
#include <cwctype>
#include <string_view>

namespace pvn::names {

// Whether name may be given to a user: not empty, and without a blank or
// a control character, ASCII or (in the locale's multibyte text) beyond.
// A byte that starts no character is taken as it is.
inline bool user_name_allowed(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      if (byte <= 0x20 || byte == 0x7F) return false;
      ++i;
      continue;
    }
    std::mbstate_t state{};
    wchar_t wc;
    const std::size_t n = std::mbrtowc(&wc, name.data() + i, name.size() - i, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      ++i;
      continue;
    }
    const auto c = static_cast<wint_t>(wc);
    // The no-break spaces are blanks, though no locale class holds them.
    const bool no_break = c == 0x00A0 || c == 0x2007 || c == 0x202F;
    if (no_break || std::iswspace(c) || std::iswblank(c) || std::iswcntrl(c)) return false;
    i += n;
  }
  return true;
}

}  // namespace pvn::names

#endif
