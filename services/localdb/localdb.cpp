// The local transport. Embedded mode: each local node's process database
// engine runs inside the calling process, one engine per node name, on the
// database file that the node services give for the node, made on the
// node's first request. Requests complete inside db_submit, so db_wait has
// nothing to wait for. Several groups on several threads may use it at
// once: each engine has its own lock, and one node's load never holds up
// another node.
//
// Daemon mode ([nodes.X] socket = PATH): the node's database runs in a
// pvnd on this machine, and requests go to it over its Unix socket through
// the node client, so that several processes share one live database.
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

#include "common/c_boundary.h"
#include "common/name_fold.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "platform/eventjrnl.h"
#include "platform/nodehost.h"
#include "platform/transport.h"
#include "services/config/config.h"
#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "services/nodeclient/node_client.h"
#include "services/secsvc/identity_check.h"

namespace pvn::localdb {

namespace {

// To the event journal, which keeps the caller's stderr clear.
void report(const std::string &message) {
  (void)OstraEventLog(EVENTJRNL_SEVERITY_WARNING, 0, 0, 0, ("pvn_localdb: " + message).c_str(), 0);
}

// One local node: its engine once loaded. A load runs under the slot's own
// mutex, so that requests to other nodes go on meanwhile.
struct Slot {
  std::mutex load_mutex;
  std::atomic<pdb::Engine *> ready{nullptr};
  std::unique_ptr<pdb::Engine> engine;
  std::set<std::string> reported;  // load errors already logged
  // How the node is served, settled from the configuration on its first
  // request and kept, as its engine is: 0 not yet, 1 embedded, 2 by a
  // pvnd on this machine over the endpoint's Unix socket.
  std::atomic<int> mode{0};
  nodeclient::Endpoint endpoint;
};

struct Nodes {
  std::mutex mutex;                                   // guards the map only
  std::map<std::string, std::unique_ptr<Slot>> slots;  // by upper-case node name
};

Nodes &nodes() {
  static Nodes n;
  return n;
}

std::string node_name(const char *name) {
  return names::folded(std::string_view(name, strnlen(name, 8)));
}

Slot &slot_of(const std::string &name) {
  // A thread asks for the node of its last request again, mostly: that
  // one is kept without the lock. Slots are never removed.
  thread_local std::string last_name;
  thread_local Slot *last_slot = nullptr;
  if (last_slot != nullptr && last_name == name) return *last_slot;
  Nodes &n = nodes();
  std::lock_guard<std::mutex> lock(n.mutex);
  std::unique_ptr<Slot> &slot = n.slots[name];
  if (!slot) slot = std::make_unique<Slot>();
  last_name = name;
  last_slot = slot.get();
  return *slot;
}

// The engine of a node, made and loaded on first use. A database that does
// not load gives its status, and is tried again on the next request.
uint16_t engine_for(const std::string &name, pdb::Engine *&out) {
  Slot &slot = slot_of(name);
  if ((out = slot.ready.load(std::memory_order_acquire)) != nullptr) return pdb::kOk;
  std::lock_guard<std::mutex> lock(slot.load_mutex);
  if ((out = slot.ready.load(std::memory_order_acquire)) != nullptr) return pdb::kOk;
  char path[4096];
  if (const uint16_t s = nodehost_database_path(name.c_str(), path, sizeof path); s != 0) return s;
  uint8_t legacy = 0;
  nodehost_node_legacy(name.c_str(), &legacy);
  pdb::EngineOptions options;
  std::error_code ec;
  options.directory = std::filesystem::absolute(path, ec).parent_path().string();
  // The same setting that the library's administration sends.
  nodehost_admin_key(&options.admin_key);
  if (const config::LoadResult c = config::current(); c.ok()) {
    options.max_memory = c.config->max_memory;
    options.identity_areas = c.config->identity_areas;
  }
  options.legacy = legacy != 0;
  options.scan_thread = true;
  options.seed = static_cast<uint32_t>(std::hash<std::string>{}(name));
  auto engine = std::make_unique<pdb::Engine>(options);
  const pdb::LoadResult loaded = engine->load_file(path);
  if (loaded.status != pdb::kOk) {
    if (slot.reported.insert(loaded.message).second) report(loaded.message);
    return loaded.status;
  }
  engine->set_log([](const std::string &message) { report(message); });
  engine->set_identity_check(secsvc::check_identity);
  // Every write with identity, accepted or refused, goes to the audit
  // trail of the alarm services first: one the trail cannot record is
  // refused (1778), and the event journal says why.
  engine->set_audit([name](const pdb::AuditEntry &entry) {
    const uint16_t status = alarmsvc_audit_write(entry.user.c_str(), name.c_str(), entry.tag.c_str(),
                                                 entry.field.c_str(), entry.outcome);
    if (status == 0) return true;
    const std::string why = "a write with identity by " +
                            (entry.user.empty() ? std::string("an unknown user") : entry.user) + " to " + name +
                            " " + entry.tag + "." + entry.field +
                            " is refused: the audit trail could not record it (alarm services status " +
                            std::to_string(status) + ")";
    (void)OstraEventLog(EVENTJRNL_SEVERITY_ERROR, 0, status, 0, ("pvn_localdb: " + why).c_str(), 0);
    return false;
  });
  slot.engine = std::move(engine);
  out = slot.engine.get();
  slot.ready.store(out, std::memory_order_release);
  return pdb::kOk;
}

// The node's pvnd endpoint when it is served in daemon mode; null for an
// embedded node, and when the node's slot cannot be made (the embedded
// path then reports why).
const nodeclient::Endpoint *daemon_endpoint(const std::string &name) noexcept try {
  Slot &slot = slot_of(name);
  int mode = slot.mode.load(std::memory_order_acquire);
  if (mode == 0) {
    std::lock_guard<std::mutex> lock(slot.load_mutex);
    mode = slot.mode.load(std::memory_order_acquire);
    if (mode == 0) {
      mode = 1;
      const config::LoadResult c = config::current();
      const config::NodeConfig *n = c.ok() ? c.config->find_node(name) : nullptr;
      if (n != nullptr && !n->socket.empty()) {
        slot.endpoint.address = n->socket;
        slot.endpoint.unix_socket = true;
        slot.endpoint.timeout = std::chrono::milliseconds(n->timeout_ms);
        mode = 2;
      }
      slot.mode.store(mode, std::memory_order_release);
    }
  }
  return mode == 2 ? &slot.endpoint : nullptr;
} catch (const std::exception &) {
  return nullptr;
}

uint16_t locate_daemon(const std::string &name, nodeclient::Endpoint &out) {
  const nodeclient::Endpoint *endpoint = daemon_endpoint(name);
  if (endpoint == nullptr) return pdb::kBadArgument;
  out = *endpoint;
  return 0;
}

// One session per calling thread: a thread's filter, image write and
// reload stay its own.
uint64_t session() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1);
  return id;
}

