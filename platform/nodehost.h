// The node services: node names, addresses, stamps and lists. A separate
// component (libpvn_nodehost.so); the library only calls it. Every status
// is 16 bits, 0 for success; address resolution may also answer 1960.
//
// The services read the configuration file (pvn.toml, see
// docs/configuration.md) on first use. When it does not load, every call
// reports NODEHOST_E_CONFIG and nodehost_config_error() gives the reason.
// All functions are thread-safe. A null pointer where a status can be
// reported gives NODEHOST_E_BAD_ARGUMENT (100); a null status destination
// is ignored (the call still does its work). Node names compare without
// regard to case and hold at most 8 bytes; a longer name gives
// NODEHOST_E_NAME_TOO_LONG.
//
// Address block (NODEHOST_ADDRESS_BLOCK_SIZE = 56 bytes, little-endian),
// filled by nodehost_resolve_address:
//   0   u32  NODEHOST_BLOCK_MAGIC
//   4   9    node name as configured, NUL-terminated
//   13  u8   kind: 1 local, 2 remote
//   14  u8   node_flag
//   15  u8   0
//   16  u16  node number (1-based, as nodehost_node_index gives it)
//   18  u16  port of a remote node, else 0
//   20  36   host of a remote node, NUL-terminated; empty when it does not
//            fit (nodehost_node_address always gives the whole address)
// nodehost_address_flags reports the node's current kind and node_flag for
// the node named in the block. node_flag non-zero means a node whose stamp
// clients do not watch ([nodes.X] watch_stamp = false).
//
// Node entry (NODEHOST_ENTRY_SIZE = 20 bytes), from nodehost_node_entry:
//   0   17   node name as configured, NUL-padded (a C string)
//   17  u8   NODEHOST_ENTRY_MARK
//   18  u16  node number
// Node record (NODEHOST_RECORD_SIZE = 20 bytes), from nodehost_node_record:
//   0   u32  NODEHOST_RECORD_MAGIC
//   4   u16  node number
//   6   u16  node number XOR 0x5A5A
//   8   9    node name, NUL-terminated
//   17  3    0
// Stamps of a node number: first the node number, second the generation of
// the services' state (it changes with every nodehost_reload), third
// the node stamp, which the node's database owns and changes when it is
// reloaded. The services ask the transport that serves the node for it
// (nodehost_set_stamp_source); 1631 while no such transport is loaded.
#ifndef PVN_PLATFORM_NODEHOST_H
#define PVN_PLATFORM_NODEHOST_H

#include <stddef.h>
#include <stdint.h>

#include "common/status_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NODEHOST_ADDRESS_BLOCK_SIZE 56
#define NODEHOST_ENTRY_SIZE 20
#define NODEHOST_RECORD_SIZE 20
#define NODEHOST_NAME_BUFFER 17       // own node / physical name buffers
#define NODEHOST_BLOCK_MAGIC 0x4241484Eu  // "NHAB"
#define NODEHOST_RECORD_MAGIC 0x4352484Eu // "NHRC"
#define NODEHOST_ENTRY_MARK 0xE7u
#define NODEHOST_KIND_LOCAL 1
#define NODEHOST_KIND_REMOTE 2

// Statuses of the node services' own.
enum {
  NODEHOST_E_NO_MEMORY = PVN_S_NO_MEMORY,               // the call failed inside (memory could not be allocated)
  NODEHOST_E_BAD_ARGUMENT = PVN_S_BAD_ARGUMENT,         // null pointer
  NODEHOST_E_PATH_TOO_LONG = PVN_S_PATH_TOO_LONG,       // a path or address does not fit its buffer
  NODEHOST_E_NAME_TOO_LONG = PVN_S_NODE_NAME_TOO_LONG,  // a node name longer than 8 bytes
  NODEHOST_E_UNKNOWN_NODE = PVN_S_NO_SUCH_NODE,         // no node of this name is configured
  NODEHOST_E_NO_LOCAL_NODE = PVN_S_NO_OWN_NODE,         // this machine has no own node
  NODEHOST_E_NO_SHARED_MEMORY = 1612, // the node has no shareable memory configured
  NODEHOST_E_NOT_RESOLVED = 1616,     // the address block was not filled by a resolution
  NODEHOST_E_BAD_ENTRY = 1627,        // an entry, record or index that the services did not give
  NODEHOST_E_CONFIG = 1628,           // the configuration file did not load
  NODEHOST_E_NO_DATABASE = 1629,      // the node has no database file configured
  NODEHOST_E_NO_ADDRESS = 1630,       // the node has no network address configured
  NODEHOST_E_NO_STAMP = 1631          // no loaded transport gives the node's stamp
};

