/*
 * Holds one process-wide State behind a mutex. The plugins' entry points feed it through
 * detail::submit, detail::wait and detail::stamp, and tests script it through the public
 * functions. submit copies the record into a Request and takes an answer from the node's queue,
 * then the common queue, then the defaults. It marks the record outstanding, then either completes
 * it at once or parks it in pending. A parked record is completed by a release, a delay thread or
 * a wait timeout. complete writes the results into the record, finishes it through the transport,
 * and wakes the waiters. Node and field names match case-insensitively, with ASCII letters
 * upper-cased.
 */
#include "tests/support/scripted_transport.h"

#include "platform/transport.h"
#include "tests/support/test_env.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace pvn::scripted {
namespace {

// Requests 7-10 copy kParameterBlockSize bytes starting at fms, so the record must extend at least
// that far past the offset of fms.
static_assert(offsetof(ScadaNode, fms) + kParameterBlockSize <= sizeof(ScadaNode),
              "the save/reload parameter block must fit the record");

// The answer chosen at submission is kept, so a later release, delay thread or timeout completes
// with that same answer; hold marks records that wait for a release instead of a timer.
struct Pending {
  Answer answer;
  bool hold = false;
};

struct State {
  std::mutex mutex;
  std::condition_variable completed;
  std::deque<Answer> common;
  // Searched linearly by upper-case name; answer(node, …) appends to an existing entry, so each
  // name appears once.
  std::vector<std::pair<std::string, std::deque<Answer>>> per_node;
  std::map<std::string, int> holds;  // upper-case node ("" any) -> count
  std::map<std::string, DbAddress> default_addresses;  // upper-case field
  std::map<std::string, std::vector<uint8_t>> default_values;
  uint32_t default_pdbsn = 1;
  std::map<std::string, uint32_t> stamps;          // upper-case node
  std::map<std::string, uint16_t> stamp_statuses;  // upper-case node
  // Keyed by record address; a record in this map has been submitted and not yet finished, and
  // wait() loops until it leaves.
  std::map<ScadaNode *, Pending> pending;
  std::vector<Request> requests;
  size_t waits = 0;
  size_t timeouts = 0;
  std::chrono::milliseconds wait_timeout{10000};
  // Delay and release_after threads, joined by reset and by the destructor.
  std::vector<std::thread> threads;

  // Joining here stops delay threads from touching State after it is destroyed.
  ~State() { join_threads(); }

  void join_threads() {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(mutex);
      running.swap(threads);
    }
    for (std::thread &t : running) {
      if (t.joinable()) t.join();
    }
  }
};

State &state() {
  static State s;
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    // Only ASCII letters change: 'a' (97) becomes 'A' (65), and every other byte is kept.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string name_of(const ScadaNode *node) {
  // The name is a fixed array that may have no NUL, so strnlen stops at the array's size.
  return std::string(node->name, strnlen(node->name, sizeof node->name));
}

std::string text_at(char **names, int index) {
  if (names == nullptr || names[index] == nullptr) return {};
  return names[index];
}

bool named(const ScadaNode *node, int index) {
  const FmsList &fms = node->fms;
  // An entry is named when either its tag or its field pointer is non-null and non-empty; unnamed
  // (free) entries get no defaults.
  const bool tag = fms.tag_names != nullptr && fms.tag_names[index] != nullptr &&
                   fms.tag_names[index][0] != '\0';
  const bool field = fms.field_names != nullptr && fms.field_names[index] != nullptr &&
                     fms.field_names[index][0] != '\0';
  return tag || field;
}

// Codes 1-6 carry an item list; the two read codes, PVN_REQ_READ and PVN_REQ_READ_ASYNC, carry one
// too.
bool has_items(uint8_t code) { return code >= 1 && code <= 6; }
bool is_read(uint8_t code) { return code == PVN_REQ_READ || code == PVN_REQ_READ_ASYNC; }

