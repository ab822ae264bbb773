#include "common/name_fold.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace pvn::names {

namespace {

// Folds the character at p (left bytes remain) into out and returns its
// length in bytes, which is also the length written. A byte that starts no
// character is a character of its own and stays as it is.
std::size_t fold_one(const char *p, std::size_t left, char *out) {
  const auto byte = static_cast<unsigned char>(*p);
  if (byte < 0x80) {
    *out = ascii_upper(*p);
    return 1;
  }
  std::mbstate_t state{};
  wchar_t wc;
  const std::size_t n = std::mbrtowc(&wc, p, left, &state);
  if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
    *out = *p;
    return 1;
  }
  std::memcpy(out, p, n);
  const wint_t capital = std::towupper(static_cast<wint_t>(wc));
  if (capital != static_cast<wint_t>(wc)) {
    char encoded[MB_LEN_MAX];
    std::mbstate_t out_state{};
    // Only a capital of the same length can take the character's place.
    if (std::wcrtomb(encoded, static_cast<wchar_t>(capital), &out_state) == n) {
      std::memcpy(out, encoded, n);
    }
  }
  return n;
}

// The folded form of a name, a few bytes at a time.
class FoldedStream {
 public:
  explicit FoldedStream(std::string_view name) : rest_(name) {}

  // The next byte of the folded form; false at its end.
  bool next(char &byte) {
    if (pos_ == length_) {
      if (rest_.empty()) return false;
      length_ = fold_one(rest_.data(), rest_.size(), chunk_);
      rest_.remove_prefix(length_);
      pos_ = 0;
    }
    byte = chunk_[pos_++];
    return true;
  }

 private:
  std::string_view rest_;
  char chunk_[MB_LEN_MAX] = {};
  std::size_t length_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

namespace detail {

void fold_characters(const char *name, std::size_t length, char *out) {
  // The ASCII bytes before the first byte beyond it are characters of their
  // own and already folded; from there on a byte may belong to a character.
  std::size_t pos = 0;
  while (pos < length && static_cast<unsigned char>(name[pos]) < 0x80) ++pos;
  while (pos < length) pos += fold_one(name + pos, length - pos, out + pos);
}

bool equal_characters(std::string_view a, std::string_view b) {
  FoldedStream fa(a), fb(b);
  char x, y;
  for (;;) {
    const bool more_a = fa.next(x);
    const bool more_b = fb.next(y);
    if (!more_a || !more_b) return more_a == more_b;
    if (x != y) return false;
  }
}

}  // namespace detail

}  // namespace pvn::names
