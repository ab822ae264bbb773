/*
 * Picks a node record's table of operations by the kind byte of its head, and creates records by
 * name. A null record or an unknown kind gets kEmptyOps, which creates nothing, defines no item
 * (-1) and answers most status operations with PVN_E_BAD_ARGUMENT and queries with 0, false or
 * null. Group loops can therefore call through any slot without checking it first.
 */
#include "core/dispatch.h"

namespace pvn {

namespace {

// An empty slot or a record of an unknown kind: 100 for operations with a
// status, 0 or null for queries, nothing for the rest.
uint16_t bad_argument() { return PVN_E_BAD_ARGUMENT; }

// Kind 0 is the kind node_kind gives a null record. poll_async, tag_stat, add_block and
// delete_block answer 0 rather than a status. value_changed answers 0 for an empty slot and 1 for
// a record of unknown kind.
const NodeOps kEmptyOps = {
    .kind = 0,
    .create = [](const char *, uint16_t, uint16_t) -> NodeHead * { return nullptr; },
    .destroy = [](NodeHead *) {},
    .define_item = [](NodeHead *, const char *, const char *, const DbAddress *) { return -1; },
    .delete_item = [](NodeHead *, int) {},
    .matches = [](const NodeHead *, const char *, const char *) { return false; },
    .lookup = [](NodeHead *, bool, bool) { return bad_argument(); },
    .read = [](NodeHead *, bool) { return bad_argument(); },
    .read_one = [](NodeHead *, int) { return bad_argument(); },
    .read_async = [](NodeHead *) { return bad_argument(); },
    .read_refresh = [](NodeHead *, uint16_t) { return bad_argument(); },
    .write = [](NodeHead *) { return bad_argument(); },
    .write_one = [](NodeHead *, int) { return bad_argument(); },
    .uwrite = [](NodeHead *, uintptr_t, uintptr_t, uintptr_t) { return bad_argument(); },
    .send_command = [](NodeHead *, int) { return bad_argument(); },
    .complete = [](NodeHead *) { return bad_argument(); },
    .poll = [](NodeHead *) { return 0; },
    .poll_async = [](NodeHead *) -> uint16_t { return 0; },
    .tag_stat = [](const NodeHead *, int) -> uint16_t { return 0; },
    .item_count = [](const NodeHead *) { return 0; },
    .item_size = [](const NodeHead *, int) -> uint16_t { return 0; },
    .name = [](const NodeHead *) -> const char * { return nullptr; },
    .query_item = [](const NodeHead *, int, char *, char *, DbAddress *) {},
    // A record of another kind reports 0; an empty slot stores nothing.
    .get_pdbsn =
        [](const NodeHead *r, uint32_t *pdbsn) {
          // An empty slot stores nothing and answers false; a record of an unknown kind answers
          // true with 0.
          if (r == nullptr) return false;
          *pdbsn = 0;
          return true;
        },
    .set_pdbsn = [](NodeHead *, uint32_t) {},
    .set_key = [](NodeHead *, uint32_t) {},
    .set_address = [](NodeHead *, int, const DbAddress *) {},
    .set_refresh = [](NodeHead *, uint8_t, uint8_t) { return bad_argument(); },
    .data_valid = [](const NodeHead *) { return 0; },
    .value_changed = [](const NodeHead *r, int) { return r == nullptr ? 0 : 1; },
    .get_error = [](const NodeHead *, int) { return bad_argument(); },
    .set_error = [](NodeHead *, int, uint16_t) { return bad_argument(); },
    .get_value = [](NodeHead *, int, ValueKind, void *, int16_t) { return bad_argument(); },
    .set_value = [](NodeHead *, int, ValueKind, const void *) { return bad_argument(); },
    .add_block = [](NodeHead *, int, const char *, const DbAddress *) -> uint16_t { return 0; },
    .delete_block = [](NodeHead *, int, const char *, const DbAddress *) -> uint16_t { return 0; },
    .dump = [](const NodeHead *, unsigned) {},
};

}  // namespace

// node_kind reads the kind byte byte-wise and gives 0 for null, so empty slots and unknown kinds
// both fall to kEmptyOps.
const NodeOps &node_ops(const NodeHead *record) {
  switch (node_kind(record)) {
    case PVN_KIND_DDE: return kDdeApplicationOps;
    case PVN_KIND_SCADA: return kScadaNodeOps;
    default: return kEmptyOps;
  }
}

NodeHead *node_create(const char *name, uint16_t capacity, uint16_t option) {
  if (name == nullptr) return nullptr;
  // A leading '=' picks the DDE kind and is dropped, so "=APP" creates a DDE application named
  // "APP"; every other name becomes a SCADA node with the same capacity and option.
  if (name[0] == '=') return kDdeApplicationOps.create(name + 1, capacity, option);
  return kScadaNodeOps.create(name, capacity, option);
}

}  // namespace pvn
