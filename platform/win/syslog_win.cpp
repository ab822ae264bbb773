// The system log on Windows: the Application event log under the source
// "pvn", and the debugger's output.
#include "platform/syslog.h"

#include <windows.h>

extern "C" void os_system_log(int level, const char *line) {
  const char *text = line != nullptr ? line : "";
  OutputDebugStringA(text);
  WORD type = EVENTLOG_INFORMATION_TYPE;
  if (level == OS_LOG_ERROR) type = EVENTLOG_ERROR_TYPE;
  if (level == OS_LOG_WARNING) type = EVENTLOG_WARNING_TYPE;
  HANDLE source = RegisterEventSourceA(nullptr, "pvn");
  if (source == nullptr) return;
  ReportEventA(source, type, 0, 0, nullptr, 1, 0, &text, nullptr);
  DeregisterEventSource(source);
}
