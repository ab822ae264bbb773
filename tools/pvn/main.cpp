// pvn: the command-line tool over libpvn. Everything but the signal
// handling lives in pvn_cli.
#include <csignal>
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

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  pvn::cli::Context context;
  context.out = &std::cout;
  context.err = &std::cerr;
  context.stop = &g_stop;
  std::vector<std::string> args(argv + 1, argv + argc);
  return pvn::cli::run_arguments(args, context, std::cin);
}
