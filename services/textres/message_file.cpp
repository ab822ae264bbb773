/*
 * Loads message files, in which each line is a number, a tab and a text, into a map from number to
 * text. read_message_file finds the file, trying a case-insensitive match on its name when the
 * exact one is missing, and passes the content to parse_message_text. That parser skips blank
 * lines and lines starting with #. It counts malformed lines and remembers where the first one
 * was. MessageFile::find looks a number up and also tries the unsigned 16-bit form of a small
 * negative number.
 */
#include "services/textres/message_file.h"

#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "services/langapi/utf8.h"

namespace pvn::textres {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line (without its LF); false when it is not a message line.
bool parse_line(std::string_view line, int64_t &number, std::string_view &text) {
  // The accepted form is leading blanks, an optional minus, decimal digits, one tab, then the
  // text. "  -5\tNo disk" gives -5 and "No disk", while "12 text" fails because a space follows
  // the digits.
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  const bool negative = at < line.size() && line[at] == '-';
  if (negative) ++at;
  const std::size_t digits = at;
  int64_t value = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    value = value * 10 + (line[at] - '0');
    // Stopping as soon as the value passes 4294967295 keeps value * 10 from overflowing int64.
    if (value > 0xFFFFFFFFll) return false;
    ++at;
  }
  if (at == digits || at >= line.size() || line[at] != '\t') return false;
  text = line.substr(at + 1);
  // A text that is not valid UTF-8 makes the whole line malformed.
  if (!utf8::valid(text.data(), text.size())) return false;
  number = negative ? -value : value;
  return true;
}

// Only A to Z are folded to lower case; every other byte must match exactly.
bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads path, or the file of its directory whose name matches its name
// without regard to case; path becomes the file read. A FIFO or device
// named as a message file is refused, never waited on.
bool read_any_case(std::string &path, std::string &content) {
  namespace fs = std::filesystem;
  // Only a missing file starts the directory search; any other failure, such as a path that is not
  // a regular file, ends the attempt.
  const os::ReadResult first = os::read_regular_file(path, kMaxFileSize, content, nullptr, nullptr, nullptr);
  if (first == os::ReadResult::kOk) return true;
  if (first != os::ReadResult::kMissing) return false;
  const fs::path given(path);
  const std::string name = given.filename().string();
  if (name.empty()) return false;
  const fs::path directory = given.has_parent_path() ? given.parent_path() : fs::path(".");
  std::error_code error;
  // Scan errors end the search quietly. The first matching name that reads as a regular file wins,
  // so when several names match, directory order decides.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string found_name = it->path().filename().string();
    if (!same_ascii_letters(found_name, name)) continue;
    // A bare name stays bare, so it is read relative to the current directory, as the given path
    // was.
    const std::string found = given.has_parent_path() ? (given.parent_path() / found_name).string() : found_name;
    if (os::read_regular_file(found, kMaxFileSize, content, nullptr, nullptr, nullptr) == os::ReadResult::kOk) {
      path = found;
      return true;
    }
  }
  return false;
}

}  // namespace

const std::string *MessageFile::find(int64_t number) const {
  auto it = texts.find(number);
  // A negative number from -1 to -32768 also matches its 16-bit unsigned form: -1 finds 65535 and
  // -32768 finds 32768.
  if (it == texts.end() && number < 0 && number >= -32768) it = texts.find(number + 65536);
  return it == texts.end() ? nullptr : &it->second;
}

MessageFile parse_message_text(std::string_view text) {
  MessageFile file;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without LF takes the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    // Dropping the CR before the LF makes CRLF files parse the same as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::size_t first = 0;
    while (first < line.size() && is_blank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;

    int64_t number = 0;
    std::string_view message;
    if (!parse_line(line, number, message)) {
      // Every bad line is counted. first_malformed_line is 1-based and includes blank and comment
      // lines, so it matches the line shown in an editor.
      if (file.malformed++ == 0) file.first_malformed_line = line_number;
      continue;
    }
    // emplace leaves an existing entry alone, so a repeated number is ignored silently and is not
    // counted as malformed.
    file.texts.emplace(number, message);  // the first line of a number counts
  }
  return file;
}

std::optional<MessageFile> read_message_file(const std::string &path) {
  std::string opened = path;
  std::string content;
  if (!read_any_case(opened, content)) return std::nullopt;
  MessageFile file = parse_message_text(content);
  // The path recorded is the one actually opened, which may differ in case from the one asked for.
  file.path = opened;
  return file;
}

}  // namespace pvn::textres
