/*
 * Turns a TOML configuration document into a Config and keeps one process-wide copy of it.
 * load_string first checks how deep the text nests, then parses it with toml++ and lets Reader
 * walk the top-level tables. Reader checks each known key into a Config field, throws Problem at
 * the first broken rule and collects warnings for unknown keys. The parsed table is kept so the
 * get_* accessors can read the sections Reader leaves raw. load_file, find_file and load_default
 * choose the file, falling back to a demo node, and current and reload cache the result under a
 * mutex.
 */
#include "services/config/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>


#include <toml++/toml.h>

#include "common/name_fold.h"
#include "platform/files.h"
#include "services/config/config_file.h"
#include "services/config/toml_shape.h"

// Where the shipped data lies, seen from the folder of this library:
// installed (<libdir>/pvn -> <datadir>/pvn) and in the build tree
// (lib/ -> share/pvn). Both are relative, so a moved tree keeps working.
#ifndef PVN_DATA_FROM_SERVICES
#define PVN_DATA_FROM_SERVICES "../../share/pvn"
#endif
#ifndef PVN_DATA_FROM_BUILD
#define PVN_DATA_FROM_BUILD "../share/pvn"
#endif

namespace pvn::config {
namespace {

namespace fs = std::filesystem;

// A rule broken while reading the document: carries the position.
struct Problem {
  // The text already starts with source:line:column from where(); load_string copies it unchanged
  // into LoadResult::error.
  std::string message;
};

// Formats a position as source:line:column, for example pvn.toml:12:5, for errors and warnings
// alike.
std::string where(const std::string &source, const toml::source_region &region) {
  std::ostringstream out;
  out << source << ':' << region.begin.line << ':' << region.begin.column;
  return out.str();
}

// Fills one Config from a parsed table. fail() throws at the first broken rule, so a half-filled
// Config is dropped by load_string. warn() only records, and read() sorts and copies those records
// at its end.
class Reader {
 public:
  Reader(std::string source, std::string directory, Config &config)
      : source_(std::move(source)), directory_(std::move(directory)), config_(config) {}

