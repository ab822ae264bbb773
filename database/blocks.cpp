// Adding and deleting blocks. The add and the delete themselves are
// requests of the node engine on the first item of a private one-node
// group; everything around them (the tag test, "A_FIND", off scan, the
// chain neighbours, unlocking) goes through the group and one-time calls.
#include <cstring>

#include "core/group.h"
#include "database/admin.h"

namespace pvn {

namespace {

constexpr size_t kChainNameSize = 31;

// A private one-node group that carries the administration key.
class AdminGroup {
 public:
  AdminGroup() : group_(pvn_define_group(1, 0)) {
    if (group_ != nullptr) pvn_set_key(group_, admin_key());
  }
  AdminGroup(const AdminGroup &) = delete;
  AdminGroup &operator=(const AdminGroup &) = delete;
  ~AdminGroup() { pvn_delete_group(group_); }
  Group *get() const { return group_; }

  void lookup_and_wait() const {
    pvn_lookup(group_);
    pvn_wait(group_);
  }
  void read_and_wait() const {
    pvn_read(group_);
    pvn_wait(group_);
  }
  // The node's add-block or delete-block request on the item of handle.
  uint16_t block_request(uint32_t handle, const char *tag, const DbAddress *address,
                         bool add) const {
    NodeHead *record = nullptr;
    if (!slot_of(group_, handle, &record)) return PVN_E_BAD_ARGUMENT;
    const NodeOps &ops = node_ops(record);
    return add ? ops.add_block(record, handle_item(handle), tag, address)
               : ops.delete_block(record, handle_item(handle), tag, address);
  }

 private:
  Group *group_;
};

// 0 when the tag is free (it does not resolve), 1715 when a block has it,
// or the node's error.
uint16_t tag_is_free(const AdminGroup &group, const char *node, const char *tag) {
  uint32_t handle = pvn_define_ntf(group.get(), node, tag, "", nullptr);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  group.lookup_and_wait();
  uint16_t error = pvn_get_error(group.get(), handle);
  pvn_delete_ntf(group.get(), handle);
  if (error == PVN_OK) return PVN_E_BLOCK_EXISTS;
  return error == PVN_E_NOT_LOOKED_UP ? uint16_t{PVN_OK} : error;
}

// Hands the new block to the node: "A_FIND" tells where a block of the
// type goes, and the add request takes that address and the tag.
uint16_t add_request(const AdminGroup &group, const char *node, const char *tag,
                     uint8_t block_type) {
  DbAddress address{};
  address.TYPE = block_type;
  uint32_t handle = pvn_define_ntf(group.get(), node, "", "A_FIND", &address);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  group.lookup_and_wait();
  group.read_and_wait();
  // The reply fills the address from IPN on: IPN, FID, INDEX, SIZE.
  uint8_t *from_ipn = reinterpret_cast<uint8_t *>(&address) + offsetof(DbAddress, IPN);
  uint16_t status = get_binary_bounded(group.get(), handle, from_ipn,
                                       sizeof(DbAddress) - offsetof(DbAddress, IPN));
  if (status == PVN_OK) status = group.block_request(handle, tag, &address, true);
  // A repeated add starts from a group without this attempt's item.
  pvn_delete_ntf(group.get(), handle);
  return status;
}

}  // namespace

uint16_t block_add(const char *node, const char *tag, uint8_t block_type, bool check_exists) {
  char copy[kTagCopySize];
  copy_tag_upper(copy, tag);
  uint16_t status = check_tag_name(copy);
  if (status != PVN_OK) return status;
  {
    AdminGroup group;
    if (group.get() == nullptr) return PVN_E_NO_MEMORY;
    if (check_exists) {
      status = tag_is_free(group, node, copy);
      if (status != PVN_OK) return status;
    }
    // Another caller's structure change between "A_FIND" and the add (a
    // block added or deleted meanwhile) asks for a new lookup: the add is
    // tried again from "A_FIND", as often as the other administration
    // requests are.
    status = repeat_while(PVN_E_LOOKUP_AGAIN, false, [&] { return add_request(group, node, copy, block_type); });
    if (status != PVN_OK) return status;
  }
  // A new block starts locked.
  return admin_write(node, copy, "A_UNLOC", "", 0);
}

uint16_t block_delete(const char *node, const char *tag, bool relink) {
  AdminGroup group;
  if (group.get() == nullptr) return PVN_E_NO_MEMORY;
  char copy[kTagCopySize];
  copy_tag_upper(copy, tag);
  uint32_t scan = pvn_define_ntf(group.get(), node, copy, "B_SCAN", nullptr);
  if (scan == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  group.lookup_and_wait();
  uint16_t status = pvn_get_error(group.get(), scan);
  if (status != PVN_OK) return status;  // no such block, or the node is not reached
  // The scan flag as it was, so that a delete the node refuses (a wrong
  // key, a locked block) leaves the block on scan as it found it.
  uint8_t was_on_scan = 0;
  group.read_and_wait();
  if (pvn_get_error(group.get(), scan) == PVN_OK) {
    uint8_t flag = 0;
    if (get_binary_bounded(group.get(), scan, &flag, sizeof flag) == PVN_OK) was_on_scan = flag;
  }
  status = pvn_block_offscan2(node, copy, kDeleteOffscanKey);
  if (status != PVN_OK) return status;

  // The chain neighbours, read before the block goes; a failure leaves a
  // name empty and repairs nothing.
  char next[kChainNameSize] = "";
  char previous[kChainNameSize] = "";
  uint32_t next_item = PVN_NO_HANDLE;
  uint32_t previous_item = PVN_NO_HANDLE;
  if (relink) {
    next_item = pvn_define_ntf(group.get(), node, copy, "A_NEXT", nullptr);
    previous_item = pvn_define_ntf(group.get(), node, copy, "A_PREV", nullptr);
    if (next_item != PVN_NO_HANDLE && previous_item != PVN_NO_HANDLE) {
      // Blocks added or deleted meanwhile (1762 once more after the read's
      // own repetition) are no reason to leave the chain unrepaired.
      repeat_while(PVN_E_LOOKUP_AGAIN, false, [&] {
        group.lookup_and_wait();
        group.read_and_wait();
        return pvn_get_error(group.get(), next_item);
      });
      if (pvn_get_error(group.get(), next_item) == PVN_OK)
        pvn_get_ascii(group.get(), next_item, next, static_cast<int16_t>(sizeof next));
      if (pvn_get_error(group.get(), previous_item) == PVN_OK)
        pvn_get_ascii(group.get(), previous_item, previous, static_cast<int16_t>(sizeof previous));
    }
  }

  status = group.block_request(scan, copy, nullptr, false);
  if (status != PVN_OK) {
    if (was_on_scan != 0 && pvn_set_binary(group.get(), scan, &was_on_scan) == PVN_OK) {
      pvn_write1(group.get(), scan);
    }
    return status;
  }
  if (previous[0] == '\0' || tags_equal(previous, copy)) return PVN_OK;

  // The block before the deleted one now leads to the one after it.
  pvn_delete_ntf(group.get(), scan);
  pvn_delete_ntf(group.get(), next_item);
  pvn_delete_ntf(group.get(), previous_item);
  status = pvn_block_lock(node, previous);
  if (status != PVN_OK) return status;
  admin_write(node, previous, "A_NEXT", next, 0);
  return admin_write(node, previous, "A_UNLOC", "", 0);
}

}  // namespace pvn
