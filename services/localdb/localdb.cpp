// The local transport in embedded mode: each local node's process database
// engine runs inside the calling process, one engine per node name, on the
// database file that the node services give for the node, made on the
// node's first request. Requests complete inside db_submit: the results,
// then status, then done (release order), so db_wait has nothing to wait
// for. Several groups on several threads may use it at once; each engine
// has its own lock.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>

#include "common/name_fold.h"
#include "include/pvn.h"
#include "platform/nodehost.h"
#include "platform/transport.h"
#include "services/config/config.h"
#include "services/pdb/engine.h"

namespace pvn::localdb {

namespace {

struct Nodes {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<pdb::Engine>> engines;  // by upper-case node name
  std::set<std::string> reported;                               // load errors already logged
};

Nodes &nodes() {
  static Nodes n;
  return n;
}

void report(const std::string &message) { std::fprintf(stderr, "pvn_localdb: %s\n", message.c_str()); }

std::string node_name(const ScadaNode *node) {
  const char *name = node->name;
  return names::folded(std::string_view(name, strnlen(name, 8)));
}

// The block-administration key: [pdb] admin_key of the configuration, else
// the engine's default.
uint32_t admin_key() {
  const config::LoadResult loaded = config::current();
  if (!loaded.ok() || !loaded.config->admin_key) return pdb::kDefaultAdminKey;
  const std::string &text = *loaded.config->admin_key;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) {
    report("[pdb] admin_key \"" + text + "\" is not a 32-bit number; the default key applies");
    return pdb::kDefaultAdminKey;
  }
  return static_cast<uint32_t>(v);
}

// The engine of a node, made and loaded on first use. A database that does
// not load gives its status, and is tried again on the next request.
uint16_t engine_for(const std::string &name, pdb::Engine *&out) {
  Nodes &n = nodes();
  std::lock_guard<std::mutex> lock(n.mutex);
  if (const auto it = n.engines.find(name); it != n.engines.end()) {
    out = it->second.get();
    return pdb::kOk;
  }
  char path[4096];
  if (const uint16_t s = nodehost_database_path(name.c_str(), path, sizeof path); s != 0) return s;
  uint8_t legacy = 0;
  nodehost_node_legacy(name.c_str(), &legacy);
  pdb::EngineOptions options;
  std::error_code ec;
  options.directory = std::filesystem::absolute(path, ec).parent_path().string();
  options.admin_key = admin_key();
  options.legacy = legacy != 0;
  options.scan_thread = true;
  options.seed = static_cast<uint32_t>(std::hash<std::string>{}(name));
  auto engine = std::make_unique<pdb::Engine>(options);
  const pdb::LoadResult loaded = engine->load_file(path);
  if (loaded.status != pdb::kOk) {
    if (n.reported.insert(loaded.message).second) report(loaded.message);
    return loaded.status;
  }
  engine->set_reload_hook([name] { nodehost_bump_stamp(name.c_str()); });
  engine->set_log([](const std::string &message) { report(message); });
  out = engine.get();
  n.engines.emplace(name, std::move(engine));
  return pdb::kOk;
}

// One session per calling thread: a thread's filter, image write and
// reload stay its own.
uint64_t session() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1);
  return id;
}

uint8_t *done_of(ScadaNode *node) { return reinterpret_cast<uint8_t *>(node) + offsetof(ScadaNode, done); }

void finish(ScadaNode *node, uint16_t status) {
  std::memcpy(reinterpret_cast<uint8_t *>(node) + offsetof(ScadaNode, status), &status, sizeof status);
  std::atomic_ref<uint8_t>(*done_of(node)).store(1, std::memory_order_release);
}

void submit(ScadaNode *node, const pdb::RequestContext &context) {
  if (node == nullptr) return;
  const uint16_t outstanding = PVN_E_OUTSTANDING;
  std::memcpy(reinterpret_cast<uint8_t *>(node) + offsetof(ScadaNode, status), &outstanding, sizeof outstanding);
  uint16_t status;
  try {
    pdb::Engine *engine = nullptr;
    status = engine_for(node_name(node), engine);
    if (status == pdb::kOk) status = engine->handle(node, context);
  } catch (const std::bad_alloc &) {
    status = pdb::kNoMemory;
  } catch (const std::exception &e) {
    report(e.what());
    status = pdb::kNoMemory;
  }
  finish(node, status);
}

}  // namespace

}  // namespace pvn::localdb

extern "C" {

__attribute__((visibility("default"))) void db_submit(ScadaNode *node) {
  pvn::pdb::RequestContext context;
  context.session = pvn::localdb::session();
  pvn::localdb::submit(node, context);
}

__attribute__((visibility("default"))) void db_submit_identity(ScadaNode *node, uint32_t identity) {
  pvn::pdb::RequestContext context;
  context.session = pvn::localdb::session();
  context.with_identity = true;
  context.identity = identity;
  pvn::localdb::submit(node, context);
}

// Requests complete inside db_submit, so a record that was submitted here
// is done already. A record that is not done was never submitted here:
// waiting for it would never end, so this returns at once.
__attribute__((visibility("default"))) void db_wait(ScadaNode *node) {
  if (node == nullptr) return;
  (void)std::atomic_ref<uint8_t>(*pvn::localdb::done_of(node)).load(std::memory_order_acquire);
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&db_submit), db_submit_fn>);
static_assert(std::is_same_v<decltype(&db_submit_identity), db_submit_identity_local_fn>);
static_assert(std::is_same_v<decltype(&db_wait), db_wait_fn>);
