// The security services: users, Argon2id password hashes, credentials and
// tokens, in one SQLite store.
#include "platform/secsvc.h"

#include <sodium.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "common/c_boundary.h"
#include "common/name_fold.h"
#include "common/scramble.h"
#include "common/user_name.h"
#include "services/config/config.h"
#include "services/sqlstore/sqlstore.h"

namespace pvn::secsvc {
namespace {

using sqlstore::Statement;
using sqlstore::Store;

// Credentials and token numbers are primary keys, so a randomly drawn duplicate makes its insert
// fail with SQLITE_CONSTRAINT, which the issuers answer by drawing again; token, as INTEGER
// PRIMARY KEY, is the row id.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY, hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS credentials(credential TEXT PRIMARY KEY, user TEXT NOT NULL,"
    " expires INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens(token INTEGER PRIMARY KEY, user TEXT NOT NULL,"
    " expires INTEGER NOT NULL, secret BLOB NOT NULL);";

// Argon2id at 2 passes over 19 MiB: the cost is kept in every hash, so a
// later change leaves existing hashes valid.
constexpr unsigned long long kHashPasses = 2;
// 19 << 20 is 19 × 1,048,576 = 19,922,944 bytes.
constexpr std::size_t kHashMemory = 19u << 20;
// Credential lifetime when security.credential_seconds is absent, unreadable or not above zero.
constexpr int64_t kDefaultCredentialSeconds = 60;

// Every entry point opens its own Store on the configured path, users.db by default; no connection
// is kept between calls.
Store open_store() { return Store(sqlstore::configured_path("security.users", "users.db"), kSchema); }

// Seconds since the epoch; rows count as live while expires > now(), and the sweeps delete those
// with expires <= now(), so both agree on the boundary second.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t credential_seconds() {
  const config::LoadResult loaded = config::current();
  if (loaded.ok()) {
    // A configured 0 or negative value falls through to the default instead of issuing credentials
    // that are dead on arrival.
    if (const std::optional<int64_t> seconds = loaded.config->get_integer("security.credential_seconds");
        seconds && *seconds > 0) {
      return *seconds;
    }
  }
  return kDefaultCredentialSeconds;
}

// The plain password of a scrambled field, wiped when it goes.
class Plain {
 public:
  // The field is copied before it is unscrambled, so the caller's bytes stay as they were.
  explicit Plain(const uint8_t *field) {
    std::memcpy(bytes_, field, sizeof bytes_);
    scramble::apply(bytes_, sizeof bytes_);
    // Bounded by the field size, so a field without a terminator yields the full field length,
    // which fits() then rejects.
    length_ = strnlen(reinterpret_cast<const char *>(bytes_), sizeof bytes_);
  }
  // sodium_memzero is a wipe that the compiler may not drop as a dead store.
  ~Plain() { sodium_memzero(bytes_, sizeof bytes_); }
  Plain(const Plain &) = delete;
  Plain &operator=(const Plain &) = delete;
  const char *data() const { return reinterpret_cast<const char *>(bytes_); }
  std::size_t size() const { return length_; }
  // A field without a terminator inside its 21 bytes holds a password
  // longer than the field allows.
  bool fits() const { return length_ <= SECSVC_MAX_PASSWORD; }

