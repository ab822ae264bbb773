// Item names on the command line: NODE:TAG.FIELD, or TAG.FIELD for the own
// node.
#ifndef PVN_TOOLS_PVN_ITEM_REF_H
#define PVN_TOOLS_PVN_ITEM_REF_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pvn::cli {

inline constexpr std::size_t kMaxNodeName = 8;   // SCADA node names
inline constexpr std::size_t kMaxTagName = 30;
inline constexpr std::size_t kMaxFieldName = 19;
// A node name beginning with "=" names a DDE application; its topic (the
// tag) and item (the field) are longer than a SCADA tag and field.
inline constexpr std::size_t kMaxDdeName = 80;

struct ItemRef {
  std::string node;
  std::string tag;
  std::string field;
};

struct ItemParse {
  std::optional<ItemRef> item;  // set when the text is good
  std::string error;            // why it is not, otherwise
};

// Splits NODE:TAG.FIELD: the node ends at the first ':', the field starts
// after the last '.'. Without ':' the item belongs to own_node. The tag may
// be empty (node-wide pseudo-fields); node and field may not. In a SCADA
// item, apostrophe-quoted runs of the tag (the tag-name rules' 'MY TAG')
// are part of the name and may hold ':', '.' and blanks, so that every
// tag a node accepts can be named. Names keep their case here.
ItemParse parse_item(std::string_view text, std::string_view own_node);

// Whether an item's text names its node ("NODE:..." with the ':' outside
// apostrophe-quoted runs, or a DDE application "=APP:..."); an item that
// does not belongs to the own node.
bool item_names_node(std::string_view text);

// The characters of a SCADA tag: no control characters, blanks only
// inside apostrophe-quoted runs, every run closed. Empty string when
// good, else the reason.
std::string check_tag_characters(std::string_view tag);

// Whether the item's node names a DDE application ("=APP").
bool is_dde_item(const ItemRef &item);

// The item as SCADA nodes hold it: the node's name as given (the caller
// passes its canonical form), the tag and the field in upper case. DDE
// items stay as they are.
ItemRef canonical_item(const ItemRef &item, std::string_view node);

// ASCII letters in upper case; other bytes as they are.
std::string upper_ascii(std::string_view text);

// Checks a node name on its own (the own node's name from the
// environment): empty string when good, else the reason.
std::string check_node_name(std::string_view node);

// NODE:TAG.FIELD.
std::string item_text(const ItemRef &item);

struct OwnNode {
  std::string name;     // empty when there is none
  uint16_t status = 0;  // why there is none
};

// The own node: $PVN_NODE when set (an override for one shell), else the
// name the node services report (pvn_get_myname). The one place that
// decides it.
OwnNode own_node();

}  // namespace pvn::cli

#endif
