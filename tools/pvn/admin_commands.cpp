#include "tools/pvn/admin_commands.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "include/pvn.h"
#include "tools/pvn/admin_key.h"
#include "tools/pvn/admin_text.h"
#include "tools/pvn/block_file.h"
#include "tools/pvn/hints.h"
#include "tools/pvn/item_ref.h"
#include "tools/pvn/local_file.h"
#include "tools/pvn/node_where.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

constexpr int16_t kNameTableSize = kBlockTypes * static_cast<int16_t>(kTypeNameSlot);  // 600
constexpr int16_t kCountTableSize = kBlockTypes * 2;                                  // 300
constexpr std::size_t kOneTimeText = 256;  // what pvn_get_one_ascii fills
constexpr uint64_t kMaxImageHeader = 512;  // the header of an exported image, at most
// A type's table has at most 32767 entries, and the node services list
// fewer nodes than that: a listing that has not ended after this many
// names has a node that does not advance its cursor.
constexpr std::size_t kMaxListed = 32768;

// A query or listing that the node's database kept changing under (blocks
// added or deleted by others) answers 2314: it is asked again, for at most
// most of the timeout (so that pvn reports the status before the watchdog
// ends it), else 5 s, and never after an interrupt.
template <typename Call>
uint16_t while_busy(const Context &context, Call call) {
  using Clock = std::chrono::steady_clock;
  const double seconds = context.timeout > 0 ? context.timeout * 0.8 : 5.0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint16_t status = call();
  for (auto pause = std::chrono::milliseconds(5); status == PVN_E_TRY_AGAIN && !stopped(context);
       pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (Clock::now() + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
    status = call();
  }
  return status;
}

// For a listing that calls again itself: whether a run of 2314 answers
// that began at *since (now when not set) has had its time, as above; the
// caller pauses before it calls again.
bool busy_ends(const Context &context, std::optional<std::chrono::steady_clock::time_point> &since) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (!since) since = now;
  const double seconds = context.timeout > 0 ? context.timeout * 0.8 : 5.0;
  if (stopped(context) || now - *since >= std::chrono::duration<double>(seconds)) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return false;
}

int bad_input(const Context &context, const std::string &why) {
  *context.err << message_prefix(context) << display_text(why) << '\n';
  return kExitBadInput;
}

// NODE:TAG of a command on a block, canonical, for messages.
std::string block_text(const std::string &node, const std::string &tag) {
  return display_text(canonical_node(node) + ":" + upper_ascii(tag));
}

// What a block command's status means for the block, beyond its text.
std::string block_hint(const std::string &node, const std::string &tag, uint16_t status) {
  if (status == 1775) {
    return "the library's administration key ([pdb] admin_key of its configuration) is not the node's";
  }
  if (status == PVN_E_NOT_LOOKED_UP && !tag.empty()) {
    return "the node " + display_text(canonical_node(node)) + " has no tag " + display_text(upper_ascii(tag)) +
           "; `pvn tags " + display_text(canonical_node(node)) + " TYPE` lists the tags of a block type";
  }
  return {};
}

std::string slot_text(const char *slot, std::size_t size) { return std::string(slot, strnlen(slot, size - 1)); }

// "status":N,"error":"..." of an object.
std::string json_status(uint16_t status) {
  return "\"status\":" + std::to_string(status) + ",\"error\":" + json_string(status_text(status));
}

struct BlockType {
  int code = kExitOk;  // not kExitOk: reported, nothing to do
  uint8_t number = 0;
  std::string name;
};

// The names of a node's block types, for a message.
std::string type_list(const char *names) {
  std::string list;
  for (int k = 1; k < kBlockTypes; ++k) {
    std::string name = block_type_name(names, k);
    if (name.empty()) continue;
    list += (list.empty() ? "" : ", ") + name + " (" + std::to_string(k) + ")";
  }
  return list.empty() ? "none" : list;
}