 private:
  uint8_t bytes_[scramble::kPasswordField];
  std::size_t length_ = 0;
};

// A token's new password, wiped when it goes, on every way out.
struct TokenSecret {
  // Zero-filled, so the bytes after the random characters form the terminator.
  char bytes[scramble::kPasswordField] = {};
  TokenSecret() = default;
  ~TokenSecret() { sodium_memzero(bytes, sizeof bytes); }
  TokenSecret(const TokenSecret &) = delete;
  TokenSecret &operator=(const TokenSecret &) = delete;
};

// strnlen stops at SECSVC_MAX_USER + 1, so an overlong name is rejected without scanning the rest
// of it; null and empty names fail too.
bool user_fits(const char *user) {
  return user != nullptr && user[0] != '\0' && strnlen(user, SECSVC_MAX_USER + 1) <= SECSVC_MAX_USER;
}

// A function-local static runs sodium_init once, even with concurrent first callers; later calls
// return the cached outcome, so a failed initialisation stays failed.
bool init_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A token's secret is a random password that only this process knows in
// the clear; the store keeps its keyed hash.
std::string secret_digest(const char *secret, std::size_t size) {
  // The default libsodium output length, returned as raw bytes that the callers bind as a blob.
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(secret), size,
                     nullptr, 0);
  return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

// A user of the store: the name as it was added, and the password hash.
struct User {
  std::string name;
  std::string hash;
};

// Finds the user whose name is name without regard to case: 0, or
// SECSVC_E_NO_USER or SECSVC_E_STORE. A store written when names compared
// by their bytes may hold two that differ only in case; the one whose name
// is exactly name comes first, then the first by its bytes.
uint16_t find_user(const Store &store, const std::string &name, User &out) {
  const std::string key = names::folded(name);
  // The column has no collation of its own, so ORDER BY sorts by bytes: looking up ALICE in a
  // store holding Alice and alice keeps Alice, the byte-smaller, while looking up alice passes
  // Alice and returns on the exact match alice.
  Statement all(store, "SELECT name, hash FROM users ORDER BY name");
  bool found = false;
  int row;
  while ((row = all.step()) == SQLITE_ROW) {
    std::string stored = all.text(0);
    if (stored == name) {
      out = {std::move(stored), all.text(1)};
      return 0;
    }
    // Only the first fold match is kept; later ones cannot replace it, though an exact match
    // further on still wins.
    if (!found && names::folded(stored) == key) {
      out = {std::move(stored), all.text(1)};
      found = true;
    }
  }
  // Any code other than SQLITE_DONE is a store error, even when a fold match was already found.
  if (row != SQLITE_DONE) return SECSVC_E_STORE;
  return found ? 0 : SECSVC_E_NO_USER;
}

// 0 when the scrambled field is the password of user, or a live token's
// secret of user; name is then the user's name as it was added.
uint16_t check_password(const Store &store, const std::string &user, const uint8_t *password,
                        std::string &name) {
  // The plain password lives only in this object and is wiped on every return from this function.
  const Plain plain(password);
  if (!plain.fits()) return SECSVC_E_TOO_LONG;
  User found;
  if (const uint16_t status = find_user(store, user, found); status != 0) {
    // An unknown user answers the same as a wrong password.
    if (status == SECSVC_E_NO_USER) return SECSVC_E_REFUSED;
    return status;
  }
  // Set before the password is checked, so name carries the stored spelling even when the result
  // is a refusal.
  name = found.name;
  // The hash string holds its own salt and cost, so verification needs nothing else from the
  // store.
  if (crypto_pwhash_str_verify(found.hash.c_str(), plain.data(), plain.size()) == 0) return 0;
  // Second chance: the password passes as a token's secret when a live token of this user holds
  // the digest of it.
  Statement tokens(store, "SELECT 1 FROM tokens WHERE user = ? AND expires > ? AND secret = ?");
  const std::string digest = secret_digest(plain.data(), plain.size());
  tokens.bind(1, found.name).bind(2, now()).bind_blob(3, digest.data(), static_cast<int>(digest.size()));
  return tokens.step() == SQLITE_ROW ? 0 : SECSVC_E_REFUSED;
}

// A new credential for user, written into out (size bytes).
uint16_t issue_credential(const Store &store, const std::string &user, char *out, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // out must hold the credential and its terminator.
  if (size < SECSVC_CREDENTIAL_LENGTH + 1) return SECSVC_E_BAD_ARGUMENT;
  // Expired credentials are removed first, so they do not pile up and cannot collide with a new
  // draw.
  Statement sweep(store, "DELETE FROM credentials WHERE expires <= ?");
  sweep.bind(1, now()).step();
  // Up to 8 draws: a primary-key collision draws again, any other failure ends the call with
  // SECSVC_E_STORE.
  for (int attempt = 0; attempt < 8; ++attempt) {
    char credential[SECSVC_CREDENTIAL_LENGTH + 1] = {};
    for (int i = 0; i < SECSVC_CREDENTIAL_LENGTH; ++i) {
      // sizeof kAlphabet counts the terminating null, 63, so the draw is uniform over indices 0 to
      // 61 and never picks the null.
      credential[i] = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    }
    Statement insert(store, "INSERT INTO credentials(credential, user, expires) VALUES(?, ?, ?)");
    // Callers pass the stored spelling of the name, which secsvc_verify_identity later compares
    // exactly.
    insert.bind(1, credential).bind(2, user).bind(3, now() + credential_seconds());
    const int done = insert.step();
    if (done == SQLITE_DONE) {
      // Copies the terminator as well, since credential is one byte longer than
      // SECSVC_CREDENTIAL_LENGTH.
      std::memcpy(out, credential, sizeof credential);
      return 0;
    }
    if (done != SQLITE_CONSTRAINT) return SECSVC_E_STORE;
  }
  return SECSVC_E_STORE;
}

// The password of the token this process logged in with.
std::mutex token_mutex;
// Written by secsvc_login and read by secsvc_token_password, both under token_mutex; each
// successful login replaces the previous secret.
char token_secret[scramble::kPasswordField];
bool token_held = false;

uint16_t hash_password(const uint8_t *password, std::string &hash) {
  const Plain plain(password);
  // Length is checked before emptiness, so an unterminated field reports SECSVC_E_TOO_LONG.
  if (!plain.fits()) return SECSVC_E_TOO_LONG;
  if (plain.size() == 0) return SECSVC_E_EMPTY_PASSWORD;
  char out[crypto_pwhash_STRBYTES];
  // crypto_pwhash_str writes a null-terminated string that embeds the salt, passes and memory,
  // which the assignment below copies.
  if (crypto_pwhash_str(out, plain.data(), plain.size(), kHashPasses, kHashMemory) != 0) {
    return SECSVC_E_STORE;
  }
  hash = out;
  return 0;
}

// A user's name checked and the scrambled password field hashed, for a
// new user or a new password.
uint16_t hash_for(const char *user, const uint8_t *password, std::string &hash) {
  if (user == nullptr || password == nullptr || !init_sodium()) return SECSVC_E_BAD_ARGUMENT;
  // Checked before user_fits, which also rejects an empty name, so an empty name reports
  // SECSVC_E_BAD_NAME and not SECSVC_E_TOO_LONG.
  if (user[0] == '\0') return SECSVC_E_BAD_NAME;
  if (!user_fits(user)) return SECSVC_E_TOO_LONG;
  if (!names::user_name_allowed(user)) return SECSVC_E_BAD_NAME;
  return hash_password(password, hash);
}

}  // namespace
}  // namespace pvn::secsvc

