// pvnd: the node server. Serves one node's database to the remote
// transports of other processes and machines (docs/pvnd.md).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "services/config/config.h"
#include "tools/pvnd/server.h"

namespace {

std::string pidfile;

// The exit codes of --check-config (docs/pvnd.md): 0 ready to serve, 1
// problems found, kNoFile no file to check.
constexpr int kNoFile = 2;

// Leaves the terminal once the sockets are bound, so that a start that
// cannot bind still reports to the caller; then names the process that
// serves in the pidfile, when one is asked for.
void detach() {
  if (::daemon(1, 0) != 0) std::perror("pvnd: cannot detach");
  if (!pidfile.empty()) {
    std::FILE *f = std::fopen(pidfile.c_str(), "w");
    if (f != nullptr) {
      std::fprintf(f, "%ld\n", static_cast<long>(::getpid()));
      std::fclose(f);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"pvnd: serves one SCADA node's database"};
  std::string config_path;
  std::string node;
  bool foreground = false;
  bool check_config = false;
  app.add_option("--config", config_path, "configuration file (default: the search order of pvn.toml)");
  app.add_option("--node", node, "node to serve (default: the own node)");
  app.add_flag("--foreground", foreground, "stay in the foreground (the log goes where [server] log says)");
  app.add_option("--pidfile", pidfile, "when leaving the terminal, write the serving process's id to this file");
  app.add_flag("--check-config", check_config, "check the configuration and the database, then exit");
  app.set_version_flag("--version", std::string("pvnd ") + PVN_VERSION_STRING, "print the version and exit");
  CLI11_PARSE(app, argc, argv);

  // A check names the file it checks; none found is said as such.
  if (check_config && config_path.empty()) {
    config_path = pvn::config::find_file();
    if (config_path.empty()) {
      std::fprintf(stderr,
                   "pvnd: no configuration file found ($PVN_CONFIG, ./pvn.toml, $XDG_CONFIG_HOME/pvn/pvn.toml,"
                   " /etc/pvn/pvn.toml): nothing to check; a start would serve the built-in demo node\n");
      return kNoFile;
    }
  }
  const pvn::config::LoadResult loaded =
      config_path.empty() ? pvn::config::load_default() : pvn::config::load_file(config_path);
  if (!loaded.ok()) {
    std::fprintf(stderr, "pvnd: %s\n", loaded.error.c_str());
    return 1;
  }
  // The services this server calls (the security services that check
  // identity writes, the alarm services that keep the audit trail) read
  // the same file.
  if (!config_path.empty()) {
    std::error_code ignored;
    setenv("PVN_CONFIG", std::filesystem::absolute(config_path, ignored).c_str(), 1);
    pvn::config::reload();
  }
  pvn::pvnd::ServerSettings settings;
  if (std::string e = pvn::pvnd::settings_for(*loaded.config, node, settings); !e.empty()) {
    std::fprintf(stderr, "pvnd: %s\n", e.c_str());
    return 1;
  }
  if (check_config) {
    for (const std::string &w : loaded.config->warnings) std::fprintf(stderr, "pvnd: warning: %s\n", w.c_str());
    for (const std::string &w : pvn::pvnd::warnings(settings)) std::fprintf(stderr, "pvnd: warning: %s\n", w.c_str());
    const std::vector<std::string> problems = pvn::pvnd::check(settings);
    for (const std::string &p : problems) {
      std::fprintf(stderr, "pvnd: %s: %s\n", loaded.config->source.c_str(), p.c_str());
    }
    if (!problems.empty()) {
      std::fprintf(stderr, "pvnd: checked %s: %zu problem(s); node %s would not serve as configured\n",
                   loaded.config->source.c_str(), problems.size(), settings.node.c_str());
      return 1;
    }
    std::printf("pvnd: checked %s: node %s is ready to serve\n", loaded.config->source.c_str(),
                settings.node.c_str());
    return 0;
  }
  // A server logs the file's warnings where it logs the rest.
  settings.config_warnings = loaded.config->warnings;
  return pvn::pvnd::serve(settings, foreground ? nullptr : detach);
}
