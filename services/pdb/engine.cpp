// Requests: lookup, read, write, write with identity, add and delete
// block, save and reload.
#include "services/pdb/engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process_exit.h"

#include "services/pdb/engine_util.h"
#include "services/pdb/values.h"

namespace pvn::pdb {

// The item arrays of a request.
struct Engine::Items {
  int count = 0;
  char *const *tags = nullptr;
  char *const *fields = nullptr;
  DbAddress *addresses = nullptr;
  uint8_t *data = nullptr;
  uint16_t *errors = nullptr;
  uint32_t bufsize = 0;

  // The items' values fit the data buffer: no SIZE below 0, and their sum
  // within bufsize (and a buffer when it is not 0).
  bool sizes_fit() const {
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
      const int16_t size = address(i).SIZE;
      if (size < 0) return false;
      total += static_cast<uint16_t>(size);
    }
    return total <= bufsize && (total == 0 || data != nullptr);
  }

  DbAddress address(int i) const {
    DbAddress a;
    std::memcpy(&a, addresses + i, sizeof a);
    return a;
  }
  void set_address(int i, const DbAddress &a) { std::memcpy(addresses + i, &a, sizeof a); }
  void set_error(int i, uint16_t e) { std::memcpy(errors + i, &e, sizeof e); }
  uint16_t error(int i) const {
    uint16_t e;
    std::memcpy(&e, errors + i, sizeof e);
    return e;
  }
};

namespace {

// The check of an engine whose host installed none: no identity is
// accepted.
uint16_t refuse_every_identity(const Identity &, std::string &) { return kIdentityRefused; }

// A first stamp that another engine of the same node (a server started
// again) is unlikely to have had: clients notice the change.
uint32_t first_stamp() {
  std::random_device device;
  uint32_t stamp = device();
  return stamp == 0 ? 1 : stamp;
}

}  // namespace

Engine::Engine(EngineOptions options)
    : options_(std::move(options)), db_(std::make_unique<Database>()), stamp_(first_stamp()),
      rng_(options_.seed) {
  if (options_.scan_thread) scan_thread_ = std::thread([this] { scan_thread_main(); });
}

Engine::~Engine() {
  if (!scan_thread_.joinable()) return;
  // At the process's end on some systems the thread is gone already, maybe
  // holding the scan's lock: neither the lock nor the thread is waited for.
  if (os_process_is_ending() != 0) {
    scan_thread_.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(scan_mutex_);
    scan_stop_ = true;
  }
  scan_cv_.notify_all();
  scan_thread_.join();
}

void Engine::install(std::unique_ptr<Database> db) {
  // A new database never keeps the PDBSN of the one it replaces.
  if (db_ && db->pdbsn == db_->pdbsn) {
    db->pdbsn = db_->pdbsn;
    db->bump_pdbsn();
  }
  db_ = std::move(db);
  staging_.clear();
  ++generation_;
}

LoadResult Engine::load_file(const std::string &path) {
  LoadResult r = load_database_file(env(), path, LoadLimits{options_.max_memory});
  std::lock_guard<std::mutex> lock(mutex_);
  if (r.database) {
    install(std::move(r.database));
    remember_stamp(path, r.stamp);
  } else {
    last_message_ = r.message;
  }
  return r;
}

LoadResult Engine::load_text(std::string_view text, const std::string &source_name) {
  LoadResult r = parse_database(text, source_name, LoadLimits{options_.max_memory});
  std::lock_guard<std::mutex> lock(mutex_);
  if (r.database) {
    install(std::move(r.database));
  } else {
    last_message_ = r.message;
  }
  return r;
}

void Engine::set_reload_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  reload_hook_ = std::move(hook);
}

void Engine::set_identity_check(IdentityCheck check) {
  std::lock_guard<std::mutex> lock(mutex_);
  identity_check_ = std::move(check);
}

void Engine::set_audit(Audit audit) {
  std::lock_guard<std::mutex> lock(mutex_);
  audit_ = std::move(audit);
}

void Engine::set_log(std::function<void(const std::string &)> log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = std::move(log);
}

uint32_t Engine::pdbsn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_->pdbsn;
}

std::string Engine::last_identity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_identity_;
}

std::string Engine::last_message() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_message_;
}

bool Engine::legacy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.legacy || db_->legacy;
}

const uint8_t *Engine::value_pointer(const DbAddress &a) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const BlockRef b = db_->block_at(a.TYPE, a.IPN);
  if (!b || a.FID < 0 || static_cast<std::size_t>(a.FID) >= b.type->fields.size()) return nullptr;
  return b.data + b.type->fields[a.FID].offset;
}

// --- Dispatch ---------------------------------------------------------------

