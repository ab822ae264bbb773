#include "tools/pvn/admin_commands.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "include/pvn.h"
#include "tools/pvn/admin_text.h"
#include "tools/pvn/item_ref.h"
#include "tools/pvn/local_file.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

constexpr int16_t kNameTableSize = kBlockTypes * static_cast<int16_t>(kTypeNameSlot);  // 600
constexpr int16_t kCountTableSize = kBlockTypes * 2;                                  // 300
constexpr std::size_t kOneTimeText = 256;  // what pvn_get_one_ascii fills
// A type's table has at most 32767 entries, and the node services list
// fewer nodes than that: a listing that has not ended after this many
// names has a node that does not advance its cursor.
constexpr std::size_t kMaxListed = 32768;

int bad_input(const Context &context, const std::string &why) {
  *context.err << "pvn: " << why << '\n';
  return kExitBadInput;
}

std::string upper_ascii(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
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
  if (uint16_t status = pvn_read_blk_names(node.c_str(), names.data(), kNameTableSize); status != 0) {
    report_status(context, node + ": block types", status);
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
  *context.err << "pvn: interrupted\n";
  return kExitFailed;
}

int never_ends(const Context &context, Progress &progress, const std::string &what) {
  progress.clear();
  *context.err << "pvn: " << what << ": the listing does not end; stopped after " << kMaxListed << " names\n";
  return kExitFailed;
}

// The size of a block's image: its address (the tag with the empty field
// name), then the segment count the node gives for it.
struct ImageSize {
  uint16_t status = 0;
  uint32_t size = 0;
};

ImageSize image_size(const std::string &node, const std::string &tag) {
  ImageSize result;
  DbAddress address{};
  char tag_buffer[PVN_TAG_SLOT] = "";
  char field_buffer[PVN_FIELD_SLOT] = "";
  std::memcpy(tag_buffer, tag.c_str(), std::min(tag.size(), sizeof tag_buffer - 1));
  result.status = pvn_one_time_lookup(node.c_str(), &address, tag_buffer, field_buffer, nullptr);
  if (result.status == 0) result.status = pvn_read_sizeof_block(node.c_str(), &address, &result.size);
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
// the error stream.
int finish(const Context &context, const std::string &what, const std::string &json_object, uint16_t status,
           const std::string &done) {
  if (context.json) {
    *context.out << json_object << '\n';
  } else if (status == 0) {
    *context.out << done << '\n';
  } else {
    report_status(context, what, status);
  }
  context.out->flush();
  return status == 0 ? kExitOk : kExitFailed;
}

int save_or_reload(const Context &context, const std::string &node, const std::string &file, bool save) {
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  if (std::string why = check_database_file_name(file); !why.empty()) return bad_input(context, why);
  uint16_t status = save ? pvn_save_database(node.c_str(), file.c_str())
                         : pvn_reload_database(node.c_str(), file.c_str());
  const std::string shown = file.empty() ? "its own database file" : file;
  const std::string what = node + ": " + (save ? "save to " : "reload from ") + shown;
  const std::string json = "{\"node\":" + json_string(node) + ",\"file\":" + json_string(file) + "," +
                           json_status(status) + "}";
  const std::string done = node + ": database " + (save ? "saved to " : "reloaded from ") + shown;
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

  const uint16_t piece = piece_or(options, kDefaultNamePiece);
  std::vector<char> tags(static_cast<std::size_t>(piece) * PVN_TAG_SLOT);
  EnumContext cursor{};
  Progress progress(progress_stream(context), node + " " + type.name + ": ");
  std::size_t listed = 0;
  std::size_t delivered = 0;
  while (true) {
    if (stopped(context)) return interrupted(context, progress);
    if (delivered >= kMaxListed) return never_ends(context, progress, node + ": tags of " + type.name);
    uint16_t count = 0;
    uint16_t status =
        pvn_enum_all_tags(node.c_str(), type.number, filter.c_str(), tags.data(), piece, &count, &cursor);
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
        *context.out << "{\"node\":" << json_string(node) << ",\"type\":" << int{type.number}
                     << ",\"tag\":" << json_string(tag) << "}\n";
      } else {
        *context.out << tag << '\n';
      }
    }
    context.out->flush();
    if (status == PVN_E_LIST_END) break;
    if (status != 0) {
      report_status(context, node + ": tags of " + type.name, status);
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

  const uint16_t piece = piece_or(options, kDefaultNamePiece);
  std::vector<char> fields(static_cast<std::size_t>(piece) * PVN_FIELD_SLOT);
  EnumContext cursor{};
  Progress progress(progress_stream(context), node + " " + type.name + ": ");
  std::size_t listed = 0;
  while (true) {
    if (stopped(context)) return interrupted(context, progress);
    if (listed >= kMaxListed) return never_ends(context, progress, node + ": fields of " + type.name);
    uint16_t count = 0;
    uint16_t status = pvn_enum_all_fields(node.c_str(), type.number, fields.data(), piece, &count, &cursor);
    progress.clear();
    count = std::min(count, piece);
    for (uint16_t i = 0; i < count; ++i) {
      std::string field = slot_text(&fields[static_cast<std::size_t>(i) * PVN_FIELD_SLOT], PVN_FIELD_SLOT);
      if (context.json) {
        *context.out << "{\"node\":" << json_string(node) << ",\"type\":" << int{type.number}
                     << ",\"field\":" << json_string(field) << "}\n";
      } else {
        *context.out << field << '\n';
      }
    }
    listed += count;
    context.out->flush();
    if (status == PVN_E_LIST_END) break;
    if (status != 0) {
      report_status(context, node + ": fields of " + type.name, status);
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
  if (!context.json) *context.out << format_node_header();
  for (const NodeRow &row : rows.rows()) *context.out << (context.json ? json_node(row) + "\n" : format_node_row(row));
  context.out->flush();
  return kExitOk;
}

int run_types(const Context &context, const std::string &node) {
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  std::vector<char> names(kNameTableSize, '\0');
  std::vector<uint16_t> entries(kBlockTypes), sizes(kBlockTypes), used(kBlockTypes);
  const char *node_name = node.c_str();
  uint16_t status = pvn_read_blk_names(node_name, names.data(), kNameTableSize);
  if (status == 0) status = pvn_read_blk_entries(node_name, entries.data(), kCountTableSize);
  if (status == 0) status = pvn_read_blk_sizes(node_name, sizes.data(), kCountTableSize);
  if (status == 0) status = pvn_read_blk_used(node_name, used.data(), kCountTableSize);
  if (status != 0) {
    report_status(context, node + ": block types", status);
    return kExitFailed;
  }
  std::vector<BlockTypeRow> rows = block_type_rows(names.data(), entries.data(), sizes.data(), used.data());
  if (context.json) {
    for (const BlockTypeRow &row : rows) *context.out << json_block_type(node, row) << '\n';
  } else {
    *context.out << format_block_types(rows);
  }
  context.out->flush();
  return kExitOk;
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
    const std::string text = item_text(ref);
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
      report_status(context, text, status);
    }
    if (status != 0) exit_code = kExitFailed;
  }
  context.out->flush();
  return exit_code;
}

int run_add_block(const Context &context, const std::string &node, const std::string &tag,
                  const std::string &type_text) {
  // The tag-name rules are the library's: it answers 1205 or 1227.
  if (std::string why = check_scada_node(node); !why.empty()) return bad_input(context, why);
  BlockType type = resolve_type(context, node, type_text);
  if (type.code != kExitOk) return type.code;
  uint16_t status = pvn_add_block(node.c_str(), tag.c_str(), type.number);
  const std::string shown = upper_ascii(tag);  // the library adds it in upper case
  const std::string json = "{\"node\":" + json_string(node) + ",\"tag\":" + json_string(shown) +
                           ",\"type\":" + std::to_string(type.number) + "," + json_status(status) + "}";
  const std::string done =
      node + ":" + shown + " added, block type " + std::to_string(type.number) + " (" + type.name + ")";
  return finish(context, node + ":" + tag, json, status, done);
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
  std::string json = "{\"node\":" + json_string(node) + ",\"tag\":" + json_string(tag) +
                     ",\"relink\":" + (relink ? "true" : "false") + ",\"chain\":";
  json += next ? "{\"previous\":" + json_string(previous) + ",\"next\":" + json_string(*next) + "}" : "null";
  json += "," + json_status(status) + "}";
  std::string done = node + ":" + tag + " deleted";
  if (next) done += "\n" + node + ":" + previous + ".A_NEXT = " + *next;
  return finish(context, node + ":" + tag, json, status, done);
}

int run_block_export(const Context &context, const std::string &node, const std::string &tag,
                     const std::string &file) {
  if (int code = check_block(context, node, tag); code != kExitOk) return code;
  if (file.empty()) return bad_input(context, "empty file name");
  const std::string what = node + ":" + tag;
  ImageSize size = image_size(node, tag);
  std::vector<uint8_t> image(std::max<uint32_t>(size.size, 1));
  uint16_t status = size.status;
  if (status == 0) status = pvn_read_block(node.c_str(), tag.c_str(), nullptr, image.data(), size.size);
  if (status != 0) return finish(context, what, json_block_file(node, tag, file, 0, status), status, "");
  image.resize(size.size);
  if (std::string why = write_file_replacing(file, image); !why.empty()) {
    *context.err << "pvn: " << why << '\n';
    return kExitFailed;
  }
  return finish(context, what, json_block_file(node, tag, file, size.size, 0), 0,
                what + ": " + std::to_string(size.size) + " bytes written to " + file);
}

int run_block_import(const Context &context, const std::string &node, const std::string &tag,
                     const std::string &file) {
  if (int code = check_block(context, node, tag); code != kExitOk) return code;
  if (file.empty()) return bad_input(context, "empty file name");
  const std::string what = node + ":" + tag;
  FileSize file_size = regular_file_size(file);
  if (!file_size.size) {
    *context.err << "pvn: " << file_size.error << '\n';
    return kExitFailed;
  }
  ImageSize size = image_size(node, tag);
  if (size.status != 0) return finish(context, what, json_block_file(node, tag, file, 0, size.status), size.status, "");
  if (*file_size.size != size.size) {
    const std::string held = std::to_string(*file_size.size) + (*file_size.size == 1 ? " byte" : " bytes");
    return bad_input(context, file + " holds " + held + ", but the image of " +
                                  what + " is " + std::to_string(size.size) + " bytes; nothing was written");
  }
  FileBytes bytes = read_file_exactly(file, size.size);
  if (!bytes.bytes) {
    *context.err << "pvn: " << bytes.error << '\n';
    return kExitFailed;
  }
  std::vector<uint8_t> &image = *bytes.bytes;
  if (image.empty()) image.push_back(0);  // an image of 0 bytes: the library answers 1206
  uint16_t status = pvn_write_block(node.c_str(), tag.c_str(), nullptr, image.data(), size.size);
  return finish(context, what, json_block_file(node, tag, file, status == 0 ? size.size : 0, status), status,
                what + ": " + std::to_string(size.size) + " bytes from " + file + " written");
}

int run_save(const Context &context, const std::string &node, const std::string &file) {
  return save_or_reload(context, node, file, true);
}

int run_reload(const Context &context, const std::string &node, const std::string &file) {
  return save_or_reload(context, node, file, false);
}

}  // namespace pvn::cli
