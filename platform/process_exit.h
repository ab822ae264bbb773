// Ending the process at once.
#ifndef PVN_PLATFORM_PROCESS_EXIT_H
#define PVN_PLATFORM_PROCESS_EXIT_H

#ifdef __cplusplus
extern "C" {
#endif

// Ends the process with code, without running exit handlers or flushing
// the C library's streams.
#ifdef __cplusplus
[[noreturn]]
#endif
void os_exit_now(int code);

#ifdef __cplusplus
}
#endif

#endif
