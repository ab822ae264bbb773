// File access of the configuration loader: the configuration file is read
// without ever waiting on a FIFO or device, and only up to its size limit;
// the demo node's working copy of the shipped database is made once.
#include "services/config/config_file.h"

#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace pvn::config {

std::string read_config_file(const std::string &path, std::string &out) {
  std::string reason;
  uint64_t size = 0;
  switch (os::read_regular_file(path, kMaxConfigFile, out, &reason, &size, nullptr)) {
    case os::ReadResult::kOk:
      return {};
    case os::ReadResult::kMissing:
      return "no such configuration file";
    case os::ReadResult::kNotRegular:
      return "is not a regular file (a directory, FIFO, socket or device)";
    case os::ReadResult::kTooLarge:
      return "is " + std::to_string(size) + " bytes long; a configuration file holds at most " +
             std::to_string(kMaxConfigFile) + " bytes";
    case os::ReadResult::kFailed:
      break;
  }
  return "cannot be read: " + reason;
}

std::string make_working_copy(const std::string &shipped, const std::string &copy) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(copy);
  if (fs::exists(fs::symlink_status(target, ec))) return {};
  // Missing directories are made private to the user.
  const fs::path parent = target.parent_path();
  fs::path made = parent.root_path();  // "/", or "C:\" on Windows
  for (const fs::path &part : parent.relative_path()) {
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
  const fs::path temp = target.string() + ".pvn-copy." + std::to_string(os::process_id());
  fs::remove(temp, ec);
  if (!fs::copy_file(shipped, temp, ec)) return shipped + ": " + ec.message();
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
  fs::create_hard_link(temp, target, ec);
  const std::string why = ec && ec != std::errc::file_exists ? copy + ": " + ec.message() : std::string();
  fs::remove(temp, ec);
  return why;
}

}  // namespace pvn::config
