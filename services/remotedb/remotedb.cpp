// The remote transport: requests to nodes served by a pvnd elsewhere, over
// TCP, plain or inside TLS, through the node client. A node's address
// comes from the node services; its deadline and TLS settings from its
// [nodes.X] table.
#include <cstdint>
#include <string>
#include <type_traits>

#include "include/pvn.h"
#include "platform/nodehost.h"
#include "platform/transport.h"
#include "services/config/config.h"
#include "services/nodeclient/node_client.h"

namespace pvn::remotedb {

namespace {

uint16_t locate(const std::string &name, nodeclient::Endpoint &out) {
  char address[300];
  if (const uint16_t status = nodehost_node_address(name.c_str(), address, sizeof address); status != 0) {
    return status;
  }
  out.address = address;
  if (const config::LoadResult c = config::current(); c.ok()) {
    if (const config::NodeConfig *n = c.config->find_node(name)) {
      out.timeout = std::chrono::milliseconds(n->timeout_ms);
      out.tls = n->tls;
      out.tls_ca = n->tls_ca;
      out.tls_cert = n->tls_cert;
      out.tls_key = n->tls_key;
    }
  }
  return 0;
}

// A remote node's stamp is the one its last reply carried.
uint16_t node_stamp(const char *node, uint32_t *stamp) { return nodeclient::stamp(node, stamp, false, locate); }

__attribute__((constructor)) void register_stamps() { nodehost_set_stamp_source(1, node_stamp); }
__attribute__((destructor)) void unregister_stamps() {
  nodehost_set_stamp_source(1, nullptr);
  nodeclient::stop();
}

}  // namespace

}  // namespace pvn::remotedb

extern "C" {

__attribute__((visibility("default"))) void db_submit(ScadaNode *node) {
  pvn::nodeclient::submit(node, false, pvn::wire::Identity{}, pvn::remotedb::locate);
}

// The credential, the scrambled password field and the user name travel
// by value inside the frame; the node checks them before it writes.
__attribute__((visibility("default"))) void db_submit_identity(ScadaNode *node, uintptr_t credential,
                                                                uintptr_t password, uintptr_t user) {
  pvn::nodeclient::submit(node, true, pvn::wire::identity_from(credential, password, user),
                          pvn::remotedb::locate);
}

// Waits until the record's request has ended. A record that was not
// submitted here has nothing to wait for.
__attribute__((visibility("default"))) void db_wait(ScadaNode *node) { pvn::nodeclient::wait(node); }

}  // extern "C"

static_assert(std::is_same_v<decltype(&db_submit), db_submit_fn>);
static_assert(std::is_same_v<decltype(&db_submit_identity), db_submit_identity_remote_fn>);
static_assert(std::is_same_v<decltype(&db_wait), db_wait_fn>);
