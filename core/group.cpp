// Groups and item handles: the slot array and its growth, the group-level
// loops and queries. A node record is reached only through node_ops.
#include "core/group.h"

#include <atomic>
#include <cstring>

#include "core/names.h"
#include "platform/os.h"

using pvn::node_ops;
using pvn::NodeHead;

namespace pvn {

namespace {

// Set by pvn_set_hInstance; a plain variable, not atomic like the two below.
uint32_t g_instance = 0;
// Loads and stores are relaxed, so this value orders no other memory.
std::atomic<uint16_t> g_kbit{0};
std::atomic<int16_t> g_name_strings{0};

// Grows the slot array by one entry; false leaves the group unchanged.
bool grow_slots(Group *group) {
  // Zeroed allocation of slot_count + 1 pointers, so the new last entry starts as an empty slot:
  // with 3 slots, 4 are allocated and index 3 is null.
  auto *slots = static_cast<NodeHead **>(
      os_zalloc(sizeof(NodeHead *) * (static_cast<size_t>(group->slot_count) + 1)));
  if (slots == nullptr) return false;
  if (group->slot_count > 0)
    std::memcpy(slots, group->slots, sizeof(NodeHead *) * group->slot_count);
  // The old array is freed only after its pointers are copied; a failed allocation has already
  // returned and keeps every existing slot and handle.
  os_free(group->slots);
  group->slots = slots;
  ++group->slot_count;
  return true;
}

// The first slot that is empty or whose node holds no item (that node is
// destroyed); -1 when every slot is taken.
int free_slot(Group *group) {
  for (int i = 0; i < group->slot_count; ++i) {
    NodeHead *node = group->slots[i];
    if (node == nullptr) return i;
    // A node left with no items is destroyed here and its slot handed out again, so any handle
    // still naming that slot now reaches the new node.
    if (node_ops(node).item_count(node) == 0) {
      node_ops(node).destroy(node);
      group->slots[i] = nullptr;
      return i;
    }
  }
  return -1;
}

template <typename Fn>
void for_each_slot(Group *group, Fn fn) {
  // A null group runs no callback, which makes every loop built on this do nothing for it.
  if (group == nullptr) return;
  for (uint16_t i = 0; i < group->slot_count; ++i) fn(group->slots[i]);
}

// Exact (case-sensitive) comparison of a node's name with a 9-byte name.
bool name_is(const NodeHead *node, const char *name) {
  const char *own = node_ops(node).name(node);
  // Comparing 9 bytes covers the 8 name bytes and the terminator, so "AB" and "ABC" differ at the
  // third byte rather than matching as a prefix.
  return own != nullptr && name != nullptr && std::strncmp(own, name, 9) == 0;
}

}  // namespace

uint32_t module_instance() { return g_instance; }
uint16_t registered_kbit() { return g_kbit.load(std::memory_order_relaxed); }
void count_name_strings(int delta) {
  g_name_strings.fetch_add(static_cast<int16_t>(delta), std::memory_order_relaxed);
}

void push_key(Group *group) {
  // Every request loop below calls this first, so a key set by pvn_set_key reaches each node
  // before the request.
  for_each_slot(group, [group](NodeHead *n) { node_ops(n).set_key(n, group->key); });
}

uint16_t set_item_address(Group *group, uint32_t handle, const DbAddress *address) {
  // A null group or a slot beyond slot_count gives PVN_E_BAD_ARGUMENT; otherwise the node's
  // set_address result is ignored and 0 is returned.
  return on_item(group, handle, uint16_t{PVN_E_BAD_ARGUMENT},
                 [address](const NodeOps &ops, NodeHead *n, int item) -> uint16_t {
                   ops.set_address(n, item, address);
                   return 0;
                 });
}

}  // namespace pvn

using namespace pvn;

