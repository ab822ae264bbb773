/*
 * Reads PVN_LOG_STDERR on every call to decide whether journal entries echo to standard error.
 */
#include "common/journal_echo.h"

#include <cstdlib>
#include <cstring>

namespace pvn {

bool journal_echo_to_stderr() {
  const char *value = std::getenv("PVN_LOG_STDERR");
  // Unset, empty and "0" mean no echo; any other value, even "false" or "00", means echo.
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace pvn
