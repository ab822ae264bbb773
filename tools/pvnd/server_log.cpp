/*
 * Sends each log line at or above a chosen level to one destination: the journal (stderr with a
 * "<priority>" prefix), syslog, stderr, or an appended file with a UTC stamp. open picks the
 * destination and the threshold, and reopen swaps the file after rotation. write filters by level,
 * escapes control bytes, then writes under the mutex, which every member except keeps takes.
 */
#include "tools/pvnd/server_log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace pvn::pvnd {

namespace {

// stderr is the journal's stream when $JOURNAL_STREAM names its device
// and inode ("DEV:INO"), as systemd sets it for a service's output.
bool stderr_is_journal() {
  const char *stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || stream[0] == '\0') return false;
  struct stat st {};
  // Both the stat of fd 2 and a "DEV:INO" parse must succeed; any failure means stderr is treated
  // as an ordinary stream.
  if (::fstat(2, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino);
}

std::FILE *open_append(const std::string &path, std::string &error) {
  std::FILE *f = std::fopen(path.c_str(), "a");
  if (f == nullptr) error = "cannot open the log file " + path + ": " + std::strerror(errno);
  return f;
}

}  // namespace

// Matching is exact, so "Error" or "warn" return false and leave out unchanged.
bool level_of(std::string_view name, Level &out) {
  static constexpr struct {
    std::string_view name;
    Level level;
  } kLevels[] = {{"error", Level::kError}, {"warning", Level::kWarning}, {"info", Level::kInfo},
                 {"debug", Level::kDebug}};
  for (const auto &l : kLevels) {
    if (l.name == name) {
      out = l.level;
      return true;
    }
  }
  return false;
}

const char *level_name(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  // Reached only for a value outside the four enumerators.
  return "info";
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Each control byte becomes four characters, e.g. a newline (0x0A) becomes "\x0a", so the
    // output can grow up to four times the input.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

ServerLog::~ServerLog() {
  if (file_ != nullptr) std::fclose(file_);
  if (kind_ == Kind::kSyslog) ::closelog();
}

std::string ServerLog::open(const std::string &destination, Level least, bool detached) {
  std::lock_guard<std::mutex> lock(mutex_);
  least_ = least;
  std::string d = destination;
  // With an empty destination and no journal stream, a detached server gets "syslog", while one
  // still on the terminal gets "stderr".
  if (d.empty()) d = stderr_is_journal() ? "journal" : detached ? "syslog" : "stderr";
  std::string error;
  if (d == "journal") {
    kind_ = Kind::kJournal;
  } else if (d == "syslog") {
    kind_ = Kind::kSyslog;
    ::openlog("pvnd", LOG_PID, LOG_DAEMON);
  } else if (d == "stderr") {
    kind_ = Kind::kStderr;
  } else {
    path_ = d;
    file_ = open_append(path_, error);
    // A file that fails to open still leaves path_ set, but kind_ is stderr, so reopen and
    // destination ignore that path.
    kind_ = file_ != nullptr ? Kind::kFile : Kind::kStderr;
  }
  return error;
}

std::string ServerLog::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kind_ != Kind::kFile) return {};
  std::string error;
  std::FILE *f = open_append(path_, error);
  if (f == nullptr) return error;
  // The old file is closed only after the new one opened, so a failed reopen keeps logging to the
  // old handle.
  std::fclose(file_);
  file_ = f;
  return {};
}

std::string ServerLog::destination() const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (kind_) {
    case Kind::kJournal: return "journal";
    case Kind::kSyslog: return "syslog";
    case Kind::kStderr: return "stderr";
    case Kind::kFile: return path_;
  }
  return "stderr";
}

void ServerLog::write(Level level, std::string_view line) {
  // Lower numbers are more severe: with least at kInfo (6), kError (3) passes and kDebug (7) is
  // dropped.
  if (!keeps(level)) return;
  // Escaping happens before the lock, so the mutex covers only the output.
  const std::string text = escape_controls(line);
  std::lock_guard<std::mutex> lock(mutex_);
  switch (kind_) {
    case Kind::kJournal:
      // The "<N>" prefix is the syslog priority number, which the journal reads as the line's
      // level.
      std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
      std::fflush(stderr);
      break;
    case Kind::kSyslog:
      ::syslog(static_cast<int>(level), "%s", text.c_str());
      break;
    case Kind::kStderr:
      std::fprintf(stderr, "pvnd: %s\n", text.c_str());
      std::fflush(stderr);
      break;
    case Kind::kFile: {
      // A file has no time of its own: each line carries it (UTC).
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      ::gmtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
      std::fprintf(file_, "%s pvnd[%ld] %s: %s\n", stamp, static_cast<long>(::getpid()), level_name(level),
                   text.c_str());
      std::fflush(file_);
      break;
    }
  }
}

}  // namespace pvn::pvnd
