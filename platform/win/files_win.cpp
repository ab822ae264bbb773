// Files on Windows: reads of disk files only, replacements by
// MoveFileEx under a named mutex of the directory, versions from the
// file's volume, index, size and write time, the module's file from the
// loader, and the folders of the user profile.
#include "platform/files.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace pvn::os {

namespace {

// The length of the random suffix of a temporary file. remove_stale_temporaries deletes only names
// with exactly this many characters after the mark.
constexpr std::size_t kTempSuffix = 6;
// How long a replacement waits for another process's in the same directory.
constexpr DWORD kLockWaitMs = 10000;

// Strips the trailing newline, spaces and periods from the system's message so it can sit inside a
// longer sentence. If the code has no message, the text falls back to "error N".
std::string error_text(DWORD code) {
  char text[256] = "";
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                     sizeof text, nullptr) == 0) {
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
  }
  std::string out(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

// Owns one system handle. Both INVALID_HANDLE_VALUE and null count as empty, because the system's
// calls differ in which one they return on failure.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION &info) {
  FileStamp s;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  s.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  const uint64_t ticks = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  // Write-time ticks are 100 ns each, so 10,000,000 ticks become 1,000,000,000 ns, which is one
  // second.
  s.modified_ns = static_cast<int64_t>(ticks * 100);
  return s;
}

