#include "tools/pvn/password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pvn::cli {
namespace {

// Longest password line taken; a password field holds 20 bytes.
constexpr std::size_t kMaxLine = 256;

// Reads up to a newline or the end; false on a read error.
bool read_line(int fd, std::string &line) {
  line.clear();
  char c;
  while (line.size() < kMaxLine) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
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
    if (::fcntl(fd, F_GETFD) == -1) {
      error = "--password-fd " + std::to_string(fd) + " is not an open file descriptor";
      return {};
    }
    if (!read_line(fd, line)) error = "the password could not be read from descriptor " + std::to_string(fd);
    return line;
  }
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    error = "no terminal to ask for the password; give it with --password-fd N";
    return {};
  }
  termios saved{};
  const bool is_terminal = ::tcgetattr(tty, &saved) == 0;
  if (is_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  const bool read = read_line(tty, line);
  if (is_terminal) ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::close(tty);
  if (!read) error = "the password could not be read from the terminal";
  return line;
}

}  // namespace pvn::cli
