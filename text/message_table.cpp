// Message tables, their dictionary overlay, and the internal error box.
#include <cstring>
#include <iterator>

#include "common/status.h"
#include "platform/codetable.h"
#include "platform/msgbox.h"
#include "text/fls.h"
#include "text/mb_text.h"

namespace pvn {
namespace {

constexpr uint16_t kBadArgument = status::kBadArgument;

// Entry i has number i and text reference 0. Its text is therefore kPrefixTexts[i] until the
// overlay sets a reference, and each FlsPrefix value finds its own entry.
MessageEntry g_prefix_entries[] = {
    {7, 0, 0}, {6, 0, 1}, {6, 0, 2}, {6, 0, 3}, {5, 0, 4}, {6, 0, 5}, kMessageEnd,
};
const char *const kPrefixTexts[] = {
    "WARNING-", "ERROR-", "STATUS-", "FATAL-", "MENU LOAD ERROR", "FLS ERROR ",
};
MessageTable g_prefix_table = {kTableNotOverlaid, "flsglob prefix", g_prefix_entries,
                               kPrefixTexts, std::size(kPrefixTexts)};

// Numbers 0 to 12 match the indexes of kTextTexts, so kTextNotAvailable (6) finds "Message not
// available for number".
MessageEntry g_text_entries[] = {
    {6, 0, 0}, {6, 0, 1}, {6, 0, 2},  {6, 0, 3},  {6, 0, 4}, {6, 0, 5}, {6, 0, 6},
    {6, 0, 7}, {6, 0, 8}, {6, 0, 9}, {6, 0, 10}, {6, 0, 11}, {6, 0, 12}, kMessageEnd,
};
const char *const kTextTexts[] = {
    "TEXT ERROR",
    "Maximum opened TEXT files exceeded",
    "Unable to open file",
    "Error reading file",
    "Attempt to use or close an unopened file",
    "Message number out-of-range",
    "Message not available for number",
    "File ID out-of-range",
    "Memory allocation",
    "Can't open file",
    "Reading menu file",
    "Wrong GOV file version.",
    "**UNKNOWN**",
};
MessageTable g_text_table = {kTableNotOverlaid, "flsglob text", g_text_entries, kTextTexts,
                             std::size(kTextTexts)};

// The table word of the table being overlaid, for the internal error box.
char g_overlay_table_word[kFlsPathSize];

}  // namespace

MessageTable &fls_prefix_table() { return g_prefix_table; }
MessageTable &fls_text_table() { return g_text_table; }

const char *fls_entry_text(const MessageTable &table, std::size_t index) {
  // A nonzero reference takes precedence over the built-in text. A reference with no address gives
  // "", which ends a lookup at this entry.
  const uint32_t reference = table.entries[index].text;
  if (reference != 0) {
    const char *text = trs_text_address(reference);
    return text != nullptr ? text : "";
  }
  // The terminator's index equals text_count, so it yields "" and stops the scan in
  // fls_table_text.
  if (table.texts == nullptr || index >= table.text_count || table.texts[index] == nullptr) {
    return "";
  }
  return table.texts[index];
}

uint16_t fls_table_text(MessageTable *table, char *buffer, uint16_t number, int16_t size) {
  // The writer is made before the argument check, so the failure case still writes "*?*" into a
  // non-null buffer. A non-positive size receives nothing.
  MbWriter out(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
  if (table == nullptr || buffer == nullptr) {
    out.append("*?*");
    return kBadArgument;
  }
  // fls_overlay_table marks the table overlaid whether or not it worked, so the overlay is tried
  // at most once per table.
  if (table->state != kTableOverlaid) fls_overlay_table(table);
  if (table->entries != nullptr) {
    // The scan ends at the first empty text, not at a terminator number. The first entry whose
    // number matches gives the text.
    for (std::size_t i = 0;; ++i) {
      const char *text = fls_entry_text(*table, i);
      if (text[0] == '\0') break;
      if (table->entries[i].number == number) {
        out.append(text);
        return 0;
      }
    }
  }
  out.append("*?*");
  return kFlsNotFound;
}

void fls_overlay_table(MessageTable *table) {
  if (table == nullptr || table->name == nullptr || table->state == kTableOverlaid) return;

  char name[kFlsPathSize];
  // The name is copied into a writable buffer so that the split below can put terminators into it.
  MbWriter(name, sizeof name).append(table->name);
  const char *words[2] = {nullptr, nullptr};
  int count = 0;
  // Leading spaces are skipped and each word ends at a space, which becomes '\0'. "flsglob text"
  // gives "flsglob" and "text", and a third word is ignored.
  for (char *c = name; *c != '\0' && count < 2;) {
    while (*c == ' ') ++c;
    if (*c == '\0') break;
    words[count++] = c;
    while (*c != '\0' && *c != ' ') c += mb_char_length(c);
    if (*c == ' ') *c++ = '\0';
  }
  // The table word is saved before the check so the internal error box can name it. With fewer
  // than two words it stays empty.
  MbWriter(g_overlay_table_word, sizeof g_overlay_table_word).append(words[1]);
  if (count < 2) {
    fls_internal_error("BAD Dictionary header", count == 0 ? "" : words[0]);
    // Marking the table overlaid here makes the bad-header box appear only once per table.
    table->state = kTableOverlaid;
    return;
  }

  char file[kFlsPathSize];
  MbWriter file_name(file, sizeof file);
  bool fits = file_name.append(words[0]);
  // The && stops after a cut append. For example, "flsglob text" becomes "flsglob_text", and the
  // path becomes NLSPATH plus "flsglob_text.DLL".
  fits = fits && file_name.append("_") && file_name.append(words[1]);
  char path[kFlsPathSize];
  if (fits && table->entries != nullptr &&
      fls_build_path(path, codetable_lookup_path("NLSPATH"), file, ".DLL", kFlsPathSize) == 0) {
    trs_overlay_dct(table->entries, path);
  }
  // The state is set even when the path did not fit or entries is null.
  table->state = kTableOverlaid;
}

void fls_internal_error(const char *reason, const char *detail) {
  char text[kFlsPathSize];
  MbWriter out(text, sizeof text);
  // The pieces are joined and cut at kFlsPathSize on a character boundary. g_overlay_table_word
  // names the last table whose overlay was tried.
  out.append("FLS INTERNAL ERROR: ");
  out.append(reason);
  out.append("\n\r");
  out.append(" (");
  out.append(detail);
  out.append(")  Dictionary: ");
  out.append(g_overlay_table_word);
  os_message_box(os_focus_window(), text, nullptr, OS_MB_OK | OS_MB_ICONEXCLAMATION);
}

}  // namespace pvn
