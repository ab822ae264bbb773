// SCADA nodes known to the node services, listed in pieces with a cursor
// that the services advance; the own node is added when there is room.
#include <cstring>

#include "include/pvn.h"
#include "platform/nodehost.h"
#include "platform/os.h"

namespace {

constexpr size_t kNameSlot = PVN_NODE_SLOT;
constexpr size_t kEntrySlot = sizeof(NodeEntry);

// Shared body of both listings: slot is the bytes per entry (9 for a name, 27 for a NodeEntry),
// and list is the node services' listing call, which fills a zeroed work buffer of max slots
// before anything reaches out.
template <typename List>
uint16_t list_nodes(char *out, size_t slot, uint16_t *cursor, uint16_t max, uint16_t *count,
                    List list) {
  // Zeroed before the argument checks, so every early failure leaves *count at 0 whenever count is
  // given.
  if (count != nullptr) *count = 0;
  if (out == nullptr || cursor == nullptr || count == nullptr) return PVN_E_BAD_ARGUMENT;
  if (max == 0) return PVN_E_BAD_ARGUMENT;
  // A cursor of 0 starts the listing and is handed to the services as 1.
  if (*cursor == 0) *cursor = 1;
  auto *work = static_cast<char *>(os_zalloc(slot * max));
  if (work == nullptr) return PVN_E_NO_MEMORY;
  uint16_t status = 0, more = 0, delivered = 0;
  uint32_t cursor32 = *cursor;
  list(&status, max, &cursor32, &more, work, &delivered);
  *cursor = static_cast<uint16_t>(cursor32);
  if (status != 0) {
    os_free(work);
    return status;
  }
  // Clamping to max keeps the copy below inside both the work buffer and the caller's max slots.
  if (delivered > max) delivered = max;
  char own[kNameSlot] = {};
  const bool own_is_scada = nodehost_own_node(own) != 0;
  // Forces termination even when the services filled all 9 bytes.
  own[kNameSlot - 1] = '\0';
  // The own node fills a slot: once for a name, three times for an entry.
  auto put_own = [&](char *at) {
    for (size_t k = 0; k < slot / kNameSlot; ++k) std::memcpy(at + k * kNameSlot, own, kNameSlot);
  };
  uint16_t filled = 0;
  // No more names: only the own node is placed, and 100 marks the end.
  if (more == 0 || delivered == 0) {
    if (own_is_scada) {
      put_own(out);
      filled = 1;
    }
    status = PVN_E_BAD_ARGUMENT;
  } else {
    for (uint16_t i = 0; i < delivered; ++i) {
      std::memcpy(out + i * slot, work + i * slot, slot);
      // Byte 8 ends each 9-byte name, so every delivered name is NUL-terminated.
      for (size_t k = 0; k < slot / kNameSlot; ++k) out[i * slot + k * kNameSlot + 8] = '\0';
    }
    filled = delivered;
    // Example: max 10, delivered 7 gives the own node slot 7, *count 8 and status 100.
    if (own_is_scada && delivered < max) {
      put_own(out + delivered * slot);
      ++filled;
      status = PVN_E_BAD_ARGUMENT;
    }
  }
  *count = filled;
  os_free(work);
  return status;
}

}  // namespace

extern "C" {

uint16_t pvn_enum_scada_nodes(char *names, uint16_t *cursor, uint16_t max, uint16_t *count) {
  return list_nodes(names, kNameSlot, cursor, max, count, nodehost_list_nodes);
}

uint16_t pvn_enum_all_scada_nodes(NodeEntry *entries, uint16_t *cursor, uint16_t max,
                                  uint16_t *count) {
  return list_nodes(reinterpret_cast<char *>(entries), kEntrySlot, cursor, max, count,
                    nodehost_list_node_entries);
}

}  // extern "C"