void submit(ScadaNode *node, const pdb::RequestContext &context, const wire::Identity &identity) {
  if (node == nullptr) return;
  const std::string name = node_name(node->name);
  if (daemon_endpoint(name) != nullptr) {
    return nodeclient::submit(node, context.with_identity, identity, locate_daemon);
  }
  transport::mark_outstanding(node);
  uint16_t status;
  try {
    pdb::Engine *engine = nullptr;
    status = engine_for(name, engine);
    if (status == pdb::kOk) status = handle_record(*engine, node, context);
  } catch (const std::bad_alloc &) {
    status = pdb::kNoMemory;
  } catch (const std::exception &e) {
    report(e.what());
    status = pdb::kNoMemory;
  }
  transport::finish(node, status);
}

// The stamp of a local node is its engine's.
uint16_t node_stamp(const char *node, uint32_t *stamp) {
  if (node == nullptr || stamp == nullptr) return pdb::kBadArgument;
  // A node in daemon mode: the stamp of its server's last reply, or of a
  // greeting when none came yet.
  const std::string name = node_name(node);
  if (daemon_endpoint(name) != nullptr) return nodeclient::stamp(node, stamp, true, locate_daemon);
  try {
    pdb::Engine *engine = nullptr;
    if (const uint16_t status = engine_for(name, engine); status != pdb::kOk) return status;
    *stamp = engine->stamp();
    return pdb::kOk;
  } catch (const std::bad_alloc &) {
    return pdb::kNoMemory;
  }
}

__attribute__((constructor)) void register_stamps() { nodehost_set_stamp_source(0, node_stamp); }
__attribute__((destructor)) void unregister_stamps() {
  nodehost_set_stamp_source(0, nullptr);
  nodeclient::stop();
}

}  // namespace

}  // namespace pvn::localdb

namespace pvn::localdb {
namespace {

// What a request that failed inside its entry gets: done, with "no memory",
// unless it was finished before the failure.
void finish_failed(ScadaNode *node) noexcept {
  if (node != nullptr && !transport::is_done(node)) transport::finish(node, pdb::kNoMemory);
}

}  // namespace
}  // namespace pvn::localdb

extern "C" {

__attribute__((visibility("default"))) void db_submit(ScadaNode *node) {
  pvn::guarded_or(
      [&] {
        pvn::pdb::RequestContext context;
        context.session = pvn::localdb::session();
        pvn::localdb::submit(node, context, pvn::wire::Identity{});
      },
      [node]() noexcept { pvn::localdb::finish_failed(node); });
}

// The local transport receives the credential's address alone; the engine
// (or the node's pvnd) has the security services check it.
__attribute__((visibility("default"))) void db_submit_identity(ScadaNode *node, uintptr_t credential) {
  pvn::guarded_or(
      [&] {
        pvn::pdb::RequestContext context;
        context.session = pvn::localdb::session();
        context.with_identity = true;
        const pvn::wire::Identity identity = pvn::wire::identity_from(credential, 0, 0);
        context.identity.credential = identity.credential;
        pvn::localdb::submit(node, context, identity);
      },
      [node]() noexcept { pvn::localdb::finish_failed(node); });
}

// Embedded requests complete inside db_submit, so a record that was
// submitted to an engine here is done already; a request to a node in
// daemon mode is waited for. A record that was never submitted here
// returns at once.
__attribute__((visibility("default"))) void db_wait(ScadaNode *node) {
  if (node == nullptr) return;
  if (pvn::transport::is_done(node)) return;
  // A wait that fails inside leaves the request to its own completion.
  pvn::guarded_void([&] { pvn::nodeclient::wait(node); });
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&db_submit), db_submit_fn>);
static_assert(std::is_same_v<decltype(&db_submit_identity), db_submit_identity_local_fn>);
static_assert(std::is_same_v<decltype(&db_wait), db_wait_fn>);
