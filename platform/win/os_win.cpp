// The OS operations of platform/os.h on Windows.
#include "platform/os.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/journal_echo.h"
#include "platform/seams.h"
#include "platform/syslog.h"

namespace {

// Kept on the heap, because the caller's stack may be gone before the new thread reads it.
struct ThreadStart {
  void (*fn)(void *);
  void *arg;
};

DWORD WINAPI thread_main(LPVOID p) {
  // Copied and freed before fn runs, so a thread that never returns from fn leaves nothing
  // allocated.
  ThreadStart start = *static_cast<ThreadStart *>(p);
  std::free(p);
  start.fn(start.arg);
  return 0;
}

// The folder of the module that holds this code (pvn.dll), with a
// trailing separator; empty when it cannot be told.
std::string own_folder() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&os_load_library), &module)) {
    return {};
  }
  char file[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, file, sizeof file);
  if (n == 0 || n >= sizeof file) return {};
  std::string path(file, n);
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Unlike error_text, this keeps a trailing period.
std::string last_error_text() {
  char text[256] = "";
  const DWORD code = GetLastError();
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                     sizeof text, nullptr) == 0) {
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(code));
  }
  std::string out(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

extern "C" {

void os_sleep_ms(uint32_t ms) { Sleep(ms); }

// Returns 0 on success and 1 on failure. A failure can also be forced through the fail_thread
// seam. The thread's handle is closed at once, so the thread runs on with no way to join it.
int os_start_thread(void (*fn)(void *), void *arg) {
  if (pvn::seams::fails(pvn::seams::fail_thread)) return 1;
  auto *start = static_cast<ThreadStart *>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return 1;
  start->fn = fn;
  start->arg = arg;
  HANDLE thread = CreateThread(nullptr, 0, thread_main, start, 0, nullptr);
  if (thread == nullptr) {
    std::free(start);
    return 1;
  }
  CloseHandle(thread);
  return 0;
}

void *os_load_library(const char *path, char *error, size_t error_size) {
  HMODULE h = nullptr;
  // A bare name is looked for next to the library first (the loader would
  // look next to the program); the loader's own search follows.
  if (path != nullptr && std::strpbrk(path, "\\/:") == nullptr) {
    std::string folder = own_folder();
    if (!folder.empty()) {
      // LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own dependencies be searched for from
      // its folder as well.
      h = LoadLibraryExA((folder + path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  if (h == nullptr && path != nullptr) h = LoadLibraryA(path);
  if (h == nullptr && error != nullptr && error_size > 0) {
    // The message is cut to fit error_size, which snprintf keeps null-terminated.
    std::snprintf(error, error_size, "%s", path == nullptr ? "no library named" : last_error_text().c_str());
  }
  return reinterpret_cast<void *>(h);
}

void *os_find_symbol(void *library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void os_unload_library(void *library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

// Logs at error level under "pvn" when no source is given, and repeats the line on stderr when the
// journal echo is on.
void os_event_log(const char *source, const char *text) {
  std::string line = source != nullptr ? source : "pvn";
  line += ": ";
  line += text != nullptr ? text : "";
  os_system_log(OS_LOG_ERROR, line.c_str());
  if (pvn::journal_echo_to_stderr()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // extern "C"
