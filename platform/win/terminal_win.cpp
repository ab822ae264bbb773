// The standard streams and the console on Windows: the C runtime's
// descriptors 0 to 2, a console control handler for Ctrl-C and
// Ctrl-Break, and CONIN$ without echo for a secret.
#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pvn::os {

namespace {

// How long an empty read of the console waits for the control handler,
// which the system runs on a thread of its own: Ctrl-C ends a console
// read with nothing, as the end of the input would.
constexpr auto kInterruptGrace = std::chrono::milliseconds(250);
constexpr auto kInterruptPoll = std::chrono::milliseconds(10);

std::atomic<void (*)(int)> g_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // the system ends the process
  void (*handler)(int) = g_handler.load();
  if (handler == nullptr) return FALSE;
  handler(SIGINT);
  return TRUE;
}

HANDLE standard_handle(int stream) {
  const DWORD which = stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  return GetStdHandle(which);
}

}  // namespace

bool is_terminal(int stream) {
  if (stream < 0 || stream > 2) return false;
  DWORD mode = 0;
  return GetConsoleMode(standard_handle(stream), &mode) != 0;
}

bool reopen_if_closed(int stream) {
  if (_get_osfhandle(stream) != -1) return false;
  const int opened = _open("NUL", stream == 0 ? _O_RDONLY : _O_WRONLY);
  if (opened >= 0 && opened != stream) {
    _dup2(opened, stream);
    _close(opened);
  }
  return true;
}

void write_error_now(std::string_view text) {
  int ignored = _write(2, text.data(), static_cast<unsigned>(text.size()));
  (void)ignored;
}

void catch_interrupts(void (*handler)(int)) {
  // Through the console directly: the C runtime's SIGINT puts the default
  // back before each call, so a second Ctrl-C would end the process
  // before the handler could choose to.
  g_handler.store(handler);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // A pipe whose reader went away fails the write; no signal ends the
  // process here.
}

struct PromptInput::State {};

PromptInput::PromptInput() = default;
PromptInput::~PromptInput() = default;

PromptInput::Got PromptInput::read(std::string &buffer, const volatile std::sig_atomic_t &interrupted) {
  char chunk[4096];
  DWORD n = 0;
  if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &n, nullptr) && n > 0) {
    buffer.append(chunk, n);
    return Got::kData;
  }
  // Nothing read: the end of the input, or Ctrl-C, whose handler may not
  // have run yet.
  const auto until = std::chrono::steady_clock::now() + kInterruptGrace;
  while (interrupted == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kInterruptPoll);
  return interrupted != 0 ? Got::kAgain : Got::kEnd;
}

struct SecretPrompt::State {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;
  DWORD saved = 0;
  bool quiet = false;
};

SecretPrompt::SecretPrompt() : state_(std::make_unique<State>()) {
  state_->in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (state_->in == INVALID_HANDLE_VALUE) return;
  state_->out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (GetConsoleMode(state_->in, &state_->saved)) {
    state_->quiet = SetConsoleMode(state_->in, (state_->saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                                                   ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) != 0;
  }
}

SecretPrompt::~SecretPrompt() {
  if (state_->quiet) {
    SetConsoleMode(state_->in, state_->saved);
    // The line's end, which the console did not echo.
    show("\r\n");
  }
  if (state_->out != INVALID_HANDLE_VALUE) CloseHandle(state_->out);
  if (state_->in != INVALID_HANDLE_VALUE) CloseHandle(state_->in);
}

bool SecretPrompt::opened() const { return state_->in != INVALID_HANDLE_VALUE; }

void SecretPrompt::show(std::string_view prompt) {
  if (state_->out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(state_->out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
}

int SecretPrompt::read_byte(char &c) {
  DWORD n = 0;
  if (!ReadFile(state_->in, &c, 1, &n, nullptr)) return -1;
  return n == 1 ? 1 : 0;
}

bool descriptor_open(int fd) { return _get_osfhandle(fd) != -1; }

int read_descriptor_byte(int fd, char &c) {
  const int got = _read(fd, &c, 1);
  return got < 0 ? -1 : got;
}

}  // namespace pvn::os
