// The text-resource component (libpvn_textres.so): message files and
// dictionaries. The library only calls it; it never opens, parses or
// checks a message file itself.
//
// Message files and dictionaries are UTF-8 text, one message a line:
// NUMBER<TAB>TEXT, with '#' comment lines (docs/error-texts.md).
#ifndef PVN_PLATFORM_TEXTRES_H
#define PVN_PLATFORM_TEXTRES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
// One entry of a message table: 8 bytes whose layout is fixed, because
// trs_overlay_dct reads and rewrites an array of them in place.
//   text: a text reference. 0 means the entry's built-in text, which the
//   table that owns the entry keeps; any other value names a text held by
//   this component (trs_text_address), such as one read from a dictionary.
typedef struct MessageEntry {
  uint16_t attribute; // handed to the overlay; not used by the library
  uint32_t text;      // text reference, see above
  uint16_t number;    // message number; 65535 in the terminator entry
} MessageEntry;
#pragma pack(pop)

// The terminator entry of every table: attribute 0, built-in text "",
// number 65535.
#define TRS_ENTRY_END_NUMBER 65535u

// Opens the message file at path and stores its handle (never 0) in
// *handle. Non-zero when opened; 0 when the file cannot be read (or too
// many files are open), *handle untouched. A file name that does not exist
// as spelt is also looked for without regard to case in its directory.
int32_t trs_txtopen(const char *path, uint32_t *handle);

// Writes the text of message number into buffer (size bytes), cut on a
// character boundary and zero-terminated. Numbers -32768 to -1 also find
// the messages 32768 to 65535. Non-zero when written; 0 when the file has
// no such message, the handle is not open, or size is below 1.
int32_t trs_txtget(const uint32_t *handle, int32_t number, char *buffer, int32_t size);

// Closes the message file. Non-zero when it was open.
int32_t trs_txtclose(const uint32_t *handle);

// Writes the path of the open message file into buffer (size bytes), cut
// on a character boundary; "" and 0 when the handle is not open.
int32_t trs_getModuleName(const uint32_t *handle, char *buffer, int32_t size);

// Replaces, in place, the text reference of every entry (from first up to
// the terminator entry) whose number the dictionary at path holds; other
// entries keep theirs. Returns the count of entries replaced, or -1 when
// the dictionary cannot be read. Replaced texts stay valid for the life of
// the process.
int32_t trs_overlay_dct(MessageEntry *first, const char *path);

// The text of a non-zero text reference, or NULL when there is none.
const char *trs_text_address(uint32_t text);

#ifdef __cplusplus
}
#endif

#endif
