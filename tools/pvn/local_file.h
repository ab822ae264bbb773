// The user's own files of block images: read whole, and written through a
// temporary file beside the target that is synced and renamed over it, so
// that neither a failed write nor a crash leaves half a file under the
// target's name.
#ifndef PVN_TOOLS_PVN_LOCAL_FILE_H
#define PVN_TOOLS_PVN_LOCAL_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvn::cli {

struct FileBytes {
  std::optional<std::vector<uint8_t>> bytes;
  std::string error;  // why not, when bytes is empty
};

// The size of a regular file, or why it has none.
struct FileSize {
  std::optional<uint64_t> size;
  std::string error;
};
FileSize regular_file_size(const std::string &path);

// The whole content of a regular file of exactly expected_size bytes.
FileBytes read_file_exactly(const std::string &path, uint64_t expected_size);

// Writes bytes to path: a new temporary file in path's directory, synced
// to disk, then renamed over path. A regular file at path keeps its mode;
// a new file gets the umask's. Something at path that is not a regular
// file (a symbolic link, a FIFO, a device) is left alone unless force is
// set; a directory always is. Empty string on success, else the reason
// (and no temporary file is left).
std::string write_file_replacing(const std::string &path, const std::vector<uint8_t> &bytes, bool force = false);

}  // namespace pvn::cli

#endif
