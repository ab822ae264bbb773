// The SQLite files of the alarm and security services: opened for each
// call, safe for several processes (WAL, a busy timeout), created
// owner-only. Every statement is prepared and bound, never pasted.
#ifndef PVN_SERVICES_SQLSTORE_SQLSTORE_H
#define PVN_SERVICES_SQLSTORE_SQLSTORE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace pvn::sqlstore {

// The path a setting names (dotted key; relative to the configuration
// file's folder), else file_name in the user's state directory; empty
// when there is neither.
std::string configured_path(const char *key, const char *file_name);

// An open database at path whose schema (SQL run on every open, so it
// must be idempotent) is in place; closes on destruction. Not ok() when
// the file cannot be opened, is not a database, or the schema fails.
class Store {
 public:
  Store(const std::string &path, const char *schema, int busy_timeout_ms = 5000);
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  bool ok() const { return db_ != nullptr; }
  sqlite3 *db() const { return db_; }
  // Runs SQL without parameters (BEGIN, COMMIT, ROLLBACK); true on success.
  bool exec(const char *sql) const;

 private:
  sqlite3 *db_ = nullptr;
};

// One prepared statement; binds by position from 1.
class Statement {
 public:
  Statement(const Store &store, const char *sql);
  ~Statement();
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Statement &bind(int at, const std::string &text);
  Statement &bind(int at, int64_t value);
  Statement &bind_blob(int at, const void *data, int size);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step();
  std::string text(int column) const;
  int64_t integer(int column) const;
  std::string blob(int column) const;

 private:
  sqlite3_stmt *stmt_ = nullptr;
};

}  // namespace pvn::sqlstore

#endif