extern "C" {

Group *pvn_define_group(uint16_t max_nodes, uint16_t node_option) {
  auto *group = static_cast<Group *>(os_zalloc(sizeof(Group)));
  if (group == nullptr) return nullptr;
  group->slots = static_cast<NodeHead **>(os_zalloc(sizeof(NodeHead *) * max_nodes));
  // Without its slot array the record is freed too and null is returned.
  if (group->slots == nullptr) {
    os_free(group);
    return nullptr;
  }
  group->slot_count = max_nodes;
  group->key = kInitialKey;
  group->node_option = node_option;
  return group;
}

void pvn_delete_group(Group *group) {
  if (group == nullptr) return;
  for_each_slot(group, [](NodeHead *n) { node_ops(n).destroy(n); });
  os_free(group->slots);
  os_free(group);
}

uint32_t pvn_define_ntf(Group *group, const char *node, const char *tag, const char *field,
                        const DbAddress *address) {
  // A name too long for a node is refused, never cut to another node's.
  if (group == nullptr || node_name_status(node) != 0) return PVN_NO_HANDLE;
  int slot = -1;
  // A slot whose node accepts this node name and tag through its matches operation is reused, so
  // those items share that node.
  for (int i = 0; i < group->slot_count && slot < 0; ++i) {
    NodeHead *n = group->slots[i];
    if (node_ops(n).matches(n, node, tag)) slot = i;
  }
  if (slot < 0) {
    slot = free_slot(group);
    if (slot < 0) {
      // slot_count is a uint16_t and a slot index fills the handle's upper 16 bits, so growth
      // stops at 0xFFFF slots.
      if (group->slot_count == 0xFFFF || !grow_slots(group)) return PVN_NO_HANDLE;
      slot = group->slot_count - 1;
    }
    group->slots[slot] = node_create(node, kItemGrowStep, group->node_option);
    if (group->slots[slot] == nullptr) return PVN_NO_HANDLE;
  }
  NodeHead *n = group->slots[slot];
  int item = node_ops(n).define_item(n, tag, field, address);
  if (item < 0) return PVN_NO_HANDLE;
  // Slot in the upper half, item in the lower: slot 2 and item 5 give 0x00020005, which
  // handle_slot and handle_item split again.
  return static_cast<uint32_t>(slot) << 16 | static_cast<uint32_t>(item);
}

void pvn_delete_ntf(Group *group, uint32_t handle) {
  // A bad handle is ignored; a node whose last item goes stays until free_slot destroys it on a
  // later definition.
  on_item(group, handle, 0, [](const NodeOps &ops, NodeHead *n, int item) {
    ops.delete_item(n, item);
    return 0;
  });
}

void pvn_query_ntf(Group *group, uint32_t handle, char *node_name, char *tag, char *field,
                   DbAddress *address) {
  // Outputs are emptied first, so a bad handle leaves empty texts rather than stale ones; address
  // is left untouched then.
  if (node_name) node_name[0] = '\0';
  if (tag) tag[0] = '\0';
  if (field) field[0] = '\0';
  NodeHead *node;
  if (!slot_of(group, handle, &node)) return;
  const char *name = node_ops(node).name(node);
  if (node_name && name) copy_truncated(node_name, name, kNodeNameMax);
  node_ops(node).query_item(node, handle_item(handle), tag, field, address);
}

int16_t pvn_query_max_nodes(Group *group) {
  return group == nullptr ? 0 : static_cast<int16_t>(group->slot_count);
}

int16_t pvn_query_count(Group *group) {
  int count = 0;
  for_each_slot(group, [&count](NodeHead *n) { count += node_ops(n).item_count(n); });
  return static_cast<int16_t>(count);
}

uint16_t pvn_query_item_size(Group *group, uint32_t handle) {
  return on_item(group, handle, uint16_t{0}, [](const NodeOps &ops, NodeHead *n, int item) {
    return ops.item_size(n, item);
  });
}

void pvn_query_pdbsn(Group *group, uint32_t *pdbsns, char *names) {
  if (group == nullptr || pdbsns == nullptr || names == nullptr) return;
  // Indexed by slot: pdbsns[i] and the 9-byte cell at names + 9 * i belong to slot i, so both
  // arrays need slot_count entries.
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    uint32_t pdbsn;
    // An entry whose node gives no pdbsn keeps what the caller put there.
    if (node_ops(n).get_pdbsn(n, &pdbsn)) pdbsns[i] = pdbsn;
    const char *name = node_ops(n).name(n);
    copy_truncated(names + 9 * i, name ? name : "", kNodeNameMax);
  }
}

