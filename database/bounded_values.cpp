// Values whose size the node decides: reads never copy more than the
// library's memory holds, and one-byte writes read from a source that
// covers any size.
#include <cstring>

#include "database/admin.h"

namespace pvn {

namespace {

// An item's SIZE is a signed 16-bit value: at most 32767 bytes.
constexpr size_t kLargestValue = 32767;
const uint8_t kZeros[kLargestValue] = {};
const uint8_t kOne[kLargestValue] = {1};

}  // namespace

uint16_t get_binary_bounded(Group *group, uint32_t handle, void *dest, size_t capacity) {
  uint16_t status = pvn_get_error(group, handle);
  if (status != PVN_OK) return status;
  if (pvn_query_item_size(group, handle) > capacity) return PVN_E_BUFFER_TOO_SMALL;
  return pvn_get_binary(group, handle, dest);
}

const void *byte_value_source(uint8_t value) {
  if (value == 0) return kZeros;
  return value == 1 ? kOne : nullptr;
}

}  // namespace pvn
