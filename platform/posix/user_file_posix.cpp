// The user's own files on POSIX: open with O_EXCL, fchmod, fsync, rename,
// an fsync of the directory, and the file's mode bits for a secret.
#include "platform/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pvn::os {

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// close() sets handle_ to -1, so a file closed explicitly is not closed again here.
NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::error_code NewFile::create(const std::filesystem::path &path) {
  // With O_EXCL, open fails with EEXIST when path already exists, a symbolic link included, so an
  // existing file is never written into.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // the umask applies
  if (fd < 0) return last_error();
  handle_ = fd;
  return {};
}

std::error_code NewFile::write(const uint8_t *data, std::size_t size) {
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done. An interrupted write is
  // retried, and a return of 0 is reported as io_error so the loop cannot spin forever.
  while (done < size) {
    const ssize_t n = ::write(static_cast<int>(handle_), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code NewFile::set_permissions(std::filesystem::perms permissions) {
  // Keeps the permission, setuid, setgid and sticky bits, so perms 0600 becomes mode 0600.
  const mode_t mode = static_cast<mode_t>(permissions) & 07777;
  return ::fchmod(static_cast<int>(handle_), mode) == 0 ? std::error_code() : last_error();
}

// fsync returns only after the file's data and metadata have reached the storage device.
std::error_code NewFile::sync() { return ::fsync(static_cast<int>(handle_)) == 0 ? std::error_code() : last_error(); }

std::error_code NewFile::close() {
  const int fd = static_cast<int>(handle_);
  // handle_ is cleared before the close, so even a failed close leaves the destructor nothing to
  // close.
  handle_ = -1;
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

std::error_code rename_over(const std::filesystem::path &from, const std::filesystem::path &to) {
  // On POSIX, rename replaces an existing to atomically: a reader sees either the old file or the
  // new one.
  return std::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

// The directory's fsync makes a rename in it durable. A failure to open or sync is ignored, since
// this function returns nothing.
void sync_directory(const std::filesystem::path &directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

PrivateFile check_private_file(const std::string &path) {
  PrivateFile result;
  struct stat st {};
  // stat follows symbolic links, so the checks below apply to the target. On failure only error is
  // set, and state keeps its default.
  if (::stat(path.c_str(), &st) != 0) {
    result.error = last_error();
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.state = PrivateFile::State::kNotRegular;
    return result;
  }
  // Any bit for others, or group write, counts as shared, while group read alone does not: 0640
  // passes, but 0660 and 0604 are shared.
  if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
    result.state = PrivateFile::State::kShared;
    result.remedy = "chmod 600 " + path;
    return result;
  }
  result.state = PrivateFile::State::kPrivate;
  // size is set only for a file that passed every check.
  result.size = static_cast<uint64_t>(st.st_size);
  return result;
}

}  // namespace pvn::os
