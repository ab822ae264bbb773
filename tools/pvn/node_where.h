// Where the nodes of a listing live, and whether they answer: the kind and
// address that the configuration gives each node, a timed request, and
// who serves a node that a server serves.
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
// timed one. Sets checked, check_status and rtt_ms of each row. With
// ask_server, a daemon or remote node's server is asked who it is, on a
// connection of the tool's own (asked_server, greeted, told, server and
// uptime_s).
void check_nodes(std::vector<NodeRow> &rows, bool ask_server = false);

}  // namespace pvn::cli

#endif
