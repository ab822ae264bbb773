// pvn: the command-line tool over libpvn. Everything but the process's
// own concerns (signals, the standard descriptors, the terminal) lives in
// pvn_cli.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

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

void install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader that goes away (pvn watch ... | head -1) makes the next
  // write fail, which ends the command with its documented exit code,
  // instead of killing the process with SIGPIPE (141 in the shell).
  signal(SIGPIPE, SIG_IGN);
}

// A closed standard descriptor would be taken by the next file the
// program opens (a block image, a message file), and results or messages
// would land in it: each closed one is opened on /dev/null. True when
// descriptor fd was closed.
bool guard_descriptor(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (opened >= 0 && opened != fd) {
    dup2(opened, fd);
    close(opened);
  }
  return true;
}

// The shell's lines from a terminal. SIGINT is held back except while the
// program waits for input, so that an interrupt at the prompt is always
// seen: the terminal has already dropped the line typed so far, and the
// shell shows a new prompt.
class TerminalLines : public pvn::cli::LineSource {
 public:
  Read read_line(std::string &line) override {
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &previous);
    g_stop = 0;
    g_at_prompt = 1;
    Read got = wait_for_line(line, previous);
    g_at_prompt = 0;
    g_stop = 0;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return got;
  }
  bool terminal() const override { return true; }

 private:
  Read wait_for_line(std::string &line, const sigset_t &unblocked) {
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
      pollfd input{0, POLLIN, 0};
      if (ppoll(&input, 1, nullptr, &unblocked) < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        continue;
      }
      char chunk[4096];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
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
  const std::string text = message.str();
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
  std::_Exit(pvn::cli::kExitFailed);
}

// Starts the program again with args, in the environment as it is now.
int start_again(char *program, const std::vector<std::string> &args, const char *option) {
  std::vector<char *> argv{program};
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::cerr << "pvn: " << option << ": cannot start again: " << std::strerror(errno) << '\n';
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
  setenv("PVN_CONFIG", std::filesystem::absolute(file, ignored).c_str(), 1);
  return start_again(program, args, "--config");
}

// pvn -v: the library's journal lines go to stderr as well. Its first ones
// come while it is loaded, before main, so the program starts again with
// PVN_LOG_STDERR=1 unless that is set already. True when it must.
bool verbose_needs_restart(const std::vector<std::string> &args) {
  if (!pvn::cli::has_verbose_option(args)) return false;
  const char *set = std::getenv("PVN_LOG_STDERR");
  if (set != nullptr && std::strcmp(set, "1") == 0) return false;
  setenv("PVN_LOG_STDERR", "1", 1);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  guard_descriptor(0);
  const bool out_closed = guard_descriptor(1);
  guard_descriptor(2);
  install_handlers();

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
  if (isatty(2)) context.progress = &std::cerr;
  if (isatty(0)) context.terminal = &terminal;
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool verbose_restart = verbose_needs_restart(args);
  if (std::optional<std::string> config = pvn::cli::take_config_option(args)) {
    return restart_with_config(argv[0], *config, args);
  }
  if (verbose_restart) return start_again(argv[0], args, "-v");
  return pvn::cli::run_arguments(args, context, std::cin);
}