uint16_t Engine::handle(Request &r, const RequestContext &context) {
  r.stamp = stamp();
  AdminTally{}.into(r);
  try {
    const uint8_t request = r.code;
    switch (request) {
      case PVN_REQ_SAVE:
        return save(r, context);
      case PVN_REQ_RELOAD1:
      case PVN_REQ_RELOAD2:
      case PVN_REQ_RELOAD3: {
        uint16_t status;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          admin_ = {};
          status = admit(r.key, context, true);
          admin_.into(r);
        }
        if (status == kOk) status = reload(r, context);
        r.stamp = stamp();
        return status;
      }
      case PVN_REQ_LOOKUP:
      case PVN_REQ_READ:
      case PVN_REQ_READ_ASYNC:
      case PVN_REQ_WRITE:
      case PVN_REQ_WRITE_IDENTITY:
      case PVN_REQ_ADD_BLOCK:
      case PVN_REQ_DELETE_BLOCK:
        break;
      default:
        return kBadRequest;
    }
    // The item arrays that the request needs must be there.
    Items items;
    if (r.count < 0 || r.count > kMaxRequestItems) return kBadArgument;
    items.count = r.count;
    items.tags = r.tags;
    items.fields = r.fields;
    items.addresses = r.addresses;
    items.data = r.data;
    items.errors = r.errors;
    const bool admin = request == PVN_REQ_ADD_BLOCK || request == PVN_REQ_DELETE_BLOCK;
    if (admin && r.count < 1) return kBadArgument;
    const bool plan_only = r.plan_items && (request == PVN_REQ_READ || request == PVN_REQ_READ_ASYNC);
    if (r.count > 0) {
      if ((items.addresses == nullptr && !plan_only) || items.errors == nullptr) return kBadArgument;
      if ((request == PVN_REQ_LOOKUP || admin) && (items.tags == nullptr || items.fields == nullptr)) {
        return kBadArgument;
      }
    }
    items.bufsize = r.bufsize;
    if ((request == PVN_REQ_WRITE || request == PVN_REQ_WRITE_IDENTITY) && !items.sizes_fit()) {
      return kBadArgument;
    }
    const uint32_t key = r.key;
    std::unique_lock<std::mutex> lock(mutex_);
    admin_ = {};
    // Whatever way the request ends, the caller learns what was decided
    // about administration (read under the lock, before it is let go).
    struct Tally {
      const AdminTally &seen;
      Request &r;
      std::unique_lock<std::mutex> &lock;
      ~Tally() {
        if (lock.owns_lock()) seen.into(r);
      }
    } tally{admin_, r, lock};
    uint16_t status = kOk;
    switch (request) {
      case PVN_REQ_LOOKUP:
        status = lookup(items);
        r.pdbsn = db_->pdbsn;
        return status;
      case PVN_REQ_READ:
      case PVN_REQ_READ_ASYNC:
        if (r.pdbsn != 0 && r.pdbsn != db_->pdbsn) return kStalePdbsn;
        return read(items, r, context);
      case PVN_REQ_WRITE_IDENTITY: {
        last_identity_ = context.identity.credential;
        std::string user;
        const IdentityCheck check = identity_check_ ? identity_check_ : IdentityCheck(refuse_every_identity);
        auto audit = audit_;
        // The check may take a while (a password hash): the database is
        // not held for it.
        lock.unlock();
        uint16_t verdict = check(context.identity, user);
        if (user.empty()) user = context.identity.user;
        lock.lock();
        if (verdict == kOk && r.pdbsn != 0 && r.pdbsn != db_->pdbsn) verdict = kStalePdbsn;
        // The attempt is recorded first, under the lock so that nothing
        // changes between the record and the write: a write that the trail
        // cannot record is not made.
        if (audit) {
          bool recorded = true;
          for (const AuditEntry &entry : audit_entries(items, user, verdict, false)) {
            recorded = audit(entry) && recorded;
          }
          if (!recorded && verdict == kOk) verdict = kNotAudited;
        }
        if (verdict == kOk) status = write(items, key, context);
        std::vector<AuditEntry> refused;
        if (audit && verdict == kOk) refused = audit_entries(items, user, verdict, true);
        admin_.into(r);
        lock.unlock();
        for (const AuditEntry &entry : refused) (void)audit(entry);
        return verdict != kOk ? verdict : status;
      }
      case PVN_REQ_WRITE:
        if (r.pdbsn != 0 && r.pdbsn != db_->pdbsn) return kStalePdbsn;
        return write(items, key, context);
      case PVN_REQ_ADD_BLOCK:
        status = add_block(items, key, context);
        break;
      case PVN_REQ_DELETE_BLOCK:
        status = delete_block(items, key, context);
        break;
    }
    items.set_error(0, status);
    r.pdbsn = db_->pdbsn;
    return status;
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  }
}

// --- Lookup -------------------------------------------------------------------

uint16_t Engine::lookup(Items &items) {
  last_field_ = {};
  // The next item's tag is looked for in the index while this one is
  // resolved.
  Database::TagQuery next;
  bool next_made = items.count > 0 && Database::make_query(bounded(items.tags[0]), next);
  for (int i = 0; i < items.count; ++i) {
    const Database::TagQuery query = next;
    const bool made = next_made;
    if (i + 1 < items.count) {
      next_made = Database::make_query(bounded(items.tags[i + 1]), next);
      if (next_made) db_->prefetch_tag(next);
    }
    DbAddress a = items.address(i);
    char *tag = items.tags[i];
    char *field = items.fields[i];
    const uint16_t error = resolve(tag, field, a, tag, field, made ? &query : nullptr);
    items.set_address(i, error == kOk || error == kUnknownType ? a : DbAddress{});
    items.set_error(i, error);
  }
  return kOk;
}

