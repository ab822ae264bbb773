#include "tools/pvn/commands.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include "include/pvn.h"
#include "tools/pvn/admin_text.h"
#include "tools/pvn/item_ref.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

constexpr int16_t kTextBufferSize = 256;      // one status text
constexpr int16_t kMaxTextValue = 32767;      // pvn_get_ascii's length limit
constexpr std::size_t kNameBufferSize = 256;  // pvn_query_ntf's name buffers
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

// An item of the command line, parsed, and its handle once defined.
struct Item {
  ItemRef ref;
  std::string text;  // NODE:TAG.FIELD with the node filled in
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

std::string error_prefix(const std::string &what) { return "pvn: " + what + ": "; }

// Parses every item into items; on the first bad one reports it and
// gives the exit code.
int parse_items(const Context &context, const std::vector<std::string> &texts, std::vector<Item> &items) {
  std::vector<ItemRef> refs;
  if (int code = parse_item_refs(context, texts, refs); code != kExitOk) return code;
  for (ItemRef &ref : refs) {
    Item item;
    item.ref = std::move(ref);
    item.text = item_text(item.ref);
    items.push_back(std::move(item));
  }
  return kExitOk;
}

// Defines every item in the group; false (reported) when one fails.
bool define_items(const Context &context, Group *group, std::vector<Item> &items) {
  if (group == nullptr) {
    report_status(context, "group", PVN_E_NO_MEMORY);
    return false;
  }
  for (Item &item : items) {
    item.handle = pvn_define_ntf(group, item.ref.node.c_str(), item.ref.tag.c_str(),
                                 item.ref.field.c_str(), nullptr);
    if (item.handle == PVN_NO_HANDLE) {
      report_status(context, item.text, PVN_E_DEFINE_FAILED);
      return false;
    }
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

// The item's status and, when it is 0, its value by its machine type.
ItemReading take_item(Group *group, uint32_t handle) {
  ItemReading reading;
  reading.address = item_address(group, handle);
  reading.status = pvn_get_error(group, handle);
  if (reading.status != 0) return reading;
  uint16_t status = 0;
  int size = reading.address.SIZE;
  switch (machine_type(reading.address.MACH)) {
    case PVN_MACH_TEXT: {
      int length = std::clamp(size + 1, 2, static_cast<int>(kMaxTextValue));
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

// Local time with milliseconds: "2024-05-01 12:00:01.250".
std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[32] = "";
  if (const std::tm *local = std::localtime(&seconds)) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  }
  std::ostringstream out;
  out << text << '.' << std::setw(3) << std::setfill('0') << millis;
  return out.str();
}

// Sleeps until the deadline or until the context is stopped.
void sleep_until(const Context &context, std::chrono::steady_clock::time_point deadline) {
  while (!stopped(context)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSleepSlice));
  }
}

// Statuses after which the names must be resolved again. An unknown name
// (1750) is not among them: looking it up at every sample would make the
// node's data new again, and every value would show as changed.
bool needs_lookup(uint16_t status) {
  return status == PVN_E_STAMP_CHANGED || status == PVN_E_LOOKUP_AGAIN;
}

}  // namespace

int parse_item_refs(const Context &context, const std::vector<std::string> &texts, std::vector<ItemRef> &refs) {
  std::optional<OwnNode> own = context.own_node;
  for (const std::string &text : texts) {
    if (text.find(':') == std::string::npos) {
      // A node-less item: the own node must be known and well-formed.
      if (!own) own = own_node();
      if (own->name.empty()) {
        report_status(context, "'" + text + "' names no node and this machine has no own node", own->status);
        return kExitFailed;
      }
      if (std::string why = check_node_name(own->name); !why.empty()) {
        *context.err << "pvn: own node (PVN_NODE): " << why << '\n';
        return kExitBadInput;
      }
    }
    ItemParse parsed = parse_item(text, own ? own->name : std::string());
    if (!parsed.item) {
      *context.err << "pvn: " << parsed.error << '\n';
      return kExitBadInput;
    }
    refs.push_back(std::move(*parsed.item));
  }
  return kExitOk;
}

void report_status(const Context &context, const std::string &what, uint16_t status) {
  *context.err << error_prefix(what) << "status " << status;
  if (std::string text = status_text(status); !text.empty()) *context.err << ": " << text;
  *context.err << '\n';
}

bool stopped(const Context &context) { return context.stop != nullptr && *context.stop != 0; }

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

int run_read(const Context &context, const std::vector<std::string> &texts) {
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;
  lookup_and_read(group.get());
  int exit_code = kExitOk;
  for (const Item &item : items) {
    ItemReading reading = take_item(group.get(), item.handle);
    if (context.json) {
      *context.out << '{' << json_names(item.ref) << ',' << json_outcome(reading.value, reading.status) << "}\n";
    } else if (reading.status == 0) {
      *context.out << item.text << " = " << format_value(*reading.value) << '\n';
    }
    if (reading.status != 0) {
      if (!context.json) report_status(context, item.text, reading.status);
      exit_code = kExitFailed;
    }
  }
  context.out->flush();
  return exit_code;
}

int run_write(const Context &context, const std::vector<std::string> &pairs) {
  if (pairs.empty() || pairs.size() % 2 != 0) {
    *context.err << "pvn: write takes pairs of ITEM VALUE\n";
    return kExitBadInput;
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < pairs.size(); i += 2) texts.push_back(pairs[i]);
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;

  // Resolve the names and read once, so that the items have their
  // addresses and the node a data buffer with the current values.
  lookup_and_read(group.get());
  int exit_code = kExitOk;
  for (const Item &item : items) {
    if (uint16_t status = pvn_get_error(group.get(), item.handle); status != 0) {
      if (context.json) {
        *context.out << '{' << json_names(item.ref) << ',' << json_outcome(std::nullopt, status) << "}\n";
      } else {
        report_status(context, item.text, status);
      }
      exit_code = kExitFailed;
    }
  }
  if (exit_code != kExitOk) {
    context.out->flush();
    return exit_code;  // nothing was written
  }

  // Every value must parse before anything is sent.
  std::vector<Value> values;
  for (std::size_t i = 0; i < items.size(); ++i) {
    DbAddress address = item_address(group.get(), items[i].handle);
    ValueParse parsed = parse_value(address.MACH, address.SIZE, pairs[2 * i + 1]);
    if (!parsed.value) {
      *context.err << error_prefix(items[i].text) << parsed.error << '\n';
      return kExitBadInput;
    }
    values.push_back(std::move(*parsed.value));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    Group *g = group.get();
    uint32_t handle = items[i].handle;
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
    if (uint16_t status = std::visit(Setter{g, handle}, values[i]); status != 0) {
      report_status(context, items[i].text, status);
      return kExitFailed;
    }
  }

  std::vector<uint16_t> statuses;
  if (items.size() == 1) {
    uint16_t status = pvn_write1(group.get(), items.front().handle);
    if (status == 0) status = pvn_get_error(group.get(), items.front().handle);
    statuses.push_back(status);
  } else {
    pvn_write(group.get());
    pvn_wait(group.get());
    for (const Item &item : items) statuses.push_back(pvn_get_error(group.get(), item.handle));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item &item = items[i];
    if (context.json) {
      *context.out << '{' << json_names(item.ref) << ',' << json_outcome(values[i], statuses[i]) << "}\n";
    } else if (statuses[i] == 0) {
      *context.out << item.text << " <- " << format_value(values[i]) << '\n';
    }
    if (statuses[i] != 0) {
      if (!context.json) report_status(context, item.text, statuses[i]);
      exit_code = kExitFailed;
    }
  }
  context.out->flush();
  return exit_code;
}

int run_watch(const Context &context, const std::vector<std::string> &texts, const WatchOptions &options) {
  if (!(options.interval > 0) || options.interval > 86400.0) {
    *context.err << "pvn: --interval must be above 0 and at most 86400 seconds\n";
    return kExitBadInput;
  }
  if (options.count && *options.count == 0) {
    *context.err << "pvn: --count must be at least 1\n";
    return kExitBadInput;
  }
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;

  // Columns in text mode: the time, then one per item, as wide as its name.
  std::vector<std::size_t> widths;
  if (!context.json) {
    std::string header = std::string(23, ' ');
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
  int exit_code = kExitOk;
  for (uint64_t sample = 0; !options.count || sample < *options.count; ++sample) {
    if (sample > 0) {
      deadline += interval;
      // A read that took longer than the interval moves the rhythm on
      // rather than bringing a burst of samples to catch up.
      if (auto now = std::chrono::steady_clock::now(); now > deadline + interval) deadline = now;
      sleep_until(context, deadline);
    }
    if (stopped(context)) break;
    if (lookup) {
      pvn_lookup(group.get());
      pvn_wait(group.get());
      lookup = false;
    }
    pvn_read(group.get());
    pvn_wait(group.get());
    std::string time = timestamp();
    exit_code = kExitOk;
    if (!context.json) *context.out << time;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item &item = items[i];
      ItemReading reading = take_item(group.get(), item.handle);
      bool changed = pvn_value_changed(group.get(), item.handle) != 0;
      if (context.json) {
        *context.out << "{\"time\":" << json_string(time) << ',' << json_names(item.ref) << ','
                     << json_outcome(reading.value, reading.status)
                     << ",\"changed\":" << (changed ? "true" : "false") << "}\n";
      } else {
        std::string cell = reading.status == 0 ? format_value(*reading.value) : "!" + std::to_string(reading.status);
        *context.out << "  " << (changed ? '*' : ' ');
        // Pad every column but the last, so that lines end with their value.
        if (i + 1 < items.size()) {
          *context.out << std::left << std::setw(static_cast<int>(widths[i]) - 1) << cell << std::right;
        } else {
          *context.out << cell;
        }
      }
      if (reading.status != 0) {
        exit_code = kExitFailed;
        // Each new failure is explained once, after the sample's line.
        if (reading.status != previous[i] && !context.json) news.push_back(i);
        if (needs_lookup(reading.status)) lookup = true;
      }
      previous[i] = reading.status;
    }
    if (!context.json) *context.out << '\n';
    context.out->flush();
    for (std::size_t i : news) report_status(context, items[i].text, previous[i]);
    news.clear();
  }
  return exit_code;
}

int run_dump(const Context &context, const std::vector<std::string> &texts) {
  std::vector<Item> items;
  OwnedGroup group;
  if (int code = open_items(context, texts, items, group); code != kExitOk) return code;
  lookup_and_read(group.get());
  int exit_code = kExitOk;
  for (const Item &item : items) {
    char node[kNameBufferSize] = "";
    char tag[kNameBufferSize] = "";
    char field[kNameBufferSize] = "";
    pvn_query_ntf(group.get(), item.handle, node, tag, field, nullptr);
    ItemReading reading = take_item(group.get(), item.handle);
    const DbAddress &a = reading.address;
    ItemRef held{node, tag, field};
    std::string error = status_text(reading.status);
    if (context.json) {
      *context.out << '{' << json_names(held) << ",\"address\":" << json_address(a)
                   << ",\"type\":" << json_string(machine_type_name(a.MACH)) << ','
                   << json_outcome(reading.value, reading.status) << "}\n";
    } else {
      std::ostream &out = *context.out;
      out << item.text << '\n';
      out << "  node    " << held.node << '\n';
      out << "  tag     " << held.tag << '\n';
      out << "  field   " << held.field << '\n';
      out << format_address(a);
      out << "  status  " << reading.status << (error.empty() ? "" : " (" + error + ")") << '\n';
      out << "  value   " << (reading.value ? format_value(*reading.value) : "-") << '\n';
    }
    if (reading.status != 0) exit_code = kExitFailed;
  }
  context.out->flush();
  return exit_code;
}

int run_error(const Context &context, const std::vector<std::string> &numbers) {
  std::vector<uint16_t> statuses;
  for (const std::string &text : numbers) {
    std::optional<int64_t> number = parse_int64(text);
    if (!number || *number < 0 || *number > 65535) {
      *context.err << "pvn: '" << text << "' is not a status (0 to 65535)\n";
      return kExitBadInput;
    }
    statuses.push_back(static_cast<uint16_t>(*number));
  }
  char probe[kTextBufferSize] = "";
  if (pvn_get_fls(0, probe, kTextBufferSize) == 0) {
    *context.err << "pvn: the message file PVNERROR cannot be opened (see [paths] nls, PVN_NLSPATH)\n";
    return kExitFailed;
  }
  for (uint16_t status : statuses) {
    std::string text = message_text(status);
    if (context.json) {
      *context.out << "{\"status\":" << status << ",\"error\":" << json_string(text) << "}\n";
    } else {
      *context.out << status << ": " << text << '\n';
    }
  }
  context.out->flush();
  return kExitOk;
}

}  // namespace pvn::cli
