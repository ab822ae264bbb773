// The per-node operations. A group slot holds a node record of some kind;
// the group layer reaches it only through the const table of operations of
// its kind, chosen by the kind byte of the record's head. An empty slot and
// an unknown kind get a table of their own, so that the group loops need
// no checks. Each kind's table lives in its kind's folder (the SCADA nodes'
// in scada/); this header is all the group layer knows of them.
#ifndef PVN_CORE_DISPATCH_H
#define PVN_CORE_DISPATCH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "include/pvn.h"

namespace pvn {

// Records grow by this many items at a time, and start with as many.
constexpr uint16_t kItemGrowStep = 40;
// Node names hold at most this many bytes.
constexpr size_t kNodeNameMax = 8;

// Library-wide values that every node kind reads: the registered client
// value (pvn_register_kbit) and the count of name strings held by all
// records (pvn_query_atom_count), which each kind keeps up to date.
uint16_t registered_kbit();
void count_name_strings(int delta);
// The caller's module instance handle (pvn_set_hInstance), 0 until set.
uint32_t module_instance();

// Value kinds of the getters and setters.
enum class ValueKind { kText, kBinary, kFloat, kDouble, kInt64 };

#pragma pack(push, 1)
// The head that every kind of node record begins with, at the same offsets
// as the SCADA node record (the kind byte at 23 on 32 bits). The records
// are C layouts that the transports share, so the head is read and written
// through the accessors below, byte-wise, never through a cast.
struct NodeHead {
  uint16_t status;
  uint16_t status_hi;
  uint16_t capacity;
  uint16_t in_use;
  uint8_t request;
  uint8_t flags;
  uint16_t kbit;
  uint8_t transport_byte;
  uint8_t data_valid;
  uint8_t **values;
  uint16_t *errors;
  uint8_t need_lookup;
  uint8_t kind;
};
#pragma pack(pop)

namespace head {
template <typename T>
T get(const NodeHead *h, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const unsigned char *>(h) + offset, sizeof v);
  return v;
}
template <typename T>
void put(NodeHead *h, size_t offset, T v) {
  std::memcpy(reinterpret_cast<unsigned char *>(h) + offset, &v, sizeof v);
}
}  // namespace head

inline uint8_t node_kind(const NodeHead *h) {
  return h == nullptr ? 0 : head::get<uint8_t>(h, offsetof(NodeHead, kind));
}
inline uint16_t node_status(const NodeHead *h) { return head::get<uint16_t>(h, offsetof(NodeHead, status)); }
inline void node_clear_need_lookup(NodeHead *h) {
  head::put<uint8_t>(h, offsetof(NodeHead, need_lookup), 0);
}

// One kind's operations. Item indexes are the low half of a handle.
struct NodeOps {
  uint8_t kind;
  // A record of this kind for the name, with room for capacity items.
  NodeHead *(*create)(const char *name, uint16_t capacity, uint16_t option);
  void (*destroy)(NodeHead *);
  int (*define_item)(NodeHead *, const char *tag, const char *field, const DbAddress *);
  void (*delete_item)(NodeHead *, int index);
  bool (*matches)(const NodeHead *, const char *node, const char *tag);
  uint16_t (*lookup)(NodeHead *, bool wait, bool include_dde);
  uint16_t (*read)(NodeHead *, bool wait);
  uint16_t (*read_one)(NodeHead *, int index);
  uint16_t (*read_async)(NodeHead *);
  uint16_t (*read_refresh)(NodeHead *, uint16_t refresh);
  uint16_t (*write)(NodeHead *);
  uint16_t (*write_one)(NodeHead *, int index);
  uint16_t (*uwrite)(NodeHead *, uintptr_t identity1, uintptr_t identity2, uintptr_t identity3);
  // A command (an execute) of the item: only kinds that carry commands.
  uint16_t (*send_command)(NodeHead *, int index);
  uint16_t (*complete)(NodeHead *);
  int (*poll)(NodeHead *);
  uint16_t (*poll_async)(NodeHead *);
  uint16_t (*tag_stat)(const NodeHead *, int index);
  int (*item_count)(const NodeHead *);
  uint16_t (*item_size)(const NodeHead *, int index);
  const char *(*name)(const NodeHead *);
  void (*query_item)(const NodeHead *, int index, char *tag, char *field, DbAddress *);
  // Returns false when nothing is stored (an empty slot).
  bool (*get_pdbsn)(const NodeHead *, uint32_t *pdbsn);
  void (*set_pdbsn)(NodeHead *, uint32_t);
  void (*set_key)(NodeHead *, uint32_t);
  void (*set_address)(NodeHead *, int index, const DbAddress *);
  uint16_t (*set_refresh)(NodeHead *, uint8_t unit, uint8_t count);
  int (*data_valid)(const NodeHead *);
  int (*value_changed)(const NodeHead *, int index);
  uint16_t (*get_error)(const NodeHead *, int index);
  uint16_t (*set_error)(NodeHead *, int index, uint16_t error);
  uint16_t (*get_value)(NodeHead *, int index, ValueKind, void *dest, int16_t length);
  uint16_t (*set_value)(NodeHead *, int index, ValueKind, const void *src);
  uint16_t (*add_block)(NodeHead *, int index, const char *tag, const DbAddress *);
  uint16_t (*delete_block)(NodeHead *, int index, const char *tag, const DbAddress *);
  // The node's part of the console dump of a group.
  void (*dump)(const NodeHead *, unsigned slot);
};

// The SCADA nodes' table (scada/scada_ops.cpp) and the DDE applications'
// (dde/dde_ops.cpp).
extern const NodeOps kScadaNodeOps;
extern const NodeOps kDdeApplicationOps;

const NodeOps &node_ops(const NodeHead *record);

// Creates a node of the kind the name chooses: "=" names a DDE application.
NodeHead *node_create(const char *name, uint16_t capacity, uint16_t option);

}  // namespace pvn

#endif
