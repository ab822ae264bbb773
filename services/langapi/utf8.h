// UTF-8 characters, for the language and text-resource components.
#ifndef PVN_SERVICES_LANGAPI_UTF8_H
#define PVN_SERVICES_LANGAPI_UTF8_H

#include <cstddef>

namespace pvn::utf8 {

struct Char {
  std::size_t length;  // bytes of the character; 0: no character begins here
  char32_t code;
};

// The character at s, of at most available bytes. Overlong forms,
// surrogates and code points beyond U+10FFFF are not characters.
inline Char decode(const char *text, std::size_t available) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  if (available == 0) return {0, 0};
  const unsigned char b = s[0];
  if (b < 0x80) return {1, b};
  std::size_t length;
  char32_t code;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    code = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    code = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (available < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = s[i];
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return {0, 0};
    code = (code << 6) | (c & 0x3F);
  }
  return {length, code};
}

// True when the length bytes at text are UTF-8 without NUL bytes.
inline bool valid(const char *text, std::size_t length) {
  for (std::size_t at = 0; at < length;) {
    const Char c = decode(text + at, length - at);
    if (c.length == 0 || c.code == 0) return false;
    at += c.length;
  }
  return true;
}

// The largest count of leading bytes of a valid UTF-8 text of length
// bytes, at most limit, that ends on a character boundary.
inline std::size_t fit(const char *text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace pvn::utf8

#endif
