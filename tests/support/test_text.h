#pragma once

// Text beyond ASCII as the tests write it, in the multibyte encoding of the
// platform: UTF-8 on POSIX; on Windows the C runtime's code pages (a
// single-byte one by default, Japanese Shift-JIS where two-byte characters
// are wanted).

namespace pvn::test_text {

#ifdef _WIN32
inline constexpr const char *kMultibyteLocale = ".932";
inline constexpr const char *kTwoByteCharacter = "\x82\xA0";  // HIRAGANA LETTER SMALL A
inline constexpr const char *kLetterBeyondAscii = "\xC4";     // A WITH DIAERESIS
inline constexpr const char *kByteThatIsNoLetter = "\x84";
#else
inline constexpr const char *kMultibyteLocale = "C.UTF-8";
inline constexpr const char *kTwoByteCharacter = "\xC3\xA9";  // E WITH ACUTE
inline constexpr const char *kLetterBeyondAscii = "\xC3\x84"; // A WITH DIAERESIS
inline constexpr const char *kByteThatIsNoLetter = "\xFF";
#endif

// What a death test expects of a message box's text on stderr: POSIX shows
// the box there; on Windows it is a box of the system, and stderr stays
// empty.
inline constexpr const char *box_text(const char *text) {
#ifdef _WIN32
  (void)text;
  return "";
#else
  return text;
#endif
}

}  // namespace pvn::test_text
