// Tag names of new blocks: the upper-cased working copy and the rules a
// new name must keep. Characters are the process's multibyte characters;
// a byte run that the locale cannot read is taken as UTF-8, the encoding
// of the language library, and else byte by byte.
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "common/name_fold.h"
#include "core/names.h"
#include "database/admin.h"
#include "platform/langapi.h"

namespace pvn {

namespace {

struct Char {
  size_t length;  // bytes
  wint_t code;
  bool known;     // the locale read it, so its classes and case are known
};

// The length of a UTF-8 sequence that begins at p, or 0.
size_t utf8_length(const unsigned char *p, size_t left) {
  size_t n = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
  if (p[0] >= 0xF8 || n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

Char char_at(const char *p, size_t left) {
  const auto byte = static_cast<unsigned char>(*p);
  if (byte < 0x80) return {1, byte, true};
  std::mbstate_t state{};
  wchar_t wc;
  size_t n = std::mbrtowc(&wc, p, left, &state);
  if (n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n != 0)
    return {n, static_cast<wint_t>(wc), true};
  size_t u = utf8_length(reinterpret_cast<const unsigned char *>(p), left);
  return {u == 0 ? 1 : u, byte, false};
}

bool is_alnum(const Char &c) {
  if (c.code < 0x80) return (c.code >= '0' && c.code <= '9') || (c.code >= 'A' && c.code <= 'Z') ||
                            (c.code >= 'a' && c.code <= 'z');
  return c.known && std::iswalnum(c.code);
}

bool is_listed(char c) { return c != '\0' && std::strchr("-!<>#%$&/\\|[]", c) != nullptr; }

// Only decimal digits, with at most one "." among them.
bool is_number(const char *name) {
  int dots = 0;
  for (const char *p = name; *p != '\0'; ++p) {
    if (*p == '.') {
      if (++dots > 1) return false;
    } else if (*p < '0' || *p > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

void copy_tag_upper(char (&copy)[kTagCopySize], const char *tag) {
  char cut[kTagCopySize];
  copy_truncated(cut, tag, kTagCopySize - 1);
  const size_t length = std::strlen(cut);
  names::fold(cut, length, copy);
  copy[length] = '\0';
}

uint16_t check_tag_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return PVN_E_TAG_NAME_RULES;
  const size_t length = std::strlen(name);
  Char first = char_at(name, length);
  if (!is_alnum(first) && first.code != '\'') return PVN_E_TAG_NAME_RULES;
  if (is_number(name)) return PVN_E_TAG_NAME_RULES;
  if (length > kTagMaxBytes) return PVN_E_TAG_TOO_LONG;
  for (size_t pos = 0; pos < length;) {
    if (name[pos] == '\'') {
      // A quoted run is taken as it stands, up to the closing apostrophe.
      const char *close = std::strchr(name + pos + 1, '\'');
      if (close == nullptr) return PVN_E_TAG_NAME_RULES;
      pos = static_cast<size_t>(close - name) + 1;
      continue;
    }
    Char c = char_at(name + pos, length - pos);
    bool accepted = is_alnum(c) || lang_char_in_class(name + pos, LANG_CLASS_NAME_LETTER) != 0 ||
                    (c.length == 1 && is_listed(name[pos]));
    if (!accepted) return PVN_E_TAG_NAME_RULES;
    pos += c.length;
  }
  return PVN_OK;
}

bool tags_equal(const char *a, const char *b) { return names_equal_nocase(a, b); }

}  // namespace pvn
