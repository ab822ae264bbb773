#include "tools/pvn/password.h"

#include "platform/terminal.h"

namespace pvn::cli {
namespace {

// Longest password line taken; a password field holds 20 bytes.
constexpr std::size_t kMaxLine = 256;

// Reads up to a newline or the end, one byte at a time from read_byte
// (1 a byte, 0 the end, -1 a failure); false on a read error.
template <typename ReadByte>
bool read_line(ReadByte read_byte, std::string &line) {
  line.clear();
  char c;
  while (line.size() < kMaxLine) {
    const int got = read_byte(c);
    if (got < 0) return false;
    if (got == 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

void wipe(std::string &secret) {
  volatile char *bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

std::string read_password(int fd, const std::string &prompt, std::string &error) {
  std::string line;
  if (fd >= 0) {
    if (!os::descriptor_open(fd)) {
      error = "--password-fd " + std::to_string(fd) + " is not an open file descriptor";
      return {};
    }
    if (!read_line([fd](char &c) { return os::read_descriptor_byte(fd, c); }, line)) {
      error = "the password could not be read from descriptor " + std::to_string(fd);
    }
    return line;
  }
  bool read = false;
  {
    os::SecretPrompt terminal;
    if (!terminal.opened()) {
      error = "no terminal to ask for the password; give it with --password-fd N";
      return {};
    }
    terminal.show(prompt);
    read = read_line([&terminal](char &c) { return terminal.read_byte(c); }, line);
  }
  if (!read) error = "the password could not be read from the terminal";
  return line;
}

}  // namespace pvn::cli
