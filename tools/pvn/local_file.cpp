#include "tools/pvn/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace pvn::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kTemporaryAttempts = 16;

std::string system_reason(int error_number) { return std::generic_category().message(error_number); }

std::string file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// A name beside path that no file has yet: ".NAME.pvn-XXXXXXXX".
fs::path temporary_beside(const fs::path &path, std::mt19937 &random) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  return path.parent_path() / ("." + path.filename().string() + ".pvn-" + suffix);
}

}  // namespace

FileSize regular_file_size(const std::string &path) {
  FileSize result;
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) {
    result.error = "cannot read " + path + ": " + ec.message();
    return result;
  }
  if (!fs::is_regular_file(status)) {
    result.error = path + " is not a regular file";
    return result;
  }
  uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    result.error = "cannot read " + path + ": " + ec.message();
    return result;
  }
  result.size = size;
  return result;
}

FileBytes read_file_exactly(const std::string &path, uint64_t expected_size) {
  FileBytes result;
  // Opened without blocking, so that a FIFO put in the file's place after
  // it was looked at cannot hang the read; then checked again.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    result.error = "cannot read " + path + ": " + system_reason(errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    result.error = path + " is not a regular file";
    return result;
  }
  std::vector<uint8_t> bytes(static_cast<std::size_t>(expected_size) + 1);
  std::size_t got = 0;
  int error_number = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_number = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error_number != 0) {
    result.error = "cannot read " + path + ": " + system_reason(error_number);
  } else if (got != expected_size) {
    result.error = path + " changed size while it was read";
  } else {
    bytes.resize(got);
    result.bytes = std::move(bytes);
  }
  return result;
}

std::string write_file_replacing(const std::string &path, const std::vector<uint8_t> &bytes, bool force) {
  const fs::path target(path);
  if (!target.has_filename()) return "cannot write " + path + ": no file name";
  // What is there now: a regular file keeps its mode; anything else is
  // replaced only when the caller insists (the rename replaces a symbolic
  // link itself, never the file it points to).
  struct stat existing {};
  bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return "cannot write " + path + ": " + system_reason(errno);
  if (exists && !S_ISREG(existing.st_mode)) {
    if (S_ISDIR(existing.st_mode)) return "cannot write " + path + ": it is a directory";
    if (!force) {
      return path + " exists and is not a regular file (" + file_kind(existing.st_mode) +
             "); --force replaces it";
    }
  }
  std::mt19937 random(std::random_device{}());
  fs::path temporary;
  int fd = -1;
  int error_number = 0;
  for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
    temporary = temporary_beside(target, random);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // the umask applies
    error_number = errno;
    if (fd < 0 && error_number != EEXIST) break;
  }
  if (fd < 0) return "cannot write " + path + ": " + system_reason(error_number);

  // The first step that fails gives the reason.
  bool written = true;
  std::size_t done = 0;
  while (written && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      error_number = n < 0 ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (written && exists && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    written = false;
    error_number = errno;
  }
  if (written && ::fsync(fd) != 0) {
    written = false;
    error_number = errno;
  }
  if (::close(fd) != 0 && written) {
    written = false;
    error_number = errno;
  }
  std::error_code ec;
  if (!written) {
    fs::remove(temporary, ec);
    return "cannot write " + path + ": " + system_reason(error_number);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error_number = errno;
    fs::remove(temporary, ec);
    return "cannot write " + path + ": " + system_reason(error_number);
  }
  // The rename itself lasts once the directory is on disk.
  fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace pvn::cli
