// The node server: one node's database, served on TCP and on a Unix
// socket in the frames of services/wire. Every connection is answered in
// the order its requests arrive; connections do not wait for each other.
#ifndef PVN_TOOLS_PVND_SERVER_H
#define PVN_TOOLS_PVND_SERVER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/config/config.h"

namespace pvn::pvnd {

struct ServerSettings {
  std::string node;                 // as configured
  std::string database;             // absolute path
  bool legacy = false;
  // The administration key; none: administration is refused to every client.
  std::optional<uint32_t> admin_key;
  uint64_t max_memory = 0;
  std::vector<uint8_t> identity_areas;  // blocks that take writes with identity only
  config::ServerConfig server;
  std::string socket;               // resolved Unix socket path, empty: none
  std::string config_file;          // the file read (again on SIGHUP), empty: the built-in demo
  std::vector<std::string> config_warnings;  // of the file (unknown keys), logged at the start
};

// Reads the settings of a node from a loaded configuration. Empty, or the
// reason it cannot be served.
std::string settings_for(const config::Config &config, const std::string &node, ServerSettings &out);

// Checks what a start would need without serving: the allow-list parses,
// every listen address can be bound (it is let go at once), no server
// listens on the Unix socket, the TLS files load, belong together and the
// certificate is valid now, the database loads. Every problem found.
std::vector<std::string> check(const ServerSettings &settings);

// What would start but deserves a word (no administration key).
std::vector<std::string> warnings(const ServerSettings &settings);

// Serves until SIGTERM or SIGINT; SIGHUP reads the TLS files and the
// allow-list again. Binds first, then calls ready() (where
// the caller may leave the terminal), then loads the database. Returns
// the exit code.
int serve(const ServerSettings &settings, void (*ready)());

}  // namespace pvn::pvnd

#endif
