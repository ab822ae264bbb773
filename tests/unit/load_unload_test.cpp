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

// libpvn.so loaded for the length of a scope, with the calls the tests use.
struct Library {
  void *handle = dlopen(PVN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  Group *(*define_group)(uint16_t, uint16_t) = get<decltype(define_group)>("pvn_define_group");
  void (*delete_group)(Group *) = get<decltype(delete_group)>("pvn_delete_group");
  uint32_t (*define_ntf)(Group *, const char *, const char *, const char *, const DbAddress *) =
      get<decltype(define_ntf)>("pvn_define_ntf");
  void (*lookup)(Group *) = get<decltype(lookup)>("pvn_lookup");
  void (*wait)(Group *) = get<decltype(wait)>("pvn_wait");
  uint16_t (*myname)(char *) = get<decltype(myname)>("pvn_get_myname");

  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <typename F>
  F get(const char *name) {
    return handle == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle, name));
  }
  // A group of one item on node, looked up: the request goes to the
  // node's transport. The caller deletes the group.
  Group *look_up_one(const char *node) {
    Group *g = define_group(1, 0);
    EXPECT_NE(define_ntf(g, node, "FT101", "F_CV", nullptr), PVN_NO_HANDLE);
    lookup(g);
    wait(g);
    return g;
  }
};

TEST(LoadUnload, TransportsAreUnloadedOnlyWhenTheyWereLoaded) {
  scripted::plug_in();
  const std::string plugin = scripted::local_plugin_path();
  {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.define_group, nullptr);
    lib.delete_group(lib.define_group(1, 0));  // no request: no transport
    EXPECT_FALSE(mapped(plugin));
  }
  {
    Library lib;
    lib.delete_group(lib.look_up_one("DEMO"));  // the demo node is local
    EXPECT_TRUE(mapped(plugin));
    EXPECT_EQ(scripted::request_count(), 1u);
  }
  EXPECT_FALSE(mapped(plugin));  // detach unloaded it
}

TEST(LoadUnload, MachineWithoutAnOwnNodeStillLoadsTheLibrary) {
  scripted::plug_in();
  scripted::reset();
  setenv("PVN_CONFIG", PVN_NO_OWN_NODE_CONFIG, 1);
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  char name[17] = "x";
  EXPECT_NE(lib.myname(name), 0);
  Group *g = lib.look_up_one("FAR");
  auto r = scripted::last_request();
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(int{r.record->flags}, 0);  // no start-up flag without an own node
  EXPECT_EQ(r.transport, scripted::Transport::kRemote);
  lib.delete_group(g);
}

}  // namespace
