// A loopback TCP proxy for tests and benchmarks that need a slow server or
// a slow network: it listens on 127.0.0.1, connects each client it accepts
// to a server's port, passes the client's bytes on at once, and holds the
// server's bytes back for a given time before the client gets them. A
// server that closes is seen closed by the client once what it sent before
// has been passed on. One thread serves every connection; the destructor
// closes them all.
#ifndef PVN_TESTS_SUPPORT_DELAY_PROXY_H
#define PVN_TESTS_SUPPORT_DELAY_PROXY_H

#include <atomic>
#include <chrono>
#include <thread>

namespace pvn::loopback {

class DelayProxy {
 public:
  // Serves until destroyed. port() is -1 when it could not listen.
  DelayProxy(int server_port, std::chrono::milliseconds delay);
  ~DelayProxy();
  DelayProxy(const DelayProxy &) = delete;
  DelayProxy &operator=(const DelayProxy &) = delete;

  // Where clients connect.
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void run();

  int server_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = -1;
  int wake_[2] = {-1, -1};  // a byte written here ends the thread
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace pvn::loopback

#endif
