// Unix-domain stream sockets, accept4 and poll.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pvn::os {

namespace {

// The path needs room for a terminating zero, which the memset leaves. A path of sizeof sun_path
// bytes or more is refused.
bool address_of(const std::string &path, sockaddr_un *addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

bool connects(int fd, const sockaddr_un &addr) {
  return ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
}

}  // namespace

// Prefers XDG_RUNTIME_DIR. Otherwise a per-user name in /tmp, such as "/tmp/pvn-1000" for name
// "pvn" and uid 1000.
std::string private_socket_directory(const std::string &name) {
  std::string dir;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::string(runtime) + "/" + name;
  } else {
    dir = "/tmp/" + name + "-" + std::to_string(::getuid());
  }
  // A directory that already exists is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails S_ISDIR. The directory must belong to
  // this user and give no rights to group or others.
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return {};
  return dir;
}

LocalSocket listen_local(const std::string &path, ListenError &error) {
  sockaddr_un addr;
  if (!address_of(path, &addr)) {
    error = ListenError::kNoAddress;
    return kNoSocket;
  }
  // Set before the system calls, so each failure until the end reports a system error.
  error = ListenError::kSystem;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  const auto *sa = reinterpret_cast<const sockaddr *>(&addr);
  // bind fails when a file already stands at the path.
  if (::bind(fd, sa, sizeof addr) != 0) {
    // A socket left by a listener that died: nobody answers on it.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a refused connection marks the file as left behind. It is then unlinked and bound
    // again, and a live listener or any other error gives kInUse.
    const bool live = probe >= 0 && connects(probe, addr);
    if (probe >= 0) ::close(probe);
    if (live || errno != ECONNREFUSED || ::unlink(path.c_str()) != 0 || ::bind(fd, sa, sizeof addr) != 0) {
      ::close(fd);
      error = ListenError::kInUse;
      return kNoSocket;
    }
  }
  ::chmod(path.c_str(), 0600);
  // When listen fails, the socket file just bound is removed again.
  if (::listen(fd, 64) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return kNoSocket;
  }
  error = ListenError::kNone;
  return fd;
}

// Closes first, then removes the path so that new connects are refused.
void stop_listening(LocalSocket listener, const std::string &path) {
  ::close(static_cast<int>(listener));
  ::unlink(path.c_str());
}

// The accepted socket is non-blocking and close-on-exec from the start. Only an interrupted call
// is retried.
LocalSocket accept_local(LocalSocket listener) {
  for (;;) {
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return kNoSocket;
  }
}

// system_error is set only when no socket could be made. A bad path or a refused connect returns
// kNoSocket with it false.
LocalSocket connect_local(const std::string &path, bool &system_error) {
  system_error = false;
  sockaddr_un addr;
  if (!address_of(path, &addr)) return kNoSocket;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    system_error = true;
    return kNoSocket;
  }
  if (!connects(fd, addr)) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

// Connects and closes at once. True means some listener accepted.
bool local_listener_answers(const std::string &path) {
  sockaddr_un addr;
  if (!address_of(path, &addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = connects(fd, addr);
  ::close(fd);
  return answers;
}

// Returns the bytes sent, 0 when the socket would block, and -1 otherwise. MSG_NOSIGNAL turns a
// closed peer into -1 instead of SIGPIPE.
long send_local(LocalSocket socket, const char *data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

// 0 means nothing to read yet. The peer's orderly close (recv returning 0) comes back as -1.
long receive_local(LocalSocket socket, char *buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

// Negative values are ignored.
void close_local(LocalSocket socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

// Returns poll's count of sockets with events, 0 on timeout and -1 on error. In the last two cases
// every socket's flags are cleared.
int wait_local(std::span<LocalWait> sockets, int timeout_ms) {
  // A thread's few sockets fit on the stack; more take the heap.
  constexpr std::size_t kOnStack = 32;
  pollfd on_stack[kOnStack];
  std::vector<pollfd> on_heap;
  pollfd *fds = on_stack;
  if (sockets.size() > kOnStack) {
    on_heap.resize(sockets.size());
    fds = on_heap.data();
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    // Reading is always watched. Writing is watched only when asked for.
    const short events = static_cast<short>(POLLIN | (sockets[i].want_write ? POLLOUT : 0));
    fds[i] = pollfd{static_cast<int>(sockets[i].socket), events, 0};
  }
  const int n = ::poll(fds, sockets.size(), timeout_ms);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const short r = n > 0 ? fds[i].revents : 0;
    // A hangup or an error counts as readable, so the next receive reports it.
    sockets[i].readable = (r & (POLLIN | POLLHUP | POLLERR)) != 0;
    sockets[i].writable = (r & POLLOUT) != 0;
    sockets[i].woke = r != 0;
  }
  return n;
}

}  // namespace pvn::os