// The number of item entries the transport may look at.
int item_count(const ScadaNode *node) {
  const int count = node->fms.count;
  // A count of zero or below means no items; larger counts are clamped to capacity, so a count of
  // 10 with capacity 4 walks 4 entries.
  if (count <= 0) return 0;
  return std::min<int>(count, node->capacity);
}

Request record(Transport transport, ScadaNode *node, int identity_args, uintptr_t i1,
               uintptr_t i2, uintptr_t i3) {
  Request r;
  r.transport = transport;
  r.code = node->request;
  r.node = name_of(node);
  r.local = node->local;
  r.node_flag = node->node_flag;
  r.identity_args = identity_args;
  // The number of identity arguments decides the slots: 1 fills slot 0, 3 fill all three, and 0
  // leaves all three at zero.
  r.identity[0] = identity_args >= 1 ? i1 : 0;
  r.identity[1] = identity_args >= 3 ? i2 : 0;
  r.identity[2] = identity_args >= 3 ? i3 : 0;
  r.record = node;
  if (!has_items(r.code) && !is_read(r.code)) {
    // For save and reload, the record holds a raw parameter block where the FMS list would be, so
    // the block's bytes are copied instead of items.
    if (r.code >= PVN_REQ_SAVE && r.code <= PVN_REQ_RELOAD3) {
      const auto *base = reinterpret_cast<const uint8_t *>(node) + offsetof(ScadaNode, fms);
      r.parameters.assign(base, base + kParameterBlockSize);
    }
    return r;
  }
  const FmsList &fms = node->fms;
  r.key = fms.key;
  r.pdbsn = fms.pdbsn;
  r.refresh = fms.refresh;
  // The raw count is recorded, while items holds only the clamped number of entries.
  r.count = fms.count;
  const int count = item_count(node);
  for (int i = 0; i < count; ++i) {
    Item item;
    item.tag = text_at(fms.tag_names, i);
    item.field = text_at(fms.field_names, i);
    if (fms.addresses != nullptr) item.address = fms.addresses[i];
    if (fms.errors != nullptr) item.error = fms.errors[i];
    r.items.push_back(std::move(item));
  }
  r.bufsize = fms.bufsize;
  r.has_data = fms.data != nullptr;
  // bufsize bytes are copied from data as sent.
  if (fms.data != nullptr) r.data.assign(fms.data, fms.data + fms.bufsize);
  return r;
}

Answer take_answer(State &s, const std::string &node) {
  for (auto &[name, queue] : s.per_node) {
    // The node's own queue wins; when it is empty, the common queue is used. An empty default
    // Answer (status 0, no parts) leaves only the defaults.
    if (name == upper(node) && !queue.empty()) {
      Answer a = queue.front();
      queue.pop_front();
      return a;
    }
  }
  if (!s.common.empty()) {
    Answer a = s.common.front();
    s.common.pop_front();
    return a;
  }
  return Answer{};
}

bool take_hold(State &s, const std::string &node) {
  // The node's own holds are used before holds for any node (key ""), and one hold is used per
  // request; hold_next("", 2) holds the next two requests of any node.
  for (const std::string &key : {upper(node), std::string()}) {
    auto it = s.holds.find(key);
    if (it != s.holds.end() && it->second > 0) {
      --it->second;
      return true;
    }
  }
  return false;
}


void put_bytes(FmsList &fms, size_t offset, const std::vector<uint8_t> &bytes, size_t size) {
  if (fms.data == nullptr || offset >= fms.bufsize) return;
  // The copy is clipped to the value length, the item size and the space left in the buffer; an
  // 8-byte value with size 4 at offset 8 of a 10-byte buffer copies 2 bytes.
  const size_t n = std::min({bytes.size(), size, static_cast<size_t>(fms.bufsize) - offset});
  std::memcpy(fms.data + offset, bytes.data(), n);
}