uint16_t Engine::resolve(const char *tag_name, const char *field_name, DbAddress &a, char *tag_out,
                         char *field_out, const Database::TagQuery *query) {
  const std::string_view tag = bounded(tag_name);
  const std::string_view field = bounded(field_name);
  char upper[kMaxFieldName];
  const bool field_fits = upper_copy(field, upper, sizeof upper);
  const std::string_view field_upper(upper, field_fits ? field.size() : 0);
  auto pseudo = [&]() -> const PseudoDef * {
    return field_fits && !field.empty() ? find_pseudo(field_upper) : nullptr;
  };
  // A field of a block: its own field, else a pseudo-field.
  auto in_block = [&](const BlockRef &b) -> uint16_t {
    if (field.empty()) {
      a = block_address(b);
      return kOk;
    }
    if (!field_fits) return kUnknownField;
    // Items of one lookup mostly name the same field of blocks of one type.
    int16_t fid;
    if (b.type == last_field_.type && field_upper == std::string_view(last_field_.name, last_field_.length)) {
      fid = last_field_.fid;
    } else {
      fid = b.type->find_field(field_upper);
      last_field_.type = b.type;
      last_field_.length = static_cast<uint8_t>(field_upper.size());
      std::memcpy(last_field_.name, field_upper.data(), field_upper.size());
      last_field_.fid = fid;
    }
    if (fid >= 0) {
      a = field_address(b, fid);
      return kOk;
    }
    if (const PseudoDef *p = pseudo()) return pseudo_resolve(*p, b, b.type->number, a);
    return kUnknownField;
  };

  if (!tag.empty()) {
    if (tag.size() > kMaxTagLength) return kTagTooLong;
    if (const BlockRef b = query != nullptr ? db_->find_tag(*query) : db_->find_tag(tag)) return in_block(b);
    if (!same_name(tag, "SYSTEM")) return kUnresolved;
    if (field.empty()) {
      a = system_address();
      return kOk;
    }
    const PseudoDef *p = pseudo();
    if (p != nullptr && p->scope == Scope::kNode) return pseudo_resolve(*p, {}, kSystemType, a);
    return kUnknownField;
  }
  if (!field.empty()) {
    // No tag: a node or type pseudo-field, or a field of the block that
    // the given address names.
    const PseudoDef *p = pseudo();
    if (p != nullptr && p->scope == Scope::kNode) return pseudo_resolve(*p, {}, kSystemType, a);
    if (p != nullptr && p->scope == Scope::kType) return pseudo_resolve(*p, {}, a.TYPE, a);
    if (a.TYPE == 0 || db_->type(a.TYPE) == nullptr) return kUnresolved;
    const BlockRef b = db_->block_at(a.TYPE, a.IPN);
    if (!b) return kNoBlockAtNumber;
    return in_block(b);
  }
  return resolve_by_number(a, tag_out, field_out);
}

// An address without names: the names are resolved from it. A block
// address (FID -1, or FID 0 with SIZE 0) gives the tag at that IPN; any
// other FID gives the field's name (and the tag, when a block is there).
uint16_t Engine::resolve_by_number(DbAddress &a, char *tag_out, char *field_out) {
  if (a.TYPE == 0) return kUnresolved;
  const BlockType *type = db_->type(a.TYPE);
  if (a.FID >= kSpecialFid) {
    const PseudoDef *p = pseudo_by_fid(a.FID);
    if (p == nullptr || !pseudo_known(*p)) return kNoFieldAtNumber;
    if (p->scope != Scope::kNode && type == nullptr) {
      return p->scope == Scope::kType ? kUnresolved : kNoFieldAtNumber;
    }
    put_name(field_out, p->name, kMaxFieldName);
    const int16_t size = p->size != 0 ? p->size : a.SIZE;
    if (p->scope == Scope::kNode) {
      a = DbAddress{p->mach, kSystemType, 0, p->fid, 0, size};
    } else {
      if (p->scope == Scope::kBlock) {
        if (const BlockRef b = db_->block_at(a.TYPE, a.IPN)) put_name(tag_out, b.tag(), kMaxTagLength);
      }
      a = DbAddress{p->mach, a.TYPE, a.IPN, p->fid, a.INDEX, size};
    }
    return kOk;
  }
  if (a.FID == kBlockFid || (a.FID == 0 && a.SIZE == 0)) {
    if (type == nullptr) return kUnresolved;
    if (a.IPN >= type->entries) return kUnresolved;  // past the end of the table
    const BlockRef b = db_->block_at(a.TYPE, a.IPN);
    if (!b) return kNoBlockAtNumber;
    put_name(tag_out, b.tag(), kMaxTagLength);
    a = block_address(b);
    return kOk;
  }
  if (type == nullptr || a.FID < 0 || static_cast<std::size_t>(a.FID) >= type->fields.size()) {
    return kNoFieldAtNumber;
  }
  const FieldDef &f = type->fields[a.FID];
  put_name(field_out, f.view(), kMaxFieldName);
  if (const BlockRef b = db_->block_at(a.TYPE, a.IPN)) put_name(tag_out, b.tag(), kMaxTagLength);
  a = DbAddress{f.mach, a.TYPE, a.IPN, a.FID, 0, static_cast<int16_t>(f.size)};
  return kOk;
}

