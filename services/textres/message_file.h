// Message files and dictionaries: UTF-8 text, one message a line,
//   NUMBER<TAB>TEXT
// with blank lines and '#' comment lines. The text runs to the end of the
// line (a CR before the LF is dropped; blanks are kept). A line that is
// not of this form, or whose text is not UTF-8, is skipped; of two lines
// with the same number the first counts.
#ifndef PVN_SERVICES_TEXTRES_MESSAGE_FILE_H
#define PVN_SERVICES_TEXTRES_MESSAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pvn::textres {

inline constexpr std::size_t kMaxFileSize = 16u << 20;

struct MessageFile {
  std::string path;                              // the file read
  std::unordered_map<int64_t, std::string> texts;
  std::size_t malformed = 0;                     // lines skipped
  std::size_t first_malformed_line = 0;          // 1-based, 0: none

  // The text of number, or null. Numbers -32768 to -1 also find 32768
  // to 65535, the same 16-bit statuses read as signed.
  const std::string *find(int64_t number) const;
};

MessageFile parse_message_text(std::string_view text);

// Reads and parses the file at path; a name that does not exist as spelt
// is looked for without regard to case in its directory. Nothing when the
// file cannot be read, is not a regular file or is larger than
// kMaxFileSize.
std::optional<MessageFile> read_message_file(const std::string &path);

}  // namespace pvn::textres

#endif