// Writes the answer's results into the record, then status, then done.
// Called with the state's mutex held; the record is not touched after done.
void complete(State &s, ScadaNode *node, const Answer &a) {
  const uint8_t code = node->request;
  FmsList &fms = node->fms;
  // Status 0 applies defaults wherever the answer sets nothing; any other status writes only the
  // answer's own parts.
  const bool defaults = a.status == 0;
  if (has_items(code) || is_read(code)) {
    const int count = item_count(node);
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
      const bool in_use = named(node, i);
      // For lookups, a scripted address comes first; a scripted non-zero error on a named item
      // clears the address; otherwise status 0 gives the default.
      if (code == PVN_REQ_LOOKUP && fms.addresses != nullptr) {
        if (auto it = a.addresses.find(i); it != a.addresses.end()) {
          fms.addresses[i] = it->second;
        } else if (in_use && a.errors.count(i) != 0 && a.errors.at(i) != 0) {
          fms.addresses[i] = DbAddress{};
        } else if (in_use && defaults) {
          // The fallback is MACH float, TYPE 1, FID 1, SIZE 4, replaced by the field's default
          // when one is set; an IPN of 0 becomes index + 1, so item 2 gets IPN 3.
          DbAddress address = address_of(PVN_MACH_FLOAT, 1, 0, 1, 4);
          auto found = s.default_addresses.find(upper(text_at(fms.field_names, i)));
          if (found != s.default_addresses.end()) address = found->second;
          if (address.IPN == 0) address.IPN = static_cast<int16_t>(i + 1);
          fms.addresses[i] = address;
        }
      }
      // The size is read after the lookup has written the addresses, so read offsets use the
      // addresses just resolved.
      const int16_t size = fms.addresses != nullptr ? fms.addresses[i].SIZE : 0;
      if (is_read(code) && size > 0) {
        if (auto it = a.values.find(i); it != a.values.end()) {
          put_bytes(fms, offset, it->second, static_cast<size_t>(size));
        } else if (in_use && defaults) {
          auto found = s.default_values.find(upper(text_at(fms.field_names, i)));
          if (found != s.default_values.end()) {
            put_bytes(fms, offset, found->second, static_cast<size_t>(size));
          }
        }
      }
      // The offset grows by each positive size, including unnamed entries; with sizes 4, 0 and 8,
      // item 2's bytes go at offset 4.
      if (size > 0) offset += static_cast<size_t>(size);
      if (fms.errors != nullptr) {
        if (auto it = a.errors.find(i); it != a.errors.end()) {
          fms.errors[i] = it->second;
        } else if (in_use && defaults) {
          fms.errors[i] = 0;
        }
      }
    }
    // The raw data is written after the per-item values, so it overwrites them from offset 0.
    if (is_read(code) && !a.data.empty()) put_bytes(fms, 0, a.data, a.data.size());
    if (a.pdbsn) {
      fms.pdbsn = *a.pdbsn;
    } else if (defaults && (code == PVN_REQ_LOOKUP || code == PVN_REQ_DELETE_BLOCK ||
                            code == PVN_REQ_ADD_BLOCK)) {
      fms.pdbsn = s.default_pdbsn;
    }
  }
  // The limit is written with memcpy at the field's offset, for any request code.
  if (a.limit) {
    const uint32_t limit = *a.limit;
    std::memcpy(reinterpret_cast<uint8_t *>(node) + offsetof(ScadaNode, limit), &limit,
                sizeof limit);
  }
  // finish comes after every result is written; only then is the pending entry erased and the
  // waiters woken.
  transport::finish(node, a.status);
  s.pending.erase(node);
  s.completed.notify_all();
}

size_t release_matching(std::string_view node) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The records are collected first because complete erases them from pending while the loop would
  // still be walking it.
  std::vector<ScadaNode *> chosen;
  for (auto &[record, p] : s.pending) {
    if (node.empty() || upper(name_of(record)) == upper(node)) chosen.push_back(record);
  }
  for (ScadaNode *record : chosen) {
    // The answer is copied because complete erases the pending entry that holds it.
    const Answer a = s.pending.at(record).answer;
    complete(s, record, a);
  }
  return chosen.size();
}

}  // namespace

