// Completion of a SCADA node's one outstanding request: the transport's
// wait, detection of a changed node stamp, the data_valid state, the read
// repeated after 1762, and the tests built on them.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/status.h"
#include "platform/nodehost.h"
#include "platform/transport.h"
#include "scada/node_extra.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

bool valid_index(const ScadaNode *node, int index) {
  return node != nullptr && index >= 0 && index < node->capacity;
}

void detect_stamp_change(ScadaNode *node) {
  uint32_t stamps[3] = {};
  if (query_node_stamp(node->name, stamps) != 0) return;
  if (node->local == 0 || node->node_flag != 0 || node->status != 0) return;
  if (stamps[2] == node->node_stamp) return;
  resolve_node(node);
  nodehost_address_flags(status_slot(node), node->address_block, &node->node_flag,
                         &node->local);
  node->need_lookup = 1;
  node->status = PVN_E_STAMP_CHANGED;
}

void complete_read(ScadaNode *node) {
  NodeExtra &x = node_extra(node);
  if (node->status == PVN_E_LOOKUP_AGAIN && x.repeat_depth == 0) {
    // The database changed under the names: resolve again and read once more.
    node->request = 0;
    ++x.repeat_depth;
    if (scada_lookup(node, true) == 0) {
      scada_read(node, true);
      node->data_valid = 0;
    }
    --x.repeat_depth;
  }
  if (node->status == 0) {
    node->data_valid = node->data_valid == 0 ? 1 : 2;
    return;
  }
  node->data_valid = is_connection_status(node->status) ? 3 : 0;
  // Every item reports a change with the next good read. The whole used
  // range is marked, so that an item above a released entry is not missed.
  std::fill(node->errors, node->errors + node->fms.count, PVN_E_ITEM_CHANGED);
}

}  // namespace

// The statuses of lost data (the node or the connection to it failed) are
// the connection class of common/status_list.h.
bool is_connection_status(uint16_t status) { return status::is_connection(status); }

uint16_t scada_complete(ScadaNode *node) {
  if (node == nullptr) return PVN_E_BAD_ARGUMENT;
  if (node->request == 0) return node->status;
  if (transport::status(node) == PVN_E_OUTSTANDING || !transport::is_done(node)) transport_wait(node);
  // Acquire the transport's results before reading them.
  (void)transport::is_done(node);
  // A save or reload record holds no items to look up again; the stamp
  // that a reload changes would only turn its success into 1914.
  if (node->request < PVN_REQ_SAVE || node->request > PVN_REQ_RELOAD3) detect_stamp_change(node);
  if (node->status != 0 && node->status != PVN_E_OUTSTANDING) node->transport_byte = 0;
  switch (node->request) {
    case PVN_REQ_LOOKUP:
      node->request = 0;
      if (node->status == 0) node->need_lookup = 0;
      return node->status;
    case PVN_REQ_READ:
    case PVN_REQ_READ_ASYNC:
      complete_read(node);
      break;
    default:
      break;
  }
  node->request = 0;
  return node->status;
}

int scada_poll(ScadaNode *node) {
  if (node->request == 0) return 0;
  if (transport::status(node) == PVN_E_OUTSTANDING && !transport::is_done(node)) return 1;
  scada_complete(node);
  return 0;
}

uint16_t scada_poll_async(ScadaNode *node) {
  if (node->request == 0) return 0;
  if (node->request != PVN_REQ_READ_ASYNC) return PVN_E_BAD_ARGUMENT;
  if (transport::status(node) == PVN_E_OUTSTANDING && !transport::is_done(node)) return PVN_E_SCADA_BUSY;
  scada_complete(node);
  return 0;
}

uint16_t scada_tag_stat(const ScadaNode *node) {
  return node->request != 0 ? PVN_E_SCADA_BUSY : 0;
}

uint16_t scada_get_error(const ScadaNode *node, int index) {
  if (!valid_index(node, index)) return PVN_E_BAD_ARGUMENT;
  uint16_t status = node->request != 0 ? transport::status(node) : node->status;
  if (status == 0) return node->errors[index];
  if (status == PVN_E_OUTSTANDING) {
    bool data_request = node->request == PVN_REQ_READ || node->request == PVN_REQ_READ_ASYNC ||
                        node->request == PVN_REQ_WRITE ||
                        node->request == PVN_REQ_WRITE_IDENTITY;
    if (data_request && (node->data_valid == 1 || node->data_valid == 2))
      return node->previous_errors[index];
    return PVN_E_OUTSTANDING;
  }
  return status;
}

uint16_t scada_set_error(ScadaNode *node, int index, uint16_t error) {
  if (!valid_index(node, index)) return PVN_E_BAD_ARGUMENT;
  node->errors[index] = error;
  return 0;
}

int scada_data_valid(const ScadaNode *node) {
  return node->data_valid != 0 || node->in_use == 0 ? 1 : 0;
}

int scada_value_changed(const ScadaNode *node, int index) {
  if (!valid_index(node, index) || index >= node->fms.count) return 0;
  if (node->need_lookup || node->fms.data == nullptr || node->request != 0) return 0;
  if (node->previous_data == nullptr || node->data_valid == 1) return 1;
  if (node->values[index] != nullptr) {
    int16_t size = node->fms.addresses[index].SIZE;
    if (size > 0) {
      size_t offset = static_cast<size_t>(node->values[index] - node->fms.data);
      if (offset + static_cast<size_t>(size) <= node->fms.bufsize &&
          std::memcmp(node->values[index], node->previous_data + offset,
                      static_cast<size_t>(size)) != 0)
        return 1;
    }
  }
  return node->errors[index] != node->previous_errors[index] ? 1 : 0;
}

}  // namespace pvn