uint16_t pvn_query_one_pdbsn(Group *group, const char *node, uint32_t *pdbsn) {
  if (group == nullptr || node == nullptr || pdbsn == nullptr) return 1;
  // A name refused by node_name_status returns its nonzero code instead of 1.
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    if (n != nullptr && name_is(n, node)) {
      uint32_t value;
      // Found returns 0 even when get_pdbsn fails; *pdbsn is then untouched.
      if (node_ops(n).get_pdbsn(n, &value)) *pdbsn = value;
      return 0;
    }
  }
  return 1;
}

uint16_t pvn_set_pdbsn(Group *group, const uint32_t *pdbsns, const char *names, uint16_t n) {
  if (group == nullptr) return 1;
  if (pdbsns != nullptr && names != nullptr) {
    for (uint16_t i = 0; i < n; ++i) {
      for (uint16_t s = 0; s < group->slot_count; ++s) {
        NodeHead *node = group->slots[s];
        if (node != nullptr && name_is(node, names + 9 * i)) {
          node_ops(node).set_pdbsn(node, pdbsns[i]);
          break;
        }
      }
    }
  }
  // The result is 1 whenever n differs from slot_count, even if every name was found, and 0
  // otherwise, also when the arrays are null.
  return n != group->slot_count ? 1 : 0;
}

uint16_t pvn_set_one_pdbsn(Group *group, const char *node, uint32_t pdbsn) {
  if (group == nullptr || node == nullptr) return 1;
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  for (uint16_t s = 0; s < group->slot_count; ++s) {
    NodeHead *n = group->slots[s];
    if (n != nullptr && name_is(n, node)) {
      node_ops(n).set_pdbsn(n, pdbsn);
      return 0;
    }
  }
  return 1;
}

void pvn_set_key(Group *group, uint32_t key) {
  if (group != nullptr) group->key = key;
}

void pvn_lookup(Group *group) {
  push_key(group);
  // The two lookups differ only in the last flag passed to the node's lookup: true here, false in
  // pvn_mwrite_lookup.
  for_each_slot(group, [](NodeHead *n) { node_ops(n).lookup(n, false, true); });
}

void pvn_mwrite_lookup(Group *group) {
  push_key(group);
  for_each_slot(group, [](NodeHead *n) { node_ops(n).lookup(n, false, false); });
}

void pvn_read(Group *group) {
  push_key(group);
  for_each_slot(group, [](NodeHead *n) { node_ops(n).read(n, false); });
}

void pvn_write(Group *group) {
  push_key(group);
  for_each_slot(group, [](NodeHead *n) { node_ops(n).write(n); });
}

void pvn_uwrite(Group *group, uintptr_t identity1, uintptr_t identity2, uintptr_t identity3) {
  push_key(group);
  for_each_slot(group, [=](NodeHead *n) {
    node_ops(n).uwrite(n, identity1, identity2, identity3);
  });
}

void pvn_wait(Group *group) {
  for_each_slot(group, [](NodeHead *n) { node_ops(n).complete(n); });
}

int16_t pvn_query_wait(Group *group) {
  if (group == nullptr) return 0;
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    // Returns 1 as soon as one node's poll is nonzero; later slots are not polled.
    if (node_ops(n).poll(n) != 0) return 1;
  }
  return 0;
}

uint16_t pvn_read1(Group *group, uint32_t handle) {
  return on_item(group, handle, uint16_t{PVN_E_BAD_ARGUMENT},
                 [](const NodeOps &ops, NodeHead *n, int item) { return ops.read_one(n, item); });
}

uint16_t pvn_write1(Group *group, uint32_t handle) {
  return on_item(group, handle, uint16_t{PVN_E_BAD_ARGUMENT},
                 [](const NodeOps &ops, NodeHead *n, int item) { return ops.write_one(n, item); });
}

int16_t pvn_register_kbit(uint16_t value) {
  g_kbit.store(value, std::memory_order_relaxed);
  // The stored value comes back as int16_t, so values above 0x7FFF are returned negative.
  return static_cast<int16_t>(value);
}

uint32_t pvn_set_hInstance(uint32_t instance) {
  g_instance = instance;
  return instance;
}

int16_t pvn_query_atom_count(void) { return g_name_strings.load(std::memory_order_relaxed); }

}  // extern "C"
