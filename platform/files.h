// Files and places on disk, for the services that keep them: reading a
// regular file whole, replacing a file so that a crash leaves the old one
// or the new one, the version of a file, where this module lives, and the
// user's own folders. Each platform implements these once.
#ifndef PVN_PLATFORM_FILES_H
#define PVN_PLATFORM_FILES_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pvn::os {

// The version of a file: two stamps are equal only for the same file with
// the same size and modification time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;  // -1: nothing known
  int64_t modified_ns = 0;
  bool known() const { return size >= 0; }
  bool operator==(const FileStamp &) const = default;
};

enum class ReadResult {
  kOk,
  kMissing,     // no such file
  kNotRegular,  // a directory, FIFO, socket or device
  kTooLarge,    // longer than the limit; found_size says how long
  kFailed,      // any other failure; why says what the system said
};

// Reads the regular file at path whole into out, never waiting on a FIFO
// or device, and at most limit bytes. why receives the system's reason for
// kMissing and kFailed; found_size the size seen for kTooLarge; stamp the
// version read (all three may be null).
ReadResult read_regular_file(const std::string &path, uint64_t limit, std::string &out,
                             std::string *why, uint64_t *found_size, FileStamp *stamp);

// The version of the file at path now; false when there is none.
bool file_stamp(const std::string &path, FileStamp &stamp);

enum class ReplaceResult {
  kOk,
  kFailed,      // cannot be written; why says what failed
  kNotRegular,  // path is a directory, FIFO, socket or device: not replaced
  kChanged,     // not the version expected: not replaced
  kBusy,        // another process kept saving into the directory
};

// The steps of a replacement that reach the disk, each given the
// platform's own way of taking it: writing the new file's content, flushing
// it to disk, renaming it over the old file. These defaults take each step
// as given; a caller may take them differently (the engine's Env, and the
// tests' faulty one, which fails a step or takes half of it). false fails
// the replacement, which then removes the new file and leaves the old one.
class ReplaceSteps {
 public:
  virtual ~ReplaceSteps() = default;
  virtual bool write(std::string_view content, const std::function<bool(std::string_view)> &write_part) {
    return write_part(content);
  }
  virtual bool sync(const std::function<bool()> &flush) { return flush(); }
  virtual bool rename(const std::function<bool()> &move) { return move(); }
};

// Replaces the file at path by content. Saves into one directory take
// turns (across processes); what earlier replacements of path left behind
// when they were killed (files named PATH + temp_mark + 6 characters) is
// removed first. When expected is known and the file is not that version,
// nothing is written. The content goes to a new file beside path, is
// flushed to disk and renamed over path; it keeps the old file's mode
// where the platform has one. A link at path is replaced, never written
// through. written receives the new version (may be null); steps, when
// given, takes the steps that reach the disk.
ReplaceResult replace_file(const std::string &path, std::string_view content,
                           std::string_view temp_mark, const FileStamp *expected,
                           FileStamp *written, std::string &why, ReplaceSteps *steps = nullptr);

// The file of the module (library or program) that holds address; empty
// when it cannot be told.
std::string module_file(const void *address);

// The user's folders for state (working copies) and for configuration,
// and the machine's folder of configuration; empty when the environment
// names none.
std::string user_state_directory();
std::string user_config_directory();
std::string system_config_directory();

// This process's number, for names of temporary files.
uint64_t process_id();

}  // namespace pvn::os

#endif