  // Hands each top-level key to its reader. A known key whose value is not a table is an error
  // through table_of; an unknown key is only a warning.
  void read(const toml::table &root) {
    for (auto &&[key, value] : root) {
      const std::string name(key.str());
      if (name == "node") {
        read_own_node(table_of(key, value));
      } else if (name == "nodes") {
        read_nodes(table_of(key, value));
      } else if (name == "transports") {
        read_section(key, value, {"local", "remote"});
      } else if (name == "paths") {
        read_section(key, value, {"nls"});
      } else if (name == "intl") {
        read_section(key, value, {"sDate"});
      } else if (name == "dde") {
        read_section(key, value, {"start_offer", "applications", "read_timeout_ms"});
      } else if (name == "pdb") {
        read_section(key, value, {"admin_key", "max_memory", "identity_areas"});
      } else if (name == "server") {
        read_server(table_of(key, value));
      } else if (name == "alarms") {
        // Read by the alarm services through the raw accessors.
        read_section(key, value, {"database", "keep", "busy_timeout_ms", "messages", "numbers"});
      } else if (name == "security") {
        // Read by the security services through the raw accessors.
        read_section(key, value, {"users", "credential_seconds"});
      } else {
        warn(key.source(), "unknown key '" + name + "' (ignored)");
      }
    }
    // Nodes are kept ordered by folded name, so their order depends neither on how the file lists
    // them nor on the case of their names.
    std::sort(config_.nodes.begin(), config_.nodes.end(),
              [](const NodeConfig &a, const NodeConfig &b) {
                return names::folded(a.name) < names::folded(b.name);
              });
    // Warnings in the order of the file (the table iterates by key).
    std::stable_sort(warnings_.begin(), warnings_.end(), [](const Warning &a, const Warning &b) {
      return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    // Only the text is kept; the positions were needed just for the sort.
    for (Warning &warning : warnings_) config_.warnings.push_back(std::move(warning.text));
    // Only a warning: a configuration whose own node has no [nodes] entry still loads.
    if (!config_.own_node.empty() && config_.find_node(config_.own_node) == nullptr) {
      config_.warnings.push_back(source_ + ": own node '" + config_.own_node + "' has no [nodes." +
                                 config_.own_node + "] table, so its database cannot be reached");
    }
  }

 private:
  // Problem unwinds out of read() to load_string, which reports its message as the load error.
  [[noreturn]] void fail(const toml::source_region &region, const std::string &message) {
    throw Problem{where(source_, region) + ": " + message};
  }

  void warn(const toml::source_region &region, const std::string &message) {
    warnings_.push_back({region.begin.line, region.begin.column,
                         where(source_, region) + ": " + message});
  }

  const toml::table &table_of(const toml::key &key, const toml::node &value) {
    const toml::table *table = value.as_table();
    if (table == nullptr) fail(key.source(), "'" + std::string(key.str()) + "' must be a table");
    return *table;
  }

  // Each *_of helper returns the value or fails at the value's own position, with the dotted key
  // named in the message.
  std::string string_of(const std::string &what, const toml::node &value) {
    const toml::value<std::string> *text = value.as_string();
    if (text == nullptr) fail(value.source(), what + " must be a string");
    return text->get();
  }

  bool bool_of(const std::string &what, const toml::node &value) {
    const toml::value<bool> *flag = value.as_boolean();
    if (flag == nullptr) fail(value.source(), what + " must be true or false");
    return flag->get();
  }

  // The range is checked on the 64-bit value before the narrowing cast, so 70000 fails rather than
  // wrapping to 4464.
  uint16_t u16_of(const std::string &what, const toml::node &value) {
    const toml::value<int64_t> *number = value.as_integer();
    if (number == nullptr) fail(value.source(), what + " must be an integer");
    if (number->get() < 0 || number->get() > 65535) {
      fail(value.source(), what + " must lie between 0 and 65535");
    }
    return static_cast<uint16_t>(number->get());
  }

  // A timeout in milliseconds: 1 ms to one hour.
  uint32_t read_timeout_of(const std::string &what, const toml::node &value) {
    const toml::value<int64_t> *number = value.as_integer();
    if (number == nullptr) fail(value.source(), what + " must be an integer");
    if (number->get() < 1 || number->get() > 3600000) {
      fail(value.source(), what + " must lie between 1 and 3600000");
    }
    return static_cast<uint32_t>(number->get());
  }

  // A SCADA node name: 1 to 8 bytes, printable, no blank, not a DDE name.
  void check_node_name(const std::string &what, const std::string &name,
                       const toml::source_region &region) {
    if (name.empty()) fail(region, what + " must not be empty");
    if (name.size() > kMaxNodeName) {
      fail(region, what + " '" + name + "' is longer than 8 bytes");
    }
    if (name[0] == '=') fail(region, what + " '" + name + "' must not begin with '='");
    // Rejects bytes 0 to 32, 127, ':' and '.'. Bytes from 128 up pass, and the length limit counts
    // bytes, so 8 bytes of UTF-8 can be fewer than 8 characters.
    for (unsigned char c : name) {
      if (c <= ' ' || c == 0x7f || c == ':' || c == '.') {
        fail(region, what + " '" + name + "' holds a blank, control character, ':' or '.'");
      }
    }
  }

  // Checks a physical or machine name: at most kMaxPhysicalName bytes and no control characters.
  // Unlike a node name it may be empty and may hold blanks.
  std::string other_name(const std::string &what, const toml::node &value) {
    std::string name = string_of(what, value);
    if (name.size() > kMaxPhysicalName) {
      fail(value.source(), what + " '" + name + "' is longer than 16 bytes");
    }
    for (unsigned char c : name) {
      if (c < ' ' || c == 0x7f) fail(value.source(), what + " holds a control character");
    }
    return name;
  }

  // Non-empty, NUL-free text resolved through resolve(), so a relative path is taken from
  // directory_, the file's folder when load_file is the caller.
  std::string path_of(const std::string &what, const toml::node &value) {
    std::string path = string_of(what, value);
    if (path.empty()) fail(value.source(), what + " must not be empty");
    if (path.find('\0') != std::string::npos) fail(value.source(), what + " holds a NUL byte");
    return resolve(path);
  }

  // With directory_ /etc/pvn, "data/../a.pdb" becomes /etc/pvn/a.pdb. An absolute path is only
  // normalised, and with no directory a relative path stays relative to the working directory.
  std::string resolve(const std::string &path) const {
    fs::path p(path);
    if (p.is_absolute() || directory_.empty()) return p.lexically_normal().string();
    return (fs::path(directory_) / p).lexically_normal().string();
  }

  // A transport: a bare library name stays as it is (the loader searches
  // for it); anything with a slash is a path.
  std::string library_of(const std::string &what, const toml::node &value) {
    std::string name = string_of(what, value);
    if (name.empty()) fail(value.source(), what + " must not be empty");
    if (name.find('\0') != std::string::npos) fail(value.source(), what + " holds a NUL byte");
    // For example, "libx.so" is returned unchanged, while "./libx.so" is resolved against
    // directory_.
    if (name.find('/') == std::string::npos) return name;
    return resolve(name);
  }

  // The block-administration key: a 32-bit number. A key that is not one
  // is an error, never a reason to fall back to the public default.
  uint32_t admin_key_of(const std::string &what, const toml::node &value) {
    const std::string rule = what + " must be a number from 0 to 4294967295 (0xFFFFFFFF)";
    // TOML hexadecimal literals such as 0xFF arrive here as integers, so only their range is
    // checked.
    if (const toml::value<int64_t> *number = value.as_integer()) {
      if (number->get() < 0 || number->get() > 0xFFFFFFFFll) fail(value.source(), rule);
      return static_cast<uint32_t>(number->get());
    }
    const toml::value<std::string> *text = value.as_string();
    if (text == nullptr) fail(value.source(), rule);
    // In a string: decimal digits (a leading zero is no octal), or 0x and
    // hexadecimal digits.
    std::string_view digits = text->get();
    int base = 10;
    // Needs more than two characters, so "0x" alone stays decimal and then fails on 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint64_t key = 0;
    for (const char c : digits) {
      const int digit = c >= '0' && c <= '9' ? c - '0'
                        : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                              : -1;
      if (digit < 0) fail(value.source(), rule + ", not \"" + text->get() + "\"");
      // "0x1F" gives 1, then 1*16+15 = 31. Checking after every digit keeps the sum at most
      // 0xFFFFFFFF before the next multiply, so the 64-bit value cannot overflow.
      key = key * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      if (key > 0xFFFFFFFFull) fail(value.source(), rule);
    }
    // Reached only for an empty string, which passes through the digit loop untouched.
    if (digits.empty()) fail(value.source(), rule + ", not \"" + text->get() + "\"");
    return static_cast<uint32_t>(key);
  }

  // A number of bytes: an integer, or a string of a number and a unit
  // ("512 MiB", "2 GiB").
  uint64_t memory_of(const std::string &what, const toml::node &value) {
    const std::string rule = what + " must be at least 1 MiB: a number of bytes, or a text such as \"512 MiB\"";
    uint64_t bytes = 0;
    if (const toml::value<int64_t> *number = value.as_integer()) {
      if (number->get() < 0) fail(value.source(), rule);
      bytes = static_cast<uint64_t>(number->get());
    } else if (const toml::value<std::string> *text = value.as_string()) {
      const std::string &s = text->get();
      std::size_t at = 0;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        // The cap before each multiply keeps bytes*10+9 within 64 bits, however many digits
        // follow.
        if (bytes > (uint64_t{1} << 40)) fail(value.source(), rule);
        bytes = bytes * 10 + static_cast<uint64_t>(s[at++] - '0');
      }
      if (at == 0) fail(value.source(), rule);
      while (at < s.size() && s[at] == ' ') ++at;
      const std::string unit = s.substr(at);
      // "512 MiB" reads 512, skips the blank and shifts by 20, giving 536870912. "512MiB" works
      // too, a bare number or "B" means bytes, and units are case-sensitive.
      const int shift = unit.empty() || unit == "B" ? 0 : unit == "KiB" ? 10 : unit == "MiB" ? 20
                        : unit == "GiB" ? 30 : unit == "TiB" ? 40 : -1;
      if (shift < 0) fail(value.source(), rule + " (units: KiB, MiB, GiB, TiB)");
      // Refuses a value whose shift would push bits past the top of 64 bits.
      if (bytes > (~uint64_t{0} >> shift)) fail(value.source(), rule);
      bytes <<= shift;
    } else {
      fail(value.source(), rule);
    }
    // Applies to integers and texts alike, so 0 or any count below kLeastMaxMemory is rejected.
    if (bytes < kLeastMaxMemory) fail(value.source(), rule);
    return bytes;
  }

  void check_address(const std::string &what, const std::string &address,
                     const toml::source_region &region) {
    // Splits at the last colon, so a host that holds colons keeps them: "[::1]:8080" gives port
    // 8080. "host:" and ":80" are rejected.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
      fail(region, what + " '" + address + "' must have the form host:port");
    }
    const std::string port = address.substr(colon + 1);
    // At most five digits keeps strtol within range, and leading zeros pass, so "00080" is port
    // 80.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
      fail(region, what + " '" + address + "': the port must be a number");
    }
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) {
      fail(region, what + " '" + address + "': the port must lie between 1 and 65535");
    }
    for (unsigned char c : address) {
      if (c <= ' ' || c == 0x7f) fail(region, what + " holds a blank or control character");
    }
  }