// --- Read ---------------------------------------------------------------------

// A record read again with the same item addresses, while no block has
// been added or deleted, skips finding its values: its plan keeps where
// each one lies.
struct ReadPlan {
  uint64_t generation = 0;
  uint32_t total = 0;                    // the sum of the items' SIZE
  std::vector<DbAddress> addresses;      // the addresses the plan was made for
  std::vector<const uint8_t *> sources;  // null: the item takes the general path
  std::vector<uint32_t> general;         // the items that take it
  std::size_t uniform_size = 0;          // 4 or 8 when every item is a value of that size
  uint64_t used = 0;                     // the engine's plan clock at its last read
};

namespace {
constexpr std::size_t kPlanFrom = 64;  // items a read needs to get a plan
// A plan's values lie scattered over the blocks' storage, mostly one to a
// cache line: each load is asked for this many items ahead, so that many
// are on their way at once rather than the few the processor finds alone.
constexpr std::size_t kAhead = 64;

// The values of a plan whose items all have one size.
template <std::size_t kSize>
void gather(uint8_t *out, const uint8_t *const *sources, std::size_t count) {
  const std::size_t ahead = count > kAhead ? count - kAhead : 0;
  std::size_t i = 0;
  for (; i < ahead; ++i) {
    __builtin_prefetch(sources[i + kAhead]);
    std::memcpy(out + kSize * i, sources[i], kSize);
  }
  for (; i < count; ++i) std::memcpy(out + kSize * i, sources[i], kSize);
}
}  // namespace

uint16_t Engine::read(Items &items, Request &r, const RequestContext &context) {
  uint32_t &plan_id = r.plan;
  const std::size_t count = static_cast<std::size_t>(items.count);
  const auto found = plan_id == 0 ? plans_.end() : plans_.find(plan_id);
  ReadPlan *plan = found == plans_.end() ? nullptr : found->second.get();
  std::vector<DbAddress> own;  // a plan's items, when the plan is made again from them
  if (r.plan_items) {
    if (plan == nullptr || plan->addresses.size() != count) {
      r.plan_gone = true;
      return kOk;
    }
    items.addresses = plan->addresses.data();
    if (plan->generation != generation_) {
      own = plan->addresses;
      items.addresses = own.data();
    }
  }
  if (plan != nullptr && plan->generation == generation_ && plan->addresses.size() == count &&
      (r.plan_items || std::memcmp(plan->addresses.data(), items.addresses, count * sizeof(DbAddress)) == 0)) {
    if (plan->total > items.bufsize || (plan->total > 0 && items.data == nullptr)) return kBadArgument;
    plan->used = ++plan_clock_;
    // The values first, one store each; then the errors in one sweep.
    if (plan->uniform_size == 4) {
      gather<4>(items.data, plan->sources.data(), count);
    } else if (plan->uniform_size == 8) {
      gather<8>(items.data, plan->sources.data(), count);
    } else {
      uint32_t offset = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) __builtin_prefetch(plan->sources[i + kAhead]);  // null is no fault
        const auto size = static_cast<uint16_t>(plan->addresses[i].SIZE);
        if (plan->sources[i] != nullptr) std::memcpy(items.data + offset, plan->sources[i], size);
        offset += size;
      }
    }
    std::memset(items.errors, 0, count * sizeof(uint16_t));
    uint32_t offset = 0;
    std::size_t k = 0;
    for (const uint32_t i : plan->general) {
      for (; k < i; ++k) offset += static_cast<uint16_t>(plan->addresses[k].SIZE);
      const uint16_t error = read_item(plan->addresses[i], items.data + offset, context);
      std::memcpy(items.errors + i, &error, sizeof error);
    }
    return kOk;
  }
  if (!items.sizes_fit()) return kBadArgument;
  if (count < kPlanFrom) {
    read_direct(items, context, nullptr);
    return kOk;
  }
  if (plan == nullptr) {
    while (!plans_.empty() && (plans_.size() >= kReadPlans || plan_items_ + count > kReadPlanItems)) {
      const auto least = std::min_element(plans_.begin(), plans_.end(), [](const auto &a, const auto &b) {
        return a.second->used < b.second->used;
      });
      plan_items_ -= least->second->addresses.size();
      plans_.erase(least);
    }
    plan_id = next_plan_++;
    if (next_plan_ == 0) next_plan_ = 1;
    plan = (plans_[plan_id] = std::make_unique<ReadPlan>()).get();
  }
  plan_items_ -= plan->addresses.size();
  plan->generation = generation_;
  plan->used = ++plan_clock_;
  plan->addresses.assign(items.addresses, items.addresses + count);
  plan->sources.assign(count, nullptr);
  plan_items_ += count;
  read_direct(items, context, plan);
  plan->total = 0;
  plan->general.clear();
  plan->uniform_size = static_cast<uint16_t>(plan->addresses[0].SIZE);
  for (std::size_t i = 0; i < count; ++i) {
    plan->total += static_cast<uint16_t>(plan->addresses[i].SIZE);
    if (plan->sources[i] == nullptr) plan->general.push_back(static_cast<uint32_t>(i));
    if (plan->sources[i] == nullptr || plan->addresses[i].SIZE != plan->addresses[0].SIZE) {
      plan->uniform_size = 0;
    }
  }
  if (plan->uniform_size != 4 && plan->uniform_size != 8) plan->uniform_size = 0;
  return kOk;
}

