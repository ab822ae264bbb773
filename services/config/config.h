// The one configuration file of a pvn installation (TOML).
//
// Search order: $PVN_CONFIG, else ./pvn.toml, else
// $XDG_CONFIG_HOME/pvn/pvn.toml, else /etc/pvn/pvn.toml. No file at all
// means the built-in demo: own node "DEMO", one local embedded node "DEMO"
// on a working copy of the shipped data/demo.pdb in the user's state
// directory. A file that does not parse, or that breaks a rule below,
// loads nothing: the loader returns a message naming the file, line and
// column, and callers refuse to start. The file holds at most 1 MiB and
// nests tables and arrays at most 64 levels deep.
//
// Rules: node names (table keys under [nodes] and [node] name) hold 1 to 8
// bytes and must differ without regard to case; physical and machine names
// hold at most 16 bytes; shared_memory and startup_flag fit 16 bits;
// address is "host:port". A key of a known section that is known but has
// the wrong type is an error; a key this loader does not know is a warning
// (kept in Config::warnings), so that other components may add their own
// settings and read them with get_string / get_integer / get_bool.
// Relative paths are taken from the directory of the file that names them.
//
// Every key with its default: docs/configuration.md.
#ifndef PVN_SERVICES_CONFIG_CONFIG_H
#define PVN_SERVICES_CONFIG_CONFIG_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pvn::config {

inline constexpr std::size_t kMaxNodeName = 8;
inline constexpr std::size_t kMaxPhysicalName = 16;
// The transports' files on this platform (the build names them).
inline constexpr const char *kDefaultLocalTransport = PVN_LOCAL_TRANSPORT_FILE;
inline constexpr const char *kDefaultRemoteTransport = PVN_REMOTE_TRANSPORT_FILE;
// [pdb] max_memory: its default and its least value.
inline constexpr uint64_t kDefaultMaxMemory = uint64_t{1} << 30;
inline constexpr uint64_t kLeastMaxMemory = uint64_t{1} << 20;

// What the DDE start offer answers without asking ([dde] start_offer).
enum class StartOffer { kAsk, kYes, kNo };

struct NodeConfig {
  std::string name;           // as spelt in the file (compare without case)
  bool local = false;         // served by the local transport
  bool legacy = false;        // the engine answers only the legacy pseudo-fields
  std::string database;       // absolute path, or empty
  std::string address;        // "host:port" of a remote node, or empty
  uint16_t shared_memory = 0; // bytes of shareable memory, 0: none
  uint16_t startup_flag = 0;
  std::string physical_name;  // empty: the node name
  std::string machine_name;   // empty: the node name
  bool watch_stamp = true;    // false: clients do not watch the node's stamp (node_flag 1)
  uint32_t timeout_ms = 5000; // a remote request without an answer by then fails (1603)
  bool tls = false;           // the connection to the node runs inside TLS
  std::string tls_ca;         // CA file that checks the node's certificate, or empty
  std::string tls_cert;       // this client's certificate (PEM) for the node, or empty
  std::string tls_key;        // its private key (PEM)
  std::string socket;         // daemon mode of a local node: the node server's Unix socket
};

// [server]: the node server (pvnd).
inline constexpr uint32_t kDefaultMaxConnections = 64;
inline constexpr uint32_t kDefaultMaxFrameBytes = 16u << 20;
inline constexpr uint32_t kDefaultMaxConnectionsPerPeer = 32;
inline constexpr uint32_t kDefaultIdleTimeoutSeconds = 600;
struct ServerConfig {
  std::vector<std::string> listen{"127.0.0.1:7420"};  // "host:port"; empty list: no TCP
  std::string socket;       // Unix socket path; empty: $XDG_RUNTIME_DIR/pvn/NODE.sock
  std::vector<std::string> allow;  // addresses or CIDR ranges; empty: loopback only
  std::string tls_cert;     // server certificate (PEM); empty: no TLS
  std::string tls_key;
  std::string tls_ca;       // CA that checks client certificates, or empty
  uint32_t max_connections = kDefaultMaxConnections;
  uint32_t max_frame_bytes = kDefaultMaxFrameBytes;
  // Connections from one TCP peer address at once (the Unix socket is
  // the owner's and is not counted per peer).
  uint32_t max_connections_per_peer = kDefaultMaxConnectionsPerPeer;
  // A connection with nothing in flight is closed after this long; 0 never.
  uint32_t idle_timeout_s = kDefaultIdleTimeoutSeconds;
  // Administration over TCP only on connections whose client presented a
  // certificate that tls_ca verified (clients without one are still served).
  bool admin_requires_client_cert = false;
  // Where the log goes: "journal" (stderr lines with priority prefixes),
  // "syslog", "stderr", or the absolute path of a file to append to.
  // Empty: the journal when systemd started the server, else stderr.
  std::string log;
  // The least important lines written: "error", "warning", "info", "debug".
  std::string log_level = "info";
  // "host:port" of the HTTP listener of /metrics and /health; empty: none.
  std::string metrics;
};

