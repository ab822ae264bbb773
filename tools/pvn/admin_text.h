// The pieces of the administration and listing commands that need no
// node: block-type arguments, tag patterns, the block-type table and the
// node listing as rows and text, database file names, and the progress
// line of long listings.
#ifndef PVN_TOOLS_PVN_ADMIN_TEXT_H
#define PVN_TOOLS_PVN_ADMIN_TEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "include/pvn.h"

namespace pvn::cli {

inline constexpr int kBlockTypes = 150;          // numbered 0-149; 0 is reserved
inline constexpr std::size_t kTypeNameSlot = 4;  // bytes of a block-type name
inline constexpr std::size_t kMaxFilter = 63;    // "L_FILTER" holds 64 bytes with the NUL
inline constexpr std::size_t kMaxFileName = 259; // the save and reload requests carry 259 bytes

// A block type on the command line: its number (1-149) or its name.
struct BlockTypeArg {
  std::optional<uint8_t> number;
  std::string name;   // when not a number
  std::string error;  // when neither
  bool good() const { return error.empty(); }
};

// Digits only: a number, which must be 1 to 149. Anything else: a name of
// 1 to 4 bytes without blanks or control characters.
BlockTypeArg parse_block_type(std::string_view text);

// A node argument of the administration commands: a SCADA node name
// (check_node_name), not a DDE application. Empty string when good.
std::string check_scada_node(std::string_view node);

// A tag argument that names an existing block: 1 to 30 bytes without
// control characters, blanks only inside apostrophe-quoted runs ('MY
// TAG'). Empty string when good.
std::string check_block_tag(std::string_view tag);

// A tag-name pattern as the node applies it: '*' any run of characters,
// '?' any one, other characters equal without regard to (ASCII) case.
bool tag_matches(std::string_view pattern, std::string_view tag);

// One row of a node's block-type table.
struct BlockTypeRow {
  int number = 0;
  std::string name;
  uint16_t entries = 0;
  uint16_t size = 0;
  uint16_t used = 0;
};

// The named block types of the four tables the dictionary functions
// fill (names: 150 slots of 4 bytes; the others 150 values), in number
// order. A slot without a name is no type.
std::vector<BlockTypeRow> block_type_rows(const char *names, const uint16_t *entries,
                                          const uint16_t *sizes, const uint16_t *used);

// The name in slot number of a 600-byte name table ("" when none).
std::string block_type_name(const char *names, int number);

// The table as text: a header line and one aligned line per type.
std::string format_block_types(const std::vector<BlockTypeRow> &rows);
std::string json_block_type(std::string_view node, const BlockTypeRow &row);

// One node of a node listing.
struct NodeRow {
  std::string name;
  std::string physical;
  std::string machine;
  bool own = false;
  // How the node is served, from the configuration: "local" (the engine
  // in this process), "daemon" (a pvnd on this machine, over its Unix
  // socket), "remote" or "remote/tls" (a pvnd over TCP); "-" when this
  // machine has no table for it. address: the database file, the socket
  // or host:port.
  std::string kind = "-";
  std::string address;
  // With --check: whether the node answered a request, and the round
  // trip of the second one.
  bool checked = false;
  uint16_t check_status = 0;
  double rtt_ms = 0;
  // With --check -v: who serves a daemon or remote node, as its server
  // said in the greeting. greeted: a connection was greeted; told: the
  // server said who it is (an older one does not).
  bool asked_server = false;
  bool greeted = false;
  bool told = false;
  std::string server;  // "pvnd 1.0.0"
  uint64_t uptime_s = 0;
};

// Gathers the pieces of a node listing. The library appends the own node
// as the last slot of the piece it answers with 100; a name listed twice
// (the own node among the node services' names) is kept once.
class NodeRows {
 public:
  // The pieces' new rows, in order; own_last marks the last as the own node.
  std::vector<NodeRow> add_piece(const NodeEntry *entries, std::size_t count, bool own_last);
  const std::vector<NodeRow> &rows() const { return rows_; }

 private:
  std::vector<NodeRow> rows_;
};

// server: with the SERVER and UPTIME columns (--check -v).
std::string format_node_header(bool check = false, bool server = false);
std::string format_node_row(const NodeRow &row);
// An uptime as "hh:mm:ss", from a day on "Nd hh:mm:ss".
std::string uptime_text(uint64_t seconds);
// The CHECK column's text: "12.3 ms", or "status N" for a node that did
// not answer.
std::string node_check_text(const NodeRow &row);
std::string json_node(const NodeRow &row);

// The address members of an item's JSON object: {"MACH":..,"SIZE":..}.
std::string json_address(const DbAddress &address);

// The address as text: one indented line for each of MACH (with its type
// name), TYPE, IPN, FID, INDEX and SIZE.
std::string format_address(const DbAddress &address);

// A database file name for save and reload: at most 259 bytes (the node
// would get it cut), no control characters. Empty string when good; an
// empty name is good (the node's own database file).
std::string check_database_file_name(std::string_view name);

// The count a long listing shows while it runs, on one line that is
// rewritten in place, and cleared before other output and at the end.
// With a null stream it shows nothing.
class Progress {
 public:
  Progress(std::ostream *stream, std::string label) : stream_(stream), label_(std::move(label)) {}
  ~Progress() { clear(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // "\r<label><count> <unit>".
  void show(std::size_t count, std::string_view unit);
  void clear();

 private:
  std::ostream *stream_;
  std::string label_;
  std::size_t shown_ = 0;  // characters on the line now
};

}  // namespace pvn::cli

#endif
