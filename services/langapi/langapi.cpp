// The language library: numbers in the C locale, UTF-8 texts, and the
// character classes of names.
#include "platform/langapi.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/letters.h"
#include "services/langapi/utf8.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text without surrounding blanks and without a leading '+', when it
// is one decimal number: [+-]digits[.digits][(e|E)[+-]digits], with at
// least one digit before the exponent.
bool number_text(const char *text, std::string_view &number) {
  std::string_view s(text);
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  std::size_t at = (!s.empty() && s.front() == '-') ? 1 : 0;
  std::size_t digits = 0;
  while (at < s.size() && is_digit(s[at])) ++at, ++digits;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && is_digit(s[at])) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    ++at;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
    std::size_t exponent = 0;
    while (at < s.size() && is_digit(s[at])) ++at, ++exponent;
    if (exponent == 0) return false;
  }
  if (at != s.size()) return false;
  number = s;
  return true;
}

template <typename T>
uint16_t text_to(const char *text, T *value) {
  if (text == nullptr || value == nullptr) return LANGAPI_E_BAD_ARGUMENT;
  std::string_view number;
  if (!number_text(text, number)) return LANGAPI_E_NOT_A_NUMBER;
  T parsed{};
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(parsed)) {
    return LANGAPI_E_NOT_A_NUMBER;
  }
  *value = parsed;
  return 0;
}

// True when the available bytes at s begin a character that the end of
// the text cuts short.
bool cut_character(const char *s, std::size_t available) {
  if (available >= 4) return false;
  // The second byte's allowed range depends on the first: try a filler
  // from each range.
  for (const unsigned char filler : {0x80, 0x90, 0xA0}) {
    char whole[4];
    std::memcpy(whole, s, available);
    std::memset(whole + available, filler, sizeof whole - available);
    if (pvn::utf8::decode(whole, sizeof whole).length > available) return true;
  }
  return false;
}

// Letters of names beyond ASCII: classified by the system; without
// its classes, every character from U+00C0 on except the two signs of
// arithmetic in Latin-1.
bool is_letter_beyond_ascii(char32_t code) {
  if (code < 0x80) return false;
  if (const int letter = os_is_letter(code); letter >= 0) return letter == 1;
  return code >= 0xC0 && code != 0xD7 && code != 0xF7;
}

}  // namespace

extern "C" {

uint16_t langapi_text_to_float(const char *text, float *value) { return text_to(text, value); }

uint16_t langapi_text_to_double(const char *text, double *value) { return text_to(text, value); }

uint16_t langapi_format_double(double value, uint8_t decimals, uint16_t width, char *text) {
  if (text == nullptr) return LANGAPI_E_BAD_ARGUMENT;
  if (!std::isfinite(value)) return LANGAPI_E_NOT_A_NUMBER;
  // The longest fixed text: sign, 309 digits, point and 255 decimals.
  char scratch[600];
  const std::size_t room = width < sizeof scratch ? width : sizeof scratch;
  char *const last = scratch + room;

  auto done = [&](std::to_chars_result r) {
    if (r.ec != std::errc()) return false;
    const std::size_t n = static_cast<std::size_t>(r.ptr - scratch);
    std::memcpy(text, scratch, n);
    text[n] = '\0';
    return true;
  };
  // Fixed notation: the requested decimals, or as many as fit.
  const auto whole = std::to_chars(scratch, scratch + sizeof scratch, value,
                                   std::chars_format::fixed, 0);
  const std::size_t whole_length = static_cast<std::size_t>(whole.ptr - scratch);
  if (whole_length <= room) {
    // Rounding may carry into a new digit or drop one, so start one
    // decimal above the count the integer part leaves room for.
    int start = static_cast<int>(room) - static_cast<int>(whole_length);
    if (start > decimals) start = decimals;
    for (int d = start; d >= 0; --d) {
      if (done(std::to_chars(scratch, last, value, std::chars_format::fixed, d))) return 0;
    }
  }
  // Too large for fixed notation: scientific, with as many digits as fit.
  for (int d = 16; d >= 0; --d) {
    if (done(std::to_chars(scratch, last, value, std::chars_format::scientific, d))) return 0;
  }
  return LANGAPI_E_NOT_A_NUMBER;
}

uint16_t langapi_convert_text(char *text, uint16_t size) {
  if (text == nullptr || size == 0) return LANGAPI_E_BAD_ARGUMENT;
  const void *end = std::memchr(text, '\0', size);
  const std::size_t length =
      end != nullptr ? static_cast<std::size_t>(static_cast<char *>(const_cast<void *>(end)) - text)
                     : size - 1u;
  text[length] = '\0';
  for (std::size_t at = 0; at < length;) {
    const pvn::utf8::Char c = pvn::utf8::decode(text + at, length - at);
    if (c.length != 0) {
      at += c.length;
      continue;
    }
    // A character cut by the end of the text is dropped; any other stray
    // byte becomes '?'.
    if (cut_character(text + at, length - at)) {
      text[at] = '\0';
      break;
    }
    text[at++] = '?';
  }
  return 0;
}

int16_t lang_char_in_class(const char *position, uint16_t char_class) {
  if (position == nullptr || char_class != LANG_CLASS_NAME_LETTER) return 0;
  if (*position == '_') return 1;
  const pvn::utf8::Char c = pvn::utf8::decode(position, std::strlen(position));
  return (c.length != 0 && is_letter_beyond_ascii(c.code)) ? 1 : 0;
}

}  // extern "C"