  // Keys may come in any order; node.name must follow the same rules as the names under [nodes].
  void read_own_node(const toml::table &table) {
    for (auto &&[key, value] : table) {
      const std::string name(key.str());
      const std::string what = "node." + name;
      if (name == "name") {
        config_.own_node = string_of(what, value);
        check_node_name(what, config_.own_node, value.source());
      } else if (name == "startup_flag") {
        config_.startup_flag = u16_of(what, value);
      } else if (name == "physical_name") {
        config_.physical_name = other_name(what, value);
      } else if (name == "machine_name") {
        config_.machine_name = other_name(what, value);
      } else {
        warn(key.source(), "unknown key '" + what + "' (ignored)");
      }
    }
  }

  // Each subtable key is a node name. Its settings fill a fresh NodeConfig, which is appended only
  // after every check on it passes.
  void read_nodes(const toml::table &table) {
    for (auto &&[key, value] : table) {
      NodeConfig node;
      node.name = std::string(key.str());
      const std::string prefix = "nodes." + node.name;
      check_node_name("node name '" + prefix + "'", node.name, key.source());
      for (size_t i = 0; i < config_.nodes.size(); ++i) {
        if (!names::equal(config_.nodes[i].name, node.name)) continue;
        // Point at whichever of the two comes later in the file.
        const toml::source_region &other = node_regions_[i];
        const bool later = other.begin.line > key.source().begin.line;
        fail(later ? other : key.source(),
             "node '" + (later ? config_.nodes[i].name : node.name) +
                 "' is configured twice (names ignore case)");
      }
      const toml::table &settings = table_of(key, value);
      for (auto &&[setting, item] : settings) {
        const std::string name(setting.str());
        const std::string what = prefix + "." + name;
        if (name == "local") {
          node.local = bool_of(what, item);
        } else if (name == "legacy") {
          node.legacy = bool_of(what, item);
        } else if (name == "watch_stamp") {
          node.watch_stamp = bool_of(what, item);
        } else if (name == "database") {
          node.database = path_of(what, item);
        } else if (name == "address") {
          node.address = string_of(what, item);
          check_address(what, node.address, item.source());
        } else if (name == "shared_memory") {
          node.shared_memory = u16_of(what, item);
        } else if (name == "startup_flag") {
          node.startup_flag = u16_of(what, item);
        } else if (name == "physical_name") {
          node.physical_name = other_name(what, item);
        } else if (name == "machine_name") {
          node.machine_name = other_name(what, item);
        } else if (name == "timeout_ms") {
          // Uses the same 1 to 3600000 range that read_timeout_of keeps for dde.read_timeout_ms.
          node.timeout_ms = bounded_of(what, item, 1, 3600000);
        } else if (name == "tls") {
          node.tls = bool_of(what, item);
        } else if (name == "tls_ca") {
          node.tls_ca = path_of(what, item);
        } else if (name == "tls_cert") {
          node.tls_cert = path_of(what, item);
        } else if (name == "tls_key") {
          node.tls_key = path_of(what, item);
        } else if (name == "socket") {
          node.socket = path_of(what, item);
        } else {
          warn(setting.source(), "unknown key '" + what + "' (ignored)");
        }
      }
      // These rules tie several settings together, so they are checked only once all of them are
      // read, since the table may list them in any order.
      if (!node.local && node.address.empty()) {
        fail(key.source(), "node '" + node.name +
                               "' is neither local (local = true) nor has an address");
      }
      if (!node.local && !node.socket.empty()) {
        fail(key.source(), "node '" + node.name + "' has a socket but is not local (local = true)");
      }
      if (node.tls_cert.empty() != node.tls_key.empty()) {
        fail(key.source(), "node '" + node.name + "': tls_cert and tls_key go together");
      }
      if (!node.tls_cert.empty() && !node.tls) {
        fail(key.source(), "node '" + node.name + "' has a client certificate but no TLS (tls = true)");
      }
      config_.nodes.push_back(std::move(node));
      // Kept in step with config_.nodes, so the duplicate check can point at an earlier node's
      // key.
      node_regions_.push_back(key.source());
    }
  }

