#include "tools/pvn/node_where.h"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "services/config/config.h"
#include "services/nodeclient/node_client.h"

namespace pvn::cli {

namespace {

// Nodes checked at once: each check is one thread waiting on its node.
constexpr std::size_t kChecksAtOnce = 16;
// The block-type name table that the check asks for.
constexpr int16_t kNameTable = 150 * 4;

// Where a node's server is, from the configuration, as the transports
// reach it: a daemon-mode node's Unix socket, a remote node's address
// (with its TLS settings). Not 0 for a node that no server serves.
uint16_t locate_server(const std::string &name, nodeclient::Endpoint &out) {
  const config::LoadResult loaded = config::current();
  if (!loaded.ok()) return PVN_E_BAD_ARGUMENT;
  const config::NodeConfig *node = loaded.config->find_node(name);
  if (node == nullptr || (node->local && node->socket.empty())) return PVN_E_BAD_ARGUMENT;
  out.timeout = std::chrono::milliseconds(node->timeout_ms);
  if (node->local) {
    out.address = node->socket;
    out.unix_socket = true;
    return 0;
  }
  out.address = node->address;
  out.tls = node->tls;
  out.tls_ca = node->tls_ca;
  out.tls_cert = node->tls_cert;
  out.tls_key = node->tls_key;
  return 0;
}

void check_one(NodeRow &row, bool ask_server) {
  std::vector<char> names(kNameTable);
  row.checked = true;
  row.check_status = pvn_read_blk_names(row.name.c_str(), names.data(), kNameTable);
  if (row.check_status == 0) {
    const auto start = std::chrono::steady_clock::now();
    row.check_status = pvn_read_blk_names(row.name.c_str(), names.data(), kNameTable);
    row.rtt_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  if (!ask_server) return;
  row.asked_server = true;
  // A node that could not be reached would cost its deadline again.
  if (row.check_status >= 1600 && row.check_status < 1700) return;
  nodeclient::Endpoint where;
  if (locate_server(row.name, where) != 0) return;
  nodeclient::ServerInfo info;
  if (nodeclient::server_info(row.name.c_str(), info, locate_server) != 0) return;
  row.greeted = true;
  row.told = info.told;
  row.server = info.server;
  row.uptime_s = info.uptime_s;
}

}  // namespace

void describe_node(NodeRow &row) {
  const config::LoadResult loaded = config::current();
  if (!loaded.ok()) return;
  const config::NodeConfig *node = loaded.config->find_node(row.name);
  if (node == nullptr) return;
  if (node->local && !node->socket.empty()) {
    row.kind = "daemon";
    row.address = node->socket;
  } else if (node->local) {
    row.kind = "local";
    row.address = node->database;
  } else {
    row.kind = node->tls ? "remote/tls" : "remote";
    row.address = node->address;
  }
}

void check_nodes(std::vector<NodeRow> &rows, bool ask_server) {
  for (std::size_t first = 0; first < rows.size(); first += kChecksAtOnce) {
    std::vector<std::thread> checks;
    for (std::size_t i = first; i < rows.size() && i < first + kChecksAtOnce; ++i) {
      checks.emplace_back(check_one, std::ref(rows[i]), ask_server);
    }
    for (std::thread &t : checks) t.join();
  }
}

}  // namespace pvn::cli
