// pvn: the command-line tool over libpvn. Everything but the process's
// own concerns (signals, the standard descriptors, the terminal) lives in
// pvn_cli.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/program.h"
#include "platform/terminal.h"
#include "services/config/config.h"
#include "tools/pvn/cli_app.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_at_prompt = 0;
volatile std::sig_atomic_t g_terminate = 0;

// The first interrupt asks a running watch or listing to end (and the
// group to be deleted); a second one, for a command that does not end,
// ends the process as usual. At the shell's prompt an interrupt only
// clears the line.
extern "C" void on_interrupt(int signal_number) {
  if (signal_number == SIGTERM) g_terminate = 1;
  if (g_at_prompt != 0 && signal_number == SIGINT) {
    g_stop = 1;
    return;
  }
  if (g_stop != 0) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return;
  }
  g_stop = 1;
}

// The shell's lines from a terminal. The interrupt is held back except
// while the program waits for input (platform/terminal.h), so that an
// interrupt at the prompt is always seen: the terminal has already dropped
// the line typed so far, and the shell shows a new prompt.
class TerminalLines : public pvn::cli::LineSource {
 public:
  Read read_line(std::string &line) override {
    pvn::os::PromptInput input;
    g_stop = 0;
    g_at_prompt = 1;
    Read got = wait_for_line(line, input);
    g_at_prompt = 0;
    g_stop = 0;
    return got;
  }
  bool terminal() const override { return true; }

 private:
  Read wait_for_line(std::string &line, pvn::os::PromptInput &input) {
    while (true) {
      if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Read::kLine;
      }
      if (g_terminate != 0) return Read::kEnd;
      if (ended_) {
        if (buffer_.empty()) return Read::kEnd;
        line.swap(buffer_);
        buffer_.clear();
        return Read::kLine;
      }
      if (g_stop != 0) {
        buffer_.clear();
        return Read::kInterrupted;
      }
      if (input.read(buffer_, g_stop) == pvn::os::PromptInput::Got::kEnd) ended_ = true;
    }
  }

  std::string buffer_;
  bool ended_ = false;
};

// The end of a --timeout: the library call that waits cannot be
// abandoned, so the process ends here.
void on_timeout(double seconds) {
  std::ostringstream message;
  message << "pvn: no answer within " << seconds << " seconds (--timeout); ending\n";
  pvn::os::write_error_now(message.str());
  std::_Exit(pvn::cli::kExitFailed);
}

// Starts the program again with args, in the environment as it is now;
// its exit code where this process waits for it.
int start_again(char *program, const std::vector<std::string> &args, const char *option) {
  const pvn::os::RunAgain ran = pvn::os::run_again(program, args);
  if (ran.error.empty()) return ran.exit_code;
  std::cerr << "pvn: " << option << ": cannot start again: " << ran.error << '\n';
  return pvn::cli::kExitFailed;
}

// pvn --config FILE: the library reads its configuration when it is
// loaded, before main, so the program starts again with PVN_CONFIG naming
// FILE. A file that cannot be used is bad input, told before that.
int restart_with_config(char *program, const std::string &file, const std::vector<std::string> &args) {
  const pvn::config::LoadResult loaded = pvn::config::load_file(file);
  if (!loaded.ok()) {
    std::cerr << "pvn: --config: " << loaded.error << '\n';
    return pvn::cli::kExitBadInput;
  }
  std::error_code ignored;
  pvn::os::set_environment("PVN_CONFIG", std::filesystem::absolute(file, ignored).string().c_str());
  return start_again(program, args, "--config");
}

// pvn -v: the library's journal lines go to stderr as well. Its first ones
// come while it is loaded, before main, so the program starts again with
// PVN_LOG_STDERR=1 unless that is set already. True when it must.
bool verbose_needs_restart(const std::vector<std::string> &args) {
  if (!pvn::cli::has_verbose_option(args)) return false;
  const char *set = std::getenv("PVN_LOG_STDERR");
  if (set != nullptr && std::strcmp(set, "1") == 0) return false;
  pvn::os::set_environment("PVN_LOG_STDERR", "1");
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  pvn::os::reopen_if_closed(0);
  const bool out_closed = pvn::os::reopen_if_closed(1);
  pvn::os::reopen_if_closed(2);
  pvn::os::catch_interrupts(on_interrupt);

  pvn::cli::Watchdog watchdog(on_timeout);
  TerminalLines terminal;
  pvn::cli::Context context;
  context.out = &std::cout;
  context.err = &std::cerr;
  context.stop = &g_stop;
  context.watchdog = &watchdog;
  if (out_closed) {
    context.output_problem = "standard output is closed";
    std::cout.setstate(std::ios::badbit);
  }
  // Long listings show their progress on standard error when a person
  // watches it.
  if (pvn::os::is_terminal(2)) context.progress = &std::cerr;
  if (pvn::os::is_terminal(0)) context.terminal = &terminal;
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool verbose_restart = verbose_needs_restart(args);
  if (std::optional<std::string> config = pvn::cli::take_config_option(args)) {
    return restart_with_config(argv[0], *config, args);
  }
  if (verbose_restart) return start_again(argv[0], args, "-v");
  return pvn::cli::run_arguments(args, context, std::cin);
}
