// pvn: the command-line tool over libpvn. Everything but the signal
// handling lives in pvn_cli.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tools/pvn/cli_app.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

// The first interrupt asks a running watch to end (and the group to be
// deleted); a second one, for a command that does not end, ends the
// process as usual.
extern "C" void on_interrupt(int signal_number) {
  if (g_stop != 0) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return;
  }
  g_stop = 1;
}

// Whether standard error is a terminal, so that long listings may show
// their progress there. A character device is taken as one: /dev/null is
// one too, where the progress is lost unseen; pipes and files are not.
bool stderr_is_terminal() {
  std::error_code ec;
  return std::filesystem::status("/proc/self/fd/2", ec).type() == std::filesystem::file_type::character;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  pvn::cli::Context context;
  context.out = &std::cout;
  context.err = &std::cerr;
  context.stop = &g_stop;
  if (stderr_is_terminal()) context.progress = &std::cerr;
  std::vector<std::string> args(argv + 1, argv + argc);
  return pvn::cli::run_arguments(args, context, std::cin);
}