// The block type a TYPE argument names on node: a name through the node's
// table (pvn_type_to_index); a number, or a name the node gave no number,
// checked against the table itself, so that the message can tell which
// types there are or why the table cannot be read.
BlockType resolve_type(const Context &context, const std::string &node, const std::string &text) {
  BlockType result;
  BlockTypeArg arg = parse_block_type(text);
  if (!arg.good()) {
    result.code = bad_input(context, arg.error);
    return result;
  }
  if (!arg.number) {
    uint16_t index = pvn_type_to_index(node.c_str(), arg.name.c_str());
    if (index > 0 && index < kBlockTypes) {
      result.number = static_cast<uint8_t>(index);
      result.name = upper_ascii(arg.name);
      return result;
    }
  }
  std::vector<char> names(kNameTableSize, '\0');
  if (uint16_t status = while_busy(context, [&] { return pvn_read_blk_names(node.c_str(), names.data(), kNameTableSize); });
      status != 0) {
    report_status(context, node + ": block types", status, failure_hint({status, Situation::kNode, node}));
    result.code = kExitFailed;
    return result;
  }
  if (arg.number) {
    result.name = block_type_name(names.data(), *arg.number);
    if (!result.name.empty()) {
      result.number = *arg.number;
      return result;
    }
    result.code = bad_input(context, node + " has no block type " + std::to_string(*arg.number) +
                                         "; its types: " + type_list(names.data()));
    return result;
  }
  // pvn_type_to_index gives 0 also when it could not read the names: the
  // table just read decides.
  for (int k = 1; k < kBlockTypes; ++k) {
    if (upper_ascii(block_type_name(names.data(), k)) == upper_ascii(arg.name)) {
      result.number = static_cast<uint8_t>(k);
      result.name = upper_ascii(arg.name);
      return result;
    }
  }
  result.code = bad_input(context, node + " has no block type '" + arg.name + "'; its types: " +
                                       type_list(names.data()));
  return result;
}

uint16_t piece_or(const ListOptions &options, uint16_t fallback) {
  return options.piece == 0 ? fallback : std::min(options.piece, kMaxPiece);
}

std::ostream *progress_stream(const Context &context) { return context.json ? nullptr : context.progress; }

int interrupted(const Context &context, Progress &progress) {
  progress.clear();
  *context.err << message_prefix(context) << "interrupted\n";
  return kExitFailed;
}

int never_ends(const Context &context, Progress &progress, const std::string &what) {
  progress.clear();
  *context.err << message_prefix(context) << what << ": the listing does not end; stopped after " << kMaxListed
               << " names\n";
  return kExitFailed;
}

// The size of a block's image: its address (the tag with the empty field
// name), then the segment count the node gives for it.
struct ImageSize {
  uint16_t status = 0;
  uint32_t size = 0;
  int type = 0;           // the block's type
  std::string type_name;  // its name ("" when the node gave none)
};

ImageSize image_size(const Context &context, const std::string &node, const std::string &tag) {
  ImageSize result;
  DbAddress address{};
  char tag_buffer[PVN_TAG_SLOT] = "";
  char field_buffer[PVN_FIELD_SLOT] = "";
  std::memcpy(tag_buffer, tag.c_str(), std::min(tag.size(), sizeof tag_buffer - 1));
  result.status = pvn_one_time_lookup(node.c_str(), &address, tag_buffer, field_buffer, nullptr);
  if (result.status == 0) {
    result.status = while_busy(context, [&] { return pvn_read_sizeof_block(node.c_str(), &address, &result.size); });
  }
  if (result.status != 0) return result;
  result.type = address.TYPE;
  std::vector<char> names(kNameTableSize, '\0');
  if (while_busy(context, [&] { return pvn_read_blk_names(node.c_str(), names.data(), kNameTableSize); }) == 0) {
    result.type_name = block_type_name(names.data(), result.type);
  }
  return result;
}

std::string json_block_file(const std::string &node, const std::string &tag, const std::string &file,
                            uint32_t bytes, uint16_t status) {
  return "{\"node\":" + json_string(node) + ",\"tag\":" + json_string(tag) + ",\"file\":" + json_string(file) +
         ",\"bytes\":" + std::to_string(bytes) + "," + json_status(status) + "}";
}

// Checks the node and tag of a command on an existing block.
int check_block(const Context &context, const std::string &node, const std::string &tag) {
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  if (std::string why = check_block_tag(tag); !why.empty()) return bad_input(context, why);
  return kExitOk;
}