  // Like u16_of, but with bounds chosen by the caller. Every upper bound passed in this file fits
  // in 32 bits, so the cast keeps the value.
  uint32_t bounded_of(const std::string &what, const toml::node &value, int64_t least, int64_t most) {
    const toml::value<int64_t> *number = value.as_integer();
    if (number == nullptr) fail(value.source(), what + " must be an integer");
    if (number->get() < least || number->get() > most) {
      fail(value.source(), what + " must lie between " + std::to_string(least) + " and " +
                               std::to_string(most));
    }
    return static_cast<uint32_t>(number->get());
  }

  // Every item must be a string; the first one that is not fails at that item's position.
  std::vector<std::string> strings_of(const std::string &what, const toml::node &value) {
    const toml::array *list = value.as_array();
    if (list == nullptr) fail(value.source(), what + " must be a list of strings");
    std::vector<std::string> out;
    for (const toml::node &item : *list) out.push_back(string_of(what, item));
    return out;
  }

  // An allow-list entry: an IPv4 or IPv6 address, optionally "/bits".
  void check_range(const std::string &what, const std::string &range,
                   const toml::source_region &region) {
    const size_t slash = range.find('/');
    const std::string host = range.substr(0, slash);
    const bool v6 = host.find(':') != std::string::npos;
    bool ok = !host.empty() && host.find_first_not_of(v6 ? "0123456789abcdefABCDEF:." : "0123456789.") ==
                                   std::string::npos;
    if (ok && slash != std::string::npos) {
      const std::string bits = range.substr(slash + 1);
      // The three-digit limit keeps std::stoi well within int on any digit string that reaches it.
      ok = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos &&
           std::stoi(bits) <= (v6 ? 128 : 32);
    }
    if (!ok) fail(region, what + " '" + range + "' is not an address or CIDR range");
  }