struct Config {
  std::string source;         // the file read, empty for the built-in demo
  std::string directory;      // its directory (relative paths start here)
  bool demo = false;          // no file was found

  // [node]: this machine's own node. Empty name: this machine has none.
  std::string own_node;
  uint16_t startup_flag = 0;
  std::string physical_name;  // empty: the own node's name
  std::string machine_name;   // empty: the own node's name

  std::vector<NodeConfig> nodes;  // [nodes.X], sorted by name without case

  std::string transport_local = kDefaultLocalTransport;
  std::string transport_remote = kDefaultRemoteTransport;
  std::string nls_path;           // absolute; default the shipped data/nls
  std::string date_separator = "/";
  StartOffer start_offer = StartOffer::kAsk;
  // [dde] applications: the directory of the DDE server programs that the
  // start offer may start (absolute; empty: none may be started).
  std::string dde_applications;
  // [dde] read_timeout_ms: how long a single-item DDE read waits.
  uint32_t dde_read_timeout_ms = 60000;
  // [pdb] admin_key: the block-administration key, a 32-bit number (an
  // integer, or a string holding one in decimal or with 0x in hex);
  // absent: the engine's own default.
  std::optional<uint32_t> admin_key;
  // [pdb] max_memory: bytes one node's database may take (an integer, or
  // a string such as "512 MiB"); at least 1 MiB.
  uint64_t max_memory = kDefaultMaxMemory;
  // [pdb] identity_areas: the security areas (values of a block's "B_AREA")
  // whose blocks take writes with identity only.
  std::vector<uint8_t> identity_areas;
  ServerConfig server;

  std::vector<std::string> warnings;  // "file:line:column: unknown key ..."

  // The node of this name (without regard to case), or null.
  const NodeConfig *find_node(std::string_view name) const;

  // Raw access for settings this loader does not interpret, by dotted key
  // ("server.port"). Empty when absent or of another type.
  std::optional<std::string> get_string(std::string_view dotted_key) const;
  std::optional<int64_t> get_integer(std::string_view dotted_key) const;
  // The string entries of a table, in the table's order; empty when absent.
  std::vector<std::pair<std::string, std::string>> get_string_table(
      std::string_view dotted_key) const;
  std::optional<bool> get_bool(std::string_view dotted_key) const;

  // The parsed document, for the raw accessors. Null for the demo.
  std::shared_ptr<const void> document;
};

struct LoadResult {
  std::shared_ptr<const Config> config;  // null when error is set
  std::string error;                     // "file:line:column: what" or empty
  bool ok() const { return config != nullptr; }
};

// Parses a file. A missing or unreadable file is an error too.
LoadResult load_file(const std::string &path);

// Parses text; source_name appears in messages, relative paths are taken
// from directory.
LoadResult load_string(std::string_view text, const std::string &source_name,
                       const std::string &directory);

// The built-in demo configuration. Its node works on a copy of the shipped
// demo.pdb in state_directory() (make_demo_copy), so the shipped file is
// never written. Without a state directory the node has no database, and a
// warning says why.
std::shared_ptr<const Config> demo();

// Makes the demo node's working copy of the shipped demo.pdb at copy, when
// nothing is there yet (the node's first use). Empty, or the reason no copy
// could be made.
std::string make_demo_copy(const std::string &copy);

// The user's state directory for pvn: $XDG_STATE_HOME/pvn, else
// $HOME/.local/state/pvn (only absolute settings count); empty when there
// is none.
std::string state_directory();

// The file the search order finds, or empty when there is none.
std::string find_file();

// Loads by the search order (the demo when no file exists).
LoadResult load_default();

// The process-wide configuration: loaded by the search order on first use
// and kept; thread-safe. Holds the error when loading failed.
LoadResult current();

// Forgets the kept configuration, so the next current() loads again.
void reload();

// The message directory: $PVN_NLSPATH, else the configuration's.
std::string nls_path(const Config &config);

// The shipped data directory (demo database, nls/), found from the folder
// of this library: <datadir>/pvn installed, share/pvn in the build tree.
std::string data_directory();

}  // namespace pvn::config

#endif
