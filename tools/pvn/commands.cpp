#include "tools/pvn/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <optional>
#include <sstream>
#include <thread>

#include "include/pvn.h"
// The platform's message pump: DDE data and answers reach the library only
// while the caller's thread runs it, as window messages would elsewhere.
#include "platform/ddeml.h"
#include "platform/secsvc.h"
#include "tools/pvn/admin_key.h"
#include "tools/pvn/admin_text.h"
#include "tools/pvn/hints.h"
#include "tools/pvn/item_ref.h"
#include "tools/pvn/password.h"
#include "tools/pvn/time_text.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

constexpr int16_t kTextBufferSize = 256;      // one status text
constexpr int16_t kMaxTextValue = 32767;      // pvn_get_ascii's length limit
constexpr std::size_t kNameBufferSize = 256;  // pvn_query_ntf's name buffers
constexpr auto kSleepSlice = std::chrono::milliseconds(50);
constexpr uint16_t kIdentityRefused = SECSVC_E_REFUSED;  // the node did not take a write's user or password
constexpr uint16_t kNodePiece = 20;           // nodes per listing call
constexpr int kMaxNodePieces = 2000;          // a node listing that never ends

// An item of the command line, parsed, and its handle once defined.
struct Item {
  ItemRef ref;       // canonical
  std::string text;  // NODE:TAG.FIELD, canonical, for messages
  uint32_t handle = PVN_NO_HANDLE;
};

// What one item holds after a request.
struct ItemReading {
  uint16_t status = 0;
  DbAddress address{};
  std::optional<Value> value;
};

// A group that is deleted with its owner.
class OwnedGroup {
 public:
  OwnedGroup() : group_(pvn_define_group(1, 0)) {}
  ~OwnedGroup() { pvn_delete_group(group_); }
  OwnedGroup(const OwnedGroup &) = delete;
  OwnedGroup &operator=(const OwnedGroup &) = delete;
  Group *get() const { return group_; }

 private:
  Group *group_;
};

std::string error_prefix(const Context &context, const std::string &what) {
  return message_prefix(context) + what + ": ";
}

// Parses every item into items; on the first bad one reports it and
// gives the exit code.
int parse_items(const Context &context, const std::vector<std::string> &texts, std::vector<Item> &items) {
  std::vector<ItemRef> refs;
  if (int code = parse_item_refs(context, texts, refs); code != kExitOk) return code;
  for (ItemRef &ref : refs) {
    Item item;
    item.ref = std::move(ref);
    item.text = display_text(item_text(item.ref));
    items.push_back(std::move(item));
  }
  return kExitOk;
}

bool has_dde(const std::vector<Item> &items) {
  return std::any_of(items.begin(), items.end(), [](const Item &item) { return is_dde_item(item.ref); });
}