  // Fields not named in the table keep whatever values ServerConfig already holds.
  void read_server(const toml::table &table) {
    ServerConfig &server = config_.server;
    for (auto &&[key, value] : table) {
      const std::string name(key.str());
      const std::string what = "server." + name;
      // Each address must have the form host:port; an error points at the list, not at the item.
      if (name == "listen") {
        server.listen = strings_of(what, value);
        for (const std::string &address : server.listen) check_address(what, address, value.source());
      } else if (name == "socket") {
        server.socket = path_of(what, value);
      } else if (name == "allow") {
        server.allow = strings_of(what, value);
        for (const std::string &range : server.allow) check_range(what, range, value.source());
      } else if (name == "tls_cert") {
        server.tls_cert = path_of(what, value);
      } else if (name == "tls_key") {
        server.tls_key = path_of(what, value);
      } else if (name == "tls_ca") {
        server.tls_ca = path_of(what, value);
      } else if (name == "max_connections") {
        server.max_connections = bounded_of(what, value, 1, 65536);
      } else if (name == "max_frame_bytes") {
        // 1 << 30 is 1073741824 bytes, the largest frame size accepted.
        server.max_frame_bytes = bounded_of(what, value, 4096, 1 << 30);
      } else if (name == "max_connections_per_peer") {
        server.max_connections_per_peer = bounded_of(what, value, 1, 65536);
      } else if (name == "idle_timeout_s") {
        // Zero is allowed; the upper bound is 604800 seconds, one week.
        server.idle_timeout_s = bounded_of(what, value, 0, 7 * 24 * 3600);
      } else if (name == "admin_requires_client_cert") {
        server.admin_requires_client_cert = bool_of(what, value);
      } else if (name == "log") {
        // A file is named by a path, which holds a '/': any other word
        // is a misspelt destination, not a file in the current directory.
        server.log = string_of(what, value);
        // "/var/log/pvn.log" or "logs/pvn.log" is resolved like any other path, while "stderr"
        // stays a word.
        if (server.log.find('/') != std::string::npos) {
          server.log = path_of(what, value);
        } else if (server.log != "journal" && server.log != "syslog" && server.log != "stderr") {
          fail(value.source(), what + " '" + server.log +
                                   "' is none of \"journal\", \"syslog\", \"stderr\" or a path (with a '/')");
        }
      } else if (name == "metrics") {
        server.metrics = string_of(what, value);
        check_address(what, server.metrics, value.source());
      } else if (name == "log_level") {
        server.log_level = string_of(what, value);
        if (server.log_level != "error" && server.log_level != "warning" && server.log_level != "info" &&
            server.log_level != "debug") {
          fail(value.source(),
               what + " '" + server.log_level + "' is none of \"error\", \"warning\", \"info\", \"debug\"");
        }
      } else {
        warn(key.source(), "unknown key '" + what + "' (ignored)");
      }
    }
    // Checked after the loop because the keys may come in either order; the errors point at the
    // [server] table.
    if (server.tls_cert.empty() != server.tls_key.empty()) {
      fail(table.source(), "server.tls_cert and server.tls_key go together");
    }
    if (server.admin_requires_client_cert && server.tls_ca.empty()) {
      fail(table.source(), "server.admin_requires_client_cert needs server.tls_ca (the CA that checks the certificates)");
    }
  }

