// Name handling shared by the group layer and the node engines: copies
// that never split a multibyte character of the process's locale, and
// comparisons without regard to case.
#ifndef PVN_CORE_NAMES_H
#define PVN_CORE_NAMES_H

#include <cstddef>
#include <cstdint>

namespace pvn {

// Number of bytes of text that fit in max_bytes without splitting a
// character (stops at the terminating zero).
size_t fit_bytes(const char *text, size_t max_bytes);

// Copies at most max_bytes of src into dest without splitting a character
// and terminates it; dest holds at least max_bytes + 1 bytes. A null src
// gives an empty text.
void copy_truncated(char *dest, const char *src, size_t max_bytes);

// SCADA node names hold at most this many bytes.
inline constexpr size_t kNodeNameBytes = 8;

// The status of a node name a caller gives: 0, 100 for none, 1602 for a
// SCADA node name longer than kNodeNameBytes (refused, never cut: cut, it
// could name another node). A DDE application's name ("=APP") follows the
// DDE layer's own rules.
uint16_t node_name_status(const char *node);

// Compares two names without regard to case, character by character.
bool names_equal_nocase(const char *a, const char *b);

}  // namespace pvn

#endif
