// What the library needs from the operating system, behind plain
// operations. Only platform/posix/ (and later platform/win/) include OS
// headers; every OS error becomes a status there.
#ifndef PVN_PLATFORM_OS_H
#define PVN_PLATFORM_OS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Zeroed allocation (NULL when none can be had).
void *os_zalloc(size_t size);
void os_free(void *p);
// Resizes an allocation, keeping its contents (new bytes are not zeroed);
// NULL on failure, the old block then stays valid.
void *os_realloc(void *p, size_t size);

void os_sleep_ms(uint32_t ms);

// Starts a detached thread running fn(arg). Returns 0, or non-zero when the
// thread could not be started.
int os_start_thread(void (*fn)(void *), void *arg);

// Dynamic loading: a handle or NULL (the reason goes to *error, may be NULL).
void *os_load_library(const char *path, char *error, size_t error_size);
void *os_find_symbol(void *library, const char *name);
void os_unload_library(void *library);

// Event journal: syslog, and stderr too when PVN_LOG_STDERR asks for it
// (common/journal_echo.h).
void os_event_log(const char *source, const char *text);

#ifdef __cplusplus
}
#endif

#endif