void Engine::release_plans(const std::vector<uint32_t> &plans) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const uint32_t id : plans) {
    const auto found = plans_.find(id);
    if (found == plans_.end()) continue;
    plan_items_ -= found->second->addresses.size();
    plans_.erase(found);
  }
}

// Finds each value by TYPE, IPN and FID, keeping the tables of the item's
// type at hand while the following items are of the same type.
void Engine::read_direct(Items &items, const RequestContext &context, ReadPlan *plan) {
  const auto *address = reinterpret_cast<const uint8_t *>(items.addresses);
  int cached = -1;
  const BlockType::FieldKey *keys = nullptr;
  uint32_t key_count = 0;
  const uint16_t *slots = nullptr;
  uint32_t slot_count = 0;
  const uint8_t *storage = nullptr;
  uint32_t block_size = 0;
  uint32_t offset = 0;
  for (int i = 0; i < items.count; ++i, address += sizeof(DbAddress)) {
    const uint8_t mach = address[offsetof(DbAddress, MACH)];
    const uint8_t type = address[offsetof(DbAddress, TYPE)];
    uint16_t ipn, fid, size;
    std::memcpy(&ipn, address + offsetof(DbAddress, IPN), 2);
    std::memcpy(&fid, address + offsetof(DbAddress, FID), 2);
    std::memcpy(&size, address + offsetof(DbAddress, SIZE), 2);
    uint8_t *dst = items.data + offset;
    offset += size;
    if (type != cached) {
      cached = type;
      const BlockType *t = db_->type(type);
      keys = t ? t->field_keys.data() : nullptr;
      key_count = t ? static_cast<uint32_t>(t->field_keys.size()) : 0;
      slots = t ? t->slot_of_ipn.data() : nullptr;
      slot_count = t ? static_cast<uint32_t>(t->slot_of_ipn.size()) : 0;
      storage = t ? t->storage.data() : nullptr;
      block_size = t ? t->block_size : 0;
    }
    uint16_t error;
    if (fid < key_count && ipn < slot_count && slots[ipn] != kNoSlot) {
      const BlockType::FieldKey f = keys[fid];
      if (f.key == (uint32_t{size} | (uint32_t{mach & 0x0Fu} << 16))) {
        const uint8_t *src = storage + std::size_t{slots[ipn]} * block_size + f.offset;
        std::memcpy(dst, src, size);
        if (plan != nullptr) plan->sources[i] = src;
        error = kOk;
      } else {
        error = read_item(items.address(i), dst, context);
      }
    } else {
      error = read_item(items.address(i), dst, context);
    }
    std::memcpy(items.errors + i, &error, sizeof error);
  }
}

uint16_t Engine::read_item(const DbAddress &a, uint8_t *dst, const RequestContext &context) {
  if (a.TYPE == 0) return a.FID == kFindFid ? kUnknownType : kUnresolved;  // type 0 is reserved
  if (a.FID >= kSpecialFid) {
    const PseudoDef *p = pseudo_by_fid(a.FID);
    if (p == nullptr) return kUnknownField;
    if (!pseudo_known(*p)) return p->legacy_status;
    return pseudo_read(*p, a, dst, context);
  }
  const BlockType *t = db_->type(a.TYPE);
  if (a.TYPE != kSystemType && t == nullptr) return kUnknownType;
  if (a.FID == kBlockFid) {
    if (a.TYPE != kSystemType && !db_->block_at(a.TYPE, a.IPN)) return kNoBlockAtNumber;
    return a.SIZE == 0 ? kOk : kSizeMismatch;
  }
  if (t == nullptr || a.FID < 0 || static_cast<std::size_t>(a.FID) >= t->fields.size()) return kUnknownField;
  const BlockRef b = db_->block_at(a.TYPE, a.IPN);
  if (!b) return kNoBlockAtNumber;
  const FieldDef &f = t->fields[a.FID];
  if (a.SIZE != f.size) return kSizeMismatch;
  if ((a.MACH & 0x0F) != f.mach) return kTypeMismatch;
  std::memcpy(dst, b.data + f.offset, f.size);
  return kOk;
}

// --- Write --------------------------------------------------------------------

