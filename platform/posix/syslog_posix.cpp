// The system log on POSIX: syslog(3), facility LOG_USER.
#include "platform/syslog.h"

#include <syslog.h>

extern "C" void os_system_log(int level, const char *line) {
  // Any level not mapped below, OS_LOG_NOTICE included, is logged as LOG_NOTICE.
  int priority = LOG_NOTICE;
  switch (level) {
    case OS_LOG_ERROR: priority = LOG_ERR; break;
    case OS_LOG_WARNING: priority = LOG_WARNING; break;
    case OS_LOG_INFO: priority = LOG_INFO; break;
    default: break;
  }
  // Passing line through "%s" keeps a '%' in it from being read as a format, and a null line is
  // logged as an empty one.
  syslog(LOG_USER | priority, "%s", line != nullptr ? line : "");
}
