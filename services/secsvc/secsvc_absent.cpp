// The security services of a build without their store (the Windows
// build: neither SQLite nor libsodium for it among Debian's packages).
// No user can be checked, so every write under a user's identity is
// refused: each call ends with SECSVC_E_STORE, and the event journal says
// why, once.
#include "platform/secsvc.h"

#include <atomic>

#include "platform/eventjrnl.h"

namespace {

uint16_t unavailable() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    OstraEventLog(EVENTJRNL_SEVERITY_WARNING, 0, 0, 0,
                  "this build of pvn has no user store: users cannot be checked, and every write under a "
                  "user's identity is refused (status 7303)",
                  0);
  }
  return SECSVC_E_STORE;
}

void set(int16_t *status) {
  const uint16_t s = unavailable();
  if (status != nullptr) *status = static_cast<int16_t>(s);
}

}  // namespace

extern "C" {

void secsvc_user_credential(int16_t *status, uint32_t, const char *, const uint8_t *, char *credential) {
  if (credential != nullptr) credential[0] = '\0';
  set(status);
}

void secsvc_check_credential(int16_t *status, const char *, const char *, const uint8_t *, uint32_t) {
  set(status);
}

void secsvc_token_password(int16_t *status, char *password, uint16_t size) {
  if (password != nullptr && size > 0) password[0] = '\0';
  set(status);
}

void secsvc_token_user(int16_t *status, uint32_t, char *user, uint16_t user_size, char *credential,
                       uint16_t credential_size) {
  if (user != nullptr && user_size > 0) user[0] = '\0';
  if (credential != nullptr && credential_size > 0) credential[0] = '\0';
  set(status);
}

uint16_t secsvc_verify_identity(const char *, const char *, const uint8_t *, char *user_out, size_t size) {
  if (user_out != nullptr && size > 0) user_out[0] = '\0';
  return unavailable();
}

uint16_t secsvc_login(const char *, const uint8_t *, uint32_t, uint32_t *token) {
  if (token != nullptr) *token = 0;
  return unavailable();
}

uint16_t secsvc_add_user(const char *, const uint8_t *) { return unavailable(); }
uint16_t secsvc_set_password(const char *, const uint8_t *) { return unavailable(); }
uint16_t secsvc_delete_user(const char *) { return unavailable(); }
uint16_t secsvc_list_users(int (*)(const char *, void *), void *) { return unavailable(); }

}  // extern "C"
