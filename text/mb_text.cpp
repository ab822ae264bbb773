/*
 * Measures characters with mbrlen under the current locale and builds bounded texts from them.
 * mb_char_length gives one character's byte count, and mb_fit gives the longest whole-character
 * prefix within a limit. MbWriter appends through mb_fit and, once an append is cut, ignores every
 * later one.
 */
#include "text/mb_text.h"

#include <climits>
#include <cstring>
#include <cwchar>

namespace pvn {

std::size_t mb_char_length(const char *s) {
  if (s[0] == '\0') return 0;
  std::size_t avail = 1;
  while (avail < MB_LEN_MAX && s[avail] != '\0') ++avail;
  std::mbstate_t state{};
  const std::size_t n = std::mbrlen(s, avail, &state);
  // (size_t)-1: not a character here; (size_t)-2: cut short by the end.
  if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return 1;
  return n;
}

std::size_t mb_fit(const char *s, std::size_t limit) {
  std::size_t at = 0;
  while (s[at] != '\0') {
    const std::size_t n = mb_char_length(s + at);
    if (at + n > limit) break;
    at += n;
  }
  return at;
}

MbWriter::MbWriter(char *buffer, std::size_t size)
    : buffer_(buffer), size_(buffer == nullptr ? 0 : size) {
  if (size_ > 0) buffer_[0] = '\0';
}

bool MbWriter::append(const char *text) {
  if (text == nullptr || text[0] == '\0') return !cut_;
  if (size_ == 0 || cut_) {
    cut_ = true;
    return false;
  }
  const std::size_t n = mb_fit(text, size_ - length_ - 1);
  std::memcpy(buffer_ + length_, text, n);
  length_ += n;
  buffer_[length_] = '\0';
  // cut_ is set when any byte of text was left out.
  cut_ = text[n] != '\0';
  return !cut_;
}

}  // namespace pvn
