// Open message files, dictionary overlays and the texts they leave in
// message tables. One lock guards the component's state; file reading
// happens outside it.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "common/c_boundary.h"
#include "platform/eventjrnl.h"
#include "platform/textres.h"
#include "services/langapi/utf8.h"
#include "services/textres/message_file.h"

namespace pvn::textres {
namespace {

constexpr std::size_t kMaxOpenFiles = 64;
// The cap on texts held in State::texts. Once it is reached, further overlay entries keep the text
// they had.
constexpr std::size_t kMaxTexts = 1u << 20;
constexpr uint32_t kMalformedEvent = EVENTJRNL_SEVERITY_WARNING | 0x00020001u;

struct State {
  std::mutex mutex;
  // Open files by handle; lookups and erases happen only under mutex.
  std::map<uint32_t, MessageFile> files;
  // The handle to try next; 0 is skipped, so a handle is never 0.
  uint32_t next_handle = 1;
  std::deque<std::string> texts;  // dictionary texts; reference = index + 1
};

// Never destroyed: tables keep references into it until the process ends.
State &state() {
  static State *s = new State;
  return *s;
}

void report_malformed(const MessageFile &file) {
  // A file with no skipped lines logs nothing.
  if (file.malformed == 0) return;
  const std::string text = file.path + ": " + std::to_string(file.malformed) +
                           " malformed line(s) skipped, the first is line " +
                           std::to_string(file.first_malformed_line);
  OstraEventLog(kMalformedEvent, 0, 0, 0, text.c_str(), 0);
}

// Copies text into buffer (size > 0 bytes), cut on a character boundary.
void copy_cut(const std::string &text, char *buffer, int32_t size) {
  // size − 1 leaves room for the terminator: with size 1, n is 0 and buffer holds just the NUL.
  const std::size_t n = utf8::fit(text.data(), text.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace
}  // namespace pvn::textres

using namespace pvn::textres;
using pvn::guarded;

extern "C" {

// The file is read and parsed before the lock is taken. Returns 1 and writes *handle on success;
// on any failure it returns 0 and leaves *handle alone.
int32_t trs_txtopen(const char *path, uint32_t *handle) {
  return guarded(int32_t{0}, [&]() -> int32_t {
    if (path == nullptr || handle == nullptr) return 0;
    std::optional<MessageFile> file = read_message_file(path);
    if (!file) return 0;
    report_malformed(*file);
    State &s = state();
    std::lock_guard lock(s.mutex);
    // The limit is checked after reading, so a refused file has still been parsed and its
    // malformed lines reported.
    if (s.files.size() >= kMaxOpenFiles) {
      OstraEventLog(EVENTJRNL_SEVERITY_WARNING | 0x00020002u, 0, 0, 0,
                    ("Maximum opened TEXT files exceeded: " + file->path).c_str(), 0);
      return 0;
    }
    while (s.next_handle == 0 || s.files.count(s.next_handle) != 0) ++s.next_handle;
    const uint32_t opened = s.next_handle++;
    s.files.emplace(opened, std::move(*file));
    *handle = opened;
    return 1;
  });
}

int32_t trs_txtget(const uint32_t *handle, int32_t number, char *buffer, int32_t size) {
  return guarded(int32_t{0}, [&]() -> int32_t {
    if (handle == nullptr || buffer == nullptr || size < 1) return 0;
    State &s = state();
    std::lock_guard lock(s.mutex);
    const auto file = s.files.find(*handle);
    if (file == s.files.end()) return 0;
    // number is 32-bit; find maps -32768 to -1 onto 32768 to 65535 as well.
    const std::string *text = file->second.find(number);
    if (text == nullptr) return 0;
    // A text longer than size − 1 bytes is cut, and the call still returns 1.
    copy_cut(*text, buffer, size);
    return 1;
  });
}

int32_t trs_txtclose(const uint32_t *handle) {
  return guarded(int32_t{0}, [&]() -> int32_t {
    if (handle == nullptr) return 0;
    State &s = state();
    std::lock_guard lock(s.mutex);
    // erase returns how many files it removed: an unknown handle gives 0.
    return s.files.erase(*handle) != 0 ? 1 : 0;
  });
}

int32_t trs_getModuleName(const uint32_t *handle, char *buffer, int32_t size) {
  return guarded(int32_t{0}, [&]() -> int32_t {
    if (buffer == nullptr || size < 1) return 0;
    // The buffer is emptied before the handle is checked, so a caller sees an empty name on any
    // later failure.
    buffer[0] = '\0';
    if (handle == nullptr) return 0;
    State &s = state();
    std::lock_guard lock(s.mutex);
    const auto file = s.files.find(*handle);
    if (file == s.files.end()) return 0;
    copy_cut(file->second.path, buffer, size);
    return 1;
  });
}

// Walks the table up to the entry numbered TRS_ENTRY_END_NUMBER and points each entry found in the
// dictionary at a new text. Returns how many entries changed, or -1 when an argument is null or
// the file cannot be read.
int32_t trs_overlay_dct(MessageEntry *first, const char *path) {
  return guarded(int32_t{-1}, [&]() -> int32_t {
    if (first == nullptr || path == nullptr) return -1;
    const std::optional<MessageFile> dictionary = read_message_file(path);
    if (!dictionary) return -1;
    report_malformed(*dictionary);
    State &s = state();
    std::lock_guard lock(s.mutex);
    int32_t replaced = 0;
    for (MessageEntry *entry = first; entry->number != TRS_ENTRY_END_NUMBER; ++entry) {
      const std::string *text = dictionary->find(entry->number);
      // An empty text would end the table early: such lines are ignored.
      if (text == nullptr || text->empty() || s.texts.size() >= kMaxTexts) continue;
      s.texts.push_back(*text);
      // The reference is the new size, i.e. index + 1: the first text stored gets 1, and 0 stays
      // unused. push_back on a deque leaves earlier strings in place, so addresses already
      // returned stay valid.
      entry->text = static_cast<uint32_t>(s.texts.size());
      ++replaced;
    }
    return replaced;
  });
}

const char *trs_text_address(uint32_t text) {
  return guarded(static_cast<const char *>(nullptr), [&]() -> const char * {
    if (text == 0) return nullptr;
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Reference 1 gives texts[0]; 0 and anything above the count give null.
    return text <= s.texts.size() ? s.texts[text - 1].c_str() : nullptr;
  });
}

}  // extern "C"
