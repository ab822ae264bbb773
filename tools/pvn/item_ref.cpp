#include "tools/pvn/item_ref.h"

#include <cstdlib>

#include "include/pvn.h"

namespace pvn::cli {
namespace {

constexpr std::size_t kOwnNameBuffer = 17;  // what pvn_get_myname fills

bool is_dde_node(std::string_view node) { return !node.empty() && node.front() == '='; }

// Names never hold blanks or control characters; bytes above 127 (names in
// the ANSI code page) are accepted.
bool has_bad_character(std::string_view name) {
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F) return true;
  }
  return false;
}

std::string too_long(std::string_view what, std::string_view name, std::size_t limit) {
  return std::string(what) + " '" + std::string(name) + "' is " + std::to_string(name.size()) +
         " bytes long; at most " + std::to_string(limit) + " are allowed";
}

}  // namespace

std::string check_node_name(std::string_view node) {
  if (node.empty()) return "empty node name";
  if (has_bad_character(node)) return "node name '" + std::string(node) + "' holds a blank or control character";
  if (is_dde_node(node)) {
    if (node.size() == 1) return "empty DDE application name after '='";
    if (node.size() - 1 > kMaxDdeName) return too_long("DDE application name", node.substr(1), kMaxDdeName);
    return {};
  }
  if (node.size() > kMaxNodeName) return too_long("node name", node, kMaxNodeName);
  if (node.find('.') != std::string_view::npos) return "node name '" + std::string(node) + "' holds a '.'";
  return {};
}

ItemParse parse_item(std::string_view text, std::string_view own_node) {
  ItemParse result;
  if (text.empty()) {
    result.error = "empty item name; expected NODE:TAG.FIELD";
    return result;
  }
  ItemRef item;
  std::string_view rest = text;
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    item.node = std::string(text.substr(0, colon));
    rest = text.substr(colon + 1);
    if (item.node.empty()) {
      result.error = "'" + std::string(text) + "': empty node name before ':'";
      return result;
    }
  } else {
    item.node = std::string(own_node);
  }
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    result.error = "'" + std::string(text) + "': no field; expected NODE:TAG.FIELD";
    return result;
  }
  item.tag = std::string(rest.substr(0, dot));
  item.field = std::string(rest.substr(dot + 1));
  if (item.field.empty()) {
    result.error = "'" + std::string(text) + "': empty field name after '.'";
    return result;
  }
  if (std::string why = check_node_name(item.node); !why.empty()) {
    result.error = "'" + std::string(text) + "': " + why;
    return result;
  }
  bool dde = is_dde_node(item.node);
  if (!dde && (item.tag.find(':') != std::string::npos || item.field.find(':') != std::string::npos)) {
    result.error = "'" + std::string(text) + "': more than one ':'";
    return result;
  }
  if (has_bad_character(item.tag) || has_bad_character(item.field)) {
    result.error = "'" + std::string(text) + "': names hold no blanks or control characters";
    return result;
  }
  std::size_t tag_limit = dde ? kMaxDdeName : kMaxTagName;
  std::size_t field_limit = dde ? kMaxDdeName : kMaxFieldName;
  if (item.tag.size() > tag_limit) {
    result.error = "'" + std::string(text) + "': " + too_long(dde ? "topic" : "tag name", item.tag, tag_limit);
    return result;
  }
  if (item.field.size() > field_limit) {
    result.error = "'" + std::string(text) + "': " +
                   too_long(dde ? "DDE item name" : "field name", item.field, field_limit);
    return result;
  }
  result.item = std::move(item);
  return result;
}

std::string item_text(const ItemRef &item) { return item.node + ":" + item.tag + "." + item.field; }

OwnNode own_node() {
  OwnNode own;
  const char *env = std::getenv("PVN_NODE");
  if (env != nullptr && *env != '\0') {
    own.name = env;
    return own;
  }
  char name[kOwnNameBuffer] = "";
  own.status = pvn_get_myname(name);
  name[sizeof name - 1] = '\0';
  if (own.status == 0) own.name = name;
  return own;
}

}  // namespace pvn::cli
