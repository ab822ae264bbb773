// File access of the engine: reading the database file, replacing it
// atomically, and keeping saves and reloads inside the database directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "services/pdb/loader.h"
#include "services/pdb/status.h"

namespace pvn::pdb {

namespace {

constexpr off_t kMaxFileSize = 64L * 1024 * 1024;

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

}  // namespace

uint16_t read_file(const std::string &path, std::string &out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFileUnreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    ::close(fd);
    return kFileUnreadable;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return kFileUnreadable;
    }
    if (r == 0) break;
    if (out.size() + static_cast<std::size_t>(r) > static_cast<std::size_t>(kMaxFileSize)) {
      ::close(fd);
      return kFileUnreadable;
    }
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return kOk;
}

uint16_t write_file_atomic(const std::string &path, std::string_view content) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return kFileWriteFailed;
  const bool written = write_all(fd, content.data(), content.size()) && ::fchmod(fd, 0644) == 0 &&
                       ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return kFileWriteFailed;
  }
  // The rename itself reaches the disk with the directory.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return kOk;
}

uint16_t resolve_in_directory(const std::string &directory, std::string_view name,
                              std::string &out) {
  namespace fs = std::filesystem;
  if (directory.empty() || name.empty()) return kPathRefused;
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(directory, ec), ec);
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
