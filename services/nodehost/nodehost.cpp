// The node services over the configuration file: one table of nodes,
// guarded by one mutex, built from pvn.toml on first use and changed only
// by nodehost_reload. Node stamps are not kept here: the transport that
// serves a node gives them.
#include "platform/nodehost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_boundary.h"
#include "common/name_fold.h"
#include "platform/eventjrnl.h"
#include "services/config/config.h"

namespace pvn {
namespace {

constexpr uint16_t kOk = 0;
constexpr uint16_t kAddressResolved = 1960;
// Room for the host part of an address in the resolved block, from offset 20; a host this long or
// longer is left out, while the port is still stored.
constexpr size_t kHostField = 36;
constexpr uint32_t kDefaultAdminKey = 0x06176D69u;

// What the node services have to say goes to the event journal, not to
// the caller's stderr.
void journal(uint32_t severity, const std::string &text) {
  (void)OstraEventLog(severity, 0, 0, 0, ("pvn node services: " + text).c_str(), 0);
}

// One configured node, copied from the configuration when the table is built; its position in
// State::nodes gives its node number.
struct Node {
  std::string name;
  bool local = false;
  // 0 when the configuration asks for the node's stamp to be watched, 1 otherwise.
  uint8_t node_flag = 0;
  bool legacy = false;
  std::string address;
  std::string database;
  std::string physical_name;
  std::string machine_name;
  uint16_t startup_flag = 0;
  uint16_t shared_memory = 0;
};

// Everything the entries answer from, replaced as a whole by build_from; only generation carries
// over a rebuild, one higher each time.
struct State {
  bool loaded = false;
  uint16_t config_status = 0;
  std::string config_error;
  std::shared_ptr<const config::Config> config;
  std::vector<Node> nodes;  // node number = position + 1
  std::string own_node;
  uint16_t own_startup_flag = 0;
  std::string physical_name;
  std::string machine_name;
  uint32_t generation = 0;
};

std::mutex g_mutex;
State g_state;

// Where stamps come from: the transport that serves the node (0 local,
// 1 remote), which asks the node's database or keeps what its last answer
// carried. Guarded by its own mutex: a source may call back into the
// services (the local transport asks for the database path).
std::mutex g_source_mutex;
nodehost_stamp_source g_sources[2] = {nullptr, nullptr};

bool same_name(std::string_view a, std::string_view b) { return names::equal(a, b); }

// Reads a caller's node name without going past its 9th byte.
uint16_t take_name(const char *node, std::string &name) {
  if (node == nullptr) return NODEHOST_E_BAD_ARGUMENT;
  // Reads bytes 0 through kMaxNodeName and stops at the first NUL, so the caller's string is never
  // read past that point; a name of up to kMaxNodeName bytes is accepted, and with no NUL in that
  // range the result is NODEHOST_E_NAME_TOO_LONG.
  for (size_t i = 0; i <= config::kMaxNodeName; ++i) {
    if (node[i] == '\0') {
      name.assign(node, i);
      return kOk;
    }
  }
  return NODEHOST_E_NAME_TOO_LONG;
}

// Multi-byte fields go through memcpy, so blocks need no alignment and hold the host's byte order.
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t get16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
uint32_t get32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

// The status pointer may be null; the result is then dropped.
void report(uint16_t *status, uint16_t value) {
  if (status != nullptr) *status = value;
}

// Copies text into a buffer of size bytes: 1301 (and an empty buffer) when
// it does not fit.
uint16_t copy_out(const std::string &text, char *buffer, size_t size) {
  if (buffer == nullptr) return NODEHOST_E_BAD_ARGUMENT;
  // size must hold the text and its NUL: text of 5 characters fits in size 6 but not in size 5;
  // size 0 fails without writing anything.
  if (text.size() + 1 > size) {
    if (size > 0) buffer[0] = '\0';
    return NODEHOST_E_PATH_TOO_LONG;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return kOk;
}

// Writes at most 8 bytes of a name into a 9-byte slot, NUL-padded.
void put_slot(char *slot, const std::string &name) {
  std::memset(slot, 0, 9);
  std::memcpy(slot, name.data(), name.size() < 8 ? name.size() : 8);
}

void build_from(State &state, const config::LoadResult &loaded) {
  // The generation is read before the state is reset, so it rises by one on every build, failed
  // ones included; nodehost_node_stamps hands it out so a caller can tell that its stamps came
  // from an earlier table.
  const uint32_t generation = state.generation + 1;
  state = State{};
  state.loaded = true;
  state.generation = generation;
  // A failed load still marks the state loaded, so later calls report config_status instead of
  // loading again; config stays null, and each call that reads it checks config_status first.
  if (!loaded.ok()) {
    state.config_status = NODEHOST_E_CONFIG;
    state.config_error = loaded.error;
    journal(EVENTJRNL_SEVERITY_ERROR, "configuration not loaded: " + loaded.error);
    return;
  }
  const config::Config &cfg = *loaded.config;
  state.config = loaded.config;
  for (const std::string &warning : cfg.warnings) {
    journal(EVENTJRNL_SEVERITY_WARNING, "configuration: " + warning);
  }
  for (const config::NodeConfig &source : cfg.nodes) {
    Node node;
    node.name = source.name;
    node.local = source.local;
    node.legacy = source.legacy;
    node.address = source.address;
    node.database = source.database;
    // An empty physical or machine name falls back to the node's own name.
    node.physical_name = source.physical_name.empty() ? source.name : source.physical_name;
    node.machine_name = source.machine_name.empty() ? source.name : source.machine_name;
    node.startup_flag = source.startup_flag;
    node.shared_memory = source.shared_memory;
    node.node_flag = source.watch_stamp ? 0 : 1;
    state.nodes.push_back(std::move(node));
  }
  state.own_node = cfg.own_node;
  state.own_startup_flag = cfg.startup_flag;
  state.physical_name = cfg.physical_name;
  state.machine_name = cfg.machine_name;
}

// The state, loaded on first use. Call with the mutex held.
State &state() {
  // The table is built from config::current on the first call that asks for the state.
  if (!g_state.loaded) build_from(g_state, config::current());
  return g_state;
}

// Linear search comparing with names::equal; the first node that matches wins.
Node *find(State &s, std::string_view name) {
  for (Node &node : s.nodes) {
    if (same_name(node.name, name)) return &node;
  }
  return nullptr;
}

// Common start of the calls that take a node name.
uint16_t find_named(State &s, const char *node, Node *&found) {
  found = nullptr;
  // A failed configuration fails every named lookup with its own status before the name is even
  // read.
  if (s.config_status != kOk) return s.config_status;
  std::string name;
  if (uint16_t status = take_name(node, name); status != kOk) return status;
  found = find(s, name);
  if (found == nullptr) return NODEHOST_E_UNKNOWN_NODE;
  return kOk;
}

// The node number is one plus the node's position in the table, so the third node is number 3; a
// rebuild can change it.
uint16_t number_of(const State &s, const Node *node) {
  return static_cast<uint16_t>(node - s.nodes.data() + 1);
}

std::string own_physical(const State &s) {
  if (!s.physical_name.empty()) return s.physical_name;
  return s.own_node;
}

std::string own_machine(const State &s) {
  if (!s.machine_name.empty()) return s.machine_name;
  return s.own_node;
}

// Lays out the block: magic at 0, the name from 4, the kind at 13, node_flag at 14, the node
// number at 16, the port at 18 and the host at 20. For an address ending in ':5020', rfind finds
// the last colon, 5020 goes to offset 18 and the text before the colon goes to offset 20; an
// address with no colon leaves both fields zero.
void fill_block(const State &s, const Node &node, uint8_t *block) {
  std::memset(block, 0, NODEHOST_ADDRESS_BLOCK_SIZE);
  put32(block, NODEHOST_BLOCK_MAGIC);
  std::memcpy(block + 4, node.name.data(), node.name.size());
  block[13] = node.local ? NODEHOST_KIND_LOCAL : NODEHOST_KIND_REMOTE;
  block[14] = node.node_flag;
  put16(block + 16, number_of(s, &node));
  const size_t colon = node.address.rfind(':');
  if (colon != std::string::npos) {
    put16(block + 18, static_cast<uint16_t>(std::strtoul(node.address.c_str() + colon + 1,
                                                         nullptr, 10)));
    if (colon < kHostField) std::memcpy(block + 20, node.address.data(), colon);
  }
}

void resolve(uint16_t *status, const char *node, uint8_t *block, bool confirm) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State &s = state();
  if (block == nullptr) return report(status, NODEHOST_E_BAD_ARGUMENT);
  Node *found = nullptr;
  const uint16_t result = find_named(s, node, found);
  if (result != kOk && result != kAddressResolved) {
    // A failed resolution clears the caller's block, but a failed confirmation leaves the block as
    // given.
    if (!confirm) std::memset(block, 0, NODEHOST_ADDRESS_BLOCK_SIZE);
    return report(status, result);
  }
  // Confirmation compares the magic, the node number and the name with its NUL, so a block filled
  // for another node, or filled before a reload that moved this node, is refused.
  if (confirm) {
    // The block must be one that a resolution filled for this node.
    if (get32(block) != NODEHOST_BLOCK_MAGIC || get16(block + 16) != number_of(s, found) ||
        std::memcmp(block + 4, found->name.c_str(), found->name.size() + 1) != 0) {
      return report(status, NODEHOST_E_NOT_RESOLVED);
    }
  } else {
    fill_block(s, *found, block);
  }
  report(status, result);
}

// Pages through every node not named like the own node. cursor is a 1-based position in that list,
// with 0 meaning the start. Each call writes up to max slots of 9 bytes, or 27 bytes when the
// physical and machine names are included, and moves the cursor past what it wrote.
void list(uint16_t *status, uint16_t max, uint32_t *cursor, uint16_t *more, char *out,
          uint16_t *count, bool entries) {
  std::lock_guard<std::mutex> lock(g_mutex);
  State &s = state();
  // more and count are zeroed before the argument check, so a failed call leaves zero in any of
  // them that is not null.
  if (more != nullptr) *more = 0;
  if (count != nullptr) *count = 0;
  if (cursor == nullptr || more == nullptr || out == nullptr || count == nullptr) {
    return report(status, NODEHOST_E_BAD_ARGUMENT);
  }
  if (s.config_status != kOk) return report(status, s.config_status);
  std::vector<const Node *> listed;
  for (const Node &node : s.nodes) {
    if (!same_name(node.name, s.own_node)) listed.push_back(&node);
  }
  const uint32_t start = *cursor == 0 ? 1 : *cursor;
  uint16_t delivered = 0;
  const size_t slot = entries ? 27 : 9;
  // With 5 nodes listed and max 2, paging from cursor 0 delivers 2, then 2, then 1, with more set
  // to 1 each time, and leaves the cursor at 6; the next call delivers 0 with more 0, which ends
  // the paging.
  for (uint32_t position = start; position <= listed.size() && delivered < max; ++position) {
    const Node &node = *listed[position - 1];
    char *target = out + static_cast<size_t>(delivered) * slot;
    put_slot(target, node.name);
    if (entries) {
      put_slot(target + 9, node.physical_name);
      put_slot(target + 18, node.machine_name);
    }
    ++delivered;
  }
  *cursor = start + delivered;
  *more = delivered > 0 ? 1 : 0;
  *count = delivered;
  report(status, kOk);
}

}  // namespace
}  // namespace pvn