// Reports a status of a command on one thing: in its JSON object, or on
// the error stream (with the hint, when there is one).
int finish(const Context &context, const std::string &what, const std::string &json_object, uint16_t status,
           const std::string &done, const std::string &hint = {}) {
  if (context.json) {
    *context.out << json_object << '\n';
  } else if (status == 0) {
    *context.out << done << '\n';
  } else {
    report_status(context, what, status, hint);
  }
  return finish_output(context, status == 0 ? kExitOk : kExitFailed);
}

// The status of the node services for a node, asked through a lookup of
// a node-wide pseudo-field: 0 or the node's answer when the node is
// reached, else why it is not (1604: no node of this name).
uint16_t node_status(const std::string &node) {
  DbAddress address{};
  char tag[PVN_TAG_SLOT] = "";
  char field[PVN_FIELD_SLOT] = "A_DBNAM";
  return pvn_one_time_lookup(node.c_str(), &address, tag, field, nullptr);
}

// The connection-class and node-services statuses (16xx), which tell why
// a node cannot be reached.
bool is_node_status(uint16_t status) { return status >= 1600 && status <= 1699; }

int save_or_reload(const Context &context, const std::string &node, const std::string &file, bool save) {
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  if (std::string why = check_database_file_name(file); !why.empty()) return bad_input(context, why);
  uint16_t status = save ? pvn_save_database(node.c_str(), file.c_str())
                         : pvn_reload_database(node.c_str(), file.c_str());
  // The library answers 2301 when it cannot even make the request, as for
  // a node that the node services do not know: their status says why.
  if (status == PVN_E_DEFINE_FAILED) {
    if (uint16_t why = node_status(node); is_node_status(why)) status = why;
  }
  const std::string name = canonical_node(node);
  const std::string shown = file.empty() ? "its own database file" : file;
  const std::string what = display_text(name + ": " + (save ? "save to " : "reload from ") + shown);
  const std::string json = "{\"node\":" + json_string(name) + ",\"file\":" + json_string(file) + "," +
                           json_status(status) + "}";
  const std::string done = display_text(name + ": database " + (save ? "saved to " : "reloaded from ") + shown);
  return finish(context, what, json, status, done);
}

}  // namespace

int run_tags(const Context &context, const std::string &node, const std::string &type_text,
             const ListOptions &options) {
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  const std::string &filter = options.filter;
  if (filter.size() > kMaxFilter) {
    return bad_input(context, "filter '" + filter + "' is " + std::to_string(filter.size()) +
                                  " bytes long; at most " + std::to_string(kMaxFilter) + " are allowed");
  }
  BlockType type = resolve_type(context, node, type_text);
  if (type.code != kExitOk) return type.code;
  const std::string name = canonical_node(node);

  const uint16_t piece = piece_or(options, kDefaultNamePiece);
  std::vector<char> tags(static_cast<std::size_t>(piece) * PVN_TAG_SLOT);
  EnumContext cursor{};
  Progress progress(progress_stream(context), display_text(name) + " " + type.name + ": ");
  std::size_t listed = 0;
  std::size_t delivered = 0;
  std::optional<std::chrono::steady_clock::time_point> busy_since;
  while (true) {
    if (stopped(context)) return interrupted(context, progress);
    if (delivered >= kMaxListed) return never_ends(context, progress, display_text(name) + ": tags of " + type.name);
    uint16_t count = 0;
    uint16_t status =
        pvn_enum_all_tags(node.c_str(), type.number, filter.c_str(), tags.data(), piece, &count, &cursor);
    // The database kept changing (2314): the names delivered are shown,
    // and the listing goes on from its cursor.
    const bool again = status == PVN_E_TRY_AGAIN && !busy_ends(context, busy_since);
    // A node without the list pseudo-fields is listed number by number,
    // and the pattern is not applied there: the tool applies it.
    const bool filter_here = cursor.mode == 1 && !filter.empty();
    progress.clear();
    count = std::min(count, piece);
    delivered += count;
    for (uint16_t i = 0; i < count; ++i) {
      std::string tag = slot_text(&tags[static_cast<std::size_t>(i) * PVN_TAG_SLOT], PVN_TAG_SLOT);
      if (filter_here && !tag_matches(filter, tag)) continue;
      ++listed;
      if (context.json) {
        *context.out << "{\"node\":" << json_string(name) << ",\"type\":" << int{type.number}
                     << ",\"tag\":" << json_string(tag) << "}\n";
      } else {
        *context.out << display_text(tag) << '\n';
      }
    }
    if (finish_output(context, kExitOk) != kExitOk) return kExitFailed;
    if (status == PVN_E_LIST_END) break;
    if (again) continue;
    busy_since.reset();
    if (status != 0) {
      report_status(context, display_text(name) + ": tags of " + type.name, status);
      return kExitFailed;
    }
    if (count < piece) break;
    progress.show(listed, "tags");
  }
  return kExitOk;
}

