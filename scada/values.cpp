// Values of SCADA items: taken out of the node's data buffer and put into
// it, in the machine representation of the item's address, never converted.
#include <cstring>

#include "core/names.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

// The machine type a getter or setter needs; binary accepts any.
bool type_matches(const DbAddress &a, ValueKind kind) {
  int mach = a.MACH & 0x0F;
  switch (kind) {
    case ValueKind::kText: return mach == PVN_MACH_TEXT;
    case ValueKind::kFloat: return mach == PVN_MACH_FLOAT;
    case ValueKind::kDouble: return mach == PVN_MACH_DOUBLE;
    case ValueKind::kInt64: return mach == PVN_MACH_INT64;
    case ValueKind::kBinary: return true;
  }
  return false;
}

size_t fixed_size(ValueKind kind) {
  switch (kind) {
    case ValueKind::kFloat: return 4;
    case ValueKind::kDouble:
    case ValueKind::kInt64: return 8;
    default: return 0;
  }
}

// Finite and not denormal: exponent bits not all ones, and not all zero
// unless the whole value is zero.
bool float_writable(const void *src) {
  uint32_t bits;
  std::memcpy(&bits, src, 4);
  uint32_t exponent = bits & 0x7F800000u;
  if (exponent == 0x7F800000u) return false;
  return exponent != 0 || (bits & 0x7FFFFFFFu) == 0;
}

bool double_writable(const void *src) {
  uint64_t bits;
  std::memcpy(&bits, src, 8);
  uint32_t high = static_cast<uint32_t>(bits >> 32);
  uint32_t low = static_cast<uint32_t>(bits);
  uint32_t exponent = high & 0x7FF00000u;
  if (exponent == 0x7FF00000u) return false;
  return exponent != 0 || ((high & 0x000FFFFFu) == 0 && low == 0);
}

// Copies a float, double or 64-bit integer between caller and item: 1314
// when the item's SIZE cannot hold it.
uint16_t copy_fixed(void *to, const void *from, size_t size, ValueKind kind) {
  size_t n = fixed_size(kind);
  if (size < n) return PVN_E_TYPE_MISMATCH;
  std::memcpy(to, from, n);
  return 0;
}

// The item's value bytes, or null when the buffer does not hold them.
uint8_t *value_bytes(ScadaNode *node, int index) {
  if (index >= node->fms.count || node->fms.data == nullptr) return nullptr;
  return node->values[index];
}

}  // namespace

uint16_t scada_get_value(ScadaNode *node, int index, ValueKind kind, void *dest,
                         int16_t length) {
  if (kind == ValueKind::kText) static_cast<char *>(dest)[0] = '\0';
  uint16_t status = scada_get_error(node, index);
  if (status != 0) return status;
  if (node->data_valid == 0) return PVN_E_BAD_ARGUMENT;
  const DbAddress &a = node->fms.addresses[index];
  if (!type_matches(a, kind)) return PVN_E_TYPE_MISMATCH;
  const uint8_t *src = value_bytes(node, index);
  if (src == nullptr) return PVN_E_BAD_ARGUMENT;
  size_t size = a.SIZE > 0 ? static_cast<size_t>(a.SIZE) : 0;
  switch (kind) {
    case ValueKind::kBinary:
      std::memcpy(dest, src, size);
      return 0;
    case ValueKind::kText: {
      size_t max = static_cast<size_t>(length) - 1;
      if (size > 0 && size - 1 < max) max = size - 1;
      if (size == 0) max = 0;
      // The item's text need not be terminated inside its SIZE bytes.
      char text[32768];
      std::memcpy(text, src, max);
      text[max] = '\0';
      copy_truncated(static_cast<char *>(dest), text, max);
      return 0;
    }
    default:
      return copy_fixed(dest, src, size, kind);
  }
}

uint16_t scada_set_value(ScadaNode *node, int index, ValueKind kind, const void *src) {
  if (node == nullptr || index < 0 || index >= node->capacity) return PVN_E_BAD_ARGUMENT;
  if (node->need_lookup) return PVN_E_NOT_LOOKED_UP;
  if (node->request != 0) scada_complete(node);
  if (node->fms.data == nullptr && !prepare_data(node)) return PVN_E_NO_MEMORY;
  const DbAddress &a = node->fms.addresses[index];
  if (!type_matches(a, kind)) return PVN_E_TYPE_MISMATCH;
  if (kind == ValueKind::kFloat && !float_writable(src)) return PVN_E_NOT_A_NUMBER;
  if (kind == ValueKind::kDouble && !double_writable(src)) return PVN_E_NOT_A_NUMBER;
  // The item's own status and an empty value come before the buffer: an
  // item of SIZE 0 has no bytes there, whether or not another item does.
  uint8_t *dest = value_bytes(node, index);
  size_t size = a.SIZE > 0 ? static_cast<size_t>(a.SIZE) : 0;
  switch (kind) {
    case ValueKind::kText: {
      if (node->errors[index] != 0) return node->errors[index];
      if (size == 0) return 0;
      if (dest == nullptr) return PVN_E_BAD_ARGUMENT;
      std::memset(dest, 0, size);
      copy_truncated(reinterpret_cast<char *>(dest), static_cast<const char *>(src), size - 1);
      return 0;
    }
    case ValueKind::kBinary:
      if (size == 0) return 0;
      if (dest == nullptr) return PVN_E_BAD_ARGUMENT;
      std::memcpy(dest, src, size);
      return 0;
    default:
      if (size < fixed_size(kind)) return PVN_E_TYPE_MISMATCH;
      if (dest == nullptr) return PVN_E_BAD_ARGUMENT;
      return copy_fixed(dest, src, size, kind);
  }
}

}  // namespace pvn
