// The event journal: syslog, and standard error when asked for
// (common/journal_echo.h).
#include "platform/eventjrnl.h"

#include <cstdio>
#include <string>

#include "common/c_boundary.h"
#include "common/journal_echo.h"
#include "platform/syslog.h"

// The top two bits of event_id choose the level: 3 is error, 2 warning, 1 info and 0 note. For
// example, 0xC0000001 >> 30 is 3, an error.
extern "C" int32_t OstraEventLog(uint32_t event_id, uint32_t category, uint32_t value1,
                                 uint32_t value2, const char *text, uint32_t value3) {
  // A null text writes nothing and returns 0, the same as an entry dropped for lack of memory. A
  // result of 1 means the line went to syslog.
  if (text == nullptr) return 0;
  // An entry that cannot be made (memory) is dropped.
  return pvn::guarded(int32_t{0}, [&]() -> int32_t {
    int level = OS_LOG_NOTICE;
    const char *severity = "note";
    switch (event_id >> 30) {
      case 3:
        level = OS_LOG_ERROR;
        severity = "error";
        break;
      case 2:
        level = OS_LOG_WARNING;
        severity = "warning";
        break;
      case 1:
        level = OS_LOG_INFO;
        severity = "info";
        break;
      default:
        break;
    }
    char values[80] = "";
    // The bracketed numbers appear only when one of the four is nonzero; category 2 with the rest
    // zero gives " [2 0 0 0]".
    if ((category | value1 | value2 | value3) != 0) {
      std::snprintf(values, sizeof values, " [%u %u %u %u]", category, value1, value2, value3);
    }
    std::string line = "pvn ";
    line += severity;
    char id[16];
    std::snprintf(id, sizeof id, " 0x%08X", event_id);
    line += id;
    line += values;
    line += ": ";
    line += text;
    os_system_log(level, line.c_str());
    if (pvn::journal_echo_to_stderr()) {
      std::fprintf(stderr, "pvn %s 0x%08X%s: %s\n", severity, event_id, values, text);
    }
    return 1;
  });
}
