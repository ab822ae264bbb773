// File access of the configuration loader: the configuration file is read
// without ever waiting on a FIFO or device, and only up to its size limit;
// the demo node's working copy of the shipped database is made once.
#include "services/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pvn::config {

std::string read_config_file(const std::string &path, std::string &out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return errno == ENOENT ? "no such configuration file" : std::string("cannot be read: ") + std::strerror(errno);
  }
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file (a directory, FIFO, socket or device)";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxConfigFile) {
    why = "is " + std::to_string(st.st_size) + " bytes long; a configuration file holds at most " +
          std::to_string(kMaxConfigFile) + " bytes";
  } else {
    out.clear();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      if (out.size() + static_cast<std::size_t>(n) > kMaxConfigFile) {
        why = "is longer than the " + std::to_string(kMaxConfigFile) + " bytes a configuration file holds";
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return why;
}

std::string make_working_copy(const std::string &shipped, const std::string &copy) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(copy);
  if (fs::exists(fs::symlink_status(target, ec))) return {};
  // Missing directories are made private to the user.
  fs::path made;
  for (const fs::path &part : target.parent_path()) {
    made /= part;
    if (fs::exists(made, ec)) continue;
    if (fs::create_directory(made, ec)) {
      fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else if (ec) {
      return made.string() + ": " + ec.message();
    }
  }
  // Copied beside the target and linked into place, so that a process that
  // comes second finds a whole file or makes its own.
  const fs::path temp = target.string() + ".pvn-copy." + std::to_string(::getpid());
  fs::remove(temp, ec);
  if (!fs::copy_file(shipped, temp, ec)) return shipped + ": " + ec.message();
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  fs::create_hard_link(temp, target, ec);
  const std::string why = ec && ec != std::errc::file_exists ? copy + ": " + ec.message() : std::string();
  fs::remove(temp, ec);
  return why;
}

}  // namespace pvn::config
