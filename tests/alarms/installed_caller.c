/* An operator message sent as an installed program sends it: C, with the
 * public header and the library only. */
#include <stdint.h>

#include "pvn.h"

int16_t installed_send_operator(const char *user, const char *password, const char *text) {
  uint8_t field[PVN_PASSWORD_FIELD];
  const int16_t made = pvn_scramble_password(password, field);
  if (made != 0) return made;
  return pvn_alm_send_operator_impersonate((uintptr_t)user, (uintptr_t)field, 3, 0, (uintptr_t)text);
}
