// The one rule by which node, tag, field and block-type names compare
// without regard to case, shared by the library and every service.
//
// A name is the process's multibyte text. Folding replaces each ASCII
// letter by its capital, and each character beyond ASCII by its capital
// when the locale knows one that encodes to the same number of bytes;
// every other character, and every byte that forms no character, stays as
// it is. Folding therefore never changes a name's length, so a folded name
// fits wherever the name fitted. Two names are equal when their folded
// forms are the same bytes.
//
// Names of plain ASCII, by far the common case, are folded inline without
// a call; only a name with a byte beyond ASCII reads the locale.
#ifndef PVN_COMMON_NAME_FOLD_H
#define PVN_COMMON_NAME_FOLD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pvn::names {

namespace detail {
// The full rule, for names that hold a byte beyond ASCII.
void fold_characters(const char *name, std::size_t length, char *out);
bool equal_characters(std::string_view a, std::string_view b);
}  // namespace detail

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

namespace detail {
inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x80 * kEveryByte;

// ASCII capitals of 8 bytes at once. Each byte's low 7 bits plus a bias
// sets that byte's high bit when it is at least 'a' (or past 'z'), without
// a carry into the next byte; a letter's case bit (0x20) is then flipped.
// Bytes beyond ASCII are left as they are.
inline std::uint64_t ascii_upper8(std::uint64_t x) {
  const std::uint64_t low7 = x & (0x7F * kEveryByte);
  const std::uint64_t from_a = low7 + (0x80 - 'a') * kEveryByte;
  const std::uint64_t past_z = low7 + (0x80 - 'z' - 1) * kEveryByte;
  const std::uint64_t lower = from_a & ~past_z & ~x & kHighBits;
  return x ^ (lower >> 2);
}
}  // namespace detail

// Writes the folded form of length bytes of name to out (length bytes, no
// terminator). out must not overlap name. The engine folds every name it
// looks up, so plain ASCII goes 8 bytes at a time.
inline void fold(const char *name, std::size_t length, char *out) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, name + i, 8);
    high |= chunk;
    chunk = detail::ascii_upper8(chunk);
    std::memcpy(out + i, &chunk, 8);
  }
  for (; i < length; ++i) {
    high |= static_cast<unsigned char>(name[i]);
    out[i] = ascii_upper(name[i]);
  }
  if (high & detail::kHighBits) detail::fold_characters(name, length, out);
}

// As fold(), when the name fits in capacity bytes; false when it does not.
inline bool fold_copy(std::string_view name, char *out, std::size_t capacity) {
  if (name.size() > capacity) return false;
  fold(name.data(), name.size(), out);
  return true;
}

// The folded form of a name.
inline std::string folded(std::string_view name) {
  std::string out(name.size(), '\0');
  fold(name.data(), name.size(), out.data());
  return out;
}

// Whether two names are equal without regard to case.
inline bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    // From the first byte beyond ASCII on, characters decide.
    if (static_cast<unsigned char>(x | y) & 0x80) {
      return detail::equal_characters(a.substr(i), b.substr(i));
    }
    if (x != y && ascii_upper(x) != ascii_upper(y)) return false;
  }
  return true;
}

}  // namespace pvn::names

#endif
