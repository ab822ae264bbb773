/*
 * Resolves where a database file lives, then wraps SQLite in two owning types: Store holds one
 * connection, set up with WAL and the caller's schema, and Statement holds one prepared statement
 * on that connection. Store keeps a handle only when every setup step succeeds. A Statement built
 * on a failed Store, or from SQL that does not prepare, skips its binds and makes step return
 * SQLITE_MISUSE, so a caller can chain binds and check only the step result. Statements use their
 * Store's connection and must not outlive it.
 */
#include "services/sqlstore/sqlstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "services/config/config.h"

namespace pvn::sqlstore {

namespace fs = std::filesystem;

// A value under key wins over the state directory, and a relative one is joined to the
// configuration's folder: "alarms.db" with directory "/etc/pvn" gives "/etc/pvn/alarms.db". The
// state directory is used only when the configuration does not load or has no such key.
std::string configured_path(const char *key, const char *file_name) {
  const config::LoadResult loaded = config::current();
  if (loaded.ok()) {
    if (const std::optional<std::string> value = loaded.config->get_string(key)) {
      fs::path path(*value);
      if (path.is_relative() && !loaded.config->directory.empty()) {
        path = fs::path(loaded.config->directory) / path;
      }
      return path.string();
    }
  }
  const std::string state = config::state_directory();
  if (state.empty()) return {};
  return (fs::path(state) / file_name).string();
}

Store::Store(const std::string &path, const char *schema, int busy_timeout_ms) {
  // An empty path, which configured_path gives when nothing is known, leaves the store not ok
  // without touching the disk.
  if (path.empty()) return;
  std::error_code ignored;
  // Errors are ignored here; a folder that cannot be made shows up as the open below failing.
  fs::create_directories(fs::path(path).parent_path(), ignored);
  // Created owner-only before SQLite sees it; an existing file keeps its
  // mode, and the journal files follow the database file's.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  sqlite3 *db = nullptr;
  // There is no SQLITE_OPEN_CREATE: the file already exists from the open above, so SQLite never
  // creates it with its own mode. FULLMUTEX serialises use of the connection across threads.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails, and that handle still has to be
    // closed.
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // A locked database waits up to the busy timeout; the mode switch and
  // the schema are no-ops once they are in place.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  // db_ is set only after the open, WAL and schema have all succeeded, so ok() means all three are
  // done.
  db_ = db;
}

Store::~Store() {
  if (db_ != nullptr) sqlite3_close(db_);
}

bool Store::exec(const char *sql) const {
  return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement::Statement(const Store &store, const char *sql) {
  if (!store.ok() || sqlite3_prepare_v2(store.db(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    // Finalizing a null statement is a no-op, so this covers both a Store that is not ok and a
    // prepare that failed.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement &Statement::bind(int at, const std::string &text) {
  if (stmt_ != nullptr) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before
    // step.
    sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

Statement &Statement::bind(int at, int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, at, value);
  return *this;
}

Statement &Statement::bind_blob(int at, const void *data, int size) {
  if (stmt_ != nullptr) sqlite3_bind_blob(stmt_, at, data, size, SQLITE_TRANSIENT);
  return *this;
}

// Without a statement, step gives an error code rather than SQLITE_DONE, so a failed prepare is
// not mistaken for an empty result.
int Statement::step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

std::string Statement::text(int column) const {
  const unsigned char *value = sqlite3_column_text(stmt_, column);
  // A NULL column gives an empty string. The byte count is read after the text so that it measures
  // the UTF-8 form just fetched.
  return value == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char *>(value),
                                        static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

// A NULL or zero-length blob comes back as an empty string, because SQLite returns a null pointer
// for both.
std::string Statement::blob(int column) const {
  const void *value = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return value == nullptr ? std::string()
                          : std::string(static_cast<const char *>(value), static_cast<std::size_t>(size));
}

}  // namespace pvn::sqlstore
