// The SCADA nodes' table of per-node operations: what the group layer
// calls for a slot whose record is a SCADA node (kind 1).
#include <cstddef>

#include "core/dispatch.h"
#include "scada/scada_node.h"

namespace pvn {

// The head of every node kind sits where the SCADA record has it.
static_assert(offsetof(NodeHead, status) == offsetof(ScadaNode, status));
// These asserts, with the one on status above, stop the build if ScadaNode moves any head field
// away from NodeHead's offset. The casts in scada() rely on that match, so a new head field needs
// its own assert here.
static_assert(offsetof(NodeHead, capacity) == offsetof(ScadaNode, capacity));
static_assert(offsetof(NodeHead, in_use) == offsetof(ScadaNode, in_use));
static_assert(offsetof(NodeHead, request) == offsetof(ScadaNode, request));
static_assert(offsetof(NodeHead, flags) == offsetof(ScadaNode, flags));
static_assert(offsetof(NodeHead, data_valid) == offsetof(ScadaNode, data_valid));
static_assert(offsetof(NodeHead, need_lookup) == offsetof(ScadaNode, need_lookup));
static_assert(offsetof(NodeHead, kind) == offsetof(ScadaNode, kind));

namespace {

// The record behind a head of kind 1 is a ScadaNode: the only conversion.
ScadaNode *scada(NodeHead *h) { return reinterpret_cast<ScadaNode *>(h); }
// The const overload serves the read-only operations, such as matches, item_count, name and
// tag_stat.
const ScadaNode *scada(const NodeHead *h) { return reinterpret_cast<const ScadaNode *>(h); }

// The new ScadaNode is handed out seen as its head, and the group layer reaches it afterwards only
// through this table. A null result from scada_create stays null through the cast.
NodeHead *create(const char *name, uint16_t capacity, uint16_t option) {
  return reinterpret_cast<NodeHead *>(scada_create(name, capacity, option));
}
void destroy(NodeHead *r) { scada_destroy(scada(r)); }
int define_item(NodeHead *r, const char *tag, const char *field, const DbAddress *a) {
  return scada_define_item(scada(r), tag, field, a);
}
void delete_item(NodeHead *r, int i) { scada_delete_item(scada(r), i); }
// The third argument is ignored, so a SCADA node matches on the node name alone.
bool matches(const NodeHead *r, const char *node, const char *) { return scada_matches(scada(r), node); }
// Only wait reaches scada_lookup; the second flag has no effect for this kind.
uint16_t lookup(NodeHead *r, bool wait, bool) { return scada_lookup(scada(r), wait); }
uint16_t read(NodeHead *r, bool wait) { return scada_read(scada(r), wait); }
// A SCADA node always reads all of its items, and waits.
uint16_t read_one(NodeHead *r, int) { return scada_read(scada(r), true); }
// read_async, read_refresh, write and uwrite all pass a fixed false as the first flag of their
// scada_ function, so a caller of the table cannot set it.
uint16_t read_async(NodeHead *r) { return scada_read_async(scada(r), false); }
uint16_t read_refresh(NodeHead *r, uint16_t refresh) { return scada_read_refresh(scada(r), false, refresh); }
uint16_t write(NodeHead *r) { return scada_write(scada(r), false); }
uint16_t write_one(NodeHead *r, int i) { return scada_write_one(scada(r), i); }
uint16_t uwrite(NodeHead *r, uintptr_t a, uintptr_t b, uintptr_t c) { return scada_uwrite(scada(r), false, a, b, c); }
// A SCADA node carries no commands.
uint16_t send_command(NodeHead *, int) { return PVN_E_BAD_ARGUMENT; }
uint16_t complete(NodeHead *r) { return scada_complete(scada(r)); }
int poll(NodeHead *r) { return scada_poll(scada(r)); }
uint16_t poll_async(NodeHead *r) { return scada_poll_async(scada(r)); }
// The index is ignored: the status is the node's own, whichever item is asked about.
uint16_t tag_stat(const NodeHead *r, int) { return scada_tag_stat(scada(r)); }
// The count is the head's in_use field, read directly rather than through a scada_ function.
int item_count(const NodeHead *r) { return scada(r)->in_use; }
uint16_t item_size(const NodeHead *r, int i) { return scada_item_size(scada(r), i); }
const char *name(const NodeHead *r) { return scada(r)->name; }
void query_item(const NodeHead *r, int i, char *tag, char *field, DbAddress *a) {
  scada_query_item(scada(r), i, tag, field, a);
}
// This always succeeds and copies fms.pdbsn as stored, while set_pdbsn goes through
// scada_set_pdbsn.
bool get_pdbsn(const NodeHead *r, uint32_t *pdbsn) {
  *pdbsn = scada(r)->fms.pdbsn;
  return true;
}
void set_pdbsn(NodeHead *r, uint32_t pdbsn) { scada_set_pdbsn(scada(r), pdbsn); }
// The key is stored straight into fms.key; no scada_ function sees the change.
void set_key(NodeHead *r, uint32_t key) { scada(r)->fms.key = key; }
void set_address(NodeHead *r, int i, const DbAddress *a) { scada_set_address(scada(r), i, a); }
// Unit goes into the high byte and count into the low byte. For example, unit 2 and count 5 give
// 2*256+5 = 517 (0x0205). The result is always 0.
uint16_t set_refresh(NodeHead *r, uint8_t unit, uint8_t count) {
  scada(r)->fms.refresh = static_cast<uint16_t>(unit * 256 + count);
  return 0;
}
int data_valid(const NodeHead *r) { return scada_data_valid(scada(r)); }
int value_changed(const NodeHead *r, int i) { return scada_value_changed(scada(r), i); }
uint16_t get_error(const NodeHead *r, int i) { return scada_get_error(scada(r), i); }
uint16_t set_error(NodeHead *r, int i, uint16_t e) { return scada_set_error(scada(r), i, e); }
// A null dest is refused here because scada_get_value writes a terminator into dest for text
// before any other check.
uint16_t get_value(NodeHead *r, int i, ValueKind k, void *dest, int16_t length) {
  if (dest == nullptr) return PVN_E_BAD_ARGUMENT;
  return scada_get_value(scada(r), i, k, dest, length);
}
// A null src is refused here because scada_set_value reads src in its float and double checks
// before copying.
uint16_t set_value(NodeHead *r, int i, ValueKind k, const void *src) {
  if (src == nullptr) return PVN_E_BAD_ARGUMENT;
  return scada_set_value(scada(r), i, k, src);
}
uint16_t add_block(NodeHead *r, int i, const char *tag, const DbAddress *a) {
  return scada_add_block(scada(r), i, tag, a);
}
uint16_t delete_block(NodeHead *r, int i, const char *tag, const DbAddress *a) {
  return scada_delete_block(scada(r), i, tag, a);
}
void dump(const NodeHead *r, unsigned slot) { scada_dump(scada(r), slot); }

}  // namespace

// This is the operations table for kind PVN_KIND_SCADA. Each operation listed points to one of the
// wrappers above, and that wrapper casts the head back to its ScadaNode.
const NodeOps kScadaNodeOps = {
    .kind = PVN_KIND_SCADA,
    .create = create,
    .destroy = destroy,
    .define_item = define_item,
    .delete_item = delete_item,
    .matches = matches,
    .lookup = lookup,
    .read = read,
    .read_one = read_one,
    .read_async = read_async,
    .read_refresh = read_refresh,
    .write = write,
    .write_one = write_one,
    .uwrite = uwrite,
    .send_command = send_command,
    .complete = complete,
    .poll = poll,
    .poll_async = poll_async,
    .tag_stat = tag_stat,
    .item_count = item_count,
    .item_size = item_size,
    .name = name,
    .query_item = query_item,
    .get_pdbsn = get_pdbsn,
    .set_pdbsn = set_pdbsn,
    .set_key = set_key,
    .set_address = set_address,
    .set_refresh = set_refresh,
    .data_valid = data_valid,
    .value_changed = value_changed,
    .get_error = get_error,
    .set_error = set_error,
    .get_value = get_value,
    .set_value = set_value,
    .add_block = add_block,
    .delete_block = delete_block,
    .dump = dump,
};

}  // namespace pvn
