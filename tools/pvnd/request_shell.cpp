#include "tools/pvnd/request_shell.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "services/pdb/status.h"

namespace pvn::pvnd {

namespace {

bool is_read(uint8_t code) { return code == PVN_REQ_READ || code == PVN_REQ_READ_ASYNC; }
bool is_write(uint8_t code) { return code == PVN_REQ_WRITE || code == PVN_REQ_WRITE_IDENTITY; }

// Buffers of a connection kept between requests up to this size; beyond
// it, trim() gives them back.
constexpr std::size_t kKeptBuffer = 1u << 20;

template <class V>
void trim_vector(V &v) {
  if (v.capacity() > kKeptBuffer / sizeof(typename V::value_type)) V().swap(v);
}

}  // namespace

RequestShell::~RequestShell() { release_plans(); }

void RequestShell::release_plans() {
  std::vector<uint32_t> held;
  held.reserve(plans_.size());
  for (const auto &[id, plan] : plans_) held.push_back(id);
  engine_.release_plans(held);
  plans_.clear();
}

bool RequestShell::may_administer(const wire::RequestFrame &q) {
  return q.code == PVN_REQ_ADD_BLOCK || q.code == PVN_REQ_DELETE_BLOCK || wire::is_file_request(q.code) ||
         is_write(q.code);
}

uint64_t RequestShell::fill_bound(const wire::RequestFrame &q) const {
  if (!is_read(q.code) && !is_write(q.code)) return 0;
  if ((q.flags & wire::kPlanItems) != 0) {
    const auto found = plans_.find(q.plan);
    return found == plans_.end() ? 0 : found->second.bufsize;
  }
  uint64_t total = 0;
  for (const DbAddress &a : q.addresses) total += static_cast<uint64_t>(std::max<int16_t>(a.SIZE, 0));
  return total;
}

void RequestShell::keep_plan(uint32_t plan, uint16_t count, uint32_t bufsize) {
  if (plans_.size() >= kMaxPlans && plans_.count(plan) == 0) release_plans();
  plans_[plan] = Plan{count, bufsize};
}

void RequestShell::plan_unknown(uint32_t id, std::vector<uint8_t> &out) const {
  wire::ReplyView unknown;
  unknown.flags = wire::kPlanUnknown;
  unknown.stamp = engine_.stamp();
  wire::encode_reply(id, unknown, out);
}

void RequestShell::refuse(uint32_t id, const wire::RequestFrame &q, uint16_t status, std::vector<uint8_t> &out) {
  wire::ReplyView reply;
  reply.status = status;
  reply.count = q.count;
  errors_.assign(q.count, status);
  reply.errors = errors_.data();
  reply.addresses = q.addresses.empty() ? nullptr : q.addresses.data();
  reply.stamp = engine_.stamp();
  wire::encode_reply(id, reply, out);
}

void RequestShell::trim() {
  trim_vector(errors_);
  trim_vector(data_);
}

RequestShell::Outcome RequestShell::execute(uint32_t id, wire::RequestFrame &q, uint16_t admin_refusal,
                                            std::vector<uint8_t> &out) {
  Outcome outcome;
  const bool read = is_read(q.code);
  // The items as they came; a read that names its plan's items leaves
  // them to the engine, which keeps them.
  DbAddress *addresses = q.addresses.empty() ? nullptr : q.addresses.data();
  const bool planned = (q.flags & wire::kPlanItems) != 0;
  if (planned) {
    const auto found = plans_.find(q.plan);
    if (found == plans_.end() || found->second.count != q.count || found->second.bufsize != q.bufsize) {
      plan_unknown(id, out);
      return outcome;
    }
  }
  // The reply buffer is what the items can fill, never more: a request
  // that asks for more (52 bytes asking for a 16 MiB reply) is refused
  // before anything is made for it. Other requests fill no data.
  const uint64_t bound = std::min<uint64_t>(fill_bound(q), max_frame_bytes_);
  const bool takes_data = read || is_write(q.code);
  if (takes_data && q.bufsize > bound) {
    outcome.status = pdb::kBadArgument;
    refuse(id, q, outcome.status, out);
    return outcome;
  }
  const uint32_t bufsize = takes_data ? q.bufsize : 0;
  errors_.resize(q.count);
  if (q.count > 0) std::memset(errors_.data(), 0, q.count * sizeof(uint16_t));
  wire::ReplyView reply;
  reply.count = q.count;
  reply.errors = errors_.data();
  reply.addresses = addresses;
  // A read's values are gathered straight into its reply frame; a write's
  // come from the frame, in the shell's data buffer.
  std::size_t start = 0;
  uint8_t *data = nullptr;
  if (read) {
    const std::size_t at = wire::begin_read_reply(id, bufsize, out, start);
    if (bufsize > 0) data = out.data() + at;
  } else if (bufsize > 0) {
    data_.resize(bufsize);
    std::memset(data_.data(), 0, bufsize);
    data = data_.data();
    if (!q.data.empty()) std::memcpy(data, q.data.data(), std::min<std::size_t>(q.data.size(), bufsize));
  }
  std::vector<char *> tags, fields;
  if (!q.names.empty()) {
    tags.resize(q.count);
    fields.resize(q.count);
    for (std::size_t i = 0; i < q.count; ++i) {
      tags[i] = q.names.data() + 2 * i * wire::kNameBuffer;
      fields[i] = tags[i] + wire::kNameBuffer;
    }
  }
  pdb::Request r;
  r.code = q.code;
  r.key = q.key;
  r.pdbsn = q.pdbsn;
  r.count = q.count;
  r.tags = tags.empty() ? nullptr : tags.data();
  r.fields = fields.empty() ? nullptr : fields.data();
  r.addresses = addresses;
  r.errors = errors_.data();
  r.data = data;
  r.bufsize = bufsize;
  r.file_type = q.file_type;
  r.file_name = q.file_name;
  r.plan = plans_.count(q.plan) != 0 ? q.plan : 0;
  r.plan_items = planned;
  pdb::RequestContext context;
  context.session = session_;
  context.admin_refusal = admin_refusal;
  if (q.code == PVN_REQ_WRITE_IDENTITY) {
    context.with_identity = true;
    context.identity.credential = q.identity.credential;
    context.identity.user = q.identity.user;
    // A password field that came with a user name is checked as well.
    context.identity.has_password = !context.identity.user.empty();
    std::memcpy(context.identity.password.data(), q.identity.password, wire::kPasswordField);
  }
  uint16_t status;
  try {
    status = engine_.handle(r, context);
  } catch (const std::exception &e) {
    outcome.failure = e.what();
    status = pdb::kNoMemory;
  }
  outcome.admin_refused = r.admin_refused;
  outcome.admin_granted = r.admin_granted;
  outcome.admin_withheld = r.admin_withheld;
  if (r.plan_gone) {
    // The engine has let the plan go since: the read frame begun is
    // taken back.
    plans_.erase(q.plan);
    out.resize(start);
    plan_unknown(id, out);
    return outcome;
  }
  outcome.status = status;
  reply.status = status;
  reply.pdbsn = r.pdbsn;
  reply.stamp = r.stamp;
  reply.plan = r.plan;
  if (q.code == PVN_REQ_LOOKUP && !q.names.empty()) {
    reply.flags = wire::kReplyNames;
    reply.names = q.names.data();
  }
  if (read) {
    // A read leaves the addresses as they came: they are not sent back,
    // nor the errors when all are 0.
    wire::end_read_reply(out, start, reply);
  } else {
    wire::encode_reply(id, reply, out);
  }
  // Only a read that went through holds its plan to these items: one
  // refused (a stale PDBSN, sizes that do not fit) left the plan as it was.
  if (read && status == pdb::kOk && r.plan != 0 && !planned) keep_plan(r.plan, q.count, bufsize);
  return outcome;
}

}  // namespace pvn::pvnd