  // Reads the flat sections. A key outside known only warns. A known key with no branch below,
  // such as those of alarms and security, is accepted silently and left in the document for the
  // get_* accessors.
  void read_section(const toml::key &section_key, const toml::node &section,
                    std::initializer_list<std::string_view> known) {
    const std::string section_name(section_key.str());
    const toml::table &table = table_of(section_key, section);
    for (auto &&[key, value] : table) {
      const std::string name(key.str());
      const std::string what = section_name + "." + name;
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        warn(key.source(), "unknown key '" + what + "' (ignored)");
        continue;
      }
      if (what == "transports.local") {
        config_.transport_local = library_of(what, value);
      } else if (what == "transports.remote") {
        config_.transport_remote = library_of(what, value);
      } else if (what == "paths.nls") {
        config_.nls_path = path_of(what, value);
      } else if (what == "intl.sDate") {
        config_.date_separator = string_of(what, value);
        // The length counts bytes, so "." or " / " passes and an empty string fails.
        if (config_.date_separator.empty() || config_.date_separator.size() > 3) {
          fail(value.source(), what + " must hold 1 to 3 bytes");
        }
      } else if (what == "dde.start_offer") {
        const std::string offer = string_of(what, value);
        if (offer == "ask") {
          config_.start_offer = StartOffer::kAsk;
        } else if (offer == "yes") {
          config_.start_offer = StartOffer::kYes;
        } else if (offer == "no") {
          config_.start_offer = StartOffer::kNo;
        } else {
          fail(value.source(), what + " must be \"ask\", \"yes\" or \"no\"");
        }
      } else if (what == "dde.applications") {
        config_.dde_applications = path_of(what, value);
      } else if (what == "dde.read_timeout_ms") {
        config_.dde_read_timeout_ms = read_timeout_of(what, value);
      } else if (what == "pdb.admin_key") {
        config_.admin_key = admin_key_of(what, value);
      } else if (what == "pdb.max_memory") {
        config_.max_memory = memory_of(what, value);
      } else if (what == "pdb.identity_areas") {
        // Areas are appended in file order, and repeated numbers are kept.
        const toml::array *areas = value.as_array();
        if (areas == nullptr) fail(value.source(), what + " must be a list of area numbers (0 to 255)");
        for (const toml::node &area : *areas) {
          const toml::value<int64_t> *number = area.as_integer();
          if (number == nullptr || number->get() < 0 || number->get() > 255) {
            fail(area.source(), what + " must be a list of area numbers (0 to 255)");
          }
          config_.identity_areas.push_back(static_cast<uint8_t>(number->get()));
        }
      }
    }
  }

  // The line and column are kept as numbers so read() can put the warnings back in file order.
  struct Warning {
    toml::source_index line;
    toml::source_index column;
    std::string text;
  };

  std::string source_;
  std::string directory_;
  Config &config_;
  std::vector<Warning> warnings_;
  std::vector<toml::source_region> node_regions_;  // parallel to config_.nodes
};