// How long pvn waits for DDE servers at most: most of the timeout (so
// that pvn reports what it has before the watchdog ends it), else 5 s.
std::chrono::steady_clock::duration dde_patience(const Context &context) {
  const double seconds = context.timeout > 0 ? context.timeout * 0.8 : 5.0;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Pumps DDE messages until every DDE item of the group has had its first
// answer (its advise loop was started: 1212 until then), or patience ends.
void settle_dde(const Context &context, Group *group, const std::vector<Item> &items) {
  if (!has_dde(items)) return;
  const auto deadline = std::chrono::steady_clock::now() + dde_patience(context);
  for (;;) {
    const bool waiting = std::any_of(items.begin(), items.end(), [&](const Item &item) {
      return is_dde_item(item.ref) && item.handle != PVN_NO_HANDLE &&
             pvn_get_error(group, item.handle) == PVN_E_DDE_ADVISE;
    });
    if (!waiting || stopped(context) || std::chrono::steady_clock::now() >= deadline) return;
    DdePumpMessages(20);
  }
}

// Defines every item in the group. An item that cannot be defined keeps
// no handle and answers 2301 like a status of its own; the others go on.
bool define_items(const Context &context, Group *group, std::vector<Item> &items) {
  if (group == nullptr) {
    report_status(context, "group", PVN_E_NO_MEMORY);
    return false;
  }
  // The DDE engine wants a module instance handle; any non-zero value.
  if (has_dde(items)) pvn_set_hInstance(1);
  for (Item &item : items) {
    item.handle = pvn_define_ntf(group, item.ref.node.c_str(), item.ref.tag.c_str(), item.ref.field.c_str(),
                                 nullptr);
  }
  return true;
}

// Parses the items and defines them in the group: the exit code.
int open_items(const Context &context, const std::vector<std::string> &texts, std::vector<Item> &items,
               const OwnedGroup &group) {
  if (int code = parse_items(context, texts, items); code != kExitOk) return code;
  return define_items(context, group.get(), items) ? kExitOk : kExitFailed;
}

DbAddress item_address(Group *group, uint32_t handle) {
  DbAddress address{};
  pvn_query_ntf(group, handle, nullptr, nullptr, nullptr, &address);
  return address;
}

// An item's status: 2301 for one that could not be defined.
uint16_t item_status(Group *group, const Item &item) {
  return item.handle == PVN_NO_HANDLE ? uint16_t{PVN_E_DEFINE_FAILED} : pvn_get_error(group, item.handle);
}

// The item's status and, when it is 0, its value by its machine type.
ItemReading take_item(Group *group, const Item &item) {
  ItemReading reading;
  reading.status = item_status(group, item);
  if (item.handle == PVN_NO_HANDLE) return reading;
  const uint32_t handle = item.handle;
  reading.address = item_address(group, handle);
  if (reading.status != 0) return reading;
  uint16_t status = 0;
  int size = reading.address.SIZE;
  switch (machine_type(reading.address.MACH)) {
    case PVN_MACH_TEXT: {
      // A DDE item's text has no declared size.
      int length = is_dde_item(item.ref) ? static_cast<int>(kMaxTextValue)
                                         : std::clamp(size + 1, 2, static_cast<int>(kMaxTextValue));
      std::string text(static_cast<std::size_t>(length), '\0');
      status = pvn_get_ascii(group, handle, text.data(), static_cast<int16_t>(length));
      text.resize(std::strlen(text.c_str()));
      reading.value = std::move(text);
      break;
    }
    case PVN_MACH_FLOAT: {
      float number = 0;
      status = pvn_get_float(group, handle, &number);
      reading.value = number;
      break;
    }
    case PVN_MACH_DOUBLE: {
      double number = 0;
      status = pvn_get_double(group, handle, &number);
      reading.value = number;
      break;
    }
    case PVN_MACH_INT64: {
      int64_t number = 0;
      status = pvn_get_int64(group, handle, &number);
      reading.value = number;
      break;
    }
    default: {
      std::vector<uint8_t> bytes(static_cast<std::size_t>(std::max(size, 1)));
      status = pvn_get_binary(group, handle, bytes.data());
      bytes.resize(static_cast<std::size_t>(std::max(size, 0)));
      reading.value = std::move(bytes);
    }
  }
  if (status != 0) {
    reading.status = status;
    reading.value.reset();
  }
  return reading;
}

// "node", "tag", "field" members of an item's JSON object.
std::string json_names(const ItemRef &ref) {
  return "\"node\":" + json_string(ref.node) + ",\"tag\":" + json_string(ref.tag) +
         ",\"field\":" + json_string(ref.field);
}

// "value", "status", "error" members.
std::string json_outcome(const std::optional<Value> &value, uint16_t status) {
  return std::string("\"value\":") + (value ? json_value(*value) : "null") +
         ",\"status\":" + std::to_string(status) + ",\"error\":" + json_string(status_text(status));
}

void lookup_and_read(Group *group) {
  pvn_lookup(group);
  pvn_wait(group);
  pvn_read(group);
  pvn_wait(group);
}

// Sleeps until the deadline or until the context is stopped; with DDE
// items the wait pumps their messages instead.
void sleep_until(const Context &context, std::chrono::steady_clock::time_point deadline, bool pump = false) {
  while (!stopped(context)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kSleepSlice);
    if (pump) {
      DdePumpMessages(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()));
    } else {
      std::this_thread::sleep_for(slice);
    }
  }
}

// Statuses after which the names must be resolved again. An unknown name
// (1750) is not among them: looking it up at every sample would make the
// node's data new again, and every value would show as changed.
bool needs_lookup(uint16_t status) {
  return status == PVN_E_STAMP_CHANGED || status == PVN_E_LOOKUP_AGAIN;
}