int run_fields(const Context &context, const std::string &node, const std::string &type_text,
               const ListOptions &options) {
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  BlockType type = resolve_type(context, node, type_text);
  if (type.code != kExitOk) return type.code;
  const std::string name = canonical_node(node);

  const uint16_t piece = piece_or(options, kDefaultNamePiece);
  std::vector<char> fields(static_cast<std::size_t>(piece) * PVN_FIELD_SLOT);
  EnumContext cursor{};
  Progress progress(progress_stream(context), display_text(name) + " " + type.name + ": ");
  std::size_t listed = 0;
  std::optional<std::chrono::steady_clock::time_point> busy_since;
  while (true) {
    if (stopped(context)) return interrupted(context, progress);
    if (listed >= kMaxListed) return never_ends(context, progress, display_text(name) + ": fields of " + type.name);
    uint16_t count = 0;
    uint16_t status = pvn_enum_all_fields(node.c_str(), type.number, fields.data(), piece, &count, &cursor);
    const bool again = status == PVN_E_TRY_AGAIN && !busy_ends(context, busy_since);
    progress.clear();
    count = std::min(count, piece);
    for (uint16_t i = 0; i < count; ++i) {
      std::string field = slot_text(&fields[static_cast<std::size_t>(i) * PVN_FIELD_SLOT], PVN_FIELD_SLOT);
      if (context.json) {
        *context.out << "{\"node\":" << json_string(name) << ",\"type\":" << int{type.number}
                     << ",\"field\":" << json_string(field) << "}\n";
      } else {
        *context.out << display_text(field) << '\n';
      }
    }
    listed += count;
    if (finish_output(context, kExitOk) != kExitOk) return kExitFailed;
    if (status == PVN_E_LIST_END) break;
    if (again) continue;
    busy_since.reset();
    if (status != 0) {
      report_status(context, display_text(name) + ": fields of " + type.name, status);
      return kExitFailed;
    }
    if (count < piece) break;  // a short piece ends a field listing
    progress.show(listed, "fields");
  }
  return kExitOk;
}

int run_nodes(const Context &context, const ListOptions &options) {
  const uint16_t piece = piece_or(options, kDefaultNodePiece);
  std::vector<NodeEntry> entries(piece);
  uint16_t cursor = 0;
  NodeRows rows;
  Progress progress(progress_stream(context), "nodes: ");
  std::size_t delivered = 0;
  while (true) {
    if (stopped(context)) return interrupted(context, progress);
    if (delivered >= kMaxListed) return never_ends(context, progress, "nodes");
    uint16_t count = 0;
    uint16_t status = pvn_enum_all_scada_nodes(entries.data(), &cursor, piece, &count);
    // 100 ends the listing: nothing more to deliver, and the own node (a
    // SCADA node) placed as the last slot of this piece.
    const bool end = status == PVN_E_BAD_ARGUMENT;
    if (status != 0 && !end) {
      progress.clear();
      report_status(context, "nodes", status);
      return kExitFailed;
    }
    count = std::min(count, piece);
    delivered += count;
    rows.add_piece(entries.data(), count, end && count > 0);
    if (end) break;
    progress.show(rows.rows().size(), "nodes");
  }
  // Printed at the end: the own node may be marked on a row listed earlier.
  progress.clear();
  std::vector<NodeRow> shown = rows.rows();
  for (NodeRow &row : shown) describe_node(row);
  if (options.check) check_nodes(shown, options.server);
  if (!context.json) *context.out << format_node_header(options.check, options.check && options.server);
  for (NodeRow &row : shown) {
    if (context.json) {
      *context.out << json_node(row) << '\n';
    } else {
      row.name = display_text(row.name);
      row.physical = display_text(row.physical);
      row.machine = display_text(row.machine);
      *context.out << format_node_row(row);
    }
  }
  // A node that did not answer the check fails the command, as a status
  // does for any other: scripts test the exit code, not the table.
  int code = kExitOk;
  for (const NodeRow &row : shown) {
    if (row.checked && row.check_status != 0) {
      report_status(context, display_text(row.name), row.check_status,
                    failure_hint({row.check_status, Situation::kNode, row.name}));
      code = kExitFailed;
    }
  }
  return finish_output(context, code);
}

