// The 21-byte password field of a privileged write: the caller's password
// cut to 20 bytes on a character boundary and zero-filled, then scrambled.
// Wiped when it goes.
#ifndef PVN_ALARMS_PASSWORD_FIELD_H
#define PVN_ALARMS_PASSWORD_FIELD_H

#include <cstddef>
#include <cstdint>

#include "common/scramble.h"

namespace pvn {

struct PasswordField {
  uint8_t bytes[scramble::kPasswordField] = {};

  PasswordField() = default;
  PasswordField(const PasswordField &) = delete;
  PasswordField &operator=(const PasswordField &) = delete;
  ~PasswordField();

  // Copies at most 20 bytes of password (NULL: none) without splitting a
  // character, zero-fills the rest, and scrambles the field.
  void fill(const char *password);
  // Scrambles the field as it stands (a password the security services
  // filled).
  void scramble();
};

}  // namespace pvn

#endif
