#include "services/nodeclient/request_encoder.h"

#include "services/nodeclient/node_session.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

namespace pvn::nodeclient {

namespace {

// The items each record last read with a read plan: a read of the same
// items names the plan only, and the server takes the items it keeps for
// it. Kept by record; bounded.
struct PlanItems {
  uint32_t plan = 0;
  std::vector<DbAddress> addresses;
};
constexpr std::size_t kMaxPlanRecords = 4096;
struct PlanMemory {
  std::mutex mutex;
  std::map<const ScadaNode *, PlanItems> by_record;
};
PlanMemory &plan_memory() {
  static PlanMemory m;
  return m;
}

bool same_plan_items(const ScadaNode *node, uint32_t plan, uint16_t count) {
  if (plan == 0 || node->fms.addresses == nullptr) return false;
  PlanMemory &m = plan_memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = m.by_record.find(node);
  return found != m.by_record.end() && found->second.plan == plan && found->second.addresses.size() == count &&
         (count == 0 || std::memcmp(found->second.addresses.data(), node->fms.addresses, count * sizeof(DbAddress)) == 0);
}

}  // namespace

uint32_t plan_of(const ScadaNode *node) {
  uint32_t plan;
  std::memcpy(&plan, node->reserved41, sizeof plan);
  return plan;
}

void remember_plan_items(const ScadaNode *node, uint32_t plan, uint16_t count) {
  PlanMemory &m = plan_memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (plan == 0 || node->fms.addresses == nullptr) {
    m.by_record.erase(node);
    return;
  }
  if (m.by_record.size() >= kMaxPlanRecords && m.by_record.count(node) == 0) m.by_record.clear();
  PlanItems &items = m.by_record[node];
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
  const uint8_t code = node->request;
  wire::RequestView q;
  q.code = code;
  q.bufsize = node->fms.bufsize;
  if (wire::is_file_request(code)) {
    const auto *p = reinterpret_cast<const char *>(node) + offsetof(ScadaNode, fms);
    q.file_type = std::string_view(p, strnlen(p, 4));
    q.file_name = std::string_view(p + 4, strnlen(p + 4, wire::kMaxFileName));
    q.key = node->admin_key;
    q.bufsize = 0;
  } else {
    const int16_t n = node->fms.count;
    if (n < 0 || n > node->capacity) return kBadArgument;
    q.count = static_cast<uint16_t>(n);
    q.key = node->fms.key;
    q.pdbsn = node->fms.pdbsn;
    q.plan = plan_of(node);
    q.tags = node->fms.tag_names;
    q.fields = node->fms.field_names;
    q.addresses = node->fms.addresses;
    if (code == PVN_REQ_LOOKUP || code == PVN_REQ_ADD_BLOCK || code == PVN_REQ_DELETE_BLOCK) {
      q.flags |= wire::kWithNames;
    }
    if (code != PVN_REQ_READ && code != PVN_REQ_READ_ASYNC && code != PVN_REQ_LOOKUP) {
      q.data = node->fms.data;
      q.data_length = node->fms.data == nullptr ? 0 : node->fms.bufsize;
    }
    if (q.count > 0 && q.addresses == nullptr) return kBadArgument;
    if (allow_plan && (code == PVN_REQ_READ || code == PVN_REQ_READ_ASYNC) && same_plan_items(node, q.plan, q.count)) {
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
