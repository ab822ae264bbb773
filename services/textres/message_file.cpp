#include "services/textres/message_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/langapi/utf8.h"

namespace pvn::textres {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line (without its LF); false when it is not a message line.
bool parse_line(std::string_view line, int64_t &number, std::string_view &text) {
  std::size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  const bool negative = at < line.size() && line[at] == '-';
  if (negative) ++at;
  const std::size_t digits = at;
  int64_t value = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    value = value * 10 + (line[at] - '0');
    if (value > 0xFFFFFFFFll) return false;
    ++at;
  }
  if (at == digits || at >= line.size() || line[at] != '\t') return false;
  text = line.substr(at + 1);
  if (!utf8::valid(text.data(), text.size())) return false;
  number = negative ? -value : value;
  return true;
}

// Opens a regular file without blocking: a FIFO or device named as a
// message file is refused, never waited on.
int open_regular(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Opens path, or the file of its directory whose name matches its name
// without regard to case; path becomes the file opened.
int open_any_case(std::string &path) {
  int fd = open_regular(path);
  if (fd >= 0 || errno != ENOENT) return fd;
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return -1;
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  while (const dirent *entry = ::readdir(dir)) {
    if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
      const std::string found = (slash == std::string::npos ? "" : directory) + entry->d_name;
      fd = open_regular(found);
      if (fd >= 0) {
        path = found;
        break;
      }
    }
  }
  ::closedir(dir);
  return fd;
}

}  // namespace

const std::string *MessageFile::find(int64_t number) const {
  auto it = texts.find(number);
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
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::size_t first = 0;
    while (first < line.size() && is_blank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;

    int64_t number = 0;
    std::string_view message;
    if (!parse_line(line, number, message)) {
      if (file.malformed++ == 0) file.first_malformed_line = line_number;
      continue;
    }
    file.texts.emplace(number, message);  // the first line of a number counts
  }
  return file;
}

std::optional<MessageFile> read_message_file(const std::string &path) {
  std::string opened = path;
  const int fd = open_any_case(opened);
  if (fd < 0) return std::nullopt;
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  MessageFile file = parse_message_text(content);
  file.path = opened;
  return file;
}

}  // namespace pvn::textres
