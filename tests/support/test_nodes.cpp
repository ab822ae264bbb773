/*
 * Keeps one process-wide model of the test's nodes and writes the whole of it as a TOML file in
 * the temporary folder, then points PVN_CONFIG at that file and has the node services reload it.
 * The change calls take the one mutex, check that PVN_CONFIG does not already name a file the test
 * made itself, edit the model and rewrite the file from scratch. So the file always shows the full
 * model, not just the last change. break_configuration writes fixed unloadable text instead. reset
 * removes the file and the variable, clears the model and reloads.
 */
#include "tests/support/test_nodes.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/name_fold.h"
#include "platform/nodehost.h"
#include "tests/support/test_env.h"

namespace pvn::test_nodes {

namespace {

// Defaults are local, with no flag and no shared memory, so a node first named by
// set_shared_memory comes out local.
struct Node {
  bool local = true;
  uint8_t node_flag = 0;
  uint16_t shared_memory = 0;
};

struct Environment {
  std::mutex mutex;
  std::map<std::string, Node> nodes;  // besides DEMO
  std::string own_node = "DEMO";
  uint16_t startup_flag = 0;
  // Lets reset know there is a file to remove. It also lets check_base accept a PVN_CONFIG that
  // points at this process's own earlier file.
  bool written = false;  // PVN_CONFIG names our file
};

Environment &environment() {
  static Environment e;
  return e;
}

// The process id in the name keeps parallel test processes from overwriting each other's file;
// within one process every call uses the same path.
std::string file_path() {
  return (std::filesystem::temp_directory_path() /
          ("pvn-test-nodes-" + std::to_string(pvn::test_env::pid()) + ".toml"))
      .string();
}

// Names the services' way: they compare without regard to case.
std::string upper(const std::string &name) { return names::folded(name); }

void write_and_reload(Environment &e, const std::string &text) {
  const std::string path = file_path();
  // Truncation matters because each write is the complete configuration, never an addition to the
  // previous one.
  std::ofstream(path, std::ios::trunc) << text;
  pvn::test_env::set("PVN_CONFIG", path.c_str(), 1);
  e.written = true;
  nodehost_reload();
}

void apply(Environment &e) {
  std::ostringstream out;
  // An empty own node leaves out the [node] section entirely, which is how set_my_node("") gives a
  // configuration with no own node.
  if (!e.own_node.empty()) {
    out << "[node]\nname = \"" << e.own_node << "\"\nstartup_flag = " << e.startup_flag << "\n";
  }
  out << "[nodes.DEMO]\nlocal = true\n";
  for (const auto &[name, node] : e.nodes) {
    out << "[nodes." << name << "]\n";
    if (node.local) {
      out << "local = true\n";
    } else {
      // Remote nodes all share the loopback address that the header describes as unserved.
      out << "address = \"127.0.0.1:9\"\n";
    }
    if (node.node_flag != 0) out << "watch_stamp = false\n";
    if (node.shared_memory != 0) out << "shared_memory = " << node.shared_memory << "\n";
  }
  write_and_reload(e, out.str());
}

// Whether path is a file of these helpers: a death test's child process
// on Windows starts afresh with its parent's environment, and so with the
// parent's file.
bool names_our_file(const char *path) {
  return std::filesystem::path(path).filename().string().rfind("pvn-test-nodes-", 0) == 0;
}

// Changes start from the built-in demo: a test's own file stays its own.
void check_base(const Environment &e) {
  const char *named = std::getenv("PVN_CONFIG");
  // Aborts rather than silently replacing a configuration that the test supplied itself. A file
  // named by this process, or by a parent with the same prefix, passes.
  if (!e.written && named != nullptr && !names_our_file(named)) {
    std::fprintf(stderr, "test nodes: PVN_CONFIG names a file of the test's own; "
                         "change that file and call reset() instead\n");
    std::abort();
  }
}

template <typename F>
void change(F f) {
  Environment &e = environment();
  std::lock_guard<std::mutex> lock(e.mutex);
  check_base(e);
  f(e);
  apply(e);
}

}  // namespace

void reset() {
  Environment &e = environment();
  std::lock_guard<std::mutex> lock(e.mutex);
  // Only a file written here is removed; when PVN_CONFIG came from the test, it stays as it was.
  if (e.written) {
    pvn::test_env::unset("PVN_CONFIG");
    std::filesystem::remove(file_path());
  }
  e.nodes.clear();
  e.own_node = "DEMO";
  e.startup_flag = 0;
  e.written = false;
  nodehost_reload();
}

void add_node(const std::string &name, bool local) {
  // Names are folded first, so "b" and "B" edit the same entry, matching how the services compare
  // names.
  change([&](Environment &e) { e.nodes[upper(name)].local = local; });
}

void remove_node(const std::string &name) {
  change([&](Environment &e) { e.nodes.erase(upper(name)); });
}

void set_local(const std::string &name, bool local, uint8_t node_flag) {
  change([&](Environment &e) {
    Node &node = e.nodes[upper(name)];
    node.local = local;
    node.node_flag = node_flag;
  });
}

void set_shared_memory(const std::string &name, uint16_t size) {
  change([&](Environment &e) { e.nodes[upper(name)].shared_memory = size; });
}

void set_my_node(const std::string &name, uint16_t startup_flag) {
  change([&](Environment &e) {
    e.own_node = upper(name);
    e.startup_flag = startup_flag;
  });
}

void break_configuration() {
  Environment &e = environment();
  std::lock_guard<std::mutex> lock(e.mutex);
  check_base(e);
  write_and_reload(e, "[nodes.DEMO]\nlocal = maybe\n");
}

}  // namespace pvn::test_nodes
