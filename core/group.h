// The group record and the helpers of the group-level functions.
#ifndef PVN_CORE_GROUP_H
#define PVN_CORE_GROUP_H

#include <cstdint>

#include "core/dispatch.h"
#include "include/pvn.h"

// The caller's handle: a set of node slots, the key handed to every SCADA
// node before each request, and the last accepted refresh code.
struct Group {
  uint16_t slot_count;
  pvn::NodeHead **slots;  // a null entry is an empty slot
  uint32_t key;
  uint16_t node_option;
  uint16_t refresh;
};

namespace pvn {

constexpr uint32_t kInitialKey = 0x0000FFFF;

inline uint16_t handle_slot(uint32_t handle) { return static_cast<uint16_t>(handle >> 16); }
inline int handle_item(uint32_t handle) { return static_cast<int16_t>(handle & 0xFFFF); }

// The node of a handle's slot, or false for a null group or a bad slot.
inline bool slot_of(const Group *group, uint32_t handle, NodeHead **node) {
  if (group == nullptr || handle_slot(handle) >= group->slot_count) return false;
  *node = group->slots[handle_slot(handle)];
  return true;
}

// Calls fn(ops, node, item) for the node of a handle's slot; `fail` for a
// null group or a bad slot.
template <typename R, typename Fn>
R on_item(Group *group, uint32_t handle, R fail, Fn fn) {
  NodeHead *node;
  if (!slot_of(group, handle, &node)) return fail;
  return fn(node_ops(node), node, handle_item(handle));
}

// Hands the group key to every SCADA node.
void push_key(Group *group);

// Internal group-level operations of other families.
uint16_t set_item_address(Group *group, uint32_t handle, const DbAddress *address);

}  // namespace pvn

#endif
