#include "core/names.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/name_fold.h"
#include "include/pvn.h"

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
  return a != nullptr && b != nullptr && names::equal(a, b);
}

uint16_t node_name_status(const char *node) {
  if (node == nullptr) return PVN_E_BAD_ARGUMENT;
  // A DDE application's name ("=APP") follows the DDE layer's rules.
  if (node[0] == '=') return 0;
  for (size_t i = 0; i <= kNodeNameBytes; ++i) {
    if (node[i] == '\0') return 0;
  }
  return PVN_E_NODE_NAME_TOO_LONG;
}

}  // namespace pvn
