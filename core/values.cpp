// Value functions at group level: each finds the item's node and hands the
// call to that node's engine.
#include "core/group.h"

using namespace pvn;

namespace {

// Returned for a null group or a handle whose slot is beyond slot_count, and by pvn_get_ascii for
// a bad buffer.
constexpr uint16_t kBad = PVN_E_BAD_ARGUMENT;

// length defaults to 0; only the text getter passes a buffer length, while the fixed-size kinds
// rely on the caller's pointer type.
uint16_t get_value(Group *group, uint32_t handle, ValueKind kind, void *dest,
                   int16_t length = 0) {
  return on_item(group, handle, kBad, [&](const NodeOps &ops, NodeHead *n, int item) {
    return ops.get_value(n, item, kind, dest, length);
  });
}

uint16_t set_value(Group *group, uint32_t handle, ValueKind kind, const void *src) {
  return on_item(group, handle, kBad, [&](const NodeOps &ops, NodeHead *n, int item) {
    return ops.set_value(n, item, kind, src);
  });
}

}  // namespace

extern "C" {

uint16_t pvn_get_ascii(Group *group, uint32_t handle, char *text, int16_t length) {
  // A text needs room for at least its terminating zero.
  if (text == nullptr || length < 1) return PVN_E_BAD_ARGUMENT;
  // length goes on to the node's get_value as the bound for the text.
  return get_value(group, handle, ValueKind::kText, text, length);
}

uint16_t pvn_get_binary(Group *group, uint32_t handle, void *bytes) {
  // No capacity goes with the bytes; get_binary_bounded in the admin code checks the item's size
  // before calling this.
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
  // Each setter passes only a pointer; the kind tells the node how many bytes to read from it.
  return set_value(group, handle, ValueKind::kFloat, value);
}

uint16_t pvn_set_double(Group *group, uint32_t handle, const double *value) {
  return set_value(group, handle, ValueKind::kDouble, value);
}

uint16_t pvn_set_int64(Group *group, uint32_t handle, const int64_t *value) {
  return set_value(group, handle, ValueKind::kInt64, value);
}

uint16_t pvn_get_error(Group *group, uint32_t handle) {
  return on_item(group, handle, kBad, [](const NodeOps &ops, NodeHead *n, int item) {
    return ops.get_error(n, item);
  });
}

uint16_t pvn_set_error(Group *group, uint32_t handle, uint16_t error) {
  // The error is captured by value and handed to the node's set_error, whose status is returned.
  return on_item(group, handle, kBad, [error](const NodeOps &ops, NodeHead *n, int item) {
    return ops.set_error(n, item, error);
  });
}

uint16_t pvn_tag_stat(Group *group, uint32_t handle) {
  return on_item(group, handle, kBad, [](const NodeOps &ops, NodeHead *n, int item) {
    return ops.tag_stat(n, item);
  });
}

int16_t pvn_value_changed(Group *group, uint32_t handle) {
  return on_item(group, handle, int16_t{0}, [](const NodeOps &ops, NodeHead *n, int item) {
    // A bad handle gives 0, the same as an unchanged value.
    return static_cast<int16_t>(ops.value_changed(n, item));
  });
}

int16_t pvn_is_data_valid(Group *group) {
  if (group == nullptr) return 0;
  // 1 only if every slot's node reports data_valid nonzero: the first zero stops the scan, and a
  // group with no slots gives 1 while a null group gives 0.
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    if (node_ops(n).data_valid(n) == 0) return 0;
  }
  return 1;
}

}  // extern "C"
