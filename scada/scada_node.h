// The SCADA node engine: node records of SCADA nodes, their item tables and
// data buffers, and the requests they exchange with the transports.
#ifndef PVN_SCADA_SCADA_NODE_H
#define PVN_SCADA_SCADA_NODE_H

#include <cstddef>
#include <cstdint>

#include "core/dispatch.h"
#include "include/pvn.h"

namespace pvn {

constexpr int kMaxItems = 32767;  // item indexes are signed 16-bit
constexpr size_t kMinNameAlloc = 33;
constexpr size_t kAddressBlockSize = 56;
constexpr uint8_t kFlagStartup = 2;


// The record itself is the status destination of the node services.
inline uint16_t *status_slot(ScadaNode *node) { return reinterpret_cast<uint16_t *>(node); }

// Library-wide values of the SCADA engine.
uint8_t startup_flag();

// Creation, destruction, items (the record layout is the transport's).
ScadaNode *scada_create(const char *name, uint16_t capacity, uint16_t option);
void scada_destroy(ScadaNode *node);
int scada_define_item(ScadaNode *node, const char *tag, const char *field,
                      const DbAddress *address);
uint16_t scada_delete_item(ScadaNode *node, int index);
bool scada_matches(const ScadaNode *node, const char *name);
uint16_t scada_item_size(const ScadaNode *node, int index);
void scada_query_item(const ScadaNode *node, int index, char *tag, char *field,
                      DbAddress *address);
void scada_set_pdbsn(ScadaNode *node, uint32_t pdbsn);
void scada_set_address(ScadaNode *node, int index, const DbAddress *address);
bool scada_item_in_use(const ScadaNode *node, int index);

void reset_data(ScadaNode *node);
bool prepare_data(ScadaNode *node);
uint16_t resolve_node(ScadaNode *node);
uint16_t query_node_stamp(const char *name, uint32_t stamps[3]);
uint32_t data_size(const ScadaNode *node);

// Requests: with wait the result is the completed status, else 0 once sent.
uint16_t scada_lookup(ScadaNode *node, bool wait);
uint16_t scada_read(ScadaNode *node, bool wait);
uint16_t scada_read_async(ScadaNode *node, bool wait);
uint16_t scada_read_refresh(ScadaNode *node, bool wait, uint16_t refresh);
uint16_t scada_write(ScadaNode *node, bool wait);
uint16_t scada_uwrite(ScadaNode *node, bool wait, uintptr_t identity1, uintptr_t identity2,
                      uintptr_t identity3);
uint16_t scada_write_one(ScadaNode *node, int index);
uint16_t scada_add_block(ScadaNode *node, int index, const char *tag,
                         const DbAddress *address);
uint16_t scada_delete_block(ScadaNode *node, int index, const char *tag,
                            const DbAddress *address);

// The stand-alone request record of a save or reload: built for one call
// (null when the node does not resolve or memory fails), freed after it.
ScadaNode *scada_create_request(const char *node);
void scada_destroy_request(ScadaNode *record);
// node_flag and local from the node services.
void scada_refresh_flags(ScadaNode *record);
// Writes the parameter block: "PDB" and the file name; false when the name
// does not fit (259 bytes).
bool scada_set_file(ScadaNode *record, const char *file_name);
// Submits a request of the record and completes it: its status.
uint16_t scada_send_request(ScadaNode *record, uint8_t code);

// Completion and the tests around it.
uint16_t scada_complete(ScadaNode *node);
int scada_poll(ScadaNode *node);
uint16_t scada_poll_async(ScadaNode *node);
uint16_t scada_tag_stat(const ScadaNode *node);
uint16_t scada_get_error(const ScadaNode *node, int index);
uint16_t scada_set_error(ScadaNode *node, int index, uint16_t error);
int scada_data_valid(const ScadaNode *node);
int scada_value_changed(const ScadaNode *node, int index);
bool is_connection_status(uint16_t status);

// Values.
uint16_t scada_get_value(ScadaNode *node, int index, ValueKind kind, void *dest,
                         int16_t length);
uint16_t scada_set_value(ScadaNode *node, int index, ValueKind kind, const void *src);

// Transports: the one that the record's local byte selects, at every call.
void transport_submit(ScadaNode *node, uint8_t code);
void transport_submit_identity(ScadaNode *node, uintptr_t identity1, uintptr_t identity2,
                               uintptr_t identity3);
void transport_wait(ScadaNode *node);
// Loads the transport that the record's local byte selects, if it is not
// loaded yet: the node services ask it for the node's stamp.
void transport_prepare(const ScadaNode *node);
void transport_unload_all();

// The node's part of the console dump of a group.
void scada_dump(const ScadaNode *node, unsigned slot);

// The one fatal path: journal, message box, process exit with code 1.
[[noreturn]] void fatal_exit(const char *message);

// The engine's part of the library's start-up and shutdown in a process.
void scada_attach();
void scada_detach();

}  // namespace pvn

#endif