std::vector<AuditEntry> Engine::audit_entries(const Items &items, const std::string &user,
                                              uint16_t verdict, bool refused_only) const {
  std::vector<AuditEntry> entries;
  entries.reserve(static_cast<std::size_t>(items.count));
  for (int i = 0; i < items.count; ++i) {
    if (refused_only && items.error(i) == kOk) continue;
    AuditEntry entry;
    entry.user = user;
    const DbAddress a = items.address(i);
    if (const BlockType *t = a.TYPE > 0 ? db_->type(a.TYPE) : nullptr) {
      if (const BlockRef b = db_->block_at(a.TYPE, a.IPN)) {
        entry.tag = std::string(b.tag());
        if (a.FID >= 0 && static_cast<std::size_t>(a.FID) < t->fields.size()) {
          entry.field = std::string(t->fields[a.FID].view());
        }
      }
    }
    // An address that names nothing is recorded by its numbers.
    if (entry.tag.empty()) {
      entry.tag = '#';
      entry.tag += std::to_string(a.TYPE);
      entry.tag += '/';
      entry.tag += std::to_string(a.IPN);
    }
    if (entry.field.empty()) {
      entry.field = '#';
      entry.field += std::to_string(a.FID);
    }
    entry.outcome = verdict != kOk || !refused_only ? verdict : items.error(i);
    entries.push_back(std::move(entry));
  }
  return entries;
}

uint16_t Engine::write(Items &items, uint32_t key, const RequestContext &context) {
  uint32_t offset = 0;
  for (int i = 0; i < items.count; ++i) {
    const DbAddress a = items.address(i);
    const uint8_t *src = items.data + offset;
    offset += static_cast<uint16_t>(a.SIZE);
    if (!context.with_identity && needs_identity(a)) {
      items.set_error(i, kIdentityRequired);
      continue;
    }
    items.set_error(i, write_item(a, src, key, context));
  }
  return kOk;
}

bool Engine::needs_identity(const DbAddress &a) const {
  if (options_.identity_areas.empty() || a.TYPE <= 0 || a.FID < 0 || a.FID >= kSpecialFid) return false;
  const BlockType *t = db_->type(a.TYPE);
  if (t == nullptr) return false;
  const int16_t area_fid = t->find_field(kAreaField);
  if (area_fid < 0) return false;
  const BlockRef b = db_->block_at(a.TYPE, a.IPN);
  if (!b) return false;
  const uint8_t area = b.data[t->fields[area_fid].offset];
  return std::find(options_.identity_areas.begin(), options_.identity_areas.end(), area) !=
         options_.identity_areas.end();
}

uint16_t Engine::write_item(const DbAddress &a, const uint8_t *src, uint32_t key,
                            const RequestContext &context) {
  if (a.TYPE == 0) return kUnresolved;
  if (a.FID >= kSpecialFid) {
    const PseudoDef *p = pseudo_by_fid(a.FID);
    if (p == nullptr) return kUnknownField;
    if (!pseudo_known(*p)) return p->legacy_status;
    return pseudo_write(*p, a, src, key, context);
  }
  if (a.TYPE == kSystemType) return kReadOnly;
  const BlockType *t = db_->type(a.TYPE);
  if (t == nullptr) return kUnknownType;
  const BlockRef b = db_->block_at(a.TYPE, a.IPN);
  if (!b) return kNoBlockAtNumber;
  if (a.FID == kBlockFid) return kReadOnly;
  if (a.FID < 0 || static_cast<std::size_t>(a.FID) >= t->fields.size()) return kUnknownField;
  const FieldDef &f = t->fields[a.FID];
  if (a.SIZE != f.size) return kSizeMismatch;
  if ((a.MACH & 0x0F) != f.mach) return kTypeMismatch;
  return write_field(b, a.FID, src, key, context);
}

uint16_t Engine::admit(uint32_t key, const RequestContext &context, bool requested) {
  // Adding, deleting, saving and reloading always ask for administration;
  // a write asks with any key but the default group key (refusing that is
  // no guess at the key, nor a try of what the context withholds).
  const bool asks = requested || (key != kDefaultGroupKey && key != 0);
  if (context.admin_refusal != kOk) {
    admin_.withheld = admin_.withheld || asks;
    return context.admin_refusal;
  }
  if (key == options_.admin_key) {
    admin_.granted = true;
    return kOk;
  }
  admin_.refused = admin_.refused || asks;
  return kKeyRefused;
}

