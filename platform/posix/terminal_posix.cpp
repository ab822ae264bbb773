// The standard streams and the terminal on POSIX: descriptors 0 to 2,
// sigaction and a signal mask that lets SIGINT in only during ppoll,
// /dev/tty with termios for a secret.
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace pvn::os {

bool is_terminal(int stream) { return ::isatty(stream) == 1; }

bool reopen_if_closed(int stream) {
  if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) return false;
  const int opened = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
  if (opened >= 0 && opened != stream) {
    ::dup2(opened, stream);
    ::close(opened);
  }
  return true;
}

void write_error_now(std::string_view text) {
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
}

void catch_interrupts(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader that goes away (pvn watch ... | head -1) makes the next
  // write fail, which ends the command with its documented exit code,
  // instead of killing the process with SIGPIPE (141 in the shell).
  signal(SIGPIPE, SIG_IGN);
}

struct PromptInput::State {
  sigset_t previous;
};

PromptInput::PromptInput() : state_(std::make_unique<State>()) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, &state_->previous);
}

PromptInput::~PromptInput() { sigprocmask(SIG_SETMASK, &state_->previous, nullptr); }

PromptInput::Got PromptInput::read(std::string &buffer, const volatile std::sig_atomic_t &) {
  pollfd input{0, POLLIN, 0};
  if (::ppoll(&input, 1, nullptr, &state_->previous) < 0) return errno == EINTR ? Got::kAgain : Got::kEnd;
  char chunk[4096];
  const ssize_t n = ::read(0, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Got::kAgain;
  if (n <= 0) return Got::kEnd;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return Got::kData;
}

struct SecretPrompt::State {
  int tty = -1;
  bool is_terminal = false;
  termios saved{};
};

SecretPrompt::SecretPrompt() : state_(std::make_unique<State>()) {
  state_->tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (state_->tty < 0) return;
  state_->is_terminal = ::tcgetattr(state_->tty, &state_->saved) == 0;
  if (state_->is_terminal) {
    termios quiet = state_->saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(state_->tty, TCSAFLUSH, &quiet);
  }
}

SecretPrompt::~SecretPrompt() {
  if (state_->tty < 0) return;
  if (state_->is_terminal) ::tcsetattr(state_->tty, TCSAFLUSH, &state_->saved);
  ::close(state_->tty);
}

bool SecretPrompt::opened() const { return state_->tty >= 0; }

void SecretPrompt::show(std::string_view prompt) { (void)!::write(state_->tty, prompt.data(), prompt.size()); }

int SecretPrompt::read_byte(char &c) { return read_descriptor_byte(state_->tty, c); }

bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int read_descriptor_byte(int fd, char &c) {
  for (;;) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : static_cast<int>(got);
  }
}

}  // namespace pvn::os
