// Files on POSIX: reads that never wait on a FIFO or device, replacements
// by rename under an flock of the directory, versions from stat, the
// module's file from the dynamic loader, the XDG folders.
#include "platform/files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace pvn::os {

namespace {

constexpr std::size_t kTempSuffix = 6;
// How long a replacement waits for another process's in the same directory.
constexpr auto kLockWait = std::chrono::seconds(10);

std::string errno_text() { return std::strerror(errno); }

FileStamp stamp_of(const struct stat &st) {
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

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

// An exclusive advisory lock on the directory, so that replacements of
// several processes in it take turns. Released when the descriptor closes
// (also when the process dies).
bool lock_directory(int dfd) {
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(dfd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Removes what replacements of this file left behind when they were
// killed. Runs under the directory lock: no other one is writing now.
void remove_stale_temporaries(int dfd, const std::string &name, std::string_view mark) {
  const int scan = ::dup(dfd);
  if (scan < 0) return;
  DIR *dir = ::fdopendir(scan);
  if (dir == nullptr) {
    ::close(scan);
    return;
  }
  const std::string prefix = name + std::string(mark);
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
int create_temporary(int dfd, const std::string &name, std::string_view mark, std::string &temp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<std::size_t> index(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = name + std::string(mark);
    for (std::size_t i = 0; i < kTempSuffix; ++i) temp += kChars[index(pick)];
    const int fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// An absolute path of the environment variable, or empty.
std::string absolute_env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

}  // namespace

ReadResult read_regular_file(const std::string &path, uint64_t limit, std::string &out,
                             std::string *why, uint64_t *found_size, FileStamp *stamp) {
  // Opened without blocking: a FIFO or a device is refused, never waited on.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const bool missing = errno == ENOENT;
    if (why != nullptr) *why = errno_text();
    return missing ? ReadResult::kMissing : ReadResult::kFailed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    if (why != nullptr) *why = errno_text();
    return ReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) return ReadResult::kNotRegular;
  auto too_large = [&](uint64_t size) {
    if (found_size != nullptr) *found_size = size;
    return ReadResult::kTooLarge;
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return too_large(static_cast<uint64_t>(st.st_size));
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (why != nullptr) *why = errno_text();
      return ReadResult::kFailed;
    }
    if (r == 0) break;
    if (out.size() + static_cast<std::size_t>(r) > limit) return too_large(out.size() + static_cast<std::size_t>(r));
    out.append(buf, static_cast<std::size_t>(r));
  }
  if (stamp != nullptr) *stamp = stamp_of(st);
  return ReadResult::kOk;
}

bool file_stamp(const std::string &path, FileStamp &stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = stamp_of(st);
  return true;
}

ReplaceResult replace_file(const std::string &path, std::string_view content, std::string_view temp_mark,
                           const FileStamp *expected, FileStamp *written, std::string &why,
                           ReplaceSteps *steps) {
  ReplaceSteps as_given;
  ReplaceSteps &step = steps != nullptr ? *steps : as_given;
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  const std::string dir = target.parent_path().string();
  if (name.empty()) {
    why = "names no file";
    return ReplaceResult::kFailed;
  }
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    why = "its directory: " + errno_text();
    return ReplaceResult::kFailed;
  }
  if (!lock_directory(dfd.get())) return ReplaceResult::kBusy;
  remove_stale_temporaries(dfd.get(), name, temp_mark);

  // The file being replaced: its kind, its version, its mode. A symbolic
  // link is replaced by the new file, never written through.
  struct stat old {};
  const bool exists = ::fstatat(dfd.get(), name.c_str(), &old, 0) == 0;
  if (exists && !S_ISREG(old.st_mode)) return ReplaceResult::kNotRegular;
  if (exists && expected != nullptr && expected->known() && !(stamp_of(old) == *expected)) {
    return ReplaceResult::kChanged;
  }

  std::string temp;
  Fd fd(create_temporary(dfd.get(), name, temp_mark, temp));
  if (fd.get() < 0) {
    why = "a temporary file: " + errno_text();
    return ReplaceResult::kFailed;
  }
  errno = 0;
  bool ok = step.write(content, [&](std::string_view part) { return write_all(fd.get(), part.data(), part.size()); });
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
  ok = ok && step.sync([&] { return ::fsync(fd.get()) == 0; }) && ::fstat(fd.get(), &now) == 0;
  const int raw = fd.release();
  ok = ::close(raw) == 0 && ok;
  if (!ok || !step.rename([&] { return ::renameat(dfd.get(), temp.c_str(), dfd.get(), name.c_str()) == 0; })) {
    why = errno != 0 ? errno_text() : "the new file could not be written in full";
    ::unlinkat(dfd.get(), temp.c_str(), 0);
    return ReplaceResult::kFailed;
  }
  // The rename itself reaches the disk with the directory.
  ::fsync(dfd.get());
  if (written != nullptr) *written = stamp_of(now);
  return ReplaceResult::kOk;
}

std::string module_file(const void *address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

std::string user_state_directory() {
  if (std::string xdg = absolute_env("XDG_STATE_HOME"); !xdg.empty()) return xdg + "/pvn";
  if (std::string home = absolute_env("HOME"); !home.empty()) return home + "/.local/state/pvn";
  return {};
}

std::string user_config_directory() {
  if (std::string xdg = absolute_env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg + "/pvn";
  if (std::string home = absolute_env("HOME"); !home.empty()) return home + "/.config/pvn";
  return {};
}

std::string system_config_directory() { return "/etc/pvn"; }

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

}  // namespace pvn::os
