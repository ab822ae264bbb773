#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace pvn::loopback {

namespace {

// A TCP socket bound to 127.0.0.1 at a port the system picks, which goes
// to port; -1 when none can be had.
int bound_loopback(int &port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zero-initialised sin_port of 0 asks bind for a port chosen by the system.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // A bind to port 0 only chooses the port, so getsockname reads it back into a.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

}  // namespace

int free_port() {
  int port = 0;
  const int s = bound_loopback(port);
  // The socket is closed at once, so the port is free only at this moment; port stays 0 when
  // binding failed.
  if (s >= 0) ::close(s);
  return port;
}

int connect_to(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

int listen_on(int &port, int backlog) {
  const int s = bound_loopback(port);
  // A failed bind passes its -1 through unchanged; only a failed listen has a socket to close
  // here.
  if (s >= 0 && ::listen(s, backlog) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int accept_from(int listener) {
  // The peer address is not wanted, so both address arguments are null.
  const int s = ::accept(listener, nullptr, nullptr);
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

}  // namespace pvn::loopback
