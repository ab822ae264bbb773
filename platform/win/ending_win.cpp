// On Windows the process's other threads are gone when the DLLs hear of
// its end; ntdll tells whether that is now.
#include <windows.h>

#include "platform/process_exit.h"

extern "C" int os_process_is_ending(void) {
  using Probe = BOOLEAN(WINAPI *)(void);
  static const Probe probe = reinterpret_cast<Probe>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
  return probe != nullptr && probe() ? 1 : 0;
}