int run_types(const Context &context, const std::string &node) {
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  std::vector<char> names(kNameTableSize, '\0');
  std::vector<uint16_t> entries(kBlockTypes), sizes(kBlockTypes), used(kBlockTypes);
  const char *node_name = node.c_str();
  const std::string name = canonical_node(node);
  uint16_t status = while_busy(context, [&] { return pvn_read_blk_names(node_name, names.data(), kNameTableSize); });
  if (status == 0) {
    status = while_busy(context, [&] { return pvn_read_blk_entries(node_name, entries.data(), kCountTableSize); });
  }
  if (status == 0) {
    status = while_busy(context, [&] { return pvn_read_blk_sizes(node_name, sizes.data(), kCountTableSize); });
  }
  if (status == 0) {
    status = while_busy(context, [&] { return pvn_read_blk_used(node_name, used.data(), kCountTableSize); });
  }
  if (status != 0) {
    report_status(context, display_text(name) + ": block types", status,
                  failure_hint({status, Situation::kNode, name}));
    return kExitFailed;
  }
  std::vector<BlockTypeRow> rows = block_type_rows(names.data(), entries.data(), sizes.data(), used.data());
  if (context.json) {
    for (const BlockTypeRow &row : rows) *context.out << json_block_type(name, row) << '\n';
  } else {
    for (BlockTypeRow &row : rows) row.name = display_text(row.name);
    *context.out << format_block_types(rows);
  }
  return finish_output(context, kExitOk);
}

int run_lookup(const Context &context, const std::vector<std::string> &items) {
  std::vector<ItemRef> refs;
  if (int code = parse_item_refs(context, items, refs); code != kExitOk) return code;
  for (const ItemRef &ref : refs) {
    if (std::string why = check_scada_node(ref.node); !why.empty()) return bad_input(context, why);
  }
  int exit_code = kExitOk;
  for (const ItemRef &ref : refs) {
    DbAddress a{};
    char tag[PVN_TAG_SLOT] = "";
    char field[PVN_FIELD_SLOT] = "";
    std::memcpy(tag, ref.tag.c_str(), std::min(ref.tag.size(), sizeof tag - 1));
    std::memcpy(field, ref.field.c_str(), std::min(ref.field.size(), sizeof field - 1));
    uint32_t pdbsn = 0;
    uint16_t status = pvn_one_time_lookup(ref.node.c_str(), &a, tag, field, &pdbsn);
    const std::string text = display_text(item_text(ref));
    if (context.json) {
      *context.out << "{\"node\":" << json_string(ref.node) << ",\"tag\":" << json_string(ref.tag)
                   << ",\"field\":" << json_string(ref.field) << ",\"address\":"
                   << (status == 0 ? json_address(a) : "null") << ",\"type\":"
                   << (status == 0 ? json_string(machine_type_name(a.MACH)) : "null")
                   << ",\"pdbsn\":" << (status == 0 ? std::to_string(pdbsn) : "null") << ',' << json_status(status)
                   << "}\n";
    } else if (status == 0) {
      std::ostream &out = *context.out;
      out << text << '\n';
      out << format_address(a);
      out << "  PDBSN   " << pdbsn << '\n';
    } else {
      report_status(context, text, status, item_hint(ref, status));
    }
    if (status != 0) exit_code = kExitFailed;
  }
  return finish_output(context, exit_code);
}