uint16_t set_value(Group *g, uint32_t handle, const Value &value) {
  struct Setter {
    Group *g;
    uint32_t handle;
    uint16_t operator()(const std::string &text) const { return pvn_set_ascii(g, handle, text.c_str()); }
    uint16_t operator()(float number) const { return pvn_set_float(g, handle, &number); }
    uint16_t operator()(double number) const { return pvn_set_double(g, handle, &number); }
    uint16_t operator()(int64_t number) const { return pvn_set_int64(g, handle, &number); }
    uint16_t operator()(const std::vector<uint8_t> &bytes) const {
      return bytes.empty() ? 0 : pvn_set_binary(g, handle, bytes.data());
    }
  };
  return std::visit(Setter{g, handle}, value);
}

// An item of a write: its value and how far it got.
struct WriteItem {
  Item item;
  std::optional<Value> value;
  uint16_t status = 0;
  bool in_group = false;  // still defined: it goes out with the next write
  bool with_key = false;  // written again with the administration key
  bool identity_refused = false;  // the user's identity was refused: nothing sent
};

// Takes an item out of the write: it keeps its status.
void drop(Group *group, WriteItem &w) {
  if (!w.in_group) return;
  pvn_delete_ntf(group, w.item.handle);
  w.in_group = false;
}

// Sets the value of every item still in the group. An item whose setter
// fails leaves the group with the setter's status; taking an item out
// drops its node's data buffer, so the values are set again from the
// start.
void set_values(Group *group, std::vector<WriteItem> &writes) {
  for (bool again = true; again;) {
    again = false;
    for (WriteItem &w : writes) {
      if (!w.in_group) continue;
      if (uint16_t status = set_value(group, w.item.handle, *w.value); status != 0) {
        w.status = status;
        drop(group, w);
        again = true;
        break;
      }
    }
  }
}

// Writes the values of the items in the group and takes their statuses.
// The identity of a write under a user's name.
struct WriteIdentity {
  std::string user;
  std::string password;
  ~WriteIdentity() { wipe(password); }
};

void write_values(Group *group, std::vector<WriteItem> &writes, const WriteIdentity *identity = nullptr) {
  set_values(group, writes);
  if (std::none_of(writes.begin(), writes.end(), [](const WriteItem &w) { return w.in_group; })) return;
  if (identity != nullptr) {
    // A refused identity writes nothing: every item gets the refusal.
    if (const int16_t refused = pvn_write_impersonate(group, identity->user.c_str(), identity->password.c_str());
        refused != 0) {
      for (WriteItem &w : writes) {
        if (!w.in_group) continue;
        w.status = static_cast<uint16_t>(refused);
        w.identity_refused = true;
      }
      return;
    }
  } else {
    pvn_write(group);
  }
  pvn_wait(group);
  for (WriteItem &w : writes) {
    if (w.in_group) w.status = pvn_get_error(group, w.item.handle);
  }
}

// What a failed write of an item means, beyond the status's text.
// with_identity: the write went under a user's identity.
std::string write_hint(const WriteItem &w, const AdminKey &key, bool with_identity) {
  if (w.status == PVN_E_NOT_A_NUMBER && w.value &&
      (std::holds_alternative<float>(*w.value) || std::holds_alternative<double>(*w.value))) {
    return "the node refuses " + format_value(*w.value) + " for this field: it lies outside what the field can hold";
  }
  if (w.status == 1775 && w.with_key) {
    return key_refused_hint(key);
  }
  if (w.identity_refused || (with_identity && w.status == kIdentityRefused)) {
    if (std::string hint = failure_hint({w.status, Situation::kIdentity}); !hint.empty()) return hint;
    return "the user's identity was refused; nothing was written";
  }
  return item_hint(w.item.ref, w.status);
}

}  // namespace

std::string message_prefix(const Context &context) { return "pvn: " + context.line_label; }

int parse_item_refs(const Context &context, const std::vector<std::string> &texts, std::vector<ItemRef> &refs) {
  std::optional<OwnNode> own = context.own_node;
  for (const std::string &text : texts) {
    if (!item_names_node(text)) {
      // A node-less item: the own node must be known and well-formed.
      if (!own) own = own_node();
      if (own->name.empty()) {
        report_status(context, "'" + display_text(text) + "' names no node and this machine has no own node",
                      own->status);
        return kExitFailed;
      }
      if (std::string why = check_node_name(own->name); !why.empty()) {
        *context.err << message_prefix(context) << "own node (PVN_NODE): " << display_text(why) << '\n';
        return kExitBadInput;
      }
    }
    ItemParse parsed = parse_item(text, own ? own->name : std::string());
    if (!parsed.item) {
      *context.err << message_prefix(context) << display_text(parsed.error) << '\n';
      return kExitBadInput;
    }
    refs.push_back(canonical_item(*parsed.item, canonical_node(parsed.item->node)));
  }
  return kExitOk;
}