std::string Request::file_type() const {
  // The file type is the first 4 bytes, cut at the first NUL.
  if (parameters.size() < 4) return {};
  return std::string(reinterpret_cast<const char *>(parameters.data()),
                     strnlen(reinterpret_cast<const char *>(parameters.data()), 4));
}

std::string Request::file_name() const {
  if (parameters.size() < kParameterBlockSize) return {};
  const char *name = reinterpret_cast<const char *>(parameters.data()) + 4;
  // The name follows at offset 4, up to the remaining 260 bytes of the block.
  return std::string(name, strnlen(name, kParameterBlockSize - 4));
}

std::vector<uint8_t> text_of(std::string_view text, size_t size) {
  std::vector<uint8_t> out(size, 0);
  // Longer text is cut to size, and shorter text leaves zero padding: "AB" with size 4 gives 'A',
  // 'B', 0, 0.
  std::memcpy(out.data(), text.data(), std::min(text.size(), size));
  return out;
}

DbAddress address_of(uint8_t mach, uint8_t type, int16_t ipn, int16_t fid, int16_t size,
                     int16_t index) {
  DbAddress a{};
  a.MACH = mach;
  a.TYPE = type;
  a.IPN = ipn;
  a.FID = fid;
  a.INDEX = index;
  a.SIZE = size;
  return a;
}

void reset() {
  // Outstanding requests are completed first, so the join only waits out the sleeps of the delay
  // threads, which then find nothing pending.
  release_all();
  State &s = state();
  s.join_threads();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.common.clear();
  s.per_node.clear();
  s.holds.clear();
  s.default_addresses.clear();
  s.default_values.clear();
  s.default_pdbsn = 1;
  s.stamps.clear();
  s.stamp_statuses.clear();
  s.requests.clear();
  s.waits = 0;
  s.timeouts = 0;
  s.wait_timeout = std::chrono::milliseconds(10000);
}

std::string local_plugin_path() { return PVN_SCRIPTED_LOCAL; }
std::string remote_plugin_path() { return PVN_SCRIPTED_REMOTE; }

void plug_in() {
  // The overwrite flag 1 replaces any value already set.
  pvn::test_env::set("PVN_LOCALDB", PVN_SCRIPTED_LOCAL, 1);
  pvn::test_env::set("PVN_REMOTEDB", PVN_SCRIPTED_REMOTE, 1);
}

void set_stamp(std::string_view node, uint32_t stamp) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stamps[upper(std::string(node))] = stamp;
}

void set_stamp_status(std::string_view node, uint16_t status) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stamp_statuses[upper(std::string(node))] = status;
}

void answer(const Answer &a) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.common.push_back(a);
}

void answer(std::string_view node, const Answer &a) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An existing queue for the node takes the answer; otherwise a new entry is added.
  for (auto &[name, queue] : s.per_node) {
    if (name == upper(node)) {
      queue.push_back(a);
      return;
    }
  }
  s.per_node.emplace_back(upper(node), std::deque<Answer>{a});
}

size_t unused_answers() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t n = s.common.size();
  for (auto &entry : s.per_node) n += entry.second.size();
  return n;
}

void set_default_pdbsn(uint32_t pdbsn) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_pdbsn = pdbsn;
}

void set_default_address(std::string_view field, const DbAddress &address) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_addresses[upper(field)] = address;
}

void set_default_value(std::string_view field, std::vector<uint8_t> bytes) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_values[upper(field)] = std::move(bytes);
}

void hold_next(std::string_view node, int count) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Repeated calls add up: two calls with count 1 hold two requests.
  s.holds[upper(node)] += count;
}

