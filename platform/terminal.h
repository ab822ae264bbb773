// The standard streams, the terminal and the interrupt key, for the
// command-line tool: what it asks of the system beyond the library.
// Streams are numbered as the C library numbers them: 0 input, 1 output,
// 2 error.
#ifndef PVN_PLATFORM_TERMINAL_H
#define PVN_PLATFORM_TERMINAL_H

#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pvn::os {

// Whether standard stream 0, 1 or 2 is a terminal (a console on Windows).
bool is_terminal(int stream);

// A closed standard stream would be taken by the next file the program
// opens, and results or messages would land in that file: a closed one is
// opened on the null device. True when stream was closed.
bool reopen_if_closed(int stream);

// Writes text to standard error at once, unbuffered and without locks
// (for the end of a process from another thread).
void write_error_now(std::string_view text);

// The interrupt key (Ctrl-C) and a request to end (SIGTERM where there is
// one) call handler with SIGINT or SIGTERM; a handler may call
// std::signal(number, SIG_DFL) and std::raise(number) to end the process
// as the system would. A reader of standard output that goes away makes
// writes fail instead of ending the process.
void catch_interrupts(void (*handler)(int));

// The lines of a terminal on standard input, read so that an interrupt at
// the prompt is always seen: while a PromptInput exists the interrupt is
// held back, except while read() waits for input.
class PromptInput {
 public:
  PromptInput();
  ~PromptInput();
  PromptInput(const PromptInput &) = delete;
  PromptInput &operator=(const PromptInput &) = delete;

  enum class Got {
    kData,   // bytes were appended to buffer
    kAgain,  // the wait was interrupted (a signal's handler ran): look at the flags, then read again
    kEnd,    // the input ended, or cannot be read
  };
  // Waits for input and appends what arrives to buffer. interrupted is
  // the flag that the interrupt's handler sets.
  Got read(std::string &buffer, const volatile std::sig_atomic_t &interrupted);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The terminal of the process, to ask for a secret: opened with its echo
// off (the line's end still shows), restored and closed when it goes.
class SecretPrompt {
 public:
  SecretPrompt();
  ~SecretPrompt();
  SecretPrompt(const SecretPrompt &) = delete;
  SecretPrompt &operator=(const SecretPrompt &) = delete;

  // False when the process has no terminal.
  bool opened() const;
  void show(std::string_view prompt);
  // Reads one byte: 1, 0 at the end, -1 on a failure.
  int read_byte(char &c);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether fd is an open file descriptor of this process.
bool descriptor_open(int fd);
// Reads one byte from descriptor fd: 1, 0 at the end, -1 on a failure
// (an interrupted read is tried again).
int read_descriptor_byte(int fd, char &c);

}  // namespace pvn::os

#endif