std::string canonical_node(const std::string &node) {
  if (!node.empty() && node.front() == '=') return node;
  // The node services' names, asked for once: they do not change while
  // the process runs.
  static const std::vector<std::string> known = [] {
    std::vector<std::string> names;
    std::vector<char> slots(static_cast<std::size_t>(kNodePiece) * PVN_NODE_SLOT);
    uint16_t cursor = 0;
    for (int piece = 0; piece < kMaxNodePieces; ++piece) {
      uint16_t count = 0;
      uint16_t status = pvn_enum_scada_nodes(slots.data(), &cursor, kNodePiece, &count);
      for (uint16_t i = 0; i < std::min(count, kNodePiece); ++i) {
        const char *slot = &slots[static_cast<std::size_t>(i) * PVN_NODE_SLOT];
        names.emplace_back(slot, strnlen(slot, PVN_NODE_SLOT - 1));
      }
      if (status != 0 || count == 0) break;
    }
    return names;
  }();
  const std::string upper = upper_ascii(node);
  for (const std::string &name : known) {
    if (upper_ascii(name) == upper) return name;
  }
  return upper;
}

void report_status(const Context &context, const std::string &what, uint16_t status, const std::string &hint) {
  *context.err << error_prefix(context, what) << "status " << status;
  if (std::string text = status_text(status); !text.empty()) *context.err << ": " << text;
  *context.err << '\n';
  if (!hint.empty()) *context.err << error_prefix(context, what) << hint << '\n';
}

bool stopped(const Context &context) { return context.stop != nullptr && *context.stop != 0; }

int finish_output(const Context &context, int exit_code) {
  errno = 0;
  context.out->flush();
  if (!output_failed(context)) return exit_code;
  const int error_number = errno;
  std::string why = context.output_problem;
  if (why.empty()) why = error_number != 0 ? std::strerror(error_number) : "the output stream failed";
  *context.err << message_prefix(context) << "cannot write the results: " << why << '\n';
  return kExitFailed;
}

bool output_failed(const Context &context) { return !context.output_problem.empty() || context.out->fail(); }

std::string status_text(uint16_t status) {
  if (status == 0) return {};
  return message_text(status);
}

