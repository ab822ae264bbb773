// The server's one log: every line of pvnd goes through here, to the
// journal (stderr lines with a priority prefix), syslog, stderr or a
// file, when its level is kept. Text a peer supplied may hold anything:
// control bytes are escaped in every line, so a line stays one line and
// carries no terminal controls.
#ifndef PVN_TOOLS_PVND_SERVER_LOG_H
#define PVN_TOOLS_PVND_SERVER_LOG_H

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace pvn::pvnd {

// The levels, numbered as syslog's priorities.
enum class Level { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// "error", "warning", "info", "debug"; false for anything else.
bool level_of(std::string_view name, Level &out);
const char *level_name(Level level);

// Bytes below 0x20 and 0x7F as \xNN; all else as it is.
std::string escape_controls(std::string_view text);

class ServerLog {
 public:
  ServerLog() = default;
  ~ServerLog();
  ServerLog(const ServerLog &) = delete;
  ServerLog &operator=(const ServerLog &) = delete;

  // Where lines go from now on: "journal", "syslog", "stderr" or a file's
  // path. Empty: the journal when stderr is the journal's stream
  // ($JOURNAL_STREAM names it), else syslog for a server that leaves the
  // terminal, else stderr. Empty, or why the file cannot be opened (lines
  // then go to stderr).
  std::string open(const std::string &destination, Level least, bool detached);

  // Opens the file again (after it was rotated); a file that cannot be
  // opened keeps the old one. Empty, or why.
  std::string reopen();

  // What open chose: "journal", "syslog", "stderr" or the file's path.
  std::string destination() const;

  bool keeps(Level level) const { return static_cast<int>(level) <= static_cast<int>(least_); }
  void write(Level level, std::string_view line);

 private:
  enum class Kind { kStderr, kJournal, kSyslog, kFile };
  mutable std::mutex mutex_;
  Kind kind_ = Kind::kStderr;
  Level least_ = Level::kInfo;
  std::string path_;
  std::FILE *file_ = nullptr;
};

}  // namespace pvn::pvnd

#endif
