#include "tests/support/delay_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "tests/support/loopback.h"

namespace pvn::loopback {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes waiting in either direction are bounded: past this, the side they
// come from is not read until they have gone on.
constexpr std::size_t kMostWaiting = 4u << 20;

// Bytes from the server, and when the client may have them.
struct Held {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
  std::size_t sent = 0;
};

struct Pair {
  int client = -1;
  int server = -1;
  std::vector<uint8_t> up;  // from the client, not yet taken by the server
  std::deque<Held> down;    // from the server, held back
  std::size_t held_bytes = 0;
  bool server_done = false;  // the server closed: the client is closed once down is empty

  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  bool due(Clock::time_point now) const { return !down.empty() && down.front().due <= now; }
};

void non_blocking(int s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

}  // namespace

DelayProxy::DelayProxy(int server_port, std::chrono::milliseconds delay)
    : server_port_(server_port), delay_(delay) {
  int port = 0;
  listener_ = listen_on(port, 64);
  if (listener_ < 0 || ::pipe(wake_) != 0) return;
  port_ = port;
  thread_ = std::thread([this] { run(); });
}

DelayProxy::~DelayProxy() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void DelayProxy::run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<pollfd> fds;
  uint8_t chunk[64 * 1024];
  for (;;) {
    // What is due first decides how long poll may wait.
    Clock::time_point now = Clock::now();
    int timeout = 1000;
    for (const auto &p : pairs) {
      if (!p->down.empty() && !p->due(now)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p->down.front().due - now).count();
        timeout = std::min<int>(timeout, static_cast<int>(std::max<int64_t>(left, 1)));
      }
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const auto &p : pairs) {
      const short client = static_cast<short>((p->up.size() < kMostWaiting ? POLLIN : 0) | (p->due(now) ? POLLOUT : 0));
      const short server = static_cast<short>((!p->server_done && p->held_bytes < kMostWaiting ? POLLIN : 0) |
                                              (p->up.empty() ? 0 : POLLOUT));
      fds.push_back({p->client, client, 0});
      fds.push_back({p->server, server, 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) != 0) {
      const int client = accept_from(listener_);
      if (client >= 0) {
        auto p = std::make_unique<Pair>();
        p->client = client;
        p->server = connect_to(server_port_);
        ++accepted_;
        // Nobody to pass it on to: the client is closed at once.
        if (p->server >= 0) {
          non_blocking(p->client);
          non_blocking(p->server);
          pairs.push_back(std::move(p));
        }
      }
    }
    now = Clock::now();
    for (std::size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      Pair &p = *pairs[i];
      const short c = fds[2 + 2 * i].revents;
      const short s = fds[3 + 2 * i].revents;
      bool gone = false;
      // The client's bytes go on at once; its close ends the pair.
      if ((c & (POLLIN | POLLHUP | POLLERR)) != 0 && p.up.size() < kMostWaiting) {
        const ssize_t n = ::recv(p.client, chunk, sizeof chunk, 0);
        if (n > 0) {
          p.up.insert(p.up.end(), chunk, chunk + n);
        } else if (n == 0 || !would_block()) {
          gone = true;
        }
      }
      if (!gone && !p.up.empty()) {
        const ssize_t n = ::send(p.server, p.up.data(), p.up.size(), MSG_NOSIGNAL);
        if (n > 0) {
          p.up.erase(p.up.begin(), p.up.begin() + n);
        } else if (n < 0 && !would_block()) {
          gone = true;
        }
      }
      // The server's are held.
      if (!gone && !p.server_done && (s & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(p.server, chunk, sizeof chunk, 0);
        if (n > 0) {
          p.down.push_back({now + delay_, std::vector<uint8_t>(chunk, chunk + n)});
          p.held_bytes += static_cast<std::size_t>(n);
        } else if (n == 0 || !would_block()) {
          p.server_done = true;
        }
      }
      // What is due reaches the client, as far as it takes it.
      while (!gone && p.due(now)) {
        Held &h = p.down.front();
        const ssize_t n = ::send(p.client, h.bytes.data() + h.sent, h.bytes.size() - h.sent, MSG_NOSIGNAL);
        if (n < 0) {
          gone = !would_block();
          break;
        }
        h.sent += static_cast<std::size_t>(n);
        if (h.sent < h.bytes.size()) break;
        p.held_bytes -= h.bytes.size();
        p.down.pop_front();
      }
      if (gone || (p.server_done && p.down.empty())) pairs[i].reset();
    }
    pairs.erase(std::remove(pairs.begin(), pairs.end(), nullptr), pairs.end());
  }
}

}  // namespace pvn::loopback