size_t release(std::string_view node) {
  // An empty name would match every record in release_matching, so release returns 0 for it;
  // release_all passes an empty name to mean every record.
  if (node.empty()) return 0;
  return release_matching(node);
}

size_t release_all() { return release_matching({}); }

void release_after(std::chrono::milliseconds delay, std::string_view node) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The name is copied into the thread because the string_view may not outlive the call; an empty
  // name releases everything.
  s.threads.emplace_back([delay, name = std::string(node)] {
    std::this_thread::sleep_for(delay);
    release_matching(name);
  });
}

size_t pending() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.pending.size();
}

std::vector<Request> requests() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.requests;
}

std::vector<Request> requests_for(std::string_view node) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<Request> out;
  for (const Request &r : s.requests) {
    if (upper(r.node) == upper(node)) out.push_back(r);
  }
  return out;
}

size_t request_count() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.requests.size();
}

Request last_request() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.requests.empty() ? Request{} : s.requests.back();
}

void clear_requests() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.requests.clear();
}

size_t wait_count() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.waits;
}

size_t timeouts() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.timeouts;
}

void set_wait_timeout(std::chrono::milliseconds timeout) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.wait_timeout = timeout;
}

namespace detail {

void submit(Transport transport, ScadaNode *node, int identity_args, uintptr_t identity1,
            uintptr_t identity2, uintptr_t identity3) {
  // A null record is ignored and not recorded.
  if (node == nullptr) return;
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The request is recorded before it is answered, so requests that complete at once are logged
  // too.
  s.requests.push_back(record(transport, node, identity_args, identity1, identity2, identity3));
  const std::string name = name_of(node);
  Answer a = take_answer(s, name);
  // take_hold runs even when the answer holds, so a hold_next count is used up either way.
  const bool hold = take_hold(s, name) || a.hold;
  // The record is marked outstanding before any completion path, so finish always comes after it.
  transport::mark_outstanding(node);
  if (!hold && a.delay.count() == 0) {
    // The record enters pending before complete is called, because complete erases it from there.
    s.pending[node] = Pending{a, false};
    complete(s, node, a);
    return;
  }
  s.pending[node] = Pending{a, hold};
  if (!hold) {
    // The thread keeps only the record pointer and the delay; if a release or timeout finished the
    // record first, it finds nothing pending and returns.
    s.threads.emplace_back([node, delay = a.delay] {
      std::this_thread::sleep_for(delay);
      State &st = state();
      std::lock_guard<std::mutex> inner(st.mutex);
      auto it = st.pending.find(node);
      if (it == st.pending.end()) return;
      const Answer answer_copy = it->second.answer;
      complete(st, node, answer_copy);
    });
  }
}

void wait(Transport, ScadaNode *node) {
  if (node == nullptr) return;
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  ++s.waits;
  // The deadline is computed once, so spurious wakes and notifications for other records do not
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + s.wait_timeout;
  while (s.pending.count(node) != 0) {
    // On timeout, a record still pending is completed with its own answer, so the next loop check
    // ends the wait.
    if (s.completed.wait_until(lock, deadline) == std::cv_status::timeout &&
        s.pending.count(node) != 0) {
      ++s.timeouts;
      std::fprintf(stderr, "scripted transport: db_wait on node '%s' timed out: completing it\n",
                   name_of(node).c_str());
      const Answer a = s.pending.at(node).answer;
      complete(s, node, a);
    }
  }
}

uint16_t stamp(const char *node, uint32_t *stamp) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string name = upper(node);
  // A non-zero scripted status is returned instead of a stamp; a status of 0 counts as none set.
  if (const auto it = s.stamp_statuses.find(name); it != s.stamp_statuses.end() && it->second != 0) {
    return it->second;
  }
  const auto it = s.stamps.find(name);
  *stamp = it == s.stamps.end() ? 1 : it->second;
  return 0;
}

}  // namespace detail
}  // namespace pvn::scripted
