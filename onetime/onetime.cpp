// One-time reads, writes and lookups: each builds a temporary one-node
// group, defines the one item, drives it with the exported group calls in
// the order its function needs, takes the value and deletes the group.
// Only the head of the node record is read (status, kind) or, for the VSP
// write, cleared (need_lookup): every node kind begins with that head.
#include "onetime/onetime.h"

#include <cstring>

#include "core/group.h"
#include "platform/langapi.h"

namespace pvn {

namespace {

// The temporary group of one call and its one item. The group is deleted
// when the call ends unless it is handed over (a command write).
class TempItem {
 public:
  TempItem() = default;
  TempItem(const TempItem &) = delete;
  TempItem &operator=(const TempItem &) = delete;
  ~TempItem() { pvn_delete_group(group_); }

  // Creates the group and defines the item: 0, 100 (no group) or 2301.
  uint16_t start(const char *node, const char *tag, const char *field,
                 const DbAddress *address) {
    group_ = pvn_define_group(1, 0);
    if (group_ == nullptr) return PVN_E_BAD_ARGUMENT;
    handle_ = pvn_define_ntf(group_, node, tag, field, address);
    return handle_ == PVN_NO_HANDLE ? PVN_E_DEFINE_FAILED : PVN_OK;
  }

  Group *group() const { return group_; }
  uint32_t handle() const { return handle_; }
  Group *hand_over() {
    Group *g = group_;
    group_ = nullptr;
    return g;
  }

  NodeHead *head() const {
    NodeHead *record = nullptr;
    slot_of(group_, handle_, &record);
    return record;
  }
  bool is_scada() const { return node_kind(head()) == PVN_KIND_SCADA; }
  uint16_t node_status() const { return pvn::node_status(head()); }

  void lookup_and_wait() const {
    pvn_lookup(group_);
    pvn_wait(group_);
  }

