// The two database access transports, loaded on first use through the
// platform's dynamic loader. The record's local byte selects one at every
// call. A transport that cannot be loaded completes each request at once
// with a connection-class status, and its reason is journalled once.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/nodehost.h"
#include "platform/os.h"
#include "platform/transport.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

// A request whose transport could not be loaded is finished with this status, so callers see an
// ordinary connection failure.
constexpr uint16_t kTransportUnavailable = PVN_E_CONNECTION;

// A slot moves from kNotTried to kLoaded or kFailed once. Only transport_unload_all resets it, so
// a failed load is not retried, and not journalled again, until then.
enum State : int { kNotTried = 0, kLoaded = 1, kFailed = 2 };

struct Transport {
  std::atomic<int> state{kNotTried};
  void *library = nullptr;
  db_submit_fn submit = nullptr;
  db_wait_fn wait = nullptr;
  void *submit_identity = nullptr;
};

// Index 0 is used when node->local is nonzero, and index 1 otherwise.
Transport g_transports[2];  // 0 local, 1 remote
std::mutex g_load_mutex;

// Once the state is set, the acquire read lets callers skip the mutex. The second check under the
// mutex keeps two threads from loading one library twice. The fields are written before the
// release store of kLoaded, so a reader that sees kLoaded also sees submit, wait and
// submit_identity.
Transport &load(int remote) {
  Transport &t = g_transports[remote];
  if (t.state.load(std::memory_order_acquire) != kNotTried) return t;
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (t.state.load(std::memory_order_relaxed) != kNotTried) return t;
  char path[1024];
  char reason[512] = "";
  char text[1700];
  if (nodehost_transport_path(remote, path, sizeof path) != 0) {
    std::snprintf(text, sizeof text, "%s transport: its path is not configured or too long",
                  remote ? "remote" : "local");
    os_event_log("pvn", text);
    t.state.store(kFailed, std::memory_order_release);
    return t;
  }
  void *lib = os_load_library(path, reason, sizeof reason);
  void *submit = lib ? os_find_symbol(lib, "db_submit") : nullptr;
  void *wait = lib ? os_find_symbol(lib, "db_wait") : nullptr;
  void *identity = lib ? os_find_symbol(lib, "db_submit_identity") : nullptr;
  // All three entry points are required. If the library opened but one is missing, the library is
  // unloaded and reason is overwritten, so the loader's own text is journalled only when opening
  // failed.
  if (lib == nullptr || submit == nullptr || wait == nullptr || identity == nullptr) {
    if (lib != nullptr) {
      std::snprintf(reason, sizeof reason, "a transport entry point is missing");
      os_unload_library(lib);
    }
    std::snprintf(text, sizeof text, "%s transport %s cannot be loaded: %s",
                  remote ? "remote" : "local", path, reason);
    os_event_log("pvn", text);
    t.state.store(kFailed, std::memory_order_release);
    return t;
  }
  t.library = lib;
  t.submit = reinterpret_cast<db_submit_fn>(submit);
  t.wait = reinterpret_cast<db_wait_fn>(wait);
  t.submit_identity = identity;
  t.state.store(kLoaded, std::memory_order_release);
  return t;
}

Transport &selected(const ScadaNode *node) { return load(node->local != 0 ? 0 : 1); }

void complete_unavailable(ScadaNode *node) { transport::finish(node, kTransportUnavailable); }

}  // namespace

// begin runs before the transport is checked, so even with no transport the request is completed
// through finish rather than left unstarted.
void transport_submit(ScadaNode *node, uint8_t code) {
  transport::begin(node, code);
  Transport &t = selected(node);
  if (t.state.load(std::memory_order_acquire) != kLoaded) return complete_unavailable(node);
  t.submit(node);
}

void transport_submit_identity(ScadaNode *node, uintptr_t identity1, uintptr_t identity2,
                               uintptr_t identity3) {
  transport::begin(node, PVN_REQ_WRITE_IDENTITY);
  bool local = node->local != 0;
  Transport &t = selected(node);
  if (t.state.load(std::memory_order_acquire) != kLoaded) return complete_unavailable(node);
  // The identity entry point's signature differs by transport: local takes only identity1, and
  // remote takes all three.
  if (local) {
    reinterpret_cast<db_submit_identity_local_fn>(t.submit_identity)(node, identity1);
  } else {
    reinterpret_cast<db_submit_identity_remote_fn>(t.submit_identity)(node, identity1,
                                                                      identity2, identity3);
  }
}

// This loads the local transport ahead of its first submit and ignores the result.
void transport_prepare(const ScadaNode *node) {
  // Only the stamps of local nodes are watched.
  if (node->local != 0) (void)selected(node);
}

void transport_wait(ScadaNode *node) {
  Transport &t = selected(node);
  // Nothing is waited for when the transport is not loaded, because the request was already
  // finished at submit.
  if (t.state.load(std::memory_order_acquire) != kLoaded) return;
  t.wait(node);
}

// The work is done under the load mutex so no load runs meanwhile. Only a loaded library is
// unloaded, and both slots return to kNotTried, so the next call loads again.
void transport_unload_all() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  for (Transport &t : g_transports) {
    if (t.state.load() == kLoaded) os_unload_library(t.library);
    t.library = nullptr;
    t.submit = nullptr;
    t.wait = nullptr;
    t.submit_identity = nullptr;
    t.state.store(kNotTried);
  }
}

}  // namespace pvn
