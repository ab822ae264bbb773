/*
 * Turns command arguments and node tables into checked values and text for the administration and
 * listing commands, without calling a node. The check functions return an error string that is
 * empty when the input is good. The 150-slot block-type tables become BlockTypeRow vectors, which
 * are then printed as aligned text or JSON. Node listing pieces are merged by case-insensitive
 * name in NodeRows before format_node_row and json_node print them. Progress keeps one rewritten
 * terminal line and remembers its length so it can overwrite or blank it.
 */
#include "tools/pvn/admin_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "tools/pvn/item_ref.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

// slot_name reads at most kNodeSlot - 1 bytes, so a slot with no NUL still stops inside its
// bounds.
constexpr std::size_t kNodeSlot = PVN_NODE_SLOT;

bool is_control_or_blank(char c) {
  auto byte = static_cast<unsigned char>(c);
  // Every byte up to 0x20 (space and the C0 controls) and DEL count. Bytes above 0x7F pass.
  return byte <= ' ' || byte == 0x7F;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares as ASCII without regard to case, and only after the lengths match.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return upper(x) == upper(y); });
}

// A name slot of a listing, at most 8 bytes of it.
std::string slot_name(const char *slot) { return std::string(slot, strnlen(slot, kNodeSlot - 1)); }

}  // namespace

BlockTypeArg parse_block_type(std::string_view text) {
  BlockTypeArg result;
  const std::string quoted = "'" + std::string(text) + "'";
  if (text.empty()) {
    result.error = "empty block type; give its name (AI) or its number (1 to 149)";
    return result;
  }
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Longer digit strings are rejected before parsing. For example, "0000001" fails even though
    // it equals 1. "150" parses but fails the upper bound, and "0" fails the lower one.
    std::optional<int64_t> number = text.size() <= 6 ? parse_int64(text) : std::nullopt;
    if (!number || *number < 1 || *number >= kBlockTypes) {
      result.error = "block type " + quoted + " is not a number from 1 to 149 (0 is reserved)";
    } else {
      result.number = static_cast<uint8_t>(*number);
    }
    return result;
  }
  // Only texts that are not all digits reach here, so "12A" is handled as a name.
  if (std::any_of(text.begin(), text.end(), is_control_or_blank)) {
    result.error = "block type " + quoted + " holds a blank or control character";
  } else if (text.size() > kTypeNameSlot) {
    result.error = "block type " + quoted + " is " + std::to_string(text.size()) +
                   " bytes long; type names hold at most 4";
  } else {
    result.name = std::string(text);
  }
  return result;
}

std::string check_scada_node(std::string_view node) {
  if (std::string why = check_node_name(node); !why.empty()) return why;
  // A leading '=' is treated as a DDE application name and refused.
  if (node.front() == '=') {
    return "'" + std::string(node) + "' names a DDE application; this command works on SCADA nodes";
  }
  return {};
}

std::string check_block_tag(std::string_view tag) {
  if (tag.empty()) return "empty tag name";
  if (std::string why = check_tag_characters(tag); !why.empty()) return "tag name '" + std::string(tag) + "': " + why;
  if (tag.size() > kMaxTagName) {
    return "tag name '" + std::string(tag) + "' is " + std::to_string(tag.size()) + " bytes long; at most " +
           std::to_string(kMaxTagName) + " are allowed";
  }
  return {};
}

