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

// Non-zero while the process is ending and its other threads are already
// gone (the loader's notifications at exit on Windows): a thread must not
// be waited for then. Always 0 where static destructors run before the
// threads end.
int os_process_is_ending(void);

#ifdef __cplusplus
}
#endif

#endif