std::string message_text(uint16_t status) {
  char buffer[kTextBufferSize] = "";
  if (pvn_get_fls(static_cast<int16_t>(status), buffer, kTextBufferSize) == 0) {
    return "(no text: the message file PVNERROR cannot be opened)";
  }
  buffer[sizeof buffer - 1] = '\0';
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

bool is_missing_text(const std::string &text) { return text.rfind("FLS ERROR (", 0) == 0; }

int run_read(const Context &context, const std::vector<std::string> &texts) {
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;
  lookup_and_read(group.get());
  settle_dde(context, group.get(), items);
  int exit_code = kExitOk;
  for (const Item &item : items) {
    ItemReading reading = take_item(group.get(), item);
    if (context.json) {
      *context.out << '{' << json_names(item.ref) << ',' << json_outcome(reading.value, reading.status) << "}\n";
    } else if (context.terse) {
      // One line per item, so that values keep their places; a failed
      // item's line is empty and its status goes to standard error.
      *context.out << (reading.status == 0 ? display_value(*reading.value) : "") << '\n';
    } else if (reading.status == 0) {
      *context.out << item.text << " = " << display_value(*reading.value) << '\n';
    }
    if (reading.status != 0) {
      if (!context.json) report_status(context, item.text, reading.status, item_hint(item.ref, reading.status));
      exit_code = kExitFailed;
    }
  }
  return finish_output(context, exit_code);
}

int run_write(const Context &context, const std::vector<std::string> &pairs, const std::string *user,
              int password_fd) {
  if (pairs.empty() || pairs.size() % 2 != 0) {
    *context.err << message_prefix(context) << "write takes pairs of ITEM VALUE\n";
    return kExitBadInput;
  }
  std::optional<WriteIdentity> identity;
  if (user != nullptr) {
    std::string error;
    identity.emplace();
    identity->user = *user;
    identity->password = read_password(password_fd, "Password for " + *user + ": ", error);
    if (!error.empty()) {
      *context.err << message_prefix(context) << display_text(error) << '\n';
      return kExitBadInput;
    }
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < pairs.size(); i += 2) texts.push_back(pairs[i]);
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;
  Group *g = group.get();

  // Resolve every name first: what resolves is written, what does not is
  // reported and left out of the write.
  pvn_lookup(g);
  pvn_wait(g);
  settle_dde(context, g, items);
  std::vector<WriteItem> writes;
  for (Item &item : items) {
    WriteItem w;
    w.status = item_status(g, item);
    w.in_group = item.handle != PVN_NO_HANDLE;
    w.item = std::move(item);
    writes.push_back(std::move(w));
  }
  // Every value of a resolved item must fit it before anything is sent.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    WriteItem &w = writes[i];
    if (w.status != 0) continue;
    DbAddress address = item_address(g, w.item.handle);
    ValueParse parsed = parse_value(address.MACH, address.SIZE, pairs[2 * i + 1]);
    if (!parsed.value) {
      *context.err << error_prefix(context, w.item.text) << display_text(parsed.error) << '\n';
      return kExitBadInput;
    }
    w.value = std::move(parsed.value);
  }
  for (WriteItem &w : writes) {
    if (w.status != 0) drop(g, w);
  }
  write_values(g, writes, identity ? &*identity : nullptr);

  // Items refused for want of the administration key go again, alone,
  // with the key.
  AdminKey key;
  int exit_code = kExitOk;
  if (std::any_of(writes.begin(), writes.end(), [](const WriteItem &w) { return w.in_group && w.status == 1775; })) {
    key = load_admin_key(context.key_file);
    if (!key.error.empty()) {
      *context.err << message_prefix(context) << display_text(key.error) << '\n';
      exit_code = kExitBadInput;
    } else {
      for (WriteItem &w : writes) {
        if (w.status != 1775) drop(g, w);
        w.with_key = w.in_group;
        // The refusal is the item's error now, which a text setter would
        // give back instead of taking the value.
        if (w.in_group) pvn_set_error(g, w.item.handle, 0);
      }
      pvn_set_key(g, key.key);
      write_values(g, writes);
    }
  }

  for (const WriteItem &w : writes) {
    const bool written = w.status == 0;
    // A DDE application does not acknowledge a poke: such a value was sent,
    // and nothing more is known of it.
    const bool dde = is_dde_item(w.item.ref);
    if (context.json) {
      *context.out << '{' << json_names(w.item.ref) << ','
                   << json_outcome(written ? w.value : std::nullopt, w.status)
                   << (dde && written ? ",\"confirmed\":false" : "") << "}\n";
    } else if (written) {
      if (context.terse) {
        *context.out << display_value(*w.value) << '\n';
      } else {
        *context.out << w.item.text << " <- " << display_value(*w.value)
                     << (dde ? "  (sent; DDE does not confirm a poke)" : "") << '\n';
      }
    }
    if (!written) {
      if (!context.json) report_status(context, w.item.text, w.status, write_hint(w, key, user != nullptr));
      exit_code = std::max(exit_code, static_cast<int>(kExitFailed));
    }
  }
  return finish_output(context, exit_code);
}