using namespace pvn::secsvc;
using pvn::guarded;
using pvn::guarded_or;

extern "C" {

// Exchanges a user's password for a new credential; credential must hold SECSVC_CREDENTIAL_LENGTH
// + 1 bytes, the size passed on to issue_credential. Nothing is written when status is null.
__attribute__((visibility("default"))) void secsvc_user_credential(int16_t *status, uint32_t mode,
                                                                   const char *user,
                                                                   const uint8_t *password,
                                                                   char *credential) {
  if (status == nullptr) return;
  guarded_or([&] {
    // mode 1 is the only mode accepted.
    if (mode != 1 || user == nullptr || password == nullptr || credential == nullptr || !init_sodium()) {
      *status = SECSVC_E_BAD_ARGUMENT;
      return;
    }
    if (!user_fits(user)) {
      *status = SECSVC_E_TOO_LONG;
      return;
    }
    const Store store = open_store();
    if (!store.ok()) {
      *status = SECSVC_E_STORE;
      return;
    }
    std::string name;
    uint16_t result = check_password(store, user, password, name);
    // The credential is issued to the stored name, not to user as typed, so its owner matches what
    // secsvc_verify_identity compares.
    if (result == 0) result = issue_credential(store, name, credential, SECSVC_CREDENTIAL_LENGTH + 1);
    *status = static_cast<int16_t>(result);
  }, [status]() noexcept { *status = SECSVC_E_STORE; });
}

__attribute__((visibility("default"))) void secsvc_check_credential(int16_t *status, const char *user,
                                                                    const char *credential,
                                                                    const uint8_t *password,
                                                                    uint32_t flags) {
  if (status == nullptr) return;
  guarded_or([&] {
    // flags must be 0, and a password is required here although secsvc_verify_identity would
    // accept none.
    if (user == nullptr || credential == nullptr || password == nullptr || flags != 0) {
      *status = SECSVC_E_BAD_ARGUMENT;
      return;
    }
    *status = static_cast<int16_t>(secsvc_verify_identity(credential, user, password, nullptr, 0));
  }, [status]() noexcept { *status = SECSVC_E_STORE; });
}

__attribute__((visibility("default"))) void secsvc_token_password(int16_t *status, char *password,
                                                                  uint16_t size) {
  if (status == nullptr) return;
  guarded_or([&] {
    // The caller's buffer must take the whole field, terminator included.
    if (password == nullptr || size < pvn::scramble::kPasswordField) {
      *status = SECSVC_E_BAD_ARGUMENT;
      return;
    }
    const std::lock_guard<std::mutex> lock(token_mutex);
    if (!token_held) {
      *status = SECSVC_E_NO_TOKEN;
      return;
    }
    // The plain secret is copied out as the full field, trailing zeros included.
    std::memcpy(password, token_secret, sizeof token_secret);
    *status = 0;
  }, [status]() noexcept { *status = SECSVC_E_STORE; });
}

__attribute__((visibility("default"))) void secsvc_token_user(int16_t *status, uint32_t token,
                                                              char *user, uint16_t user_size,
                                                              char *credential,
                                                              uint16_t credential_size) {
  if (status == nullptr) return;
  guarded_or([&] {
    if (user == nullptr || credential == nullptr || user_size == 0 || !init_sodium()) {
      *status = SECSVC_E_BAD_ARGUMENT;
      return;
    }
    const Store store = open_store();
    if (!store.ok()) {
      *status = SECSVC_E_STORE;
      return;
    }
    Statement find(store, "SELECT user FROM tokens WHERE token = ? AND expires > ?");
    // Widening to int64 keeps numbers above INT32_MAX positive, matching how secsvc_login stores
    // them.
    find.bind(1, static_cast<int64_t>(token)).bind(2, now());
    const int found = find.step();
    if (found != SQLITE_ROW) {
      *status = found == SQLITE_DONE ? SECSVC_E_NO_TOKEN : SECSVC_E_STORE;
      return;
    }
    const std::string name = find.text(0);
    // The name must fit with its terminator; nothing is written otherwise.
    if (name.size() + 1 > user_size) {
      *status = SECSVC_E_BAD_ARGUMENT;
      return;
    }
    const uint16_t issued = issue_credential(store, name, credential, credential_size);
    // user is written only once a credential was issued; on failure it is left untouched.
    if (issued == 0) std::memcpy(user, name.c_str(), name.size() + 1);
    *status = static_cast<int16_t>(issued);
  }, [status]() noexcept { *status = SECSVC_E_STORE; });
}

// Checks in order: credential length, credential live in the store, the given user naming its
// owner, the given password being the owner's password or token secret; only then is the owner's
// name copied out.
__attribute__((visibility("default"))) uint16_t secsvc_verify_identity(const char *credential,
                                                                       const char *user,
                                                                       const uint8_t *password,
                                                                       char *user_out,
                                                                       size_t user_out_size) {
  return guarded(uint16_t{SECSVC_E_STORE}, [&]() -> uint16_t {
    if (credential == nullptr || !init_sodium()) return SECSVC_E_BAD_ARGUMENT;
    // A credential longer than any issued one cannot be in the store, so it is refused without
    // opening it.
    if (strnlen(credential, SECSVC_CREDENTIAL_LENGTH + 1) > SECSVC_CREDENTIAL_LENGTH) {
      return SECSVC_E_REFUSED;
    }
    // A null user means the owner is not compared.
    if (user != nullptr && !user_fits(user)) return SECSVC_E_TOO_LONG;
    const Store store = open_store();
    if (!store.ok()) return SECSVC_E_STORE;
    Statement find(store, "SELECT user FROM credentials WHERE credential = ? AND expires > ?");
    find.bind(1, std::string(credential)).bind(2, now());
    const int found = find.step();
    if (found != SQLITE_ROW) return found == SQLITE_DONE ? SECSVC_E_REFUSED : SECSVC_E_STORE;
    const std::string owner = find.text(0);
    if (user != nullptr) {
      User named;
      const uint16_t status = find_user(store, user, named);
      if (status == SECSVC_E_STORE) return status;
      // The given user is found without regard to case, then compared exactly with the owner: for
      // a credential owned by Alice, user alice finds Alice and passes; an unknown name or another
      // user's name is refused.
      if (status != 0 || named.name != owner) return SECSVC_E_REFUSED;
    }
    if (password != nullptr) {
      std::string name;
      // The password is checked against the owner, not the given user; its refusal codes pass
      // through unchanged.
      if (const uint16_t checked = check_password(store, owner, password, name); checked != 0) return checked;
    }
    // The owner's name is cut to user_out_size - 1 bytes and terminated; a size of 0 writes
    // nothing.
    if (user_out != nullptr && user_out_size > 0) {
      const std::size_t n = std::min(owner.size(), user_out_size - 1);
      std::memcpy(user_out, owner.data(), n);
      user_out[n] = '\0';
    }
    return 0;
  });
}

__attribute__((visibility("default"))) uint16_t secsvc_login(const char *user,
                                                             const uint8_t *password,
                                                             uint32_t seconds, uint32_t *token) {
  return guarded(uint16_t{SECSVC_E_STORE}, [&]() -> uint16_t {
    // A lifetime of 0 is refused.
    if (user == nullptr || password == nullptr || token == nullptr || seconds == 0 || !init_sodium()) {
      return SECSVC_E_BAD_ARGUMENT;
    }
    if (!user_fits(user)) return SECSVC_E_TOO_LONG;
    const Store store = open_store();
    if (!store.ok()) return SECSVC_E_STORE;
    std::string name;
    if (const uint16_t checked = check_password(store, user, password, name); checked != 0) return checked;
    // The token's own password: 20 random letters and digits.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    TokenSecret secret;
    // Only SECSVC_MAX_PASSWORD characters are drawn; the zero-filled rest of the field ends the
    // string.
    for (std::size_t i = 0; i < SECSVC_MAX_PASSWORD; ++i) {
      secret.bytes[i] = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    }
    // The digest covers exactly these characters, the same span check_password hashes when the
    // secret comes back as a password, since its strnlen stops at the first zero.
    const std::string digest = secret_digest(secret.bytes, SECSVC_MAX_PASSWORD);
    Statement sweep(store, "DELETE FROM tokens WHERE expires <= ?");
    sweep.bind(1, now()).step();
    for (int attempt = 0; attempt < 8; ++attempt) {
      const uint32_t number = randombytes_random();
      // 0 is never handed out as a token number; drawing it uses up an attempt.
      if (number == 0) continue;
      Statement insert(store, "INSERT INTO tokens(token, user, expires, secret) VALUES(?, ?, ?, ?)");
      insert.bind(1, static_cast<int64_t>(number)).bind(2, name)
          .bind(3, now() + static_cast<int64_t>(seconds))
          .bind_blob(4, digest.data(), static_cast<int>(digest.size()));
      const int done = insert.step();
      // A taken token number draws again; other failures leave the loop for SECSVC_E_STORE.
      if (done == SQLITE_CONSTRAINT) continue;
      if (done != SQLITE_DONE) break;
      // The secret is kept in the process only after its row is stored.
      const std::lock_guard<std::mutex> lock(token_mutex);
      std::memcpy(token_secret, secret.bytes, sizeof secret.bytes);
      token_held = true;
      *token = number;
      return 0;
    }
    return SECSVC_E_STORE;
  });
}

__attribute__((visibility("default"))) uint16_t secsvc_add_user(const char *user,
                                                                const uint8_t *password) {
  return guarded(uint16_t{SECSVC_E_STORE}, [&]() -> uint16_t {
    std::string hash;
    if (const uint16_t checked = hash_for(user, password, hash); checked != 0) return checked;
    const Store store = open_store();
    // BEGIN IMMEDIATE takes the write lock before the lookup, so no other writer can add a case
    // variant of the name between the lookup and the insert.
    if (!store.ok() || !store.exec("BEGIN IMMEDIATE")) return SECSVC_E_STORE;
    // No other user's name may be this one in another case.
    User existing;
    // Any fold match, not only an exact one, means the user exists.
    uint16_t status = find_user(store, user, existing);
    if (status == 0) {
      status = SECSVC_E_USER_EXISTS;
    } else if (status == SECSVC_E_NO_USER) {
      Statement insert(store, "INSERT INTO users(name, hash) VALUES(?, ?)");
      insert.bind(1, std::string(user)).bind(2, hash);
      const int done = insert.step();
      if (done == SQLITE_DONE) {
        status = 0;
      } else {
        status = done == SQLITE_CONSTRAINT ? SECSVC_E_USER_EXISTS : SECSVC_E_STORE;
      }
    }
    // A failed COMMIT turns success into SECSVC_E_STORE and falls into the rollback below.
    if (status == 0 && !store.exec("COMMIT")) status = SECSVC_E_STORE;
    if (status != 0) store.exec("ROLLBACK");
    return status;
  });
}

__attribute__((visibility("default"))) uint16_t secsvc_set_password(const char *user,
                                                                    const uint8_t *password) {
  return guarded(uint16_t{SECSVC_E_STORE}, [&]() -> uint16_t {
    std::string hash;
    if (const uint16_t checked = hash_for(user, password, hash); checked != 0) return checked;
    const Store store = open_store();
    if (!store.ok()) return SECSVC_E_STORE;
    User found;
    if (const uint16_t status = find_user(store, user, found); status != 0) return status;
    Statement update(store, "UPDATE users SET hash = ? WHERE name = ?");
    // Updates the row by its stored name, so the name keeps the case it was added with.
    update.bind(1, hash).bind(2, found.name);
    if (update.step() != SQLITE_DONE) return SECSVC_E_STORE;
    // No changed row means the user was gone by the time of the update.
    return sqlite3_changes(store.db()) == 1 ? 0 : SECSVC_E_NO_USER;
  });
}

__attribute__((visibility("default"))) uint16_t secsvc_delete_user(const char *user) {
  return guarded(uint16_t{SECSVC_E_STORE}, [&]() -> uint16_t {
    if (user == nullptr) return SECSVC_E_BAD_ARGUMENT;
    if (!user_fits(user)) return SECSVC_E_TOO_LONG;
    const Store store = open_store();
    if (!store.ok()) return SECSVC_E_STORE;
    User found;
    if (const uint16_t status = find_user(store, user, found); status != 0) return status;
    // Deletes by the stored name, found without regard to case.
    Statement remove(store, "DELETE FROM users WHERE name = ?");
    remove.bind(1, found.name);
    if (remove.step() != SQLITE_DONE) return SECSVC_E_STORE;
    if (sqlite3_changes(store.db()) != 1) return SECSVC_E_NO_USER;
    // Whatever the user held ends with the user.
    for (const char *sql : {"DELETE FROM credentials WHERE user = ?", "DELETE FROM tokens WHERE user = ?"}) {
      Statement also(store, sql);
      also.bind(1, found.name).step();
    }
    return 0;
  });
}

__attribute__((visibility("default"))) uint16_t secsvc_list_users(int (*visit)(const char *, void *),
                                                                  void *context) {
  return guarded(uint16_t{SECSVC_E_STORE}, [&]() -> uint16_t {
    if (visit == nullptr) return SECSVC_E_BAD_ARGUMENT;
    const Store store = open_store();
    if (!store.ok()) return SECSVC_E_STORE;
    Statement list(store, "SELECT name FROM users ORDER BY name");
    int row;
    while ((row = list.step()) == SQLITE_ROW) {
      // A nonzero return from visit stops the walk and still counts as success; the name pointer
      // lives only for that call.
      if (visit(list.text(0).c_str(), context) != 0) return 0;
    }
    // Names come in byte order; a step error part way through reports SECSVC_E_STORE after earlier
    // names were already visited.
    return row == SQLITE_DONE ? 0 : SECSVC_E_STORE;
  });
}

}  // extern "C"
