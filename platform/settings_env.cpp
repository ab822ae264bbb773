// Settings read from the environment, each once per process.
#include "platform/settings.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Unset or empty, trailing characters, overflow, or above 1000000 gives fallback. "12x" gives
// fallback, and "-1" wraps above the limit. A value below minimum is raised: "0" with minimum 1
// gives 1.
uint32_t read_number(const char *name, uint32_t fallback, uint32_t minimum) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 1000000UL) return fallback;
  return value < minimum ? minimum : static_cast<uint32_t>(value);
}

}  // namespace

extern "C" {

uint32_t settings_repeat_attempts(void) {
  // The function-local static is initialised once, safely across threads, so a later change to the
  // environment is not seen.
  static const uint32_t attempts = read_number("PVN_REPEAT_ATTEMPTS", 100, 1);
  return attempts;
}

uint32_t settings_repeat_pause_ms(void) {
  static const uint32_t pause = read_number("PVN_REPEAT_PAUSE_MS", 10, 0);
  return pause;
}

}  // extern "C"