uint16_t Engine::write_field(BlockRef b, int16_t fid, const uint8_t *src, uint32_t key,
                             const RequestContext &context) {
  const BlockType &t = *b.type;
  const FieldDef &f = t.fields[fid];
  if (f.flags & kFieldReadOnly) return kReadOnly;
  if (f.flags & kFieldAdmin) {
    if (const uint16_t refused = admit(key, context); refused != kOk) return refused;
  } else if ((t.block_flags[b.slot] & kBlockLocked) && admit(key, context) != kOk) {
    return kLocked;
  }
  uint8_t *dst = b.data + f.offset;
  // A float or a double: finite, then kept through its value family or as it is.
  auto write_real = [&](auto v) -> uint16_t {
    std::memcpy(&v, src, sizeof v);
    if (!std::isfinite(v)) return kNotANumber;
    if (f.family >= 0) return store_value(t, b.data, f.family, v, std::nullopt);
    std::memcpy(dst, &v, sizeof v);
    return kOk;
  };
  switch (f.mach) {
    case kMachText: {
      const void *nul = std::memchr(src, 0, f.size);
      if (nul == nullptr) return kBadValue;
      const std::string_view text(reinterpret_cast<const char *>(src),
                                  static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - src));
      if (!valid_utf8(text)) return kBadValue;
      if (f.flags & kFieldLink) return write_link(b, text);
      if (f.family >= 0) {
        double v = 0;
        if (!parse_number(text, v)) return kNotANumber;
        return store_value(t, b.data, f.family, v, std::nullopt);
      }
      store_text(b.data, f, text);
      return kOk;
    }
    case kMachFloat:
      return write_real(float{});
    case kMachDouble:
      return write_real(double{});
    case kMachInt64: {
      int64_t v;
      std::memcpy(&v, src, 8);
      if (f.family >= 0) return store_value(t, b.data, f.family, static_cast<double>(v), v);
      std::memcpy(dst, &v, 8);
      return kOk;
    }
    default:
      std::memcpy(dst, src, f.size);
      return kOk;
  }
}

// A_NEXT: the chain link to the following block. The following block's
// A_PREV is kept in step; a block follows at most one other, and a chain
// never closes on itself.
uint16_t Engine::write_link(BlockRef b, std::string_view target) {
  const BlockType &t = *b.type;
  const std::string_view own = b.tag();
  const BlockRef old_next = db_->find_tag(field_text(b.data, t.fields[kFidNext]));
  if (target.empty()) {
    if (old_next && field_text(old_next.data, old_next.type->fields[kFidPrev]) == own) {
      store_text(old_next.data, old_next.type->fields[kFidPrev], "");
    }
    store_text(b.data, t.fields[kFidNext], "");
    return kOk;
  }
  if (target.size() > kMaxTagLength) return kBadLink;
  const BlockRef next = db_->find_tag(target);
  if (!next || next.data == b.data) return kBadLink;
  const std::string_view next_prev = field_text(next.data, next.type->fields[kFidPrev]);
  if (!next_prev.empty() && next_prev != own) return kBadLink;
  std::size_t steps = 0;
  for (BlockRef c = next; c; c = db_->find_tag(field_text(c.data, c.type->fields[kFidNext]))) {
    if (c.data == b.data || ++steps > db_->block_count()) return kBadLink;
  }
  if (old_next && old_next.data != next.data &&
      field_text(old_next.data, old_next.type->fields[kFidPrev]) == own) {
    store_text(old_next.data, old_next.type->fields[kFidPrev], "");
  }
  store_text(b.data, t.fields[kFidNext], next.tag());
  store_text(next.data, next.type->fields[kFidPrev], own);
  return kOk;
}

void Engine::unlink(BlockRef b) {
  const std::string_view own = b.tag();
  if (const BlockRef prev = db_->find_tag(field_text(b.data, b.type->fields[kFidPrev]));
      prev && field_text(prev.data, prev.type->fields[kFidNext]) == own) {
    store_text(prev.data, prev.type->fields[kFidNext], "");
  }
  if (const BlockRef next = db_->find_tag(field_text(b.data, b.type->fields[kFidNext]));
      next && field_text(next.data, next.type->fields[kFidPrev]) == own) {
    store_text(next.data, next.type->fields[kFidPrev], "");
  }
}

// --- Add and delete -----------------------------------------------------------

// Add: item 0 carries the new tag and the address that "A_FIND" gave (its
// TYPE and IPN; an IPN of -1, or one taken meanwhile, takes the lowest free
// entry).
uint16_t Engine::add_block(Items &items, uint32_t key, const RequestContext &context) {
  if (const uint16_t refused = admit(key, context, true); refused != kOk) return refused;
  std::string tag;
  if (const uint16_t rule = check_tag(bounded(items.tags[0]), tag); rule != kOk) return rule;
  if (db_->find_tag(tag)) return kBlockExists;
  const DbAddress a = items.address(0);
  BlockType *type = db_->type(a.TYPE);
  if (type == nullptr) return kUnknownType;
  // The entry that "A_FIND" gave is a hint: another add may have taken it
  // since, and then this one takes the lowest free entry.
  int16_t ipn = a.IPN;
  if (ipn < -1 || ipn >= type->entries) return kEntryTaken;
  if (ipn == -1 || db_->block_at(type->number, ipn)) {
    ipn = db_->free_ipn(*type);
    if (ipn < 0) return kTableFull;
  }
  if (db_->memory_bytes() + type->block_size > options_.max_memory) return kOverMemoryLimit;
  const BlockRef b = db_->add_block(*type, ipn, tag);
  // A new block starts locked: it is set up before it takes part.
  type->block_flags[b.slot] |= kBlockLocked;
  db_->bump_pdbsn();
  ++generation_;
  return kOk;
}

