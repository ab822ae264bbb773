// The user's own files, for the command-line tool: a new file written
// beside a target and renamed over it (block images), and the check that a
// file holding a secret is the user's alone (the administration key).
// Failures are std::error_code values of the system; a file that exists
// already compares equal to std::errc::file_exists.
#ifndef PVN_PLATFORM_USER_FILE_H
#define PVN_PLATFORM_USER_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace pvn::os {

// A file made new for writing; closed when it goes.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  // Creates path, which must not exist yet; the new file gets the
  // default permissions of the user (the umask's, where there is one).
  std::error_code create(const std::filesystem::path &path);
  // Writes all of data.
  std::error_code write(const uint8_t *data, std::size_t size);
  // Gives the file these permissions, where the system has them (a no-op
  // elsewhere).
  std::error_code set_permissions(std::filesystem::perms permissions);
  // Flushes the file to the disk.
  std::error_code sync();
  std::error_code close();

 private:
  intptr_t handle_ = -1;
};

// Renames from over to, replacing what is there (a link itself, never
// what it points to).
std::error_code rename_over(const std::filesystem::path &from, const std::filesystem::path &to);

// Makes a rename into directory last (where the system needs a flush of
// the directory for that).
void sync_directory(const std::filesystem::path &directory);

// Whether the file at path is the user's own, as a file holding a shared
// secret must be.
struct PrivateFile {
  enum class State {
    kPrivate,     // a regular file that only its owner may read or change; size is set
    kFailed,      // cannot be looked at: error says why
    kNotRegular,  // a directory, FIFO, device, ...
    kShared,      // others may read or change it: remedy says what to do
  };
  State state = State::kFailed;
  std::error_code error;
  uint64_t size = 0;
  std::string remedy;
};
PrivateFile check_private_file(const std::string &path);

}  // namespace pvn::os

#endif
