// Lookup, read and write requests of a SCADA node: one request per node
// carries all of its items, values travel in one contiguous data buffer.
#include <cstring>

#include "core/names.h"
#include "platform/nodehost.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

constexpr size_t kTagMax = 30;

// Asks the node services for node_flag and local from the address block; the status it reports is
// dropped, so both bytes keep whatever the service leaves in them.
void refresh_address_flags(ScadaNode *node) {
  uint16_t status = 0;
  nodehost_address_flags(&status, node->address_block, &node->node_flag, &node->local);
}

// With wait the request is completed and its status returned; without wait the caller gets 0 and
// must complete or poll later.
uint16_t finish(ScadaNode *node, bool wait) { return wait ? scada_complete(node) : 0; }

// Snapshot of values and errors that change detection compares against.
void keep_previous(ScadaNode *node) {
  // The whole buffer is copied, bufsize bytes, while errors are copied for every entry up to
  // capacity, not just up to the item count.
  if (node->previous_data != nullptr && node->fms.data != nullptr)
    std::memcpy(node->previous_data, node->fms.data, node->fms.bufsize);
  if (node->previous_errors != nullptr)
    std::memcpy(node->previous_errors, node->errors, sizeof(uint16_t) * node->capacity);
}

// The common steps of the three reads; the caller has completed any
// outstanding request.
uint16_t send_read(ScadaNode *node, bool wait, uint8_t code, const uint16_t *refresh) {
  // The lookup is waited for, so a failed lookup ends the read with the status the lookup left in
  // the record.
  if (node->need_lookup) {
    if (scada_lookup(node, true) != 0) return node->status;
  }
  // The buffer is built on first use. When every size is zero, prepare_data succeeds with no
  // buffer, and keep_previous then copies no values.
  if (node->fms.data == nullptr && !prepare_data(node)) return node->status;
  keep_previous(node);
  // The refresh value is written only for a local node; for other nodes the FMS list keeps its
  // previous refresh.
  if (refresh != nullptr && node->local != 0) node->fms.refresh = *refresh;
  transport_submit(node, code);
  return finish(node, wait);
}

uint16_t send_write(ScadaNode *node, bool wait, bool identity, uintptr_t id1, uintptr_t id2,
                    uintptr_t id3) {
  // The checks run in this order: argument, then completion of any pending request, then the
  // buffer, then the lookup. So a write on a node with no buffer reports PVN_E_NO_MEMORY even when
  // it also needs a lookup.
  if (node == nullptr || node->in_use == 0) return PVN_E_BAD_ARGUMENT;
  if (node->request != 0) scada_complete(node);
  if (node->fms.data == nullptr) return PVN_E_NO_MEMORY;
  if (node->need_lookup) return PVN_E_NOT_LOOKED_UP;
  // A data_valid of 2 is lowered to 1 before the write is sent; the other values are left as they
  // are.
  if (node->data_valid == 2) node->data_valid = 1;
  if (identity) {
    transport_submit_identity(node, id1, id2, id3);
  } else {
    transport_submit(node, PVN_REQ_WRITE);
  }
  return finish(node, wait);
}

// Add-block and delete-block requests carry the new tag in item 0.
uint16_t send_block_request(ScadaNode *node, int index, const char *tag,
                            const DbAddress *address, uint8_t code) {
  if (node->request != 0) scada_complete(node);
  // As in scada_lookup, the sequence number is cleared and the buffer is discarded before the
  // address is resolved again.
  node->fms.pdbsn = 0;
  reset_data(node);
  uint16_t status = resolve_node(node);
  if (status != 0 && status != PVN_E_ADDRESS_RESOLVED) return status;
  char *item0_tag = node->fms.tag_names[0];
  bool item0_defined = node->use_counts[0] > 0;
  // Item 0 carries the block's tag and address, so the node must have item 0 defined. The tag
  // pointer taken above is used only past this check.
  if (!item0_defined) return PVN_E_BAD_ARGUMENT;  // item 0 holds the request
  // An add always replaces item 0's address. A delete replaces it only when an address is given,
  // and otherwise keeps item 0's own address.
  if (code == PVN_REQ_ADD_BLOCK) {
    std::memcpy(&node->fms.addresses[0], address, sizeof(DbAddress));
    copy_truncated(item0_tag, tag, kTagMax);
  } else {
    copy_truncated(item0_tag, tag, kTagMax);
    if (address != nullptr) std::memcpy(&node->fms.addresses[0], address, sizeof(DbAddress));
  }
  refresh_address_flags(node);
  transport_submit(node, code);
  // Block requests always wait; the result is the error stored for index, not the node status.
  scada_complete(node);
  return scada_get_error(node, index);
}

}  // namespace

