// The per-node operations: one const table per node kind, chosen by the
// kind byte of the record, and a table for an empty slot or an unknown
// kind, so that the group loops need no checks of their own.
#ifndef PVN_CORE_DISPATCH_H
#define PVN_CORE_DISPATCH_H

#include <cstddef>
#include <cstdint>

#include "include/pvn.h"
#include "scada/scada_node.h"

namespace pvn {

// A node record of any kind. Every kind keeps the head of the SCADA
// record, so the kind byte sits where ScadaNode has it (23 on 32 bits).
using NodeRecord = void;

constexpr size_t kKindOffset = offsetof(ScadaNode, kind);

struct NodeOps {
  void (*destroy)(NodeRecord *);
  int (*define_item)(NodeRecord *, const char *tag, const char *field, const DbAddress *);
  void (*delete_item)(NodeRecord *, int index);
  bool (*matches)(const NodeRecord *, const char *node, const char *tag);
  uint16_t (*lookup)(NodeRecord *, bool wait, bool include_dde);
  uint16_t (*read)(NodeRecord *, bool wait);
  uint16_t (*read_one)(NodeRecord *, int index);
  uint16_t (*read_async)(NodeRecord *);
  uint16_t (*read_refresh)(NodeRecord *, uint16_t refresh);
  uint16_t (*write)(NodeRecord *);
  uint16_t (*write_one)(NodeRecord *, int index);
  uint16_t (*uwrite)(NodeRecord *, uint32_t, uint32_t, uint32_t);
  uint16_t (*complete)(NodeRecord *);
  int (*poll)(NodeRecord *);
  uint16_t (*poll_async)(NodeRecord *);
  uint16_t (*tag_stat)(const NodeRecord *, int index);
  int (*item_count)(const NodeRecord *);
  uint16_t (*item_size)(const NodeRecord *, int index);
  const char *(*name)(const NodeRecord *);
  void (*query_item)(const NodeRecord *, int index, char *tag, char *field, DbAddress *);
  // Returns false when nothing is stored (an empty slot).
  bool (*get_pdbsn)(const NodeRecord *, uint32_t *pdbsn);
  void (*set_pdbsn)(NodeRecord *, uint32_t);
  void (*set_key)(NodeRecord *, uint32_t);
  void (*set_address)(NodeRecord *, int index, const DbAddress *);
  uint16_t (*set_refresh)(NodeRecord *, uint8_t unit, uint8_t count);
  int (*data_valid)(const NodeRecord *);
  int (*value_changed)(const NodeRecord *, int index);
  uint16_t (*get_error)(const NodeRecord *, int index);
  uint16_t (*set_error)(NodeRecord *, int index, uint16_t error);
  uint16_t (*get_value)(NodeRecord *, int index, ValueKind, void *dest, int16_t length);
  uint16_t (*set_value)(NodeRecord *, int index, ValueKind, const void *src);
  uint16_t (*add_block)(NodeRecord *, int index, const char *tag, const DbAddress *);
  uint16_t (*delete_block)(NodeRecord *, int index, const char *tag, const DbAddress *);
};

const NodeOps &node_ops(const NodeRecord *record);

inline uint8_t node_kind(const NodeRecord *record) {
  return record == nullptr ? 0 : static_cast<const uint8_t *>(record)[kKindOffset];
}

// Creates a node of the kind the name chooses: "=" names a DDE application.
NodeRecord *node_create(const char *name, uint16_t capacity, uint16_t option);

}  // namespace pvn

#endif