int run_watch(const Context &context, const std::vector<std::string> &texts, const WatchOptions &options) {
  if (!(options.interval > 0) || options.interval > 86400.0) {
    *context.err << message_prefix(context) << "--interval must be above 0 and at most 86400 seconds\n";
    return kExitBadInput;
  }
  if (options.count && *options.count == 0) {
    *context.err << message_prefix(context) << "--count must be at least 1\n";
    return kExitBadInput;
  }
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;

  // Columns in text mode: the time, then one per item, as wide as its name.
  std::vector<std::size_t> widths;
  if (!context.json && !context.terse) {
    std::string header = std::string(format_time(TimePoint()).size(), ' ');
    header.replace(0, 4, "time");
    *context.out << header;
    for (const Item &item : items) {
      widths.push_back(std::max<std::size_t>(item.text.size(), 12));
      *context.out << "  ";
      if (widths.size() < items.size()) {
        *context.out << std::left << std::setw(static_cast<int>(widths.back())) << item.text << std::right;
      } else {
        *context.out << item.text;
      }
    }
    *context.out << '\n';
  }

  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.interval));
  auto deadline = std::chrono::steady_clock::now();
  std::vector<uint16_t> previous(items.size(), 0);
  std::vector<std::size_t> news;  // items whose status is new in this sample
  bool lookup = true;
  const bool dde = has_dde(items);
  int exit_code = kExitOk;
  for (uint64_t sample = 0; !options.count || sample < *options.count; ++sample) {
    if (sample > 0) {
      deadline += interval;
      // A read that took longer than the interval moves the rhythm on
      // rather than bringing a burst of samples to catch up.
      if (auto now = std::chrono::steady_clock::now(); now > deadline + interval) deadline = now;
      sleep_until(context, deadline, dde);
    }
    if (stopped(context)) break;
    {
      // The timeout bounds each sample, not the whole watch.
      WatchdogGuard guard(context.watchdog, context.timeout);
      if (lookup) {
        pvn_lookup(group.get());
        pvn_wait(group.get());
        // The first sample waits for the first DDE data; later ones show
        // what has arrived while the watch pumped between samples.
        if (sample == 0) settle_dde(context, group.get(), items);
        lookup = false;
      }
      pvn_read(group.get());
      pvn_wait(group.get());
    }
    const std::string time = format_time(std::chrono::system_clock::now());
    exit_code = kExitOk;
    std::ostringstream line;
    if (!context.json && !context.terse) line << time;
    bool any_changed = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item &item = items[i];
      ItemReading reading = take_item(group.get(), item);
      bool changed = item.handle != PVN_NO_HANDLE ? pvn_value_changed(group.get(), item.handle) != 0
                                                  : sample == 0;
      any_changed = any_changed || changed;
      if (context.json) {
        if (!options.changes || changed) {
          *context.out << "{\"time\":" << json_string(time) << ',' << json_names(item.ref) << ','
                       << json_outcome(reading.value, reading.status)
                       << ",\"changed\":" << (changed ? "true" : "false") << "}\n";
        }
      } else if (context.terse) {
        if (i > 0) line << '\t';
        if (reading.status == 0) line << display_value(*reading.value);
      } else {
        std::string cell =
            reading.status == 0 ? display_value(*reading.value) : "!" + std::to_string(reading.status);
        line << "  " << (changed ? '*' : ' ');
        // Pad every column but the last, so that lines end with their value.
        if (i + 1 < items.size()) {
          line << std::left << std::setw(static_cast<int>(widths[i]) - 1) << cell << std::right;
        } else {
          line << cell;
        }
      }
      if (reading.status != 0) {
        exit_code = kExitFailed;
        // Each new failure is explained once, after the sample's line.
        if (reading.status != previous[i] && !context.json) news.push_back(i);
        if (needs_lookup(reading.status)) lookup = true;
        // A DDE item still at 1212 has no data yet, or its server ended
        // the conversation: the next lookup connects again if needed.
        if (is_dde_item(item.ref) && reading.status == PVN_E_DDE_ADVISE) lookup = true;
      }
      previous[i] = reading.status;
    }
    if (!context.json && (!options.changes || any_changed)) *context.out << line.str() << '\n';
    if (finish_output(context, kExitOk) != kExitOk) return kExitFailed;
    for (std::size_t i : news) report_status(context, items[i].text, previous[i], item_hint(items[i].ref, previous[i]));
    news.clear();
  }
  return exit_code;
}