int run_add_block(const Context &context, const std::string &node, const std::string &tag,
                  const std::string &type_text) {
  // The tag-name rules are the library's: it answers 1205 or 1227.
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  BlockType type = resolve_type(context, node, type_text);
  if (type.code != kExitOk) return type.code;
  uint16_t status = pvn_add_block(node.c_str(), tag.c_str(), type.number);
  const std::string name = canonical_node(node);
  const std::string shown = upper_ascii(tag);  // the library adds it in upper case
  const std::string json = "{\"node\":" + json_string(name) + ",\"tag\":" + json_string(shown) +
                           ",\"type\":" + std::to_string(type.number) + "," + json_status(status) + "}";
  const std::string done = block_text(node, tag) + " added, block type " + std::to_string(type.number) + " (" +
                           type.name + ")";
  const std::string hint = status == 1775 ? block_hint(node, tag, status) : "";
  return finish(context, block_text(node, tag), json, status, done, hint);
}

int run_delete_block(const Context &context, const std::string &node, const std::string &tag, bool relink) {
  if (int code = check_block(context, node, tag); code != kExitOk) return code;
  // With relinking, the block before this one gets its "A_NEXT": read the
  // link first, so that the result can be shown.
  std::string previous;
  if (relink) {
    char text[kOneTimeText] = "";
    if (pvn_get_one_ascii(node.c_str(), tag.c_str(), "A_PREV", text) == 0) previous = slot_text(text, sizeof text);
  }
  uint16_t status = pvn_delete_block(node.c_str(), tag.c_str(), relink ? 1 : 0);
  std::optional<std::string> next;  // the previous block's new "A_NEXT"
  if (status == 0 && !previous.empty() && upper_ascii(previous) != upper_ascii(tag)) {
    char text[kOneTimeText] = "";
    if (pvn_get_one_ascii(node.c_str(), previous.c_str(), "A_NEXT", text) == 0) next = slot_text(text, sizeof text);
  }
  const std::string name = canonical_node(node);
  std::string json = "{\"node\":" + json_string(name) + ",\"tag\":" + json_string(upper_ascii(tag)) +
                     ",\"relink\":" + (relink ? "true" : "false") + ",\"chain\":";
  json += next ? "{\"previous\":" + json_string(previous) + ",\"next\":" + json_string(*next) + "}" : "null";
  json += "," + json_status(status) + "}";
  std::string done = block_text(node, tag) + " deleted";
  if (next) done += "\n" + display_text(name + ":" + previous + ".A_NEXT = " + *next);
  return finish(context, block_text(node, tag), json, status, done, block_hint(node, tag, status));
}

int run_unlock(const Context &context, const std::string &node, const std::string &tag) {
  if (int code = check_block(context, node, tag); code != kExitOk) return code;
  const AdminKey key = load_admin_key(context.key_file);
  if (!key.error.empty()) return bad_input(context, key.error);
  // Another caller's structure change between the lookup and the write
  // (1762) is no reason to leave the block locked: the write goes again.
  constexpr int kAttempts = 100;
  uint16_t status = PVN_E_LOOKUP_AGAIN;
  for (int n = 0; status == PVN_E_LOOKUP_AGAIN && n < kAttempts; ++n) {
    status = pvn_one_time_write(node.c_str(), tag.c_str(), "A_UNLOC", "", 0, key.key);
  }
  const std::string json = "{\"node\":" + json_string(canonical_node(node)) + ",\"tag\":" +
                           json_string(upper_ascii(tag)) + "," + json_status(status) + "}";
  const std::string hint = status == 1775 ? key_refused_hint(key) : block_hint(node, tag, status);
  return finish(context, block_text(node, tag), json, status, block_text(node, tag) + " unlocked", hint);
}