// Fills the 56-byte block for a configured node: status 0, 1604 unknown
// node (the block is zeroed).
void nodehost_resolve_address(uint16_t *status, const char *node, uint8_t *block);
// Checks that the block was resolved for this node: the same statuses.
void nodehost_confirm_address(uint16_t *status, const char *node, uint8_t *block);
// node_flag and local (1 local, 0 remote) of the node in the block: 0,
// 1616 for a block that was not resolved, 1604 when the node is gone (the
// block's own values are reported then).
void nodehost_address_flags(uint16_t *status, const uint8_t *block, uint8_t *node_flag,
                            uint8_t *local);
// The node's shareable memory size: 0, 1612 none configured, 1604.
void nodehost_shared_memory_size(uint16_t *status, const char *node, uint16_t *size);
// The stamp chain: name -> entry -> record -> index -> three stamps. Each
// step checks its input (1627 for anything the services did not give).
uint16_t nodehost_node_entry(const char *node, uint8_t *entry);
uint16_t nodehost_node_record(const uint8_t *entry, uint8_t *record);
uint16_t nodehost_node_index(const uint8_t *record, uint16_t *index);
uint16_t nodehost_node_stamps(uint16_t index, uint32_t *first, uint32_t *second,
                              uint32_t *third);
// The own node's name, NUL-padded to 17 bytes; 1607 (empty) when none.
void nodehost_my_node_name(uint16_t *status, char *name17);
// The start-up flag of a node ([node] startup_flag for the own node).
void nodehost_startup_flag(uint16_t *status, const char *node, uint16_t *flag);
// The own node's physical name (at most 16 bytes and NUL: give 17 bytes);
// 1607 when there is no own node.
void nodehost_physical_node_name(uint16_t *status, char *name);
// Answers 0 when this machine has an own node (and so a machine name),
// 1607 otherwise. The two values are the caller's and are not used;
// nodehost_machine_name_text gives the name.
void nodehost_machine_name(uint16_t *status, uint32_t value1, uint32_t value2);
// Node listings, in configuration order (by name); the own node is left
// out (the library adds it). *cursor is the
// 1-based position of the next node (0 counts as 1) and advances by the
// number delivered. *more is 1 when this call delivered names, 0 when the
// listing was already at its end. Slots are zeroed, names cut to 8 bytes.
// Entries hold three 9-byte names: node, physical, machine.
void nodehost_list_nodes(uint16_t *status, uint16_t max, uint32_t *cursor, uint16_t *more,
                         char *names9, uint16_t *count);
void nodehost_list_node_entries(uint16_t *status, uint16_t max, uint32_t *cursor,
                                uint16_t *more, char *entries27, uint16_t *count);
// 1 and the own node's name (9 bytes, NUL-padded) when there is an own
// node; 0 and a zeroed buffer otherwise.
uint8_t nodehost_own_node(char *name9);

// The path of a transport library: remote 0 the local transport, else the
// remote one. PVN_LOCALDB / PVN_REMOTEDB override the configuration.
// Returns 0, or 1301 when the path does not fit.
uint16_t nodehost_transport_path(int remote, char *path, size_t size);

// A node's database file (embedded local nodes): 0, 1604, 1629, or 1301.
uint16_t nodehost_database_path(const char *node, char *path, size_t size);

// A node's network address "host:port": 0, 1604, 1630, or 1301.
uint16_t nodehost_node_address(const char *node, char *address, size_t size);

// Whether the node's engine answers only the legacy pseudo-fields: 0 or 1604.
uint16_t nodehost_node_legacy(const char *node, uint8_t *legacy);

// The own machine's name: 0, 1607, or 1301.
uint16_t nodehost_machine_name_text(char *name, size_t size);

// 0 when the configuration loaded; else 1628 and the reason
// ("file:line:column: what") in message when given.
uint16_t nodehost_config_error(char *message, size_t size);

// The block-administration key ([pdb] admin_key, default 0x06176D69): a
// shared secret of the library and the engine, which the library's
// administrative writes carry. 0, or 1628 (the default is given then).
uint16_t nodehost_admin_key(uint32_t *key);

// A transport gives the stamps of the nodes it serves (remote 0: local
// nodes, else remote ones): it registers itself when it is loaded and
// registers null before it is unloaded. The source answers 0 and the
// stamp, or the status of the node (a database that does not load).
typedef uint16_t (*nodehost_stamp_source)(const char *node, uint32_t *stamp);
void nodehost_set_stamp_source(int remote, nodehost_stamp_source source);

// Reads the configuration file again (PVN_CONFIG may name another one by
// now) and rebuilds the node table; statuses of earlier calls no longer
// apply to the blocks and entries they filled.
void nodehost_reload(void);

#ifdef __cplusplus
}
#endif

#endif
