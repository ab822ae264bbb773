// Shareable memory of the operating-system extension library on Windows:
// file mappings backed by the paging file; named regions are named
// mappings of this session, one per name, created on first use.
#include "platform/osext.h"

#include <windows.h>

#include <string>

#include "common/status_list.h"
#include "platform/codetable.h"
#include "platform/osext_common.h"

namespace {

constexpr uint32_t kNamedSize = 4096;  // the named counters fit one page
constexpr uint16_t kMapFailed = PVN_S_NO_MEMORY;

// Maps size bytes of a new or existing mapping; the view keeps the
// mapping alive, so the handle is closed at once.
void *map(const char *name, uint32_t size) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
  if (mapping == nullptr) return nullptr;
  void *p = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  CloseHandle(mapping);
  return p;
}

bool runnable(const std::string &path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

extern "C" {

void *osext_map_shared(uint32_t size, uint32_t, uint32_t *handle_a, uint32_t *handle_b, uint32_t) {
  if (handle_a) *handle_a = 0xFFFFFFFFu;
  if (handle_b) *handle_b = 0;
  if (size == 0 || pvn::osext::map_should_fail()) return nullptr;
  void *p = map(nullptr, size);
  if (p != nullptr && handle_b) *handle_b = size;
  return p;
}

uint16_t osext_map_named_shared(void **base, uint32_t, const char *name, uint32_t *handle_a,
                                uint32_t *handle_b) {
  if (base == nullptr || name == nullptr) return 100;
  *base = nullptr;
  if (pvn::osext::map_should_fail()) return kMapFailed;
  const std::string full = std::string("Local\\pvn.") + name;
  void *p = map(full.c_str(), kNamedSize);
  if (p == nullptr) return kMapFailed;
  *base = p;
  if (handle_a) *handle_a = 0;
  if (handle_b) *handle_b = kNamedSize;
  return 0;
}

void osext_unmap_shared(void *base, uint32_t, uint32_t) {
  if (base != nullptr) UnmapViewOfFile(base);
}

// Starting a DDE server program: a bare file name looked for in the
// configured directory, started by CreateProcess with its full path (no
// shell, no search path); a name without ".exe" is tried with it.
uint16_t osext_start_process(uint32_t *process, const char *program, const char *argument, uint16_t) {
  if (process != nullptr) *process = 0;
  if (program == nullptr) return 1;
  std::string name(program);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (!pvn::osext::bare_file_name(name)) return 1;
  const char *directory = codetable_lookup_path("DDEAPPS");
  if (directory == nullptr || directory[0] == '\0') return 1;
  std::string folder(directory);
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  std::string path = folder + name;
  if (!runnable(path)) {
    path += ".exe";
    if (!runnable(path)) return 1;
  }
  std::string command = "\"" + path + "\"";
  if (argument != nullptr && argument[0] != '\0') {
    command += ' ';
    command += argument;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &info)) {
    return 2;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

const char *osext_program_suffix(void) { return ".exe"; }

}  // extern "C"
