// File access of the engine: reading the database file, replacing it
// atomically, and keeping saves and reloads inside the database directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "services/pdb/loader.h"
#include "services/pdb/status.h"

namespace pvn::pdb {

namespace {

// Temporary files of a save are named PATH + kTempMark + six characters.
constexpr std::string_view kTempMark = ".pvn-save.";
constexpr std::size_t kTempSuffix = 6;
// How long a save waits for another process's save in the same directory.
constexpr auto kLockWait = std::chrono::seconds(10);

bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

FileStamp stamp_of(const struct stat &st) {
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

void set_why(std::string *why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

std::string errno_text() { return std::strerror(errno); }

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// An exclusive advisory lock on the directory, so that saves of several
// processes into it take turns. Released when the descriptor closes (also
// when the process dies).
bool lock_directory(int dfd) {
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(dfd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Removes what saves of this file left behind when they were killed. Runs
// under the directory lock: no other save is writing one now.
void remove_stale_temporaries(int dfd, const std::string &name) {
  const int scan = ::dup(dfd);
  if (scan < 0) return;
  DIR *dir = ::fdopendir(scan);
  if (dir == nullptr) {
    ::close(scan);
    return;
  }
  const std::string prefix = name + std::string(kTempMark);
  std::vector<std::string> stale;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string_view found(entry->d_name);
    if (found.size() == prefix.size() + kTempSuffix && found.substr(0, prefix.size()) == prefix) {
      stale.emplace_back(found);
    }
  }
  ::closedir(dir);
  for (const std::string &file : stale) {
    struct stat st {};
    if (::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dfd, file.c_str(), 0);
    }
  }
}

// Creates a new temporary file beside the target; the umask applies to it.
int create_temporary(int dfd, const std::string &name, std::string &temp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<std::size_t> index(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = name + std::string(kTempMark);
    for (std::size_t i = 0; i < kTempSuffix; ++i) temp += kChars[index(pick)];
    const int fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

uint16_t read_file(const std::string &path, std::string &out, std::string *why, FileStamp *stamp) {
  // Opened without blocking: a FIFO or a device is refused, never waited on.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    set_why(why, "cannot be read: " + errno_text());
    return kFileUnreadable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    set_why(why, "cannot be read: " + errno_text());
    return kFileUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    set_why(why, "is not a regular file (a directory, FIFO, socket or device)");
    return kNotRegularFile;
  }
  auto too_large = [&](uint64_t size) {
    set_why(why, "is " + std::to_string(size) + " bytes long; a database file holds at most " +
                     std::to_string(kMaxDatabaseFile) + " bytes (64 MiB)");
    return kFileUnreadable;
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxDatabaseFile) return too_large(static_cast<uint64_t>(st.st_size));
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      set_why(why, "cannot be read: " + errno_text());
      return kFileUnreadable;
    }
    if (r == 0) break;
    if (out.size() + static_cast<std::size_t>(r) > kMaxDatabaseFile) {
      return too_large(out.size() + static_cast<std::size_t>(r));
    }
    out.append(buf, static_cast<std::size_t>(r));
  }
  if (stamp != nullptr) *stamp = stamp_of(st);
  return kOk;
}

uint16_t file_stamp(const std::string &path, FileStamp &stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kFileUnreadable;
  stamp = stamp_of(st);
  return kOk;
}

uint16_t write_file_atomic(const std::string &path, std::string_view content, const FileStamp *expected,
                           FileStamp *written, std::string *why) {
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  const std::string dir = target.parent_path().string();
  if (name.empty()) {
    set_why(why, "names no file");
    return kFileWriteFailed;
  }
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    set_why(why, "cannot be written: its directory: " + errno_text());
    return kFileWriteFailed;
  }
  if (!lock_directory(dfd.get())) {
    set_why(why, "cannot be written: another program keeps saving in its directory");
    return kFileChanged;
  }
  remove_stale_temporaries(dfd.get(), name);

  // The file being replaced: its kind, its version, its mode. A symbolic
  // link is replaced by the new file, never written through.
  struct stat old {};
  const bool exists = ::fstatat(dfd.get(), name.c_str(), &old, 0) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    set_why(why, "is not a regular file (a directory, FIFO, socket or device): not replaced");
    return kNotRegularFile;
  }
  if (exists && expected != nullptr && expected->known() && !(stamp_of(old) == *expected)) {
    set_why(why, "was changed by another program since this node loaded or saved it: not overwritten "
                 "(reload it, or save under another name)");
    return kFileChanged;
  }

  std::string temp;
  Fd fd(create_temporary(dfd.get(), name, temp));
  if (fd.get() < 0) {
    set_why(why, "cannot be written: a temporary file: " + errno_text());
    return kFileWriteFailed;
  }
  bool ok = write_all(fd.get(), content.data(), content.size());
  if (ok && exists) {
    // The new file keeps the owner (where allowed) and the mode of the old;
    // the mode last, since a change of owner clears set-id bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        // Not allowed to: the file belongs to whoever saves it.
      }
    }
    ok = ::fchmod(fd.get(), old.st_mode & 07777) == 0;
  }
  struct stat now {};
  ok = ok && ::fsync(fd.get()) == 0 && ::fstat(fd.get(), &now) == 0;
  const int raw = fd.release();
  ok = ::close(raw) == 0 && ok;
  if (!ok || ::renameat(dfd.get(), temp.c_str(), dfd.get(), name.c_str()) != 0) {
    set_why(why, "cannot be written: " + errno_text());
    ::unlinkat(dfd.get(), temp.c_str(), 0);
    return kFileWriteFailed;
  }
  // The rename itself reaches the disk with the directory.
  ::fsync(dfd.get());
  if (written != nullptr) *written = stamp_of(now);
  return kOk;
}

uint16_t resolve_in_directory(const std::string &directory, std::string_view name,
                              const std::string &own_file, std::string &out) {
  namespace fs = std::filesystem;
  if (directory.empty()) return kPathRefused;
  std::error_code ec;
  const fs::path given_dir = fs::absolute(directory, ec);
  if (ec) return kPathRefused;
  // The node's own file is judged by its configured path, wherever a link
  // there points.
  if (!own_file.empty()) {
    const fs::path own = fs::absolute(own_file, ec).lexically_normal();
    if (ec) return kPathRefused;
    const fs::path named = name.empty() ? own : (given_dir / fs::path(name)).lexically_normal();
    if (named == own) {
      out = own.string();
      return kOk;
    }
  }
  if (name.empty()) return kPathRefused;
  const fs::path dir = fs::weakly_canonical(given_dir, ec);
  if (ec) return kPathRefused;
  fs::path p(name);
  if (p.is_relative()) p = dir / p;
  p = fs::weakly_canonical(p, ec);
  if (ec || !p.has_filename() || fs::is_directory(p, ec)) return kPathRefused;
  const fs::path rel = p.lexically_relative(dir);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return kPathRefused;
  out = p.string();
  return kOk;
}

}  // namespace pvn::pdb
