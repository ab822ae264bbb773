// The OS operations of platform/os.h on POSIX systems.
#include "platform/os.h"

#include <dlfcn.h>
#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/journal_echo.h"
#include "platform/seams.h"

namespace {

struct ThreadStart {
  void (*fn)(void *);
  void *arg;
};

void *thread_main(void *p) {
  ThreadStart start = *static_cast<ThreadStart *>(p);
  std::free(p);
  start.fn(start.arg);
  return nullptr;
}

// The folder of the shared object that holds this code (libpvn.so), with
// a trailing slash; empty when it cannot be told.
std::string own_folder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&os_load_library), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string file = info.dli_fname;
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace

extern "C" {

void os_sleep_ms(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

int os_start_thread(void (*fn)(void *), void *arg) {
  if (pvn::seams::fails(pvn::seams::fail_thread)) return 1;
  auto *start = static_cast<ThreadStart *>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return 1;
  start->fn = fn;
  start->arg = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::free(start);
    return 1;
  }
  return 0;
}

void *os_load_library(const char *path, char *error, size_t error_size) {
  void *h = nullptr;
  // A bare name is looked for next to the library first, as its run path
  // asks; the loader's own search follows.
  if (path != nullptr && std::strchr(path, '/') == nullptr) {
    std::string folder = own_folder();
    if (!folder.empty()) h = dlopen((folder + path).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (h == nullptr) h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && error != nullptr && error_size > 0) {
    const char *why = dlerror();
    std::snprintf(error, error_size, "%s", why ? why : "cannot load");
  }
  return h;
}

void *os_find_symbol(void *library, const char *name) { return dlsym(library, name); }

void os_unload_library(void *library) {
  if (library != nullptr) dlclose(library);
}

void os_event_log(const char *source, const char *text) {
  openlog(source, LOG_PID, LOG_USER);
  syslog(LOG_ERR, "%s", text);
  closelog();
  if (pvn::journal_echo_to_stderr()) std::fprintf(stderr, "%s: %s\n", source, text);
}

}  // extern "C"