uint16_t scada_lookup(ScadaNode *node, bool wait) {
  if (node == nullptr || node->in_use == 0) return PVN_E_BAD_ARGUMENT;
  if (node->request != 0) scada_complete(node);
  // A lookup starts from scratch: sequence number cleared, buffer dropped, and the transport
  // loaded before the stamp is asked for.
  node->fms.pdbsn = 0;
  reset_data(node);
  transport_prepare(node);
  uint32_t stamps[3] = {};
  // The stamp is replaced only when the query succeeds; otherwise the old one stays.
  if (query_node_stamp(node->name, stamps) == 0) node->node_stamp = stamps[2];
  uint16_t status = resolve_node(node);
  if (status != 0 && status != PVN_E_ADDRESS_RESOLVED) {
    // On a failed resolve the address is resolved once more with the record as status destination,
    // and that status is what the caller gets.
    nodehost_resolve_address(status_slot(node), node->name, node->address_block);
    return node->status;
  }
  refresh_address_flags(node);
  transport_submit(node, PVN_REQ_LOOKUP);
  return finish(node, wait);
}

uint16_t scada_read(ScadaNode *node, bool wait) {
  if (node == nullptr || node->in_use == 0) return PVN_E_BAD_ARGUMENT;
  if (node->request != 0) scada_complete(node);
  return send_read(node, wait, PVN_REQ_READ, nullptr);
}

uint16_t scada_read_async(ScadaNode *node, bool wait) {
  if (node == nullptr || node->in_use == 0) return PVN_E_BAD_ARGUMENT;
  // Unlike the other reads, an outstanding request is not completed and replaced: it is waited for
  // (or 0 returned) and nothing new is sent.
  if (node->request != 0) return finish(node, wait);
  return send_read(node, wait, PVN_REQ_READ_ASYNC, nullptr);
}

uint16_t scada_read_refresh(ScadaNode *node, bool wait, uint16_t refresh) {
  if (node == nullptr || node->in_use == 0) return PVN_E_BAD_ARGUMENT;
  if (node->request != 0) scada_complete(node);
  return send_read(node, wait, PVN_REQ_READ, &refresh);
}

uint16_t scada_write(ScadaNode *node, bool wait) {
  return send_write(node, wait, false, 0, 0, 0);
}

uint16_t scada_uwrite(ScadaNode *node, bool wait, uintptr_t identity1, uintptr_t identity2,
                      uintptr_t identity3) {
  return send_write(node, wait, true, identity1, identity2, identity3);
}

uint16_t scada_write_one(ScadaNode *node, int index) {
  if (node == nullptr || index < 0) return PVN_E_BAD_ARGUMENT;
  if (node->request != 0) scada_complete(node);
  if (node->fms.data == nullptr) return PVN_E_NO_MEMORY;
  if (node->need_lookup) return PVN_E_NOT_LOOKED_UP;
  if (index >= node->capacity) return PVN_E_BAD_ARGUMENT;
  // A node of one entry is written whole. Otherwise a temporary one-item node is built from entry
  // index and written alone.
  if (node->capacity < 2) {
    transport_submit(node, PVN_REQ_WRITE);
    scada_complete(node);
  } else {
    ScadaNode *one = scada_create(node->name, 1, 1);
    if (one == nullptr) return PVN_E_NO_MEMORY;
    const DbAddress &address = node->fms.addresses[index];
    if (scada_define_item(one, node->fms.tag_names[index], node->fms.field_names[index],
                          &address) != 0 ||
        !prepare_data(one)) {
      scada_destroy(one);
      return PVN_E_NO_MEMORY;
    }
    // Values lie in the buffer only for entries below the count.
    if (address.SIZE > 0 && index < node->fms.count && one->fms.data != nullptr)
      std::memcpy(one->fms.data, node->values[index], static_cast<size_t>(address.SIZE));
    // Key, sequence number and status are copied so the temporary request runs in the same
    // context; status and the item's error are copied back afterwards.
    one->fms.key = node->fms.key;
    one->fms.pdbsn = node->fms.pdbsn;
    one->status = node->status;
    one->status_hi = node->status_hi;
    transport_submit(one, PVN_REQ_WRITE);
    scada_complete(one);
    node->status = one->status;
    node->status_hi = one->status_hi;
    node->errors[index] = one->errors[0];
    scada_destroy(one);
  }
  // A node-level failure takes precedence over the item's own error.
  if (node->status != 0) return node->status;
  return scada_get_error(node, index);
}

uint16_t scada_add_block(ScadaNode *node, int index, const char *tag,
                         const DbAddress *address) {
  if (node == nullptr || node->in_use == 0 || address == nullptr) return PVN_E_BAD_ARGUMENT;
  return send_block_request(node, index, tag, address, PVN_REQ_ADD_BLOCK);
}

uint16_t scada_delete_block(ScadaNode *node, int index, const char *tag,
                            const DbAddress *address) {
  if (node == nullptr || node->in_use == 0) return PVN_E_BAD_ARGUMENT;
  return send_block_request(node, index, tag, address, PVN_REQ_DELETE_BLOCK);
}

}  // namespace pvn
