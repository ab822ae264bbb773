#include "alarms/password_field.h"

#include <cstring>

#include "text/mb_text.h"

namespace pvn {

PasswordField::~PasswordField() {
  // A volatile view keeps the compiler from dropping the wipe.
  volatile uint8_t *wipe = bytes;
  for (std::size_t i = 0; i < sizeof bytes; ++i) wipe[i] = 0;
}

void PasswordField::fill(const char *password) {
  std::memset(bytes, 0, sizeof bytes);
  if (password != nullptr) {
    const std::size_t n = mb_fit(password, sizeof bytes - 1);
    std::memcpy(bytes, password, n);
  }
  scramble();
}

void PasswordField::scramble() { scramble::apply(bytes, sizeof bytes); }

}  // namespace pvn
