// The user's own files on Windows: CreateFile with CREATE_NEW,
// FlushFileBuffers, MoveFileEx with write-through. A file is taken as the
// user's own when it lies in the user's profile folder, which Windows
// gives only its owner (and the administrators) access to by default; its
// access list is not read.
#include "platform/user_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>

namespace pvn::os {

namespace {

// Both of Windows' "already exists" codes become errc::file_exists, so callers test one portable
// value; any other code keeps its Windows number in the system category.
std::error_code last_error() {
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
  return {static_cast<int>(code), std::system_category()};
}

// handle_ holds the HANDLE as an integer, and -1 marks that none is open, as the destructor and
// close rely on.
HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Whether path lies inside folder, both made absolute, letters compared
// without regard to case.
bool inside(const std::filesystem::path &path, const std::filesystem::path &folder) {
  std::error_code ec;
  // weakly_canonical resolves only the part that exists, so a path whose last parts are not there
  // yet still compares; any failure counts as outside.
  const std::wstring file = std::filesystem::weakly_canonical(path, ec).wstring();
  if (ec) return false;
  std::wstring base = std::filesystem::weakly_canonical(folder, ec).wstring();
  if (ec || base.empty()) return false;
  // The added separator keeps a sibling from matching: C:\Users\a becomes C:\Users\a\, so
  // C:\Users\ab\x differs at its eleventh character.
  if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
  // Only something strictly below the folder counts; the folder itself is not inside it.
  if (file.size() <= base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    wchar_t a = static_cast<wchar_t>(std::towlower(file[i]));
    wchar_t b = static_cast<wchar_t>(std::towlower(base[i]));
    if (a == L'/') a = L'\\';
    if (b == L'/') b = L'\\';
    if (a != b) return false;
  }
  return true;
}

}  // namespace

NewFile::~NewFile() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

std::error_code NewFile::create(const std::filesystem::path &path) {
  // CREATE_NEW fails on an existing file, which last_error reports as file_exists; share mode 0
  // keeps others from opening it while it is open here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  handle_ = reinterpret_cast<intptr_t>(h);
  return {};
}

std::error_code NewFile::write(const uint8_t *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // WriteFile counts in a DWORD, so writes go in chunks of at most 2^30 bytes; 3 GiB takes three
    // calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handle_of(handle_), data + done, chunk, &n, nullptr)) return last_error();
    // A successful write of zero bytes would loop forever, so it ends as io_error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += n;
  }
  return {};
}

// Nothing is set; privacy here rests on the profile folder, which check_private_file tests.
std::error_code NewFile::set_permissions(std::filesystem::perms) { return {}; }

std::error_code NewFile::sync() {
  return FlushFileBuffers(handle_of(handle_)) ? std::error_code() : last_error();
}

// handle_ is cleared before closing, so the destructor never closes it a second time, even when
// CloseHandle fails.
std::error_code NewFile::close() {
  HANDLE h = handle_of(handle_);
  handle_ = -1;
  return CloseHandle(h) ? std::error_code() : last_error();
}

std::error_code rename_over(const std::filesystem::path &from, const std::filesystem::path &to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? std::error_code()
             : last_error();
}

// The directory gets no separate flush; rename_over asks for write-through.
void sync_directory(const std::filesystem::path &) {}

PrivateFile check_private_file(const std::string &path) {
  PrivateFile result;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    result.error = last_error();
    return result;
  }
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    result.state = PrivateFile::State::kNotRegular;
    return result;
  }
  const char *profile = std::getenv("USERPROFILE");
  // Without USERPROFILE nothing can be inside it, so the file is reported as shared.
  if (profile == nullptr || profile[0] == '\0' || !inside(path, profile)) {
    result.state = PrivateFile::State::kShared;
    result.remedy = "keep it in your profile folder, " + std::string(profile != nullptr ? profile : "%USERPROFILE%");
    return result;
  }
  result.state = PrivateFile::State::kPrivate;
  // The size joins two 32-bit halves: high 1 and low 5 give 4294967301.
  result.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return result;
}

}  // namespace pvn::os
