/*
 * Ends the process at once with code, skipping the runtime's exit handlers.
 */
#include "platform/process_exit.h"

#include <windows.h>

extern "C" void os_exit_now(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}
