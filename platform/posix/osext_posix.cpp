// Shareable memory of the operating-system extension library on POSIX:
// anonymous regions are shared mappings; named regions are POSIX shared
// memory objects, one per name and user, created on first use.
#include "platform/osext.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/status_list.h"
#include "platform/osext_common.h"

namespace {

constexpr uint32_t kNamedSize = 4096;  // the named counters fit one page
constexpr uint16_t kMapFailed = PVN_S_NO_MEMORY;

}  // namespace

extern "C" {

void *osext_map_shared(uint32_t size, uint32_t, uint32_t *handle_a, uint32_t *handle_b,
                       uint32_t) {
  if (handle_a) *handle_a = 0xFFFFFFFFu;
  if (handle_b) *handle_b = 0;
  if (size == 0 || pvn::osext::map_should_fail()) return nullptr;
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (handle_b) *handle_b = size;  // the length that unmapping needs
  return p;
}

uint16_t osext_map_named_shared(void **base, uint32_t, const char *name, uint32_t *handle_a,
                                uint32_t *handle_b) {
  if (base == nullptr || name == nullptr) return 100;
  *base = nullptr;
  if (pvn::osext::map_should_fail()) return kMapFailed;
  char path[256];
  std::snprintf(path, sizeof path, "/pvn.%u.%s", static_cast<unsigned>(getuid()), name);
  int fd = shm_open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return kMapFailed;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(kNamedSize) && ftruncate(fd, kNamedSize) != 0)) {
    close(fd);
    return kMapFailed;
  }
  void *p = mmap(nullptr, kNamedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return kMapFailed;
  *base = p;
  if (handle_a) *handle_a = 0;
  if (handle_b) *handle_b = kNamedSize;
  return 0;
}

void osext_unmap_shared(void *base, uint32_t handle_b, uint32_t) {
  if (base != nullptr && handle_b != 0) munmap(base, handle_b);
}

}  // extern "C"

// Starting a DDE server program: a bare file name looked for in the
// configured directory, run with execv (no shell, no search path) in a
// grandchild, so that it belongs to nobody here and leaves no zombie.
#include <strings.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/codetable.h"

namespace {

bool runnable(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

extern "C" const char *osext_program_suffix(void) { return ""; }

extern "C" uint16_t osext_start_process(uint32_t *process, const char *program,
                                        const char *argument, uint16_t) {
  if (process != nullptr) *process = 0;
  if (program == nullptr) return 1;
  std::string name(program);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (!pvn::osext::bare_file_name(name)) return 1;
  const char *directory = codetable_lookup_path("DDEAPPS");
  if (directory == nullptr || directory[0] == '\0') return 1;
  std::string path = std::string(directory) + "/" + name;
  if (!runnable(path)) {
    if (name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0)
      path = std::string(directory) + "/" + name.substr(0, name.size() - 4);
    if (!runnable(path)) return 1;
  }
  std::string arg = argument != nullptr ? argument : "";
  char *argv[3] = {path.data(), arg.empty() ? nullptr : arg.data(), nullptr};
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}
