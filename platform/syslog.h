// The system's log of this machine (syslog here, the event log on
// Windows), for the event journal.
#ifndef PVN_PLATFORM_SYSLOG_H
#define PVN_PLATFORM_SYSLOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum { OS_LOG_ERROR = 3, OS_LOG_WARNING = 4, OS_LOG_NOTICE = 5, OS_LOG_INFO = 6 };

// Records one line of the given level under the program's name.
void os_system_log(int level, const char *line);

#ifdef __cplusplus
}
#endif

#endif
