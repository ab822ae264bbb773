// The nodes a test needs, given to the real node services through a
// configuration file of the test's own: the way a test environment wraps
// the real one. The services carry no test hooks; what a test changes is
// their configuration, read again with nodehost_reload.
//
// reset() returns to the configuration that PVN_CONFIG names (the test's
// own file, or none: the built-in demo with its own node DEMO). The other
// calls start from the built-in demo and write a configuration of their
// own: the demo node DEMO (local, the own node), plus the nodes added.
// A test that points PVN_CONFIG at a file of its own uses reset() only.
//
// The stamp of a node is its transport's (scripted::set_stamp, or a reload
// through the real engine); an unknown node is one that was removed.
#ifndef PVN_TESTS_SUPPORT_TEST_NODES_H
#define PVN_TESTS_SUPPORT_TEST_NODES_H

#include <cstdint>
#include <string>

namespace pvn::test_nodes {

void reset();
// Adds a node (local, or remote at a loopback address nobody serves), or
// changes one already added.
void add_node(const std::string &name, bool local);
void remove_node(const std::string &name);
// Local or remote; node_flag non-zero: clients do not watch its stamp.
void set_local(const std::string &name, bool local, uint8_t node_flag = 0);
// Bytes of shareable memory the services report for the node (0: none).
void set_shared_memory(const std::string &name, uint16_t size);
// The own node (empty: none) and its start-up flag.
void set_my_node(const std::string &name, uint16_t startup_flag = 0);
// A configuration that does not load: every call of the services fails.
void break_configuration();

}  // namespace pvn::test_nodes

#endif
