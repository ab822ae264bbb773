// The security services (libpvn_secsvc.so): the users who may write under
// their own identity, their password hashes, the short-lived credentials
// that a checked password earns, and the tokens of logged-in users.
//
// A password crosses this interface only as a scrambled 21-byte field
// (common/scramble.h); it is unscrambled here, checked against an Argon2id
// hash and wiped. No password, scrambled or not, is stored, logged or
// shown. The store is one SQLite file: [security] users in pvn.toml,
// default users.db in the user's state directory, created owner-only.
//
// User names compare without regard to case, as every pvn name
// (common/name_fold.h): OPER1 and oper1 are one user, listed and reported
// under the name it was added with. A new user's name is one word of
// printing characters (common/user_name.h), and a new password is not
// empty.
//
// The four calls the library makes write their status through the first
// argument (0 success); the others return it.
#ifndef PVN_PLATFORM_SECSVC_H
#define PVN_PLATFORM_SECSVC_H

#include <stddef.h>
#include <stdint.h>

#include "common/status_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// Statuses of the security services.
enum {
  SECSVC_E_BAD_ARGUMENT = PVN_S_BAD_ARGUMENT,  // a null pointer or a size too small
  SECSVC_E_REFUSED = 7301,      // unknown user, wrong password or credential
  SECSVC_E_NO_TOKEN = 7302,     // the token is unknown or expired, or no one is logged in
  SECSVC_E_STORE = 7303,        // the user store cannot be read or written
  SECSVC_E_TOO_LONG = 7304,     // a user name or password longer than its field
  SECSVC_E_USER_EXISTS = 7305,  // a user of that name exists already
  SECSVC_E_NO_USER = 7306,      // no user of that name
  SECSVC_E_EMPTY_PASSWORD = 7307,  // a new password that is empty
  SECSVC_E_BAD_NAME = 7308      // a new user's name that is empty or holds a blank or control character
};

// Longest user name and password in bytes (without the terminator), and
// the length of a credential.
#define SECSVC_MAX_USER 30
#define SECSVC_MAX_PASSWORD 20
#define SECSVC_CREDENTIAL_LENGTH 7

// Checks user and the scrambled password field (21 bytes) and issues a
// fresh credential for that user: at most 7 characters and the
// terminator, written into credential (at least 8 bytes). mode must be 1.
// The credential is good for [security] credential_seconds (default 60).
void secsvc_user_credential(int16_t *status, uint32_t mode, const char *user,
                            const uint8_t *password, char *credential);

// 0 when credential was issued to user, has not expired, and the scrambled
// password field is that user's password (or the password of one of the
// user's live tokens). flags must be 0.
void secsvc_check_credential(int16_t *status, const char *user, const char *credential,
                             const uint8_t *password, uint32_t flags);

// The plain password field (size 21) of the token this process logged in
// with (secsvc_login); SECSVC_E_NO_TOKEN when it holds none.
void secsvc_token_password(int16_t *status, char *password, uint16_t size);

// Resolves a token: its user's name and a fresh credential, each
// zero-terminated within its size.
void secsvc_token_user(int16_t *status, uint32_t token, char *user, uint16_t user_size,
                       char *credential, uint16_t credential_size);

// The check of the node that applies an identity write. credential is
// required; user and password (scrambled, 21 bytes) are checked as well
// when given. On 0 the credential's user is written into user_out
// (user_out_size bytes, may be null).
uint16_t secsvc_verify_identity(const char *credential, const char *user,
                                const uint8_t *password, char *user_out, size_t user_out_size);

// Logs user in for seconds: a token that secsvc_token_user resolves, and
// whose password this process hands out through secsvc_token_password.
uint16_t secsvc_login(const char *user, const uint8_t *password, uint32_t seconds,
                      uint32_t *token);

// Administration of the store (pvn user). Passwords are scrambled fields.
// Adding a user, or setting a password, refuses a name that is empty or
// holds a blank or control character (SECSVC_E_BAD_NAME) and an empty
// password (SECSVC_E_EMPTY_PASSWORD); adding refuses a name that is an
// existing user's in any case (SECSVC_E_USER_EXISTS).
uint16_t secsvc_add_user(const char *user, const uint8_t *password);
uint16_t secsvc_set_password(const char *user, const uint8_t *password);
uint16_t secsvc_delete_user(const char *user);
// Calls visit once per user, by name; stops when it returns non-zero.
uint16_t secsvc_list_users(int (*visit)(const char *user, void *context), void *context);

#ifdef __cplusplus
}
#endif

#endif
