#include "tools/pvn/local_file.h"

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
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    result.error = "cannot read " + path + ": " + system_reason(errno);
    return result;
  }
  std::vector<uint8_t> bytes(static_cast<std::size_t>(expected_size));
  std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
  bool longer = std::fgetc(file) != EOF;
  bool failed = std::ferror(file) != 0;
  int error_number = errno;
  std::fclose(file);
  if (failed) {
    result.error = "cannot read " + path + ": " + system_reason(error_number);
  } else if (got != bytes.size() || longer) {
    result.error = path + " changed size while it was read";
  } else {
    result.bytes = std::move(bytes);
  }
  return result;
}

std::string write_file_replacing(const std::string &path, const std::vector<uint8_t> &bytes) {
  const fs::path target(path);
  if (!target.has_filename()) return "cannot write " + path + ": no file name";
  std::mt19937 random(std::random_device{}());
  fs::path temporary;
  std::FILE *file = nullptr;
  int error_number = 0;
  for (int attempt = 0; attempt < kTemporaryAttempts && file == nullptr; ++attempt) {
    temporary = temporary_beside(target, random);
    file = std::fopen(temporary.c_str(), "wbx");  // x: only a new file
    error_number = errno;
    if (file == nullptr && error_number != EEXIST) break;
  }
  if (file == nullptr) return "cannot write " + path + ": " + system_reason(error_number);

  // The first step that fails gives the reason.
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (!written) error_number = errno;
  if (std::fflush(file) != 0 && written) {
    written = false;
    error_number = errno;
  }
  if (std::fclose(file) != 0 && written) {
    written = false;
    error_number = errno;
  }
  std::error_code ec;
  if (!written) {
    fs::remove(temporary, ec);
    return "cannot write " + path + ": " + system_reason(error_number);
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return "cannot write " + path + ": " + ec.message();
  }
  return {};
}

}  // namespace pvn::cli
