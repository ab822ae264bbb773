/*
 * Turns a record's request into a node-protocol frame and keeps, for each record, the item
 * addresses it last read with a read plan. encode copies into a wire::RequestView the fields that
 * the request's code uses. For a plain or async read whose plan and items match what
 * remember_plan_items stored, it sets the plan-items flag. The plan memory is one map for the
 * whole process, and both encode and remember_plan_items take its mutex.
 */
#include "services/nodeclient/request_encoder.h"

#include "common/request_record.h"
#include "services/nodeclient/node_session.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

namespace pvn::nodeclient {

namespace {

// The items each record last read with a read plan: a read of the same
// items names the plan only, and the server takes the items it keeps for
// it. Kept by record; bounded.
struct PlanItems {
  uint32_t plan = 0;
  std::vector<DbAddress> addresses;
};
// When the map already holds this many records and a new record arrives, remember_plan_items
// clears the whole map instead of evicting one entry; a record whose entry was cleared sends its
// items in full on its next read.
constexpr std::size_t kMaxPlanRecords = 4096;
struct PlanMemory {
  std::mutex mutex;
  std::map<const ScadaNode *, PlanItems> by_record;
};
PlanMemory &plan_memory() {
  static PlanMemory m;
  return m;
}

// True only when the plan is nonzero, the record has addresses, and the stored plan, item count
// and address bytes all match; with count 0 the byte comparison is skipped.
bool same_plan_items(const ScadaNode *node, uint32_t plan, uint16_t count) {
  if (plan == 0 || node->fms.addresses == nullptr) return false;
  PlanMemory &m = plan_memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = m.by_record.find(node);
  return found != m.by_record.end() && found->second.plan == plan && found->second.addresses.size() == count &&
         (count == 0 || std::memcmp(found->second.addresses.data(), node->fms.addresses, count * sizeof(DbAddress)) == 0);
}

}  // namespace

uint32_t plan_of(const ScadaNode *node) { return node->read_plan; }

void remember_plan_items(const ScadaNode *node, uint32_t plan, uint16_t count) {
  PlanMemory &m = plan_memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (plan == 0 || node->fms.addresses == nullptr) {
    m.by_record.erase(node);
    return;
  }
  if (m.by_record.size() >= kMaxPlanRecords && m.by_record.count(node) == 0) m.by_record.clear();
  PlanItems &items = m.by_record[node];
  // An entry that has not changed is left alone, so repeated reads of the same items do not copy
  // the addresses again.
  if (items.plan == plan && items.addresses.size() == count &&
      (count == 0 || std::memcmp(items.addresses.data(), node->fms.addresses, count * sizeof(DbAddress)) == 0)) {
    return;
  }
  items.plan = plan;
  items.addresses.assign(node->fms.addresses, node->fms.addresses + count);
}

uint16_t encode(ScadaNode *node, uint32_t id, bool with_identity, const wire::Identity &identity, bool allow_plan,
                std::vector<uint8_t> &frame, uint16_t &count, bool &planned) {
  planned = false;
  record::Request r;
  if (const uint16_t status = record::read_request(node, r); status != 0) return status;
  wire::RequestView q;
  q.code = r.code;
  q.key = r.key;
  if (record::is_file_request(r.code)) {
    q.file_type = r.file_type;
    q.file_name = r.file_name;
  } else {
    q.bufsize = r.bufsize;
    q.count = r.count;
    q.pdbsn = r.pdbsn;
    q.plan = r.plan;
    q.tags = r.tags;
    q.fields = r.fields;
    q.addresses = r.addresses;
    if (r.code == PVN_REQ_LOOKUP || r.code == PVN_REQ_ADD_BLOCK || r.code == PVN_REQ_DELETE_BLOCK) {
      q.flags |= wire::kWithNames;
    }
    // Reads and lookups carry no data block; every other code sends bufsize bytes of data, or none
    // when data is null.
    if (r.code != PVN_REQ_READ && r.code != PVN_REQ_READ_ASYNC && r.code != PVN_REQ_LOOKUP) {
      q.data = r.data;
      q.data_length = r.data == nullptr ? 0 : r.bufsize;
    }
    if (q.count > 0 && q.addresses == nullptr) return kBadArgument;
    // Only plain and async reads may leave their items out; planned lets the caller send the read
    // again with its items if the node answers that it no longer knows the plan.
    if (allow_plan && (r.code == PVN_REQ_READ || r.code == PVN_REQ_READ_ASYNC) && same_plan_items(node, q.plan, q.count)) {
      q.flags |= wire::kPlanItems;
      planned = true;
    }
  }
  if (with_identity) {
    q.flags |= wire::kWithIdentity;
    q.identity = identity;
  }
  count = q.count;
  wire::encode_request(id, q, frame);
  return 0;
}

}  // namespace pvn::nodeclient
