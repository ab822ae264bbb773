// Value functions at group level: each finds the item's node and hands the
// call to that node's engine.
#include "core/group.h"

using namespace pvn;

namespace {

uint16_t get_value(Group *group, uint32_t handle, ValueKind kind, void *dest,
                   int16_t length = 0) {
  NodeRecord *node;
  if (!slot_of(group, handle, &node)) return PVN_E_BAD_ARGUMENT;
  return node_ops(node).get_value(node, handle_item(handle), kind, dest, length);
}

uint16_t set_value(Group *group, uint32_t handle, ValueKind kind, const void *src) {
  NodeRecord *node;
  if (!slot_of(group, handle, &node)) return PVN_E_BAD_ARGUMENT;
  return node_ops(node).set_value(node, handle_item(handle), kind, src);
}

}  // namespace

extern "C" {

uint16_t pvn_get_ascii(Group *group, uint32_t handle, char *text, int16_t length) {
  // A text needs room for at least its terminating zero.
  if (text == nullptr || length < 1) return PVN_E_BAD_ARGUMENT;
  return get_value(group, handle, ValueKind::kText, text, length);
}

uint16_t pvn_get_binary(Group *group, uint32_t handle, void *bytes) {
  return get_value(group, handle, ValueKind::kBinary, bytes);
}

uint16_t pvn_get_float(Group *group, uint32_t handle, float *value) {
  return get_value(group, handle, ValueKind::kFloat, value);
}

uint16_t pvn_get_double(Group *group, uint32_t handle, double *value) {
  return get_value(group, handle, ValueKind::kDouble, value);
}

uint16_t pvn_get_int64(Group *group, uint32_t handle, int64_t *value) {
  return get_value(group, handle, ValueKind::kInt64, value);
}

uint16_t pvn_set_ascii(Group *group, uint32_t handle, const char *text) {
  return set_value(group, handle, ValueKind::kText, text);
}

uint16_t pvn_set_binary(Group *group, uint32_t handle, const void *bytes) {
  return set_value(group, handle, ValueKind::kBinary, bytes);
}

uint16_t pvn_set_float(Group *group, uint32_t handle, const float *value) {
  return set_value(group, handle, ValueKind::kFloat, value);
}

uint16_t pvn_set_double(Group *group, uint32_t handle, const double *value) {
  return set_value(group, handle, ValueKind::kDouble, value);
}

uint16_t pvn_set_int64(Group *group, uint32_t handle, const int64_t *value) {
  return set_value(group, handle, ValueKind::kInt64, value);
}

uint16_t pvn_get_error(Group *group, uint32_t handle) {
  NodeRecord *node;
  if (!slot_of(group, handle, &node)) return PVN_E_BAD_ARGUMENT;
  return node_ops(node).get_error(node, handle_item(handle));
}

uint16_t pvn_set_error(Group *group, uint32_t handle, uint16_t error) {
  NodeRecord *node;
  if (!slot_of(group, handle, &node)) return PVN_E_BAD_ARGUMENT;
  return node_ops(node).set_error(node, handle_item(handle), error);
}

uint16_t pvn_tag_stat(Group *group, uint32_t handle) {
  NodeRecord *node;
  if (!slot_of(group, handle, &node)) return PVN_E_BAD_ARGUMENT;
  return node_ops(node).tag_stat(node, handle_item(handle));
}

int16_t pvn_value_changed(Group *group, uint32_t handle) {
  NodeRecord *node;
  if (!slot_of(group, handle, &node)) return 0;
  return static_cast<int16_t>(node_ops(node).value_changed(node, handle_item(handle)));
}

int16_t pvn_is_data_valid(Group *group) {
  if (group == nullptr) return 0;
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeRecord *n = group->slots[i];
    if (node_ops(n).data_valid(n) == 0) return 0;
  }
  return 1;
}

}  // extern "C"
