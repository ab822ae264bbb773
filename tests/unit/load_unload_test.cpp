// The library loaded and unloaded at run time: detach unloads a transport
// only when one was loaded, and a machine without an own node still loads
// the library. The program loads libpvn.so itself (it does not link it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "include/pvn.h"
#include "tests/support/scripted_transport.h"

namespace {

namespace scripted = pvn::scripted;

bool mapped(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

struct Library {
  void *handle = dlopen(PVN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <typename F>
  F get(const char *name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

TEST(LoadUnload, TransportsAreUnloadedOnlyWhenTheyWereLoaded) {
  scripted::plug_in();
  const std::string plugin = scripted::local_plugin_path();
  {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto define_group = lib.get<Group *(*)(uint16_t, uint16_t)>("pvn_define_group");
    auto delete_group = lib.get<void (*)(Group *)>("pvn_delete_group");
    ASSERT_NE(define_group, nullptr);
    delete_group(define_group(1, 0));  // no request: no transport
    EXPECT_FALSE(mapped(plugin));
  }
  {
    Library lib;
    auto define_group = lib.get<Group *(*)(uint16_t, uint16_t)>("pvn_define_group");
    auto define_ntf = lib.get<uint32_t (*)(Group *, const char *, const char *, const char *,
                                           const DbAddress *)>("pvn_define_ntf");
    auto lookup = lib.get<void (*)(Group *)>("pvn_lookup");
    auto wait = lib.get<void (*)(Group *)>("pvn_wait");
    auto delete_group = lib.get<void (*)(Group *)>("pvn_delete_group");
    Group *g = define_group(1, 0);
    // The demo node is local: its request goes to the local plugin.
    ASSERT_NE(define_ntf(g, "DEMO", "FT101", "F_CV", nullptr), PVN_NO_HANDLE);
    lookup(g);
    wait(g);
    EXPECT_TRUE(mapped(plugin));
    EXPECT_EQ(scripted::request_count(), 1u);
    delete_group(g);
  }
  EXPECT_FALSE(mapped(plugin));  // detach unloaded it
}

TEST(LoadUnload, MachineWithoutAnOwnNodeStillLoadsTheLibrary) {
  scripted::plug_in();
  scripted::reset();
  setenv("PVN_CONFIG", PVN_NO_OWN_NODE_CONFIG, 1);
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto myname = lib.get<uint16_t (*)(char *)>("pvn_get_myname");
  auto define_group = lib.get<Group *(*)(uint16_t, uint16_t)>("pvn_define_group");
  auto define_ntf = lib.get<uint32_t (*)(Group *, const char *, const char *, const char *,
                                         const DbAddress *)>("pvn_define_ntf");
  auto lookup = lib.get<void (*)(Group *)>("pvn_lookup");
  auto wait = lib.get<void (*)(Group *)>("pvn_wait");
  auto delete_group = lib.get<void (*)(Group *)>("pvn_delete_group");
  char name[17] = "x";
  EXPECT_NE(myname(name), 0);
  Group *g = define_group(1, 0);
  ASSERT_NE(define_ntf(g, "FAR", "FT101", "F_CV", nullptr), PVN_NO_HANDLE);
  lookup(g);
  wait(g);
  auto r = scripted::last_request();
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(int{r.record->flags}, 0);  // no start-up flag without an own node
  EXPECT_EQ(r.transport, scripted::Transport::kRemote);
  delete_group(g);
}

}  // namespace
