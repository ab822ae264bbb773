// The database file: a TOML text that a person writes by hand
// (docs/database-format.md), read into a Database and written back.
#ifndef PVN_SERVICES_PDB_LOADER_H
#define PVN_SERVICES_PDB_LOADER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "services/pdb/database.h"
#include "services/pdb/env.h"

namespace pvn::pdb {

// The largest database file the engine reads (and writes).
inline constexpr std::size_t kMaxDatabaseFile = std::size_t{64} << 20;
// The default memory limit of one node's database ([pdb] max_memory).
inline constexpr uint64_t kDefaultMaxMemory = uint64_t{1} << 30;

// One version of a file: a save that finds another version there than the
// one this node read or wrote last knows that someone else changed it.
using FileStamp = os::FileStamp;

struct LoadLimits {
  // Memory the parsed file and the database may take together; a file that
  // needs more is refused (1794) before the memory is taken.
  uint64_t max_memory = kDefaultMaxMemory;
};

struct LoadResult {
  std::unique_ptr<Database> database;  // null when status is not 0
  uint16_t status = 0;                 // 0, 1786 unreadable, 1788 malformed, 1793, 1794
  std::string message;                 // "file:line:column: what" on failure
  FileStamp stamp;                     // the version of the file read
};

// Parses database text; source_name names the file in messages. Nothing is
// loaded unless the whole text is valid.
LoadResult parse_database(std::string_view text, const std::string &source_name,
                          const LoadLimits &limits = {});

// Reads and parses a file; the database remembers the file's path.
LoadResult load_database_file(const std::string &path, const LoadLimits &limits = {});
LoadResult load_database_file(Env &env, const std::string &path, const LoadLimits &limits = {});

// The text of a database, in the same format.
std::string serialize_database(const Database &db);

// Checks text that serialize_database wrote before it is saved: that it
// fits a database file and loads again to a database of the same
// structure (Database::structure_hash). 0, or 1787 with the reason in why.
uint16_t check_saved_text(std::string_view text, uint32_t structure, const LoadLimits &limits,
                          std::string &why);

// File access of the engine (the only OS calls it makes), through an Env
// (services/pdb/env.h); without one, the standard Env.
// Reads a whole regular file of at most kMaxDatabaseFile bytes, never
// waiting on a FIFO or device: 0, 1786 (cannot be read, or too large) or
// 1793 (not a regular file). why receives the reason; stamp the version.
uint16_t read_file(const std::string &path, std::string &out, std::string *why = nullptr,
                   FileStamp *stamp = nullptr);
uint16_t read_file(Env &env, const std::string &path, std::string &out, std::string *why = nullptr,
                   FileStamp *stamp = nullptr);
// The version of the file at path now: 0, or 1786 when there is none.
uint16_t file_stamp(const std::string &path, FileStamp &stamp);
// Replaces the file at path by content, so that a crash leaves the old file
// or the new one. Under an advisory lock of the directory (saves of other
// processes take turns), it removes what earlier saves of path left behind
// when they were killed, checks that the file is still the version
// expected (when one is given), writes a temporary file beside it
// (PATH.pvn-save.XXXXXX, made with the umask and given the mode of the
// file it replaces), flushes it to disk and renames it over path. A
// symbolic link at path is replaced, never written through. 0, 1787 (cannot
// be written), 1793 (path is a directory, FIFO or device) or 1795 (changed
// since, or another program keeps saving); why receives the reason,
// written the new version.
uint16_t write_file_atomic(const std::string &path, std::string_view content,
                           const FileStamp *expected = nullptr, FileStamp *written = nullptr,
                           std::string *why = nullptr);
uint16_t write_file_atomic(Env &env, const std::string &path, std::string_view content,
                           const FileStamp *expected = nullptr, FileStamp *written = nullptr,
                           std::string *why = nullptr);
// Turns a file name of a save or reload into a path inside directory
// (relative names are taken from it). An empty name, or one that names
// own_file, gives own_file, judged by its configured path (a link there
// may point anywhere). 0, or 1783 for an empty directory or a path that
// leads outside it.
uint16_t resolve_in_directory(const std::string &directory, std::string_view name,
                              const std::string &own_file, std::string &out);

}  // namespace pvn::pdb

#endif
