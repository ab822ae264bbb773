// Where the nodes of a listing live, and whether they answer: the kind and
// address that the configuration gives each node, and a timed request.
#ifndef PVN_TOOLS_PVN_NODE_WHERE_H
#define PVN_TOOLS_PVN_NODE_WHERE_H

#include <vector>

#include "tools/pvn/admin_text.h"

namespace pvn::cli {

// Sets row.kind and row.address from the configuration that the library
// uses (the same search order and PVN_CONFIG).
void describe_node(NodeRow &row);

// Asks every node for its block-type names, all nodes at once: a first
// request (which opens a connection or loads a database), then a second,
// timed one. Sets checked, check_status and rtt_ms of each row.
void check_nodes(std::vector<NodeRow> &rows);

}  // namespace pvn::cli

#endif