int run_exec(const Context &context, const std::string &target, const std::string &command_text) {
  // =APP:TOPIC: the application and the topic, nothing after.
  const std::size_t colon = target.find(':');
  if (target.size() < 2 || target.front() != '=' || colon == std::string::npos || colon < 2 ||
      colon + 1 == target.size()) {
    *context.err << message_prefix(context) << "'" << display_text(target)
                 << "': expected =APP:TOPIC, a DDE application and its topic\n";
    return kExitBadInput;
  }
  if (std::string why = check_node_name(target.substr(0, colon)); !why.empty()) {
    *context.err << message_prefix(context) << display_text(why) << '\n';
    return kExitBadInput;
  }
  const std::string application = target.substr(0, colon);
  const std::string topic = target.substr(colon + 1);
  pvn_set_hInstance(1);
  CommandHandle command{};
  uint16_t status = pvn_one_time_write(application.c_str(), topic.c_str(), "", command_text.c_str(), 2,
                                       reinterpret_cast<uintptr_t>(&command));
  if (status == 0) {
    // The answer arrives only while the messages are pumped.
    const auto deadline = std::chrono::steady_clock::now() + dde_patience(context);
    uint16_t outcome = 0;
    while (command.group != nullptr && pvn_command_complete(&command, &outcome) == 0) {
      if (stopped(context) || std::chrono::steady_clock::now() >= deadline) break;
      DdePumpMessages(20);
    }
    if (command.group == nullptr) {
      if (outcome == 0) {
        if (!context.terse) *context.out << display_text(target) << " accepted " << display_text(command_text) << '\n';
        return finish_output(context, kExitOk);
      }
      *context.err << message_prefix(context) << display_text(target) << " refused "
                   << display_text(command_text) << '\n';
      return kExitFailed;
    }
    *context.err << message_prefix(context) << display_text(target) << " did not answer "
                 << display_text(command_text) << '\n';
    pvn_kill_command(&command);
    return kExitFailed;
  }
  pvn_kill_command(&command);
  report_status(context, target, status, failure_hint({status, Situation::kDde, application.substr(1), topic}));
  return kExitFailed;
}

int run_dump(const Context &context, const std::vector<std::string> &texts) {
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;
  lookup_and_read(group.get());
  settle_dde(context, group.get(), items);
  // DDE applications have no database address: the library's own dump of
  // the group shows their blocks (on its console, standard error).
  if (has_dde(items) && !context.json) pvn_dump(group.get());
  int exit_code = kExitOk;
  for (const Item &item : items) {
    char node[kNameBufferSize] = "";
    char tag[kNameBufferSize] = "";
    char field[kNameBufferSize] = "";
    if (item.handle != PVN_NO_HANDLE) pvn_query_ntf(group.get(), item.handle, node, tag, field, nullptr);
    ItemReading reading = take_item(group.get(), item);
    const DbAddress &a = reading.address;
    ItemRef held = item.handle != PVN_NO_HANDLE ? ItemRef{node, tag, field} : item.ref;
    std::string error = status_text(reading.status);
    if (context.json) {
      *context.out << '{' << json_names(held) << ",\"address\":" << json_address(a)
                   << ",\"type\":" << json_string(machine_type_name(a.MACH)) << ','
                   << json_outcome(reading.value, reading.status) << "}\n";
    } else {
      std::ostream &out = *context.out;
      out << item.text << '\n';
      out << "  node    " << display_text(held.node) << '\n';
      out << "  tag     " << display_text(held.tag) << '\n';
      out << "  field   " << display_text(held.field) << '\n';
      out << format_address(a);
      out << "  status  " << reading.status << (error.empty() ? "" : " (" + error + ")") << '\n';
      out << "  value   " << (reading.value ? display_value(*reading.value) : "-") << '\n';
    }
    if (reading.status != 0) exit_code = kExitFailed;
  }
  return finish_output(context, exit_code);
}

int run_error(const Context &context, const std::vector<std::string> &numbers) {
  std::vector<uint16_t> statuses;
  for (const std::string &text : numbers) {
    std::optional<int64_t> number = parse_int64(text);
    if (!number || *number < 0 || *number > 65535) {
      *context.err << message_prefix(context) << "'" << display_text(text) << "' is not a status (0 to 65535)\n";
      return kExitBadInput;
    }
    statuses.push_back(static_cast<uint16_t>(*number));
  }
  char probe[kTextBufferSize] = "";
  if (pvn_get_fls(0, probe, kTextBufferSize) == 0) {
    *context.err << message_prefix(context)
                 << "the message file PVNERROR cannot be opened (see [paths] nls, PVN_NLSPATH)\n";
    return kExitFailed;
  }
  int exit_code = kExitOk;
  for (uint16_t status : statuses) {
    std::string text = message_text(status);
    const bool known = !is_missing_text(text);
    if (context.json) {
      *context.out << "{\"status\":" << status << ",\"error\":" << (known ? json_string(text) : "null") << "}\n";
    } else if (known) {
      *context.out << status << ": " << text << '\n';
    }
    if (!known) {
      if (!context.json) {
        *context.err << message_prefix(context) << status << ": no such status (the message file has no text for it)\n";
      }
      exit_code = kExitFailed;
    }
  }
  return finish_output(context, exit_code);
}

}  // namespace pvn::cli
