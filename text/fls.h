// The error text library: message files, numbered message tables with
// dictionary overlays, the path builder and the fatal-error exit. All file
// access goes through the text-resource component (platform/textres.h);
// the message directory is the code table's "NLSPATH".
//
// Nothing here takes a lock: the static text buffers and the table states
// are process-wide, and concurrent callers must serialise themselves.
#ifndef PVN_TEXT_FLS_H
#define PVN_TEXT_FLS_H

#include <cstddef>
#include <cstdint>

#include "platform/textres.h"

namespace pvn {

inline constexpr int16_t kTableNotOverlaid = -1;
inline constexpr int16_t kTableOverlaid = -2;
inline constexpr int16_t kFlsPathSize = 260;
inline constexpr uint16_t kFlsNotFound = 100;

// A numbered table of built-in texts whose texts are replaced once from a
// dictionary file. A table is initialised data and never freed:
//
//   MessageEntry g_state_entries[] = {{1, 0, 1}, {1, 0, 0}, kMessageEnd};
//   const char *const kStateTexts[] = {"RUN  ", "STOP "};
//   MessageTable g_state_table = {kTableNotOverlaid, "ldb_dct sacstat",
//                                 g_state_entries, kStateTexts, 2};
//
// Entry i's built-in text is texts[i] while its text reference is 0; the
// overlay puts references of dictionary texts in place of those zeros. A
// lookup stops at the first entry whose text is empty (the terminator).
struct MessageTable {
  int16_t state;             // kTableNotOverlaid until the overlay has been tried
  const char *name;          // dictionary word, one space, table word
  MessageEntry *entries;     // ends with kMessageEnd
  const char *const *texts;  // built-in texts of the entries before the terminator
  std::size_t text_count;
};

inline constexpr MessageEntry kMessageEnd = {0, 0, TRS_ENTRY_END_NUMBER};

// The text of entry index of table: its dictionary text, else its
// built-in text ("" past the built-in texts).
const char *fls_entry_text(const MessageTable &table, std::size_t index);

// The library's own tables, dictionary "flsglob".
MessageTable &fls_prefix_table();  // "flsglob prefix": severity prefixes, heading
MessageTable &fls_text_table();    // "flsglob text": the reasons
enum FlsPrefix : uint16_t {
  kPrefixWarning = 0,
  kPrefixError = 1,
  kPrefixStatus = 2,
  kPrefixFatal = 3,
  kPrefixMenuLoadError = 4,
  kPrefixFlsError = 5,
};
enum FlsText : uint16_t {
  kTextTextError = 0,
  kTextUnableToOpen = 2,
  kTextNotAvailable = 6,
};

// Opens the message file name and stores its handle in *handle. A name
// without '.' is looked for as NAME.DLL in the message directory, a bare
// name with '.' as it is in the message directory, a name with a
// directory as it stands. nullptr on success; otherwise the address of a
// static text "TEXT ERROR(path): Unable to open file" (259 bytes at most,
// overwritten by the next failure).
const char *fls_open_text(const char *name, uint32_t *handle);

// Writes message number of the open file handle into buffer (size bytes).
// severity 1 to 4 puts "WARNING-", "ERROR-", "STATUS-" or "FATAL-", the
// number in four digits and ": " before the text; 0 puts nothing. 0 when
// the message was found; else the buffer holds, at the same place,
// "FLS ERROR (file):Message not available for numberN" (pieces that do
// not fit are left out) and the result is 100 (also for a NULL buffer).
uint16_t fls_get_text(uint32_t handle, int16_t number, char *buffer, int16_t size,
                      uint8_t severity);

// Closes a message file; a failed close is not reported.
void fls_close_text(uint32_t handle);

// Copies the text of message number of table into buffer (size bytes, cut
// on a character boundary), overlaying the table from its dictionary on
// first use. 0 when found; "*?*" and 100 when not (100 also for a NULL
// table or buffer).
uint16_t fls_table_text(MessageTable *table, char *buffer, uint16_t number, int16_t size);

// Replaces the table's texts from its dictionary, NLSPATH/word1_word2.DLL,
// once per table and process, whether that works or not. A name without
// two words shows the "BAD Dictionary header" box and keeps the built-in
// texts.
void fls_overlay_table(MessageTable *table);

// Shows "FLS INTERNAL ERROR: reason\n\r (detail)  Dictionary: word" in an
// exclamation box; execution continues.
void fls_internal_error(const char *reason, const char *detail);

// Closes the message file "PVNERROR" that pvn_get_fls holds open, if it
// holds one (what a caller's close request does).
void fls_close_error_file();

// The fatal exit: event-journal entry, system-modal stop box captioned by
// message 100 of koruerror.dll (else "KORU INTERNAL ERROR"), and the
// process ends at once with code 1.
[[noreturn]] void fls_fatal_error(const char *text);

// out = directory + separator + name + extension (size bytes). A name that
// contains '.' gets no extension, a name that begins with a separator (or
// a drive) no directory; "." is put before an extension that lacks it.
// NULL pieces count as empty. 0, or 1301 with out empty when the result
// does not fit (100 for a NULL out).
uint16_t fls_build_path(char *out, const char *directory, const char *name,
                        const char *extension, int16_t size);

}  // namespace pvn

#endif