// Casts Config::document back to the toml::table that load_string stored in it. A demo Config has
// no document, so every accessor finds nothing. at_path takes a dotted key such as
// "alarms.database".
const toml::node *find_path(const Config &config, std::string_view dotted_key) {
  if (!config.document) return nullptr;
  const auto *root = static_cast<const toml::table *>(config.document.get());
  return root->at_path(dotted_key).node();
}

// Guards g_current. current() and reload() both hold it, so a load runs at most once between
// reloads, however many threads call.
std::mutex g_mutex;
// Holds the whole LoadResult, a failed load included: after an error, current() keeps returning
// that error until reload().
std::optional<LoadResult> g_current;

}  // namespace

// Linear search that ignores case, matching the duplicate rule in read_nodes.
const NodeConfig *Config::find_node(std::string_view name) const {
  for (const NodeConfig &node : nodes) {
    if (names::equal(node.name, name)) return &node;
  }
  return nullptr;
}

std::optional<std::string> Config::get_string(std::string_view dotted_key) const {
  const toml::node *node = find_path(*this, dotted_key);
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return node->as_string()->get();
}

// Keeps only the string values, in the table's iteration order; a missing key, or one that is not
// a table, gives an empty list.
std::vector<std::pair<std::string, std::string>> Config::get_string_table(
    std::string_view dotted_key) const {
  std::vector<std::pair<std::string, std::string>> entries;
  const toml::node *node = find_path(*this, dotted_key);
  if (node == nullptr || !node->is_table()) return entries;
  for (auto &&[key, value] : *node->as_table()) {
    if (value.is_string()) entries.emplace_back(std::string(key.str()), value.as_string()->get());
  }
  return entries;
}

std::optional<int64_t> Config::get_integer(std::string_view dotted_key) const {
  const toml::node *node = find_path(*this, dotted_key);
  if (node == nullptr || !node->is_integer()) return std::nullopt;
  return node->as_integer()->get();
}

std::optional<bool> Config::get_bool(std::string_view dotted_key) const {
  const toml::node *node = find_path(*this, dotted_key);
  if (node == nullptr || !node->is_boolean()) return std::nullopt;
  return node->as_boolean()->get();
}

// Finds the file of the module that holds this function and looks for the shipped data near it:
// first at the installed place, then at the build-tree place.
std::string data_directory() {
  const std::string module = os::module_file(reinterpret_cast<const void *>(&data_directory));
  // With no module file, the build-tree path is returned as it stands, relative to the working
  // directory.
  if (module.empty()) return PVN_DATA_FROM_BUILD;
  std::error_code error;
  fs::path self = fs::weakly_canonical(fs::path(module), error);
  // weakly_canonical follows symbolic links, so a linked library finds the data at its real
  // location; on error, the path is used as given.
  if (error) self = fs::path(module);
  const fs::path folder = self.parent_path();
  const fs::path installed = (folder / PVN_DATA_FROM_SERVICES).lexically_normal();
  const fs::path built = (folder / PVN_DATA_FROM_BUILD).lexically_normal();
  if (fs::is_directory(installed, error)) return installed.string();
  if (fs::is_directory(built, error)) return built.string();
  // Neither is there: name the installed place, so that what is missing
  // shows in the messages about it.
  return installed.string();
}

std::string state_directory() { return os::user_state_directory(); }

// The configuration used when no file is found: one local node, DEMO, with data from
// data_directory(). It has no document and no source.
std::shared_ptr<const Config> demo() {
  auto config = std::make_shared<Config>();
  const std::string data = data_directory();
  config->demo = true;
  config->directory = data;
  config->own_node = "DEMO";
  NodeConfig node;
  node.name = "DEMO";
  node.local = true;
  // The node saves into its database: it works on a copy of the shipped
  // one (make_demo_copy), never on the shipped file itself.
  if (const std::string state = state_directory(); !state.empty()) {
    node.database = (fs::path(state) / "demo.pdb").string();
  } else {
    config->warnings.push_back("the demo node has no database: neither XDG_STATE_HOME nor HOME is set "
                               "for its working copy of the shipped demo.pdb");
  }
  config->nodes.push_back(node);
  config->nls_path = (fs::path(data) / "nls").string();
  return config;
}

