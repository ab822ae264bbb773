#include "core/dispatch.h"

namespace pvn {

namespace {

ScadaNode *scada(NodeRecord *r) { return static_cast<ScadaNode *>(r); }
const ScadaNode *scada(const NodeRecord *r) { return static_cast<const ScadaNode *>(r); }

// SCADA nodes, kind 1.
const NodeOps kScadaOps = {
    [](NodeRecord *r) { scada_destroy(scada(r)); },
    [](NodeRecord *r, const char *tag, const char *field, const DbAddress *a) {
      return scada_define_item(scada(r), tag, field, a);
    },
    [](NodeRecord *r, int i) { scada_delete_item(scada(r), i); },
    [](const NodeRecord *r, const char *node, const char *) { return scada_matches(scada(r), node); },
    [](NodeRecord *r, bool wait, bool) { return scada_lookup(scada(r), wait); },
    [](NodeRecord *r, bool wait) { return scada_read(scada(r), wait); },
    // A SCADA node always reads all of its items.
    [](NodeRecord *r, int) { return scada_read(scada(r), true); },
    [](NodeRecord *r) { return scada_read_async(scada(r), false); },
    [](NodeRecord *r, uint16_t refresh) { return scada_read_refresh(scada(r), false, refresh); },
    [](NodeRecord *r) { return scada_write(scada(r), false); },
    [](NodeRecord *r, int i) { return scada_write_one(scada(r), i); },
    [](NodeRecord *r, uint32_t a, uint32_t b, uint32_t c) {
      return scada_uwrite(scada(r), false, a, b, c);
    },
    [](NodeRecord *r) { return scada_complete(scada(r)); },
    [](NodeRecord *r) { return scada_poll(scada(r)); },
    [](NodeRecord *r) { return scada_poll_async(scada(r)); },
    [](const NodeRecord *r, int) { return scada_tag_stat(scada(r)); },
    [](const NodeRecord *r) { return static_cast<int>(scada(r)->in_use); },
    [](const NodeRecord *r, int i) { return scada_item_size(scada(r), i); },
    [](const NodeRecord *r) { return static_cast<const char *>(scada(r)->name); },
    [](const NodeRecord *r, int i, char *tag, char *field, DbAddress *a) {
      scada_query_item(scada(r), i, tag, field, a);
    },
    [](const NodeRecord *r, uint32_t *pdbsn) {
      *pdbsn = scada(r)->fms.pdbsn;
      return true;
    },
    [](NodeRecord *r, uint32_t pdbsn) { scada_set_pdbsn(scada(r), pdbsn); },
    [](NodeRecord *r, uint32_t key) { scada(r)->fms.key = key; },
    [](NodeRecord *r, int i, const DbAddress *a) { scada_set_address(scada(r), i, a); },
    [](NodeRecord *r, uint8_t unit, uint8_t count) -> uint16_t {
      scada(r)->fms.refresh = static_cast<uint16_t>(unit * 256 + count);
      return 0;
    },
    [](const NodeRecord *r) { return scada_data_valid(scada(r)); },
    [](const NodeRecord *r, int i) { return scada_value_changed(scada(r), i); },
    [](const NodeRecord *r, int i) { return scada_get_error(scada(r), i); },
    [](NodeRecord *r, int i, uint16_t e) { return scada_set_error(scada(r), i, e); },
    [](NodeRecord *r, int i, ValueKind k, void *d, int16_t len) -> uint16_t {
      if (d == nullptr) return PVN_E_BAD_ARGUMENT;
      return scada_get_value(scada(r), i, k, d, len);
    },
    [](NodeRecord *r, int i, ValueKind k, const void *s) -> uint16_t {
      if (s == nullptr) return PVN_E_BAD_ARGUMENT;
      return scada_set_value(scada(r), i, k, s);
    },
    [](NodeRecord *r, int i, const char *tag, const DbAddress *a) {
      return scada_add_block(scada(r), i, tag, a);
    },
    [](NodeRecord *r, int i, const char *tag, const DbAddress *a) {
      return scada_delete_block(scada(r), i, tag, a);
    },
};

// An empty slot or a record of an unknown kind.
const NodeOps kEmptyOps = {
    [](NodeRecord *) {},
    [](NodeRecord *, const char *, const char *, const DbAddress *) { return -1; },
    [](NodeRecord *, int) {},
    [](const NodeRecord *, const char *, const char *) { return false; },
    [](NodeRecord *, bool, bool) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, bool) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, int) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, uint16_t) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, int) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, uint32_t, uint32_t, uint32_t) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *) { return 0; },
    [](NodeRecord *) -> uint16_t { return 0; },
    [](const NodeRecord *, int) -> uint16_t { return 0; },
    [](const NodeRecord *) { return 0; },
    [](const NodeRecord *, int) -> uint16_t { return 0; },
    [](const NodeRecord *) -> const char * { return nullptr; },
    [](const NodeRecord *, int, char *, char *, DbAddress *) {},
    // A record of another kind reports 0; an empty slot stores nothing.
    [](const NodeRecord *r, uint32_t *pdbsn) {
      if (r == nullptr) return false;
      *pdbsn = 0;
      return true;
    },
    [](NodeRecord *, uint32_t) {},
    [](NodeRecord *, uint32_t) {},
    [](NodeRecord *, int, const DbAddress *) {},
    [](NodeRecord *, uint8_t, uint8_t) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](const NodeRecord *) { return 0; },
    [](const NodeRecord *r, int) { return r == nullptr ? 0 : 1; },
    [](const NodeRecord *, int) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, int, uint16_t) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, int, ValueKind, void *, int16_t) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, int, ValueKind, const void *) -> uint16_t { return PVN_E_BAD_ARGUMENT; },
    [](NodeRecord *, int, const char *, const DbAddress *) -> uint16_t { return 0; },
    [](NodeRecord *, int, const char *, const DbAddress *) -> uint16_t { return 0; },
};

}  // namespace

const NodeOps &node_ops(const NodeRecord *record) {
  switch (node_kind(record)) {
    case PVN_KIND_SCADA: return kScadaOps;
    default: return kEmptyOps;
  }
}

NodeRecord *node_create(const char *name, uint16_t capacity, uint16_t option) {
  if (name == nullptr) return nullptr;
  if (name[0] == '=') return nullptr;  // DDE applications arrive with the DDE engine
  return scada_create(name, capacity, option);
}

}  // namespace pvn
