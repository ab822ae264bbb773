// File access of the engine: reading the database file, replacing it
// atomically, and keeping saves and reloads inside the database directory,
// through the engine's Env.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "services/pdb/env.h"
#include "services/pdb/loader.h"
#include "services/pdb/status.h"

namespace pvn::pdb {

namespace {

// Temporary files of a save are named PATH + kTempMark + six characters.
constexpr std::string_view kTempMark = ".pvn-save.";

// Stores the reason only when the caller gave somewhere to put it; with null the caller gets the
// status alone.
void set_why(std::string *why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

}  // namespace

// One platform Env, built on first use, serves every engine whose options name none.
Env &Env::standard() {
  static Env platform;
  return platform;
}

uint16_t read_file(const std::string &path, std::string &out, std::string *why, FileStamp *stamp) {
  return read_file(Env::standard(), path, out, why, stamp);
}

// Maps the platform's read result onto the engine's statuses. The read stops at kMaxDatabaseFile,
// and for a larger file size reports how large it was found. A missing file and any other failure
// both fall through to kFileUnreadable with the platform's reason.
uint16_t read_file(Env &env, const std::string &path, std::string &out, std::string *why, FileStamp *stamp) {
  std::string reason;
  uint64_t size = 0;
  switch (env.read_file(path, kMaxDatabaseFile, out, &reason, &size, stamp)) {
    case os::ReadResult::kOk:
      return kOk;
    case os::ReadResult::kNotRegular:
      set_why(why, "is not a regular file (a directory, FIFO, socket or device)");
      return kNotRegularFile;
    case os::ReadResult::kTooLarge:
      set_why(why, "is " + std::to_string(size) + " bytes long; a database file holds at most " +
                       std::to_string(kMaxDatabaseFile) + " bytes (64 MiB)");
      return kFileUnreadable;
    case os::ReadResult::kMissing:
    case os::ReadResult::kFailed:
      break;
  }
  set_why(why, "cannot be read: " + reason);
  return kFileUnreadable;
}

uint16_t file_stamp(const std::string &path, FileStamp &stamp) {
  return Env::standard().file_stamp(path, stamp) ? kOk : kFileUnreadable;
}

uint16_t write_file_atomic(const std::string &path, std::string_view content, const FileStamp *expected,
                           FileStamp *written, std::string *why) {
  return write_file_atomic(Env::standard(), path, content, expected, written, why);
}

// The temporary file is named after kTempMark. A busy directory and a file changed since it was
// last read or saved both give kFileChanged, so only the reason tells them apart.
uint16_t write_file_atomic(Env &env, const std::string &path, std::string_view content,
                           const FileStamp *expected, FileStamp *written, std::string *why) {
  std::string reason;
  switch (env.replace_file(path, content, kTempMark, expected, written, reason)) {
    case os::ReplaceResult::kOk:
      return kOk;
    case os::ReplaceResult::kBusy:
      set_why(why, "cannot be written: another program keeps saving in its directory");
      return kFileChanged;
    case os::ReplaceResult::kNotRegular:
      set_why(why, "is not a regular file (a directory, FIFO, socket or device): not replaced");
      return kNotRegularFile;
    case os::ReplaceResult::kChanged:
      set_why(why, "was changed by another program since this node loaded or saved it: not overwritten "
                   "(reload it, or save under another name)");
      return kFileChanged;
    case os::ReplaceResult::kFailed:
      break;
  }
  // The reason "names no file" goes out as it stands; any other gets the "cannot be written"
  // prefix.
  set_why(why, reason == "names no file" ? reason : "cannot be written: " + reason);
  return kFileWriteFailed;
}

// Every refusal returns kPathRefused and leaves out unchanged. An empty directory refuses every
// name.
uint16_t resolve_in_directory(const std::string &directory, std::string_view name,
                              const std::string &own_file, std::string &out) {
  namespace fs = std::filesystem;
  if (directory.empty()) return kPathRefused;
  std::error_code ec;
  const fs::path given_dir = fs::absolute(directory, ec);
  if (ec) return kPathRefused;
  // The node's own file is judged by its configured path, wherever a link
  // there points.
  if (!own_file.empty()) {
    // The own file is compared lexically, without resolving links, so a link at the configured
    // path is still accepted; an empty name means this file.
    const fs::path own = fs::absolute(own_file, ec).lexically_normal();
    if (ec) return kPathRefused;
    const fs::path named = name.empty() ? own : (given_dir / fs::path(name)).lexically_normal();
    if (named == own) {
      out = own.string();
      return kOk;
    }
  }
  // Any name other than the own file's must be given.
  if (name.empty()) return kPathRefused;
  const fs::path dir = fs::weakly_canonical(given_dir, ec);
  if (ec) return kPathRefused;
  fs::path p(name);
  // An absolute name is kept and judged by where it lands after canonicalization, like a relative
  // one.
  if (p.is_relative()) p = dir / p;
  // Resolving links and ".." here lets the check below see where the name really points.
  p = fs::weakly_canonical(p, ec);
  if (ec || !p.has_filename() || fs::is_directory(p, ec)) return kPathRefused;
  const fs::path rel = p.lexically_relative(dir);
  // For example, with directory /db, "../etc/x" gives rel "../etc/x", which starts with "..", so
  // it is refused, while "sub/a.pdb" gives "sub/a.pdb" and is accepted.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return kPathRefused;
  out = p.string();
  return kOk;
}

}  // namespace pvn::pdb
