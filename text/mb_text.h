// Multibyte text in the process's code page (its LC_CTYPE): a character
// may take several bytes, and no cut ever splits one. A byte that the code
// page does not take as the start of a longer character counts as one
// character of one byte.
#ifndef PVN_TEXT_MB_TEXT_H
#define PVN_TEXT_MB_TEXT_H

#include <cstddef>

namespace pvn {

// Bytes of the character that begins at s (0 at the terminating zero).
std::size_t mb_char_length(const char *s);

// The largest count of leading bytes of s, at most limit, that ends on a
// character boundary.
std::size_t mb_fit(const char *s, std::size_t limit);

// An output text in a buffer of a fixed size, cut as a whole: the append
// that does not fit is cut (on a character boundary) and every later one
// adds nothing, so the result is always a leading part of the whole text.
// The text stays zero-terminated; a buffer of size 0 (or NULL) receives
// nothing.
class MbWriter {
 public:
  MbWriter(char *buffer, std::size_t size);
  // Appends as much of text as fits; false when the text is cut.
  bool append(const char *text);
  std::size_t length() const { return length_; }
  // Bytes still free, the terminating zero's byte included.
  std::size_t remaining() const { return size_ - length_; }

 private:
  char *buffer_;
  std::size_t size_;
  std::size_t length_ = 0;
  bool cut_ = false;
};

}  // namespace pvn

#endif
