// The database file: a TOML text that a person writes by hand
// (docs/database-format.md), read into a Database and written back.
#ifndef PVN_SERVICES_PDB_LOADER_H
#define PVN_SERVICES_PDB_LOADER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "services/pdb/database.h"

namespace pvn::pdb {

struct LoadResult {
  std::unique_ptr<Database> database;  // null when status is not 0
  uint16_t status = 0;                 // 0, 1786 unreadable, 1788 malformed
  std::string message;                 // "file:line:column: what" on failure
};

// Parses database text; source_name names the file in messages. Nothing is
// loaded unless the whole text is valid.
LoadResult parse_database(std::string_view text, const std::string &source_name);

// Reads and parses a file; the database remembers the file's path.
LoadResult load_database_file(const std::string &path);

// The text of a database, in the same format.
std::string serialize_database(const Database &db);

// File access of the engine (the only OS calls it makes).
// Reads a whole regular file of at most 64 MiB: 0 or 1786.
uint16_t read_file(const std::string &path, std::string &out);
// Writes a new file beside path, flushes it to disk and renames it over
// path, so that a crash leaves the old file or the new one: 0 or 1787.
uint16_t write_file_atomic(const std::string &path, std::string_view content);
// Turns a file name of a save or reload into a path inside directory
// (relative names are taken from it): 0, or 1783 for an empty directory
// or a path that leads outside it.
uint16_t resolve_in_directory(const std::string &directory, std::string_view name,
                              std::string &out);

}  // namespace pvn::pdb

#endif
