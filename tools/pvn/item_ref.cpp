/*
 * Checks and splits item names from the command line into node, tag and field, and gives the own
 * node used when a name has none. parse_item finds the node's ':' and the field's '.', then checks
 * the node with check_node_name and the tag with check_tag_characters, or with the blank and
 * control check for DDE items, before the length limits. Its checks run in a fixed order, so only
 * the first problem found is reported. canonical_item then upper-cases a SCADA item's tag and
 * field; own_node reads $PVN_NODE or asks the library.
 */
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
    // Byte values 0 to 32 cover the control characters and the blank, and 0x7F is DEL. Reading
    // through unsigned char keeps bytes above 127 from going negative, so they pass.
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
    // The '=' is not counted: "=" followed by 81 characters is 81 bytes, over the limit of 80, and
    // the message shows the name without its '='.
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
  const std::string quoted = "'" + std::string(text) + "'";
  // Each failure returns a copy of result whose error starts with the quoted item text.
  auto fail = [&](const std::string &why) {
    result.error = quoted + ": " + why;
    return result;
  };
  ItemRef item;
  std::string_view rest = text;
  // A DDE topic may hold anything but its node's ':' and its item's '.';
  // a SCADA tag holds ':', '.' and blanks only inside apostrophe-quoted
  // runs, which belong to the name.
  const bool dde = text.front() == '=';
  std::size_t colon = std::string_view::npos;
  std::size_t colons = 0;
  bool in_quote = false;
  // For a DDE item this loop does not run at all. The colons are only counted here; more than one
  // is rejected later, after the node name has been checked.
  for (std::size_t i = 0; i < text.size() && !dde; ++i) {
    if (text[i] == '\'') in_quote = !in_quote;
    if (!in_quote && text[i] == ':') {
      if (colon == std::string_view::npos) colon = i;
      ++colons;
    }
  }
  if (in_quote) return fail("an apostrophe-quoted run is left open (a tag such as 'MY TAG' ends with ')");
  // In a DDE item an apostrophe does not quote, so the node ends at the first ':' wherever it is.
  if (dde) colon = text.find(':');
  if (colon != std::string_view::npos) {
    item.node = std::string(text.substr(0, colon));
    rest = text.substr(colon + 1);
    if (item.node.empty()) return fail("empty node name before ':'");
  } else {
    item.node = std::string(own_node);
  }
  std::size_t dot = std::string_view::npos;
  in_quote = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!dde && rest[i] == '\'') in_quote = !in_quote;
    // dot is overwritten at each unquoted '.', so the last one wins: "N:T.X.F" gives tag "T.X" and
    // field "F".
    if (!in_quote && rest[i] == '.') dot = i;
  }
  if (dot == std::string_view::npos) return fail("no field; expected NODE:TAG.FIELD");
  item.tag = std::string(rest.substr(0, dot));
  item.field = std::string(rest.substr(dot + 1));
  if (item.field.empty()) return fail("empty field name after '.'");
  // This also catches an empty own_node, which fails as "empty node name".
  if (std::string why = check_node_name(item.node); !why.empty()) return fail(why);
  if (!dde && colons > 1) return fail("more than one ':' outside apostrophe-quoted runs");
  if (dde ? has_bad_character(item.tag) : !check_tag_characters(item.tag).empty()) {
    return fail(dde ? "names hold no blanks or control characters"
                    : check_tag_characters(item.tag));
  }
  if (has_bad_character(item.field)) return fail("names hold no blanks or control characters");
  std::size_t tag_limit = dde ? kMaxDdeName : kMaxTagName;
  std::size_t field_limit = dde ? kMaxDdeName : kMaxFieldName;
  if (item.tag.size() > tag_limit) return fail(too_long(dde ? "topic" : "tag name", item.tag, tag_limit));
  if (item.field.size() > field_limit) {
    return fail(too_long(dde ? "DDE item name" : "field name", item.field, field_limit));
  }
  result.item = std::move(item);
  return result;
}

bool item_names_node(std::string_view text) {
  // A leading '=' names a DDE application even when no ':' follows.
  if (!text.empty() && text.front() == '=') return true;
  bool in_quote = false;
  for (char c : text) {
    if (c == '\'') in_quote = !in_quote;
    if (c == ':' && !in_quote) return true;
  }
  return false;
}

std::string check_tag_characters(std::string_view tag) {
  bool in_quote = false;
  for (char c : tag) {
    auto byte = static_cast<unsigned char>(c);
    // The apostrophe toggles before the blank test, so the blank in 'MY TAG' falls inside the run
    // and passes.
    if (c == '\'') in_quote = !in_quote;
    if (byte < ' ' || byte == 0x7F) return "names hold no control characters";
    if (byte == ' ' && !in_quote) {
      return "names hold no blanks, except a tag inside apostrophe-quoted runs ('MY TAG')";
    }
  }
  if (in_quote) return "an apostrophe-quoted run is left open (a tag such as 'MY TAG' ends with ')";
  return {};
}

bool is_dde_item(const ItemRef &item) { return is_dde_node(item.node); }

ItemRef canonical_item(const ItemRef &item, std::string_view node) {
  if (is_dde_item(item)) return item;
  // The item's own node is dropped for the node the caller passes.
  ItemRef out{std::string(node), upper_ascii(item.tag), upper_ascii(item.field)};
  return out;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string item_text(const ItemRef &item) { return item.node + ":" + item.tag + "." + item.field; }

OwnNode own_node() {
  OwnNode own;
  const char *env = std::getenv("PVN_NODE");
  // An empty PVN_NODE counts as unset and falls through to the library. A name from the
  // environment is not checked here.
  if (env != nullptr && *env != '\0') {
    own.name = env;
    return own;
  }
  char name[kOwnNameBuffer] = "";
  own.status = pvn_get_myname(name);
  // The last byte is set to zero so that a name filling the whole buffer still ends.
  name[sizeof name - 1] = '\0';
  // On a nonzero status the name stays empty and status tells why.
  if (own.status == 0) own.name = name;
  return own;
}

}  // namespace pvn::cli
