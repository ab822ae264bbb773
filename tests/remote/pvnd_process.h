// What the tests of node servers share: a pvnd process on a free loopback
// port with a configuration of its own, and raw connections that speak the
// frames directly.
#ifndef PVN_TESTS_REMOTE_PVND_PROCESS_H
#define PVN_TESTS_REMOTE_PVND_PROCESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/wire/wire.h"
#include "tests/support/delay_proxy.h"
#include "tests/support/loopback.h"
#include "tests/support/test_nodes.h"

extern char **environ;

namespace pvn::remote_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pvn::loopback::connect_to;
using pvn::loopback::DelayProxy;
using pvn::loopback::free_port;

// Reads until the peer closes or 3 s pass: true when it closed.
inline bool closed_by_peer(int s, std::vector<uint8_t> *received = nullptr) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t b[4096];
    const ssize_t n = ::recv(s, b, sizeof b, 0);
    if (n <= 0) return true;
    if (received != nullptr) received->insert(received->end(), b, b + n);
  }
  return false;
}

inline std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One pvnd process serving one node from a configuration of its own.
class Pvnd {
 public:
  Pvnd(fs::path dir, std::string node, std::string extra = {})
      : dir_(std::move(dir)), node_(std::move(node)), extra_(std::move(extra)), port_(free_port()) {}
  ~Pvnd() { kill_now(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the configuration adds at its end, from the next start on.
  void set_extra(std::string extra) { extra_ = std::move(extra); }
  fs::path log() const { return dir_ / (node_ + ".log"); }
  fs::path config() const { return dir_ / (node_ + "-server.toml"); }
  std::string log_text() const { return slurp(log()); }

  void write_config() const {
    // The alarm database and the user store are the directory's, which the
    // clients of the tests share.
    std::ofstream(config()) << "[node]\nname = \"" << node_ << "\"\n[nodes." << node_ << "]\nlocal = true\n"
                            << "database = \"" << node_ << ".pdb\"\n"
                            << "[alarms]\ndatabase = \"alarms.db\"\n[security]\nusers = \"users.db\"\n"
                            << "[server]\nlisten = [\"127.0.0.1:" << port_
                            << "\"]\nsocket = \"" << (dir_ / (node_ + ".sock")).string() << "\"\n"
                            << extra_;
  }

  // Starts the server and waits until it accepts connections.
  void start() {
    write_config();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string config_path = config().string();
    const char *argv[] = {PVND, "--config", config_path.c_str(), "--foreground", nullptr};
    ASSERT_EQ(posix_spawn(&pid_, PVND, &actions, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100; ++i) {
      const int s = connect_to(port_);
      if (s >= 0) {
        ::close(s);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "pvnd did not start: " << log_text();
  }

  // SIGTERM: the exit status (-1 when it did not end within 5 s).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    kill_now();
    return -1;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path dir_;
  std::string node_;
  std::string extra_;
  int port_;
  pid_t pid_ = -1;
};

// Reads one whole frame from s into out; false when none came in 5 s.
inline bool receive_frame(int s, std::vector<uint8_t> &out) {
  out.clear();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    if (out.size() >= pvn::wire::kHeaderSize) {
      uint32_t body = 0;
      std::memcpy(&body, out.data() + 12, 4);
      if (out.size() >= pvn::wire::kHeaderSize + body) return true;
    }
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t chunk[4096];
    const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    out.insert(out.end(), chunk, chunk + n);
  }
  return false;
}

// The frame of a lookup of one name, tag.field, with names in its reply.
inline std::vector<uint8_t> lookup_frame(uint32_t id, const char *tag, const char *field) {
  DbAddress address{};
  pvn::wire::RequestView q;
  q.code = PVN_REQ_LOOKUP;
  q.flags = pvn::wire::kWithNames;
  q.count = 1;
  q.tags = &tag;
  q.fields = &field;
  q.addresses = &address;
  std::vector<uint8_t> frame;
  pvn::wire::encode_request(id, q, frame);
  return frame;
}

// A raw connection to a server on port, past the handshake.
inline int open_greeted(int port) {
  std::vector<uint8_t> hello, reply;
  pvn::wire::encode_hello(hello);
  const int s = connect_to(port);
  EXPECT_EQ(::send(s, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(receive_frame(s, reply));
  return s;
}

// This process reads its nodes from config, remote nodes through the
// remote transport.
inline void use_config(const fs::path &config) {
  setenv("PVN_CONFIG", config.c_str(), 1);
  setenv("PVN_REMOTEDB", PVN_REMOTE_TRANSPORT, 1);
  pvn::test_nodes::reset();
}

// A self-signed certificate for 127.0.0.1, made with the openssl command.
inline bool make_certificate(const fs::path &dir, const std::string &name) {
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                              " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                              (dir / (name + "-key.pem")).string() + " -out " + (dir / (name + ".pem")).string() +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace pvn::remote_test

#endif
