#include "tools/pvn/node_where.h"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "services/config/config.h"

namespace pvn::cli {

namespace {

// Nodes checked at once: each check is one thread waiting on its node.
constexpr std::size_t kChecksAtOnce = 16;
// The block-type name table that the check asks for.
constexpr int16_t kNameTable = 150 * 4;

void check_one(NodeRow &row) {
  std::vector<char> names(kNameTable);
  row.checked = true;
  row.check_status = pvn_read_blk_names(row.name.c_str(), names.data(), kNameTable);
  if (row.check_status != 0) return;
  const auto start = std::chrono::steady_clock::now();
  row.check_status = pvn_read_blk_names(row.name.c_str(), names.data(), kNameTable);
  row.rtt_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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

void check_nodes(std::vector<NodeRow> &rows) {
  for (std::size_t first = 0; first < rows.size(); first += kChecksAtOnce) {
    std::vector<std::thread> checks;
    for (std::size_t i = first; i < rows.size() && i < first + kChecksAtOnce; ++i) {
      checks.emplace_back(check_one, std::ref(rows[i]));
    }
    for (std::thread &t : checks) t.join();
  }
}

}  // namespace pvn::cli