 private:
  Group *group_ = nullptr;
  uint32_t handle_ = PVN_NO_HANDLE;
};

// The one-time ASCII read: through a 256-byte work buffer that the
// language library cleans, then into the caller's 256 bytes. The caller's
// buffer is written only when the value was taken.
uint16_t get_text(Group *group, uint32_t handle, char *dest) {
  char work[kOneTimeTextSize];
  uint16_t status = pvn_get_ascii(group, handle, work, static_cast<int16_t>(sizeof work));
  if (status != PVN_OK) return status;
  langapi_convert_text(work, static_cast<uint16_t>(sizeof work));
  work[sizeof work - 1] = '\0';
  std::memcpy(dest, work, std::strlen(work) + 1);
  return PVN_OK;
}

uint16_t get_one(Group *group, uint32_t handle, ValueLetter letter, void *dest) {
  if (letter == ValueLetter::kAscii) return get_text(group, handle, static_cast<char *>(dest));
  return get_by_letter(group, handle, letter, dest, 0, PVN_E_BAD_ARGUMENT);
}

}  // namespace

ValueLetter value_letter(char first) {
  switch (first) {
    case 'A': case 'a': return ValueLetter::kAscii;
    case 'B': case 'b': return ValueLetter::kBinary;
    case 'E': case 'e': return ValueLetter::kDouble;
    case 'F': case 'f': return ValueLetter::kFloat;
    case 'L': case 'l': return ValueLetter::kInt64;
    default: return ValueLetter::kUnknown;
  }
}

ValueLetter write_type_letter(int16_t type) {
  switch (type) {
    case kWriteAscii:
    case kWriteCommand: return ValueLetter::kAscii;
    case kWriteFloat: return ValueLetter::kFloat;
    case kWriteBinary: return ValueLetter::kBinary;
    case kWriteDouble: return ValueLetter::kDouble;
    case kWriteInt64: return ValueLetter::kInt64;
    default: return ValueLetter::kUnknown;
  }
}

uint16_t get_by_letter(Group *group, uint32_t handle, ValueLetter letter, void *dest,
                       int16_t ascii_length, uint16_t unknown_status) {
  switch (letter) {
    case ValueLetter::kAscii:
      return pvn_get_ascii(group, handle, static_cast<char *>(dest), ascii_length);
    case ValueLetter::kBinary: return pvn_get_binary(group, handle, dest);
    case ValueLetter::kDouble: return pvn_get_double(group, handle, static_cast<double *>(dest));
    case ValueLetter::kFloat: return pvn_get_float(group, handle, static_cast<float *>(dest));
    case ValueLetter::kInt64: return pvn_get_int64(group, handle, static_cast<int64_t *>(dest));
    case ValueLetter::kUnknown: break;
  }
  return unknown_status;
}

uint16_t set_by_letter(Group *group, uint32_t handle, ValueLetter letter, const void *src) {
  switch (letter) {
    case ValueLetter::kAscii: return pvn_set_ascii(group, handle, static_cast<const char *>(src));
    case ValueLetter::kBinary: return pvn_set_binary(group, handle, src);
    case ValueLetter::kDouble:
      return pvn_set_double(group, handle, static_cast<const double *>(src));
    case ValueLetter::kFloat: return pvn_set_float(group, handle, static_cast<const float *>(src));
    case ValueLetter::kInt64:
      return pvn_set_int64(group, handle, static_cast<const int64_t *>(src));
    case ValueLetter::kUnknown: break;
  }
  return PVN_E_BAD_ARGUMENT;
}

uint16_t onetime_read(const char *node, const char *tag, const char *field, void *dest,
                      ValueLetter letter) {
  TempItem item;
  if (uint16_t status = item.start(node, tag, field, nullptr)) return status;
  // A DDE application is not looked up: its read is a synchronous request.
  if (item.is_scada()) item.lookup_and_wait();
  pvn_read1(item.group(), item.handle());
  uint16_t status = item.node_status();
  if (status == PVN_OK) status = get_one(item.group(), item.handle(), letter, dest);
  return status;
}

uint16_t onetime_write(const char *node, const char *tag, const char *field, const void *value,
                       int16_t type, uintptr_t key) {
  TempItem item;
  if (uint16_t status = item.start(node, tag, field, nullptr)) return status;
  if (item.is_scada()) {
    if (key != 0 && type != kWriteCommand) pvn_set_key(item.group(), static_cast<uint32_t>(key));
    item.lookup_and_wait();
    DbAddress address;
    pvn_query_ntf(item.group(), item.handle(), nullptr, nullptr, nullptr, &address);
    if (address.SIZE == 0) {
      address.SIZE = 1;
      set_item_address(item.group(), item.handle(), &address);
    }
  }
  uint16_t status = item.node_status();
  if (status == PVN_OK)
    status = set_by_letter(item.group(), item.handle(), write_type_letter(type), value);
  if (status == PVN_OK) {
    if (type == kWriteCommand) {
      onetime_send_command(item.group(), item.handle());
    } else {
      pvn_write1(item.group(), item.handle());
    }
    status = pvn_get_error(item.group(), item.handle());
  }
  // A command keeps its group whatever the status: the caller's command
  // handle receives it, and the caller ends it. Without a command handle
  // nobody could, so it goes with the call.
  if (type == kWriteCommand && key != 0) {
    auto *command = reinterpret_cast<CommandHandle *>(key);
    command->handle = item.handle();
    command->group = item.hand_over();
  }
  return status;
}

uint16_t onetime_lookup(const char *node, DbAddress *address, char *tag, char *field,
                        uint32_t *pdbsn) {
  TempItem item;
  if (uint16_t status = item.start(node, tag, field, nullptr)) return status;
  const bool by_address = tag[0] == '\0' && field[0] == '\0';
  // Lookup by address: the node fills in what the names leave open. A DDE
  // item has no address, so this reaches SCADA items only.
  if (address != nullptr && (tag[0] == '\0' || field[0] == '\0'))
    set_item_address(item.group(), item.handle(), address);
  item.lookup_and_wait();
  uint16_t status = pvn_get_error(item.group(), item.handle());
  if (status != PVN_OK) return status;
  if (by_address) pvn_query_ntf(item.group(), item.handle(), nullptr, tag, field, nullptr);
  if (address != nullptr)
    pvn_query_ntf(item.group(), item.handle(), nullptr, nullptr, nullptr, address);
  if (pdbsn != nullptr) {
    uint32_t pdbsns[1] = {0};
    char names[9];
    pvn_query_pdbsn(item.group(), pdbsns, names);
    *pdbsn = pdbsns[0];
  }
  return PVN_OK;
}

uint16_t onetime_vsp_read(const char *node, const char *tag, const char *field, void *dest,
                          ValueLetter letter, const DbAddress *address, const uint32_t *pdbsn) {
  TempItem item;
  if (uint16_t status = item.start(node, tag, field, address)) return status;
  pvn_set_pdbsn(item.group(), pdbsn, node, 1);
  uint16_t status = pvn_read1(item.group(), item.handle());
  if (status == PVN_OK) status = get_one(item.group(), item.handle(), letter, dest);
  return status;
}

uint16_t onetime_vsp_write(const char *node, const char *tag, const char *field,
                           const void *value, ValueLetter letter, uint32_t key,
                           const DbAddress *address, const uint32_t *pdbsn) {
  TempItem item;
  if (uint16_t status = item.start(node, tag, field, address)) return status;
  if (key != 0) pvn_set_key(item.group(), key);
  // The caller vouches for the address and the PDBSN: no lookup.
  node_clear_need_lookup(item.head());
  pvn_set_pdbsn(item.group(), pdbsn, node, 1);
  uint16_t status = set_by_letter(item.group(), item.handle(), letter, value);
  if (status != PVN_OK) return status;
  pvn_write(item.group());
  pvn_wait(item.group());
  return pvn_get_error(item.group(), item.handle());
}

}  // namespace pvn