// Delete: item 0 names the block by its tag, or else by its address.
uint16_t Engine::delete_block(Items &items, uint32_t key, const RequestContext &context) {
  if (const uint16_t refused = admit(key, context, true); refused != kOk) return refused;
  const std::string_view tag = bounded(items.tags[0]);
  BlockRef b;
  if (!tag.empty()) {
    if (tag.size() > kMaxTagLength) return kTagTooLong;
    b = db_->find_tag(tag);
    if (!b) return kUnresolved;
  } else {
    const DbAddress a = items.address(0);
    b = db_->block_at(a.TYPE, a.IPN);
    if (!b) return kNoBlockAtNumber;
  }
  if (b.type->block_flags[b.slot] & kBlockLocked) return kLocked;
  unlink(b);
  for (auto it = staging_.begin(); it != staging_.end();) {
    it = (std::get<1>(it->first) == b.type->number && std::get<2>(it->first) == b.ipn)
             ? staging_.erase(it)
             : std::next(it);
  }
  db_->delete_block(b);
  db_->bump_pdbsn();
  ++generation_;
  return kOk;
}

// --- Save and reload ----------------------------------------------------------

namespace {

bool is_pdb(std::string_view type) {
  return type.size() == 3 && std::toupper(static_cast<unsigned char>(type[0])) == 'P' &&
         std::toupper(static_cast<unsigned char>(type[1])) == 'D' &&
         std::toupper(static_cast<unsigned char>(type[2])) == 'B';
}

}  // namespace

void Engine::remember_stamp(const std::string &path, const FileStamp &stamp) {
  std::error_code ec;
  const std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (stamps_.size() >= 64 && !stamps_.count(key)) stamps_.erase(stamps_.begin());
  stamps_[key] = stamp;
}

// A save writes the database's text to its own file (the one it was
// loaded from at first, whatever was reloaded since) or to the named one,
// after checking that the text loads again, and never over a file that
// another program has changed since this node read or saved it.
uint16_t Engine::save(Request &r, const RequestContext &context) {
  std::string path;
  std::string text;
  uint32_t structure = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    admin_ = {};
    const uint16_t refused = admit(r.key, context, true);
    admin_.into(r);
    if (refused != kOk) return refused;
    if (!is_pdb(r.file_type)) return kBadFileType;
    if (const uint16_t s = resolve_in_directory(options_.directory, std::string(r.file_name), db_->file, path);
        s != kOk) {
      return s;
    }
    text = serialize_database(*db_);
    structure = db_->structure_hash();
  }
  std::lock_guard<std::mutex> saving(save_mutex_);
  std::string why;
  uint16_t status = check_saved_text(text, structure, LoadLimits{options_.max_memory}, why);
  if (status == kOk) {
    std::error_code ec;
    const std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
    std::optional<FileStamp> expected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = stamps_.find(key); it != stamps_.end()) expected = it->second;
    }
    FileStamp written;
    status = write_file_atomic(env(), path, text, expected ? &*expected : nullptr, &written, &why);
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == kOk) {
      remember_stamp(path, written);
      return kOk;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  last_message_ = path + ": " + why;
  if (log_) log_(last_message_);
  return status;
}

// Phase 1 (request 9) begins a reload for the caller's session, phase 2
// (request 8) loads the named file beside the running database, phase 3
// (request 10) puts it in place. Anything that fails leaves the running
// database as it was and ends the reload.
uint16_t Engine::reload(const Request &r, const RequestContext &context) {
  constexpr uint8_t kBegin = 9, kLoad = 8;
  const uint8_t phase = r.code;
  if (phase == kBegin) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (reloads_.size() >= 64) reloads_.erase(reloads_.begin());
    reloads_[context.session] = nullptr;
    return kOk;
  }
  if (phase == kLoad) {
    std::string path;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = reloads_.find(context.session);
    if (it == reloads_.end()) return kNoReload;
    uint16_t status = is_pdb(r.file_type) ? kOk : kBadFileType;
    if (status == kOk) {
      status = resolve_in_directory(options_.directory, std::string(r.file_name), db_->file, path);
    }
    if (status != kOk) {
      reloads_.erase(it);
      return status;
    }
    lock.unlock();
    LoadResult loaded = load_database_file(env(), path, LoadLimits{options_.max_memory});
    lock.lock();
    const auto again = reloads_.find(context.session);
    if (loaded.status != kOk) {
      if (again != reloads_.end()) reloads_.erase(again);
      last_message_ = loaded.message;
      if (log_) log_(loaded.message);
      return loaded.status;
    }
    if (again == reloads_.end()) return kNoReload;
    remember_stamp(path, loaded.stamp);
    again->second = std::move(loaded.database);
    return kOk;
  }
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = reloads_.find(context.session);
    if (it == reloads_.end() || it->second == nullptr) return kNoReload;
    std::unique_ptr<Database> db = std::move(it->second);
    reloads_.erase(it);
    db->file = db_->file;  // the node's own file stays the one it was given
    db->pdbsn = db_->pdbsn;
    db->bump_pdbsn();
    install(std::move(db));
    filters_.clear();
    uint32_t stamp = stamp_.load(std::memory_order_relaxed) + 1;
    if (stamp == 0) stamp = 1;
    stamp_.store(stamp, std::memory_order_release);
    hook = reload_hook_;
  }
  if (hook) hook();
  return kOk;
}

}  // namespace pvn::pdb
