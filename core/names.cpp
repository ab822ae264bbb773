#include "core/names.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace pvn {

namespace {

// Length of the character at text (1 for a byte that starts no valid
// character, so that malformed text is still walked byte by byte).
size_t char_length(const char *text, size_t left, std::mbstate_t *state) {
  wchar_t wc;
  size_t n = std::mbrtowc(&wc, text, left, state);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
    *state = std::mbstate_t{};
    return 1;
  }
  return n == 0 ? 1 : n;
}

unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

}  // namespace

size_t fit_bytes(const char *text, size_t max_bytes) {
  if (text == nullptr) return 0;
  size_t len = std::strlen(text);
  if (len <= max_bytes) return len;
  std::mbstate_t state{};
  size_t pos = 0;
  while (pos < len) {
    size_t n = char_length(text + pos, len - pos, &state);
    if (pos + n > max_bytes) break;
    pos += n;
  }
  return pos;
}

void copy_truncated(char *dest, const char *src, size_t max_bytes) {
  size_t n = fit_bytes(src, max_bytes);
  if (n > 0) std::memcpy(dest, src, n);
  dest[n] = '\0';
}

bool names_equal_nocase(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return false;
  // Plain ASCII names, by far the common case, need no conversion.
  size_t i = 0;
  for (; a[i] != '\0' && b[i] != '\0'; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if ((ca | cb) & 0x80) break;
    if (ca != cb && ascii_lower(ca) != ascii_lower(cb)) return false;
  }
  if (a[i] == '\0' || b[i] == '\0') return a[i] == b[i];
  // A character beyond ASCII starts here in one of the names.
  a += i;
  b += i;
  std::mbstate_t sa{}, sb{};
  size_t la = std::strlen(a), lb = std::strlen(b);
  while (la > 0 && lb > 0) {
    wchar_t wa, wb;
    size_t na = std::mbrtowc(&wa, a, la, &sa);
    size_t nb = std::mbrtowc(&wb, b, lb, &sb);
    bool bad_a = na == static_cast<size_t>(-1) || na == static_cast<size_t>(-2) || na == 0;
    bool bad_b = nb == static_cast<size_t>(-1) || nb == static_cast<size_t>(-2) || nb == 0;
    if (bad_a || bad_b) {
      // Bytes that form no character compare as they are.
      if (*a != *b) return false;
      sa = std::mbstate_t{};
      sb = std::mbstate_t{};
      na = nb = 1;
    } else if (std::towlower(static_cast<wint_t>(wa)) != std::towlower(static_cast<wint_t>(wb))) {
      return false;
    }
    a += na;
    la -= na;
    b += nb;
    lb -= nb;
  }
  return la == 0 && lb == 0;
}

}  // namespace pvn
