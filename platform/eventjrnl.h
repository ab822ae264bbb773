// The event journal (part of libpvn_textres.so): entries go to syslog,
// and to stderr too when PVN_LOG_STDERR asks for it
// (common/journal_echo.h).
#ifndef PVN_PLATFORM_EVENTJRNL_H
#define PVN_PLATFORM_EVENTJRNL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Event identifiers: the top two bits are the severity.
#define EVENTJRNL_SEVERITY_ERROR 0xC0000000u
#define EVENTJRNL_SEVERITY_WARNING 0x80000000u
#define EVENTJRNL_SEVERITY_INFO 0x40000000u
// The library's fatal internal error.
#define EVENTJRNL_FATAL_ERROR 0xC0020000u

// Records text under event_id. The four further values are kept with the
// entry when non-zero. Returns 1, or 0 when text is NULL.
int32_t OstraEventLog(uint32_t event_id, uint32_t category, uint32_t value1, uint32_t value2,
                      const char *text, uint32_t value3);

#ifdef __cplusplus
}
#endif

#endif