int run_block_export(const Context &context, const std::string &node, const std::string &tag,
                     const std::string &file, bool force) {
  if (int code = check_block(context, node, tag); code != kExitOk) return code;
  if (file.empty()) return bad_input(context, "empty file name");
  const std::string what = block_text(node, tag);
  const std::string name = canonical_node(node);
  ImageSize size = image_size(context, node, tag);
  std::vector<uint8_t> image(std::max<uint32_t>(size.size, 1));
  uint16_t status = size.status;
  if (status == 0) status = pvn_read_block(node.c_str(), tag.c_str(), nullptr, image.data(), size.size);
  if (status != 0) {
    return finish(context, what, json_block_file(name, upper_ascii(tag), file, 0, status), status, "",
                  block_hint(node, tag, status));
  }
  image.resize(size.size);
  BlockFileHeader header{name, upper_ascii(tag), size.type,
                         size.type_name.empty() ? std::to_string(size.type) : size.type_name, size.size};
  if (std::string why = write_file_replacing(file, make_block_file(header, image), force); !why.empty()) {
    *context.err << message_prefix(context) << display_text(why) << '\n';
    return kExitFailed;
  }
  return finish(context, what, json_block_file(name, upper_ascii(tag), file, size.size, 0), 0,
                what + ": " + std::to_string(size.size) + " bytes written to " + display_text(file));
}

int run_block_import(const Context &context, const std::string &node, const std::string &tag,
                     const std::string &file, bool force) {
  if (int code = check_block(context, node, tag); code != kExitOk) return code;
  if (file.empty()) return bad_input(context, "empty file name");
  const std::string what = block_text(node, tag);
  const std::string name = canonical_node(node);
  const std::string shown_file = display_text(file);
  FileSize file_size = regular_file_size(file);
  if (!file_size.size) {
    *context.err << message_prefix(context) << display_text(file_size.error) << '\n';
    return kExitFailed;
  }
  ImageSize size = image_size(context, node, tag);
  if (size.status != 0) {
    return finish(context, what, json_block_file(name, upper_ascii(tag), file, 0, size.status), size.status, "",
                  block_hint(node, tag, size.status));
  }
  // A file far larger than the image cannot hold it: not read at all.
  if (*file_size.size > uint64_t{size.size} + kMaxImageHeader) {
    return bad_input(context, file + " holds " + std::to_string(*file_size.size) + " bytes, but the image of " +
                                  what + " is " + std::to_string(size.size) + " bytes; nothing was written");
  }
  FileBytes bytes = read_file_exactly(file, *file_size.size);
  if (!bytes.bytes) {
    *context.err << message_prefix(context) << display_text(bytes.error) << '\n';
    return kExitFailed;
  }
  BlockFile parsed = parse_block_file(std::move(*bytes.bytes));
  if (!parsed.error.empty()) return bad_input(context, file + ": " + parsed.error + "; nothing was written");
  const std::string type_shown = size.type_name.empty() ? std::to_string(size.type) : size.type_name;
  if (!parsed.header) {
    if (!force) {
      return bad_input(context, file + " is an image without a header, which names no block type; --force "
                                       "writes it into " + what + " (block type " + type_shown + ") as it is");
    }
  } else if (upper_ascii(parsed.header->type_name) != upper_ascii(type_shown)) {
    return bad_input(context, file + " holds an image of block type " + parsed.header->type_name + " (" +
                                  parsed.header->node + ":" + parsed.header->tag + "), but " + what +
                                  " is of block type " + type_shown + "; nothing was written");
  }
  std::vector<uint8_t> &image = parsed.image;
  if (image.size() != size.size) {
    const std::string held = std::to_string(image.size()) + (image.size() == 1 ? " byte" : " bytes");
    return bad_input(context, file + " holds an image of " + held + ", but the image of " + what + " is " +
                                  std::to_string(size.size) + " bytes; nothing was written");
  }
  if (image.empty()) image.push_back(0);  // an image of 0 bytes: the library answers 1206
  uint16_t status = pvn_write_block(node.c_str(), tag.c_str(), nullptr, image.data(), size.size);
  return finish(context, what,
                json_block_file(name, upper_ascii(tag), file, status == 0 ? size.size : 0, status), status,
                what + ": " + std::to_string(size.size) + " bytes from " + shown_file + " written",
                block_hint(node, tag, status));
}

int run_save(const Context &context, const std::string &node, const std::string &file) {
  return save_or_reload(context, node, file, true);
}

int run_reload(const Context &context, const std::string &node, const std::string &file) {
  return save_or_reload(context, node, file, false);
}

}  // namespace pvn::cli