// Returns an empty string on success, or a message naming the shipped file and why
// make_working_copy failed.
std::string make_demo_copy(const std::string &copy) {
  const std::string shipped = (fs::path(data_directory()) / "demo.pdb").string();
  if (std::string why = make_working_copy(shipped, copy); !why.empty()) {
    return "the demo node has no working copy of " + shipped + ": " + why;
  }
  return {};
}

LoadResult load_string(std::string_view text, const std::string &source_name,
                       const std::string &directory) {
  LoadResult result;
  auto config = std::make_shared<Config>();
  config->source = source_name;
  config->directory = directory;
  // Set before reading, so a paths.nls key in the document replaces it.
  config->nls_path = (fs::path(data_directory()) / "nls").string();
  // The parser recurses once per level: nesting is checked first.
  if (const TomlShape shape = toml_shape(text); shape.too_deep) {
    result.error = source_name + ":" + std::to_string(shape.line) + ":" + std::to_string(shape.column) +
                   ": tables and arrays nest deeper than " + std::to_string(kMaxTomlDepth) + " levels";
    return result;
  }
  try {
    // The document is attached only after Reader succeeds. On any throw, the partly filled Config
    // is dropped and result holds only the error.
    auto document = std::make_shared<toml::table>(toml::parse(text, source_name));
    Reader(source_name, directory, *config).read(*document);
    config->document = document;
  } catch (const toml::parse_error &error) {
    result.error = where(source_name, error.source()) + ": " + std::string(error.description());
    return result;
  } catch (const Problem &problem) {
    result.error = problem.message;
    return result;
  } catch (const std::exception &error) {
    result.error = source_name + ": " + error.what();
    return result;
  }
  result.config = std::move(config);
  return result;
}

// A file that cannot be read gives an error prefixed with its path, and no config.
LoadResult load_file(const std::string &path) {
  LoadResult result;
  std::string text;
  if (std::string why = read_config_file(path, text); !why.empty()) {
    result.error = path + ": " + why;
    return result;
  }
  std::error_code error;
  // Relative paths in the file then resolve against the file's own folder, wherever the process
  // runs; if absolute() fails, the path is used as given.
  fs::path absolute = fs::absolute(fs::path(path), error);
  if (error) absolute = fs::path(path);
  return load_string(text, path, absolute.parent_path().lexically_normal().string());
}

// The search order is PVN_CONFIG, then pvn.toml in the working directory, the user's configuration
// folder, then the system one. An empty result means none was found.
std::string find_file() {
  std::error_code error;
  if (const char *env = std::getenv("PVN_CONFIG"); env != nullptr && env[0] != '\0') {
    return env;  // named explicitly: used even when it is missing (an error then)
  }
  if (fs::is_regular_file("pvn.toml", error)) return "pvn.toml";
  if (const std::string user = os::user_config_directory(); !user.empty()) {
    const fs::path candidate = fs::path(user) / "pvn.toml";
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  const fs::path system = fs::path(os::system_config_directory()) / "pvn.toml";
  if (fs::is_regular_file(system, error)) return system.string();
  return {};
}

// With no file, the demo configuration comes back with no error. A file that exists but fails to
// load yields its error, not the demo.
LoadResult load_default() {
  const std::string file = find_file();
  if (file.empty()) {
    LoadResult result;
    result.config = demo();
    return result;
  }
  return load_file(file);
}

// Loads on first use and returns copies of the cached result; the Config inside is shared between
// callers, not copied.
LoadResult current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_current) g_current = load_default();
  return *g_current;
}

// Only drops the cache: the next current() reads again, and results already handed out keep their
// Config.
void reload() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_current.reset();
}

std::string nls_path(const Config &config) {
  // A non-empty PVN_NLSPATH takes precedence over the configured or default path.
  if (const char *env = std::getenv("PVN_NLSPATH"); env != nullptr && env[0] != '\0') return env;
  return config.nls_path;
}

}  // namespace pvn::config
