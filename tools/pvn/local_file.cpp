#include "tools/pvn/local_file.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/files.h"
#include "platform/user_file.h"

namespace pvn::cli {
namespace {

namespace fs = std::filesystem;

constexpr int kTemporaryAttempts = 16;

std::string file_kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink: return "a symbolic link";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
  }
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
  // Read without waiting on a FIFO or device put in the file's place
  // after it was looked at, and no further than one byte past the size.
  std::string content;
  std::string why;
  switch (os::read_regular_file(path, expected_size, content, &why, nullptr, nullptr)) {
    case os::ReadResult::kOk:
      break;
    case os::ReadResult::kNotRegular:
      result.error = path + " is not a regular file";
      return result;
    case os::ReadResult::kTooLarge:
      result.error = path + " changed size while it was read";
      return result;
    case os::ReadResult::kMissing:
    case os::ReadResult::kFailed:
      result.error = "cannot read " + path + ": " + why;
      return result;
  }
  if (content.size() != expected_size) {
    result.error = path + " changed size while it was read";
    return result;
  }
  result.bytes = std::vector<uint8_t>(content.begin(), content.end());
  return result;
}

std::string write_file_replacing(const std::string &path, const std::vector<uint8_t> &bytes, bool force) {
  const fs::path target(path);
  if (!target.has_filename()) return "cannot write " + path + ": no file name";
  // What is there now: a regular file keeps its mode; anything else is
  // replaced only when the caller insists (the rename replaces a symbolic
  // link itself, never the file it points to).
  std::error_code ec;
  const fs::file_status existing = fs::symlink_status(target, ec);
  const bool exists = !ec && fs::exists(existing);
  if (ec && existing.type() != fs::file_type::not_found) return "cannot write " + path + ": " + ec.message();
  const bool regular = exists && fs::is_regular_file(existing);
  if (exists && !regular) {
    if (fs::is_directory(existing)) return "cannot write " + path + ": it is a directory";
    if (!force) {
      return path + " exists and is not a regular file (" + file_kind(existing.type()) + "); --force replaces it";
    }
  }
  std::mt19937 random(std::random_device{}());
  fs::path temporary;
  os::NewFile file;
  std::error_code failure = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < kTemporaryAttempts && failure == std::errc::file_exists; ++attempt) {
    temporary = temporary_beside(target, random);
    failure = file.create(temporary);
  }
  if (failure) return "cannot write " + path + ": " + failure.message();

  // The first step that fails gives the reason.
  failure = file.write(bytes.data(), bytes.size());
  if (!failure && regular) failure = file.set_permissions(existing.permissions());
  if (!failure) failure = file.sync();
  if (std::error_code closed = file.close(); closed && !failure) failure = closed;
  if (!failure) failure = os::rename_over(temporary, target);
  if (failure) {
    fs::remove(temporary, ec);
    return "cannot write " + path + ": " + failure.message();
  }
  // The rename itself lasts once the directory is on disk.
  os::sync_directory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
  return {};
}

}  // namespace pvn::cli