bool stamp_of_path(const std::string &path, FileStamp &stamp, bool &regular) {
  // Opens with no access rights and with backup semantics, so a directory can be opened too and
  // then reported as not regular. The share flags let it look at a file someone else holds open. A
  // missing file gives false.
  Handle h(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return false;
  // Counts only a non-directory of disk type as regular, which excludes pipes and devices.
  regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(h.get()) == FILE_TYPE_DISK;
  stamp = stamp_of(info);
  return true;
}

// A mutex named after the directory, so that replacements of several
// processes in it take turns; released when the holder ends, too.
class DirectoryLock {
 public:
  // Makes the same directory give the same mutex name in every process. For example, C:\Data
  // becomes C__DATA. Case is folded so spellings differing only in case share one mutex. A key
  // longer than 200 characters keeps its last 200.
  explicit DirectoryLock(const std::string &directory) {
    std::error_code error;
    std::string key = std::filesystem::absolute(directory, error).string();
    for (char &c : key) {
      if (c == '\\' || c == '/' || c == ':') c = '_';
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (key.size() > 200) key = key.substr(key.size() - 200);
    mutex_ = CreateMutexA(nullptr, FALSE, ("Local\\pvn-save." + key).c_str());
    if (mutex_ != nullptr) {
      const DWORD waited = WaitForSingleObject(mutex_, kLockWaitMs);
      // An abandoned mutex passes to this waiter, so it counts as held. A timeout or a failed wait
      // leaves held_ false, and replace_file reports kBusy.
      held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
  }
  ~DirectoryLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

std::string folder_of(const std::filesystem::path &directory) {
  // An empty parent, as with a bare file name, means the current directory.
  return directory.empty() ? std::string(".") : directory.string();
}

// Deletes leftovers named name + mark + exactly kTempSuffix characters. Names are gathered first
// and deleted after the search is closed. It runs while the directory lock is held, so no
// replacement in this directory is writing one of these files at that moment.
void remove_stale_temporaries(const std::string &directory, const std::string &name, std::string_view mark) {
  const std::string prefix = name + std::string(mark);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((directory + "\\" + prefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> stale;
  do {
    const std::string_view file(found.cFileName);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && file.size() == prefix.size() + kTempSuffix &&
        file.substr(0, prefix.size()) == prefix) {
      stale.emplace_back(file);
    }
  } while (FindNextFileA(search, &found));
  FindClose(search);
  for (const std::string &file : stale) DeleteFileA((directory + "\\" + file).c_str());
}

// CREATE_NEW fails on a name that exists. Only that failure is retried, up to 100 times with a
// fresh suffix. Any other failure returns at once, with GetLastError intact for the caller's
// message. Share mode 0 keeps others off the file while it is open.
HANDLE create_temporary(const std::string &directory, const std::string &name, std::string_view mark,
                        std::string &temp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  // kChars holds 36 letters and digits plus the null, so the index runs from 0 to 35.
  std::uniform_int_distribution<std::size_t> index(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = directory + "\\" + name + std::string(mark);
    for (std::size_t i = 0; i < kTempSuffix; ++i) temp += kChars[index(pick)];
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

std::string env_folder(const char *name) {
  const char *value = std::getenv(name);
  // An unset or empty variable gives an empty string, and the callers below treat that as no
  // folder.
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string();
}

}  // namespace

ReadResult read_regular_file(const std::string &path, uint64_t limit, std::string &out, std::string *why,
                             uint64_t *found_size, FileStamp *stamp) {
  Handle h(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    if (why != nullptr) *why = error_text(code);
    // A missing file or missing directory is kMissing. Any other failure to open is kFailed.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ReadResult::kMissing
                                                                        : ReadResult::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) {
    if (why != nullptr) *why = error_text(GetLastError());
    return ReadResult::kFailed;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h.get()) != FILE_TYPE_DISK) {
    return ReadResult::kNotRegular;
  }
  const FileStamp version = stamp_of(info);
  // The size from the metadata is checked before anything is read. found_size then reports that
  // size.
  if (static_cast<uint64_t>(version.size) > limit) {
    if (found_size != nullptr) *found_size = static_cast<uint64_t>(version.size);
    return ReadResult::kTooLarge;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(version.size));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      if (why != nullptr) *why = error_text(GetLastError());
      return ReadResult::kFailed;
    }
    if (got == 0) break;
    // The file can grow while it is being read, so the limit is checked again for each chunk.
    // found_size then counts the bytes read so far, and out keeps the part already read.
    if (out.size() + got > limit) {
      if (found_size != nullptr) *found_size = out.size() + got;
      return ReadResult::kTooLarge;
    }
    out.append(buf, got);
  }
  // The stamp is the one taken before reading, so it names the version that was opened.
  if (stamp != nullptr) *stamp = version;
  return ReadResult::kOk;
}

bool file_stamp(const std::string &path, FileStamp &stamp) {
  bool regular = false;
  return stamp_of_path(path, stamp, regular);
}

ReplaceResult replace_file(const std::string &path, std::string_view content, std::string_view temp_mark,
                           const FileStamp *expected, FileStamp *written, std::string &why,
                           ReplaceSteps *steps) {
  ReplaceSteps as_given;
  // Without steps, a default ReplaceSteps runs each stage. The write, sync and rename each pass
  // through it.
  ReplaceSteps &step = steps != nullptr ? *steps : as_given;
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  if (name.empty()) {
    why = "names no file";
    return ReplaceResult::kFailed;
  }
  const std::string directory = folder_of(target.parent_path());
  const DWORD attributes = GetFileAttributesA(directory.c_str());
  // A directory that cannot be read, or a path that is not a directory, fails before any lock is
  // taken.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    why = "its directory: " + error_text(attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
    return ReplaceResult::kFailed;
  }
  DirectoryLock lock(directory);
  if (!lock.held()) return ReplaceResult::kBusy;
  remove_stale_temporaries(directory, name, temp_mark);

  const std::string full = directory + "\\" + name;
  FileStamp old;
  bool regular = false;
  const bool exists = stamp_of_path(full, old, regular);
  if (exists && !regular) return ReplaceResult::kNotRegular;
  // The target is kChanged only when it exists and its stamp differs from a known expected stamp.
  // A missing target is never reported as changed.
  if (exists && expected != nullptr && expected->known() && !(old == *expected)) return ReplaceResult::kChanged;

  std::string temp;
  HANDLE raw = create_temporary(directory, name, temp_mark, temp);
  if (raw == INVALID_HANDLE_VALUE) {
    why = "a temporary file: " + error_text(GetLastError());
    return ReplaceResult::kFailed;
  }
  bool ok = true;
  {
    Handle h(raw);
    // Cleared so that a short write without a system error leaves ERROR_SUCCESS behind. The
    // message then falls back to the fixed text.
    SetLastError(ERROR_SUCCESS);
    ok = step.write(content, [&](std::string_view part) {
      const char *p = part.data();
      std::size_t left = part.size();
      bool put_all = true;
      while (put_all && left > 0) {
        // WriteFile takes a DWORD count, so the data goes out in pieces of at most 1 GiB. For
        // example, 3 GiB takes three calls.
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD put = 0;
        put_all = WriteFile(h.get(), p, chunk, &put, nullptr) && put == chunk;
        p += put;
        left -= put;
      }
      return put_all;
    });
    // The end of this block closes the temporary's handle, which was opened with share mode 0,
    // before the rename below moves the file.
    ok = ok && step.sync([&] { return FlushFileBuffers(h.get()) != 0; });
  }
  // Saved before the rename, whose own failure code replaces it only when writing succeeded.
  const DWORD code = GetLastError();
  if (!ok || !step.rename([&] {
        return MoveFileExA(temp.c_str(), full.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    const DWORD failed = ok ? GetLastError() : code;
    why = failed != ERROR_SUCCESS ? error_text(failed) : "the new file could not be written in full";
    // On any failure the temporary is deleted and the target is left as it was.
    DeleteFileA(temp.c_str());
    return ReplaceResult::kFailed;
  }
  if (written != nullptr) {
    FileStamp now;
    // The stamp is read after the rename. If it cannot be read, written is left unchanged.
    if (stamp_of_path(full, now, regular)) *written = now;
  }
  return ReplaceResult::kOk;
}

std::string module_file(const void *address) {
  HMODULE module = nullptr;
  // Takes no reference on the module, so nothing needs to be released. A failure or a path that
  // fills the whole buffer gives an empty string.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module)) {
    return {};
  }
  char file[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, file, sizeof file);
  if (n == 0 || n >= sizeof file) return {};
  return std::string(file, n);
}

std::string user_state_directory() {
  const std::string base = env_folder("LOCALAPPDATA");
  return base.empty() ? std::string() : base + "\\pvn";
}

std::string user_config_directory() {
  const std::string base = env_folder("APPDATA");
  return base.empty() ? std::string() : base + "\\pvn";
}

std::string system_config_directory() {
  const std::string base = env_folder("PROGRAMDATA");
  // Unlike the user folders, the system folder falls back to a fixed path when the variable is
  // unset.
  return base.empty() ? std::string("C:\\ProgramData\\pvn") : base + "\\pvn";
}

uint64_t process_id() { return GetCurrentProcessId(); }

}  // namespace pvn::os