// Traced for pattern "A*C" and tag "ABBC": 'A' matches, then '*' records star=1 and resume=1. 'B'
// misses 'C' twice, and each miss moves t to ++resume. 'C' then matches, so p reaches the end and
// the result is true.
bool tag_matches(std::string_view pattern, std::string_view tag) {
  // Iterative wildcard match: on a mismatch, the last '*' takes one more
  // character.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < tag.size()) {
    // '?' consumes any one character. A literal '*' is never compared as text.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && upper(pattern[p]) == upper(tag[t])))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // Backtracks so the last star absorbs one more tag character, and retries the pattern right
      // after it.
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string block_type_name(const char *names, int number) {
  if (number < 0 || number >= kBlockTypes) return {};
  const char *slot = names + kTypeNameSlot * static_cast<std::size_t>(number);
  // strnlen bounded by 4 reads a full four-byte name that has no NUL.
  return std::string(slot, strnlen(slot, kTypeNameSlot));
}

std::vector<BlockTypeRow> block_type_rows(const char *names, const uint16_t *entries, const uint16_t *sizes,
                                          const uint16_t *used) {
  std::vector<BlockTypeRow> rows;
  // Each of the four arrays must hold kBlockTypes entries. A slot with an empty name is skipped,
  // slot 0 included.
  for (int k = 0; k < kBlockTypes; ++k) {
    std::string name = block_type_name(names, k);
    if (name.empty()) continue;
    rows.push_back(BlockTypeRow{k, std::move(name), entries[k], sizes[k], used[k]});
  }
  return rows;
}

std::string format_block_types(const std::vector<BlockTypeRow> &rows) {
  std::ostringstream out;
  out << "TYPE  NAME  ENTRIES   SIZE   USED\n";
  for (const BlockTypeRow &row : rows) {
    // The name is left-aligned and the stream is switched back to right alignment so the numbers
    // line up under their headers.
    out << std::setw(4) << row.number << "  " << std::left << std::setw(4) << row.name << std::right << "  "
        << std::setw(7) << row.entries << "  " << std::setw(5) << row.size << "  " << std::setw(5) << row.used
        << '\n';
  }
  return out.str();
}

std::string json_block_type(std::string_view node, const BlockTypeRow &row) {
  return "{\"node\":" + json_string(node) + ",\"type\":" + std::to_string(row.number) +
         ",\"name\":" + json_string(row.name) + ",\"entries\":" + std::to_string(row.entries) +
         ",\"size\":" + std::to_string(row.size) + ",\"used\":" + std::to_string(row.used) + "}";
}

// Each entry is matched against all rows kept so far, by case-insensitive name. A repeat only adds
// its own flag to the kept row and is not returned. For example, an own node already listed from
// an earlier piece gets own=true but does not appear in this piece's result.
std::vector<NodeRow> NodeRows::add_piece(const NodeEntry *entries, std::size_t count, bool own_last) {
  std::vector<NodeRow> added;
  for (std::size_t i = 0; i < count; ++i) {
    NodeRow row;
    row.name = slot_name(entries[i].names[0]);
    row.physical = slot_name(entries[i].names[1]);
    row.machine = slot_name(entries[i].names[2]);
    // Only the final entry of a piece can be the own node, and only when own_last is set.
    row.own = own_last && i + 1 == count;
    auto known = std::find_if(rows_.begin(), rows_.end(), [&](const NodeRow &r) { return same_name(r.name, row.name); });
    if (known != rows_.end()) {
      known->own = known->own || row.own;
      continue;
    }
    rows_.push_back(row);
    added.push_back(std::move(row));
  }
  return added;
}

std::string format_node_header(bool check, bool server) {
  if (check && server) {
    return "NODE      PHYSICAL  MACHINE   KIND        CHECK         SERVER        UPTIME        ADDRESS\n";
  }
  return check ? "NODE      PHYSICAL  MACHINE   KIND        CHECK         ADDRESS\n"
               : "NODE      PHYSICAL  MACHINE   KIND        ADDRESS\n";
}

// For example, 90061 s is 1 day with 3661 s left, which gives "1d 01:01:01". The 48-byte buffer
// fits the largest 64-bit day count plus the time.
std::string uptime_text(uint64_t seconds) {
  char text[48];
  const unsigned long long days = seconds / 86400;
  const auto hours = static_cast<unsigned>(seconds / 3600 % 24);
  const auto minutes = static_cast<unsigned>(seconds / 60 % 60);
  const auto rest = static_cast<unsigned>(seconds % 60);
  if (days > 0) {
    std::snprintf(text, sizeof text, "%llud %02u:%02u:%02u", days, hours, minutes, rest);
  } else {
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", hours, minutes, rest);
  }
  return text;
}

std::string node_check_text(const NodeRow &row) {
  if (row.check_status != 0) return "status " + std::to_string(row.check_status);
  std::ostringstream out;
  // Precision shrinks as the time grows: 0.456 gives "0.456 ms", 5.2 gives "5.20 ms" and 12.34
  // gives "12.3 ms".
  out << std::fixed << std::setprecision(row.rtt_ms < 1 ? 3 : row.rtt_ms < 10 ? 2 : 1) << row.rtt_ms << " ms";
  return out.str();
}

std::string format_node_row(const NodeRow &row) {
  std::ostringstream out;
  out << std::left << std::setw(8) << row.name << "  " << std::setw(8) << row.physical << "  " << std::setw(8)
      << row.machine << "  " << std::setw(10) << row.kind << "  ";
  if (row.checked) out << std::setw(12) << node_check_text(row) << "  ";
  if (row.asked_server) {
    // Shows "-" when no connection was greeted, the server text when it was told, and "unknown"
    // when it was greeted but not told.
    out << std::setw(12) << (!row.greeted ? "-" : row.told ? row.server : "unknown") << "  " << std::setw(12)
        << (row.told ? uptime_text(row.uptime_s) : "-") << "  ";
  }
  out << (row.address.empty() ? "-" : row.address);
  if (row.own) out << "  own node";
  return out.str() + '\n';
}

std::string json_node(const NodeRow &row) {
  std::string json = "{\"node\":" + json_string(row.name) + ",\"physical\":" + json_string(row.physical) +
                     ",\"machine\":" + json_string(row.machine) + ",\"own\":" + (row.own ? "true" : "false") +
                     ",\"kind\":" + json_string(row.kind) + ",\"address\":" + json_string(row.address);
  if (row.checked) {
    std::ostringstream rtt;
    // rtt_ms always carries three decimals in JSON, and it is null when the check returned a
    // nonzero status.
    rtt << std::fixed << std::setprecision(3) << row.rtt_ms;
    json += ",\"answers\":" + std::string(row.check_status == 0 ? "true" : "false") +
            ",\"status\":" + std::to_string(row.check_status) +
            ",\"rtt_ms\":" + (row.check_status == 0 ? rtt.str() : std::string("null"));
  }
  if (row.asked_server) {
    json += ",\"server\":" + (row.told ? json_string(row.server) : std::string("null")) +
            ",\"uptime_s\":" + (row.told ? std::to_string(row.uptime_s) : std::string("null"));
  }
  return json + "}";
}

std::string format_address(const DbAddress &a) {
  std::ostringstream out;
  // int{...} makes the stream print a number even for a character-sized field.
  out << "  MACH    " << int{a.MACH} << " (" << machine_type_name(a.MACH) << ")\n";
  out << "  TYPE    " << int{a.TYPE} << '\n';
  out << "  IPN     " << a.IPN << '\n';
  out << "  FID     " << a.FID << '\n';
  out << "  INDEX   " << a.INDEX << '\n';
  out << "  SIZE    " << a.SIZE << '\n';
  return out.str();
}

std::string json_address(const DbAddress &a) {
  return "{\"MACH\":" + std::to_string(a.MACH) + ",\"TYPE\":" + std::to_string(a.TYPE) +
         ",\"IPN\":" + std::to_string(a.IPN) + ",\"FID\":" + std::to_string(a.FID) +
         ",\"INDEX\":" + std::to_string(a.INDEX) + ",\"SIZE\":" + std::to_string(a.SIZE) + "}";
}

std::string check_database_file_name(std::string_view name) {
  if (name.size() > kMaxFileName) {
    return "file name is " + std::to_string(name.size()) + " bytes long; the node takes at most " +
           std::to_string(kMaxFileName);
  }
  // Unlike block-type names, a blank (0x20) is allowed here; only bytes below it and DEL are
  // refused.
  if (std::any_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < ' ' || byte == 0x7F;
      })) {
    return "file name holds a control character";
  }
  return {};
}

void Progress::show(std::size_t count, std::string_view unit) {
  if (stream_ == nullptr) return;
  std::string text = label_ + std::to_string(count) + " " + std::string(unit);
  *stream_ << '\r' << text;
  // When the new text is shorter, spaces blank the leftover characters and the text is written
  // again so the cursor ends just after it. For example, going from 17 characters to 16 writes one
  // space.
  if (text.size() < shown_) *stream_ << std::string(shown_ - text.size(), ' ') << '\r' << text;
  // The line length is kept for the next show and for clear.
  shown_ = text.size();
  stream_->flush();
}

void Progress::clear() {
  // Nothing is written when nothing is shown, so the destructor's clear is harmless after an
  // earlier clear.
  if (stream_ == nullptr || shown_ == 0) return;
  *stream_ << '\r' << std::string(shown_, ' ') << '\r';
  stream_->flush();
  shown_ = 0;
}

}  // namespace pvn::cli