using namespace pvn;

// An exception never leaves an entry: a call that fails inside reports
// NODEHOST_E_NO_MEMORY.
extern "C" {

void nodehost_resolve_address(uint16_t *status, const char *node, uint8_t *block) {
  guarded_or([&] {
    resolve(status, node, block, false);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

void nodehost_confirm_address(uint16_t *status, const char *node, uint8_t *block) {
  guarded_or([&] {
    resolve(status, node, block, true);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

void nodehost_address_flags(uint16_t *status, const uint8_t *block, uint8_t *node_flag,
                            uint8_t *local) {
  guarded_or([&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (block == nullptr || node_flag == nullptr || local == nullptr) {
      return report(status, NODEHOST_E_BAD_ARGUMENT);
    }
    // Only the magic and a NUL at offset 12 are checked, so the name from offset 4 is at most 8
    // bytes; the node number is not compared here.
    if (get32(block) != NODEHOST_BLOCK_MAGIC || block[12] != '\0') {
      *node_flag = 0;
      *local = 0;
      return report(status, NODEHOST_E_NOT_RESOLVED);
    }
    const std::string name(reinterpret_cast<const char *>(block + 4));
    // The live table is used first; when the named node is gone, the flags stored in the block are
    // still given out, along with NODEHOST_E_UNKNOWN_NODE.
    if (const Node *found = find(s, name); found != nullptr) {
      *node_flag = found->node_flag;
      *local = found->local ? 1 : 0;
      return report(status, kOk);
    }
    *node_flag = block[14];
    *local = block[13] == NODEHOST_KIND_LOCAL ? 1 : 0;
    report(status, NODEHOST_E_UNKNOWN_NODE);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

void nodehost_shared_memory_size(uint16_t *status, const char *node, uint16_t *size) {
  guarded_or([&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (size == nullptr) return report(status, NODEHOST_E_BAD_ARGUMENT);
    *size = 0;
    Node *found = nullptr;
    if (uint16_t result = find_named(s, node, found); result != kOk) return report(status, result);
    // A node configured with no shared memory reports NODEHOST_E_NO_SHARED_MEMORY and leaves size
    // at 0.
    if (found->shared_memory == 0) return report(status, NODEHOST_E_NO_SHARED_MEMORY);
    *size = found->shared_memory;
    report(status, kOk);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

uint16_t nodehost_node_entry(const char *node, uint8_t *entry) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (entry == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    Node *found = nullptr;
    if (uint16_t result = find_named(s, node, found); result != kOk) return result;
    // The entry holds the name from offset 0, NODEHOST_ENTRY_MARK at 17 and the node number at 18;
    // nodehost_node_record checks all three, and a NUL at 16.
    std::memset(entry, 0, NODEHOST_ENTRY_SIZE);
    std::memcpy(entry, found->name.data(), found->name.size());
    entry[17] = NODEHOST_ENTRY_MARK;
    put16(entry + 18, number_of(s, found));
    return kOk;
  });
}

uint16_t nodehost_node_record(const uint8_t *entry, uint8_t *record) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (entry == nullptr || record == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    if (s.config_status != kOk) return s.config_status;
    const uint16_t number = get16(entry + 18);
    // The entry's number picks the node directly, and the entry's name must still match that node,
    // so an entry made before a reload that reordered the table is refused.
    if (entry[17] != NODEHOST_ENTRY_MARK || entry[16] != '\0' || number == 0 ||
        number > s.nodes.size()) {
      return NODEHOST_E_BAD_ENTRY;
    }
    const Node &node = s.nodes[number - 1];
    if (!same_name(node.name, reinterpret_cast<const char *>(entry))) return NODEHOST_E_BAD_ENTRY;
    std::memset(record, 0, NODEHOST_RECORD_SIZE);
    put32(record, NODEHOST_RECORD_MAGIC);
    put16(record + 4, number);
    // Offset 6 holds the number XORed with 0x5A5A as a check: number 3 stores 0x5A59, and
    // nodehost_node_index refuses a record in which the two disagree.
    put16(record + 6, static_cast<uint16_t>(number ^ 0x5A5A));
    std::memcpy(record + 8, node.name.data(), node.name.size());
    return kOk;
  });
}

uint16_t nodehost_node_index(const uint8_t *record, uint16_t *index) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (record == nullptr || index == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    if (s.config_status != kOk) return s.config_status;
    const uint16_t number = get16(record + 4);
    // Checks the magic, the number against its XOR copy and against the table's size, the NUL at
    // 16 that ends the name field, and the name against the node with that number.
    if (get32(record) != NODEHOST_RECORD_MAGIC || get16(record + 6) != (number ^ 0x5A5A) ||
        number == 0 || number > s.nodes.size() || record[16] != '\0' ||
        !same_name(s.nodes[number - 1].name, reinterpret_cast<const char *>(record + 8))) {
      return NODEHOST_E_BAD_ENTRY;
    }
    *index = number;
    return kOk;
  });
}

uint16_t nodehost_node_stamps(uint16_t index, uint32_t *first, uint32_t *second,
                              uint32_t *third) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    // The name, kind and generation are copied under g_mutex, and that lock is released before the
    // source runs: a source that calls back into these entries takes g_mutex itself, and a
    // std::mutex cannot be taken twice by one thread.
    std::string name;
    bool local;
    uint32_t generation;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      State &s = state();
      if (first == nullptr || second == nullptr || third == nullptr) return NODEHOST_E_BAD_ARGUMENT;
      if (s.config_status != kOk) return s.config_status;
      if (index == 0 || index > s.nodes.size()) return NODEHOST_E_BAD_ENTRY;
      name = s.nodes[index - 1].name;
      local = s.nodes[index - 1].local;
      generation = s.generation;
    }
    nodehost_stamp_source source;
    {
      std::lock_guard<std::mutex> lock(g_source_mutex);
      // Local nodes use source 0 and remote nodes source 1, matching nodehost_set_stamp_source,
      // where any nonzero remote selects slot 1.
      source = g_sources[local ? 0 : 1];
    }
    // Asked outside every lock: the source may load a database.
    if (source == nullptr) return NODEHOST_E_NO_STAMP;
    uint32_t stamp = 0;
    // On success the outputs are the node number, the table's generation and the source's stamp;
    // when the source fails, its status is returned and the outputs stay untouched.
    if (const uint16_t status = source(name.c_str(), &stamp); status != kOk) return status;
    *first = index;
    *second = generation;
    *third = stamp;
    return kOk;
  });
}

void nodehost_set_stamp_source(int remote, nodehost_stamp_source source) {
  guarded_void([&] {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    // A null source clears the slot, after which stamps for that kind report NODEHOST_E_NO_STAMP.
    g_sources[remote != 0 ? 1 : 0] = source;
  });
}

void nodehost_my_node_name(uint16_t *status, char *name17) {
  guarded_or([&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (name17 == nullptr) return report(status, NODEHOST_E_BAD_ARGUMENT);
    // The whole buffer is zeroed first, so a failure leaves an empty name and the bytes after a
    // copied name are zero.
    std::memset(name17, 0, NODEHOST_NAME_BUFFER);
    if (s.config_status != kOk) return report(status, s.config_status);
    if (s.own_node.empty()) return report(status, NODEHOST_E_NO_LOCAL_NODE);
    std::memcpy(name17, s.own_node.data(), s.own_node.size());
    report(status, kOk);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

void nodehost_startup_flag(uint16_t *status, const char *node, uint16_t *flag) {
  guarded_or([&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (flag == nullptr) return report(status, NODEHOST_E_BAD_ARGUMENT);
    *flag = 0;
    if (s.config_status != kOk) return report(status, s.config_status);
    std::string name;
    if (uint16_t result = take_name(node, name); result != kOk) return report(status, result);
    // The own node is checked first and answers with the configuration's own startup flag, even
    // when no node of that name is in the table.
    if (!s.own_node.empty() && same_name(name, s.own_node)) {
      *flag = s.own_startup_flag;
      return report(status, kOk);
    }
    const Node *found = find(s, name);
    if (found == nullptr) return report(status, NODEHOST_E_UNKNOWN_NODE);
    *flag = found->startup_flag;
    report(status, kOk);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

void nodehost_physical_node_name(uint16_t *status, char *name) {
  guarded_or([&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (name == nullptr) return report(status, NODEHOST_E_BAD_ARGUMENT);
    name[0] = '\0';
    if (s.config_status != kOk) return report(status, s.config_status);
    if (s.own_node.empty()) return report(status, NODEHOST_E_NO_LOCAL_NODE);
    const std::string physical = own_physical(s);
    std::memcpy(name, physical.c_str(), physical.size() + 1);
    report(status, kOk);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

// The two numeric arguments are ignored; the call only reports whether the configuration loaded
// and names an own node.
void nodehost_machine_name(uint16_t *status, uint32_t, uint32_t) {
  guarded_or([&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (s.config_status != kOk) return report(status, s.config_status);
    report(status, s.own_node.empty() ? uint16_t{NODEHOST_E_NO_LOCAL_NODE} : kOk);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

void nodehost_list_nodes(uint16_t *status, uint16_t max, uint32_t *cursor, uint16_t *more,
                         char *names9, uint16_t *count) {
  guarded_or([&] {
    list(status, max, cursor, more, names9, count, false);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

void nodehost_list_node_entries(uint16_t *status, uint16_t max, uint32_t *cursor,
                                uint16_t *more, char *entries27, uint16_t *count) {
  guarded_or([&] {
    list(status, max, cursor, more, entries27, count, true);
  }, [status]() noexcept { report(status, NODEHOST_E_NO_MEMORY); });
}

uint8_t nodehost_own_node(char *name9) {
  return guarded(uint8_t{0}, [&]() -> uint8_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (name9 == nullptr) return 0;
    std::memset(name9, 0, 9);
    if (s.config_status != kOk || s.own_node.empty()) return 0;
    // Returns 1 with the own node's name in a zero-padded 9-byte slot, cut to 8 bytes; returns 0
    // with an empty slot when the configuration failed or names no own node.
    put_slot(name9, s.own_node);
    return 1;
  });
}

uint16_t nodehost_transport_path(int remote, char *path, size_t size) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (path == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    // A non-empty PVN_REMOTEDB or PVN_LOCALDB overrides the configuration and is returned even
    // when the configuration failed to load.
    const char *env = std::getenv(remote ? "PVN_REMOTEDB" : "PVN_LOCALDB");
    if (env != nullptr && env[0] != '\0') return copy_out(env, path, size);
    // This check comes before config is dereferenced, because config is null after a failed load.
    if (s.config_status != kOk) {
      if (size > 0) path[0] = '\0';
      return s.config_status;
    }
    return copy_out(remote ? s.config->transport_remote : s.config->transport_local, path, size);
  });
}

uint16_t nodehost_database_path(const char *node, char *path, size_t size) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (path == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    if (size > 0) path[0] = '\0';
    Node *found = nullptr;
    if (uint16_t result = find_named(s, node, found); result != kOk) return result;
    if (found->database.empty()) return NODEHOST_E_NO_DATABASE;
    // The demo node works on a copy of the shipped database, made on first use.
    if (s.config->demo) {
      // A failed copy is only journaled as a warning; the configured path is still returned.
      const std::string why = config::make_demo_copy(found->database);
      if (!why.empty()) journal(EVENTJRNL_SEVERITY_WARNING, why);
    }
    return copy_out(found->database, path, size);
  });
}

uint16_t nodehost_node_address(const char *node, char *address, size_t size) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (address == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    if (size > 0) address[0] = '\0';
    Node *found = nullptr;
    if (uint16_t result = find_named(s, node, found); result != kOk) return result;
    if (found->address.empty()) return NODEHOST_E_NO_ADDRESS;
    return copy_out(found->address, address, size);
  });
}

uint16_t nodehost_node_legacy(const char *node, uint8_t *legacy) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (legacy == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    *legacy = 0;
    Node *found = nullptr;
    if (uint16_t result = find_named(s, node, found); result != kOk) return result;
    *legacy = found->legacy ? 1 : 0;
    return kOk;
  });
}

uint16_t nodehost_machine_name_text(char *name, size_t size) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (name == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    if (size > 0) name[0] = '\0';
    if (s.config_status != kOk) return s.config_status;
    if (s.own_node.empty()) return NODEHOST_E_NO_LOCAL_NODE;
    return copy_out(own_machine(s), name, size);
  });
}

uint16_t nodehost_config_error(char *message, size_t size) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    if (s.config_status == kOk) {
      if (message != nullptr && size > 0) message[0] = '\0';
      return kOk;
    }
    if (message != nullptr && size > 0) {
      // The message is cut to size-1 bytes and then NUL-terminated: an error of 40 characters in a
      // 16-byte buffer gives its first 15 characters.
      const size_t n = s.config_error.size() < size - 1 ? s.config_error.size() : size - 1;
      std::memcpy(message, s.config_error.data(), n);
      message[n] = '\0';
    }
    return s.config_status;
  });
}

uint16_t nodehost_admin_key(uint32_t *key) {
  return guarded(uint16_t{NODEHOST_E_NO_MEMORY}, [&]() -> uint16_t {
    if (key == nullptr) return NODEHOST_E_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_mutex);
    State &s = state();
    *key = kDefaultAdminKey;
    if (s.config_status != kOk) return s.config_status;
    if (s.config && s.config->admin_key) *key = *s.config->admin_key;
    return kOk;
  });
}

void nodehost_reload(void) {
  guarded_void([&] {
    // The configuration is reloaded and read without g_mutex, so other calls wait only while the
    // table is rebuilt; a call made in between still sees the old table.
    config::reload();
    const config::LoadResult loaded = config::current();
    std::lock_guard<std::mutex> lock(g_mutex);
    build_from(g_state, loaded);
  });
}

}  // extern "C"
