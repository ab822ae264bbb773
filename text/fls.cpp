// Message files, the path builder, and the internal and fatal error boxes.
#include "text/fls.h"

#include <cstdio>
#include <cstring>

#include "platform/codetable.h"
#include "platform/eventjrnl.h"
#include "platform/msgbox.h"
#include "common/status.h"
#include "platform/path.h"
#include "platform/process_exit.h"
#include "text/mb_text.h"

namespace pvn {
namespace {

// Size of the local buffers that table texts, prefixes and reasons are read into. fls_table_text
// cuts a longer text on a character boundary.
constexpr std::size_t kTextSize = 256;
constexpr uint16_t kFatalCaptionMessage = 100;
constexpr uint16_t kPathTooLong = status::kPathTooLong;
constexpr uint16_t kBadArgument = status::kBadArgument;

// The open-failure text of fls_open_text: its address is the failure result.
char g_open_failure[kFlsPathSize];

// A byte counts as a separator or drive mark only when it is a whole one-byte character, so a byte
// inside a multibyte character never matches.
bool is_separator(const char *c) { return mb_char_length(c) == 1 && os_path_is_separator(*c); }
bool is_drive_mark(const char *c) { return mb_char_length(c) == 1 && os_path_is_drive_mark(*c); }

// The first character of s that is c (a one-byte character), or nullptr.
const char *find_char(const char *s, char c) {
  // The loop steps by whole characters, so a byte inside a multibyte character that equals c is
  // never returned.
  for (; *s != '\0'; s += mb_char_length(s)) {
    if (*s == c && mb_char_length(s) == 1) return s;
  }
  return nullptr;
}

// The last character of a non-empty s.
const char *last_char(const char *s) {
  const char *last = s;
  // last is left at the start of the final character, so a multibyte final character is tested as
  // a whole.
  for (; *s != '\0'; s += mb_char_length(s)) last = s;
  return last;
}

// The name without a drive prefix and without directories.
const char *base_name(const char *name) {
  const char *start = name;
  for (const char *c = name; *c != '\0'; c += mb_char_length(c)) {
    // Only the first drive mark is skipped. Each later separator then moves base past it, so the
    // result is the text after the last separator.
    if (is_drive_mark(c)) {
      start = c + 1;
      break;
    }
  }
  const char *base = start;
  for (const char *c = start; *c != '\0'; c += mb_char_length(c)) {
    if (is_separator(c)) base = c + 1;
  }
  return base;
}

bool has_root(const char *name) {
  // fls_build_path uses a rooted name as it stands and drops the directory. A name is rooted when
  // it begins with a separator or its second character is a drive mark.
  if (name[0] == '\0') return false;
  if (is_separator(name)) return true;
  const char *second = name + mb_char_length(name);
  return *second != '\0' && is_drive_mark(second);
}

// The text of an entry of one of the library's tables.
void table_text(MessageTable &table, uint16_t number, char *buffer, std::size_t size) {
  // The buffer size is narrowed to int16_t. The kTextSize buffers used here (256 bytes) fit in
  // that type.
  fls_table_text(&table, buffer, number, static_cast<int16_t>(size));
}

}  // namespace

uint16_t fls_build_path(char *out, const char *directory, const char *name,
                        const char *extension, int16_t size) {
  if (out == nullptr) return kBadArgument;
  if (size > 0) out[0] = '\0';
  if (directory == nullptr) directory = "";
  if (name == nullptr) name = "";
  if (extension == nullptr) extension = "";
  // A '.' anywhere in name, a directory part included, drops the extension, so "app.cfg" given
  // ".DLL" stays "app.cfg".
  if (find_char(name, '.') != nullptr) extension = "";
  if (has_root(name)) directory = "";

  const char separator[2] = {os_path_separator(), '\0'};
  // The directory "msg" with the name "PVNERROR" and the extension ".DLL" gives a separator and no
  // dot. The length is then 3+1+8+0+4 = 16, which needs a size of at least 17 for the terminator.
  const bool add_separator = directory[0] != '\0' && !is_separator(last_char(directory)) &&
                             !is_drive_mark(last_char(directory));
  // The extension "DLL" gets a dot put before it; ".DLL" does not.
  const bool add_dot = extension[0] != '\0' && extension[0] != '.';
  const std::size_t length = std::strlen(directory) + (add_separator ? 1 : 0) +
                             std::strlen(name) + (add_dot ? 1 : 0) + std::strlen(extension);
  // The length is checked before any copy, so the strcpy and strcat calls below stay within size.
  // On failure, out keeps the empty text written above.
  if (size <= 0 || length + 1 > static_cast<std::size_t>(size)) return kPathTooLong;

  std::strcpy(out, directory);
  if (add_separator) std::strcat(out, separator);
  std::strcat(out, name);
  if (add_dot) std::strcat(out, ".");
  std::strcat(out, extension);
  return 0;
}

const char *fls_open_text(const char *name, uint32_t *handle) {
  if (name == nullptr) name = "";
  char built[kFlsPathSize];
  const char *path = name;
  // A name without '.' gets both the message directory and ".DLL", so "PVNERROR" becomes NLSPATH,
  // a separator, then "PVNERROR.DLL". A name with '.' but no drive or directory gets only the
  // directory. Any other name is used unchanged.
  if (find_char(name, '.') == nullptr) {
    fls_build_path(built, codetable_lookup_path("NLSPATH"), name, ".DLL", kFlsPathSize);
    path = built;
  } else if (base_name(name) == name) {
    fls_build_path(built, codetable_lookup_path("NLSPATH"), name, nullptr, kFlsPathSize);
    path = built;
  }

  uint32_t opened = 0;
  // With a null handle nothing is opened, and the failure text is returned.
  if (handle != nullptr && trs_txtopen(path, &opened) != 0) {
    *handle = opened;
    return nullptr;
  }

  char piece[kTextSize];
  // The failure text is written into the static buffer, cut on a character boundary, and it
  // replaces the previous failure's text.
  MbWriter text(g_open_failure, sizeof g_open_failure);
  table_text(fls_text_table(), kTextTextError, piece, sizeof piece);
  text.append(piece);
  text.append("(");
  text.append(path);
  text.append("): ");
  table_text(fls_text_table(), kTextUnableToOpen, piece, sizeof piece);
  text.append(piece);
  return g_open_failure;
}

uint16_t fls_get_text(uint32_t handle, int16_t number, char *buffer, int16_t size,
                      uint8_t severity) {
  if (buffer == nullptr && size > 0) return kFlsNotFound;
  char *position = buffer;
  std::size_t remaining = size > 0 ? static_cast<std::size_t>(size) : 0;
  if (remaining > 0) *position = '\0';

  // Severity 1 to 4 selects prefix entries 0 to 3. For example, severity 2 with number 7 writes
  // "ERROR-0007: ". A negative number is printed unpadded.
  if (severity >= 1 && severity <= 4) {
    char prefix[kTextSize];
    table_text(fls_prefix_table(), static_cast<uint16_t>(kPrefixWarning + severity - 1), prefix,
               sizeof prefix);
    char digits[16];
    std::snprintf(digits, sizeof digits, number >= 0 ? "%04d" : "%d", number);
    MbWriter head(position, remaining);
    head.append(prefix);
    head.append(digits);
    // The ": " is added only when room remains for both bytes and the terminator.
    if (head.remaining() > 2) head.append(": ");
    // The message text is then written after the prefix.
    position += head.length();
    remaining -= head.length();
  }

  // A nonzero result means the text was found. The buffer then holds the prefix followed by the
  // text, and the result is 0.
  if (trs_txtget(&handle, number, position, static_cast<int32_t>(remaining)) != 0) return 0;

  // The reason, the file name and the heading, written at the same place.
  char piece[kTextSize];
  char reason[kTextSize];
  char number_text[16];
  table_text(fls_text_table(), kTextNotAvailable, piece, sizeof piece);
  std::snprintf(number_text, sizeof number_text, "%d", number);
  MbWriter reason_text(reason, sizeof reason);
  reason_text.append(piece);
  reason_text.append(number_text);
  char module[kFlsPathSize] = "";
  trs_getModuleName(&handle, module, sizeof module);
  // This forces a terminator in case the module name filled the buffer.
  module[sizeof module - 1] = '\0';
  char file[kFlsPathSize + 4];
  std::snprintf(file, sizeof file, "(%s):", module);
  char heading[kTextSize];
  table_text(fls_prefix_table(), kPrefixFlsError, heading, sizeof heading);

  // Each piece goes in whole when more than the bytes it needs remain.
  if (remaining > 0) *position = '\0';
  // A piece is copied whole only when remaining exceeds its bound, which leaves room for the piece
  // and its terminator. A skipped piece does not stop later ones. For module "PVNERROR", the file
  // piece "(PVNERROR):" has 11 bytes and needs remaining above 12.
  auto put = [&](const char *text, std::size_t needs_more_than) {
    if (remaining <= needs_more_than) return;
    const std::size_t n = std::strlen(text);
    std::memcpy(position, text, n + 1);
    position += n;
    remaining -= n;
  };
  put(heading, std::strlen(heading) + 1);
  put(file, std::strlen(module) + 4);
  put(reason, std::strlen(reason) + 1);
  return kFlsNotFound;
}

void fls_close_text(uint32_t handle) { trs_txtclose(&handle); }

void fls_fatal_error(const char *text) {
  if (text == nullptr) text = "";
  char path[kFlsPathSize];
  // The name contains '.', so the empty extension is not used. The path is the message directory
  // joined with the name.
  fls_build_path(path, codetable_lookup_path("NLSPATH"), "koruerror.dll", "", kFlsPathSize);
  char caption[kTextSize];
  uint32_t handle = 0;
  if (fls_open_text(path, &handle) == nullptr) {
    // Severity 0 adds no prefix. A missing message leaves the FLS ERROR text as the caption.
    fls_get_text(handle, kFatalCaptionMessage, caption, sizeof caption, 0);
    fls_close_text(handle);
  } else {
    std::strcpy(caption, "KORU INTERNAL ERROR");
  }
  // The event is journaled, then the system-modal box is shown, then the process exits with code
  // 1, so this function never returns.
  OstraEventLog(EVENTJRNL_FATAL_ERROR, 0, 0, 0, text, 0);
  os_message_box(os_top_window(nullptr), text, caption, OS_MB_SYSTEMMODAL | OS_MB_ICONSTOP);
  os_exit_now(1);
}

}  // namespace pvn
