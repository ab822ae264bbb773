// How a connection to a node ends, and how the client comes back, against
// a small node of the test's own that speaks the frames itself and can be
// told to misbehave: each way a connection fails gives its own status, a
// request on an idle connection keeps its deadline, the backoff starts
// over after a good handshake, a frame as long as the bound is taken, and
// a thread blocked in pvn_wait sees its connection end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "services/wire/wire.h"
#include "tests/remote/pvnd_process.h"
#include "tests/support/loopback.h"

namespace {

using namespace pvn::remote_test;
using Clock = std::chrono::steady_clock;

// A node on a loopback port that answers the handshake and every request
// itself, or misbehaves as its mode says. Lookups resolve every item to a
// float; reads answer zeros.
class FakeNode {
 public:
  enum class Mode {
    kServe,           // answers the handshake and every request
    kCloseAtOnce,     // closes every connection as soon as it is accepted
    kOtherVersion,    // answers the handshake with 1625 and closes
    kSilent,          // answers the handshake, never a request
    kCloseOnRequest,  // closes the connection when a request comes
    kResetOnRequest,  // resets the connection when a request comes
    kHugeReply,       // answers a request with a reply of reply_body bytes
  };

  explicit FakeNode(Mode mode) : mode_(mode) {
    listener_ = pvn::loopback::listen_on(port_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeNode() {
    stop_ = true;
    thread_.join();
    for (const Connection &c : connections_) ::close(c.fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  bool listening() const { return listener_ >= 0; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // From now on; with drop, the connections open now are closed.
  void set_mode(Mode mode, bool drop = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
    drop_ = drop;
  }
  // The body length of kHugeReply's replies.
  void set_reply_body(uint32_t bytes) { reply_body_ = bytes; }

 private:
  struct Connection {
    int fd;
    std::vector<uint8_t> in;
  };

  Mode mode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
  }

  void run() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (drop_) {
          for (const Connection &c : connections_) ::close(c.fd);
          connections_.clear();
          drop_ = false;
        }
      }
      std::vector<pollfd> polled{{listener_, POLLIN, 0}};
      for (const Connection &c : connections_) polled.push_back({c.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      if ((polled[0].revents & POLLIN) != 0) {
        const int s = pvn::loopback::accept_from(listener_);
        if (s >= 0) {
          ++accepted_;
          if (mode() == Mode::kCloseAtOnce) {
            ::close(s);
          } else {
            connections_.push_back({s, {}});
          }
        }
      }
      std::vector<Connection> kept;
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        Connection &c = connections_[i];
        const bool readable = i + 1 < polled.size() && polled[i + 1].revents != 0;
        if (readable && !serve(c)) {
          ::close(c.fd);
          continue;
        }
        kept.push_back(std::move(c));
      }
      connections_.swap(kept);
    }
  }

  // Takes what arrived on c and answers its whole frames; false when the
  // connection ends.
  bool serve(Connection &c) {
    uint8_t chunk[65536];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    c.in.insert(c.in.end(), chunk, chunk + n);
    while (c.in.size() >= pvn::wire::kHeaderSize) {
      pvn::wire::Header h;
      if (!pvn::wire::decode_header(c.in.data(), c.in.size(), pvn::wire::kDefaultMaxFrame, h).empty()) return false;
      if (c.in.size() < pvn::wire::kHeaderSize + h.body_length) break;
      const std::vector<uint8_t> body(c.in.begin() + pvn::wire::kHeaderSize,
                                      c.in.begin() + static_cast<std::ptrdiff_t>(pvn::wire::kHeaderSize + h.body_length));
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pvn::wire::kHeaderSize + h.body_length));
      if (!answer(c.fd, h, body)) return false;
    }
    return true;
  }

  bool answer(int fd, const pvn::wire::Header &h, const std::vector<uint8_t> &body) {
    const Mode m = mode();
    std::vector<uint8_t> out;
    if (h.type == pvn::wire::FrameType::kHello) {
      pvn::wire::HelloReply hello;
      hello.stamp = 7;
      if (m == Mode::kOtherVersion) hello.status = 1625;
      pvn::wire::encode_hello_reply(hello, out);
      return send_all(fd, out) && m != Mode::kOtherVersion;
    }
    if (m == Mode::kSilent) return true;
    if (m == Mode::kCloseOnRequest) return false;
    if (m == Mode::kResetOnRequest) {
      const linger abort_at_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
      return false;
    }
    pvn::wire::RequestFrame q;
    if (!pvn::wire::decode_request(body.data(), body.size(), q).empty()) return false;
    if (m == Mode::kHugeReply) {
      // A read's reply whose data fills the body to the length asked for.
      std::size_t start;
      const std::size_t empty_body = pvn::wire::begin_read_reply(h.id, 0, out, start) - pvn::wire::kHeaderSize;
      out.clear();
      pvn::wire::begin_read_reply(h.id, reply_body_ - static_cast<uint32_t>(empty_body), out, start);
      pvn::wire::ReplyView outcome;
      outcome.count = q.count;
      outcome.stamp = 7;
      pvn::wire::end_read_reply(out, start, outcome);
      return send_all(fd, out);
    }
    std::vector<DbAddress> addresses(q.count, DbAddress{PVN_MACH_FLOAT, 1, 1, 1, 0, 4});
    std::vector<uint8_t> data(q.code == PVN_REQ_READ ? q.bufsize : 0, 0);
    pvn::wire::ReplyView reply;
    reply.count = q.count;
    reply.stamp = 7;
    if (q.code == PVN_REQ_LOOKUP) reply.addresses = addresses.data();
    reply.data = data.data();
    reply.data_length = static_cast<uint32_t>(data.size());
    pvn::wire::encode_reply(h.id, reply, out);
    return send_all(fd, out);
  }

  static bool send_all(int fd, const std::vector<uint8_t> &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  Mode mode_;
  bool drop_ = false;
  std::atomic<uint32_t> reply_body_{0};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::vector<Connection> connections_;  // the thread's
  std::thread thread_;
};

// A configuration of the test's own in a directory of its own, and one
// group on it.
class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pvn-connections-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (group_ != nullptr) pvn_delete_group(group_);
    fs::remove_all(dir_);
  }
  // nodes: the [nodes.*] tables.
  void configure(const std::string &nodes, int16_t nodes_in_group) {
    std::ofstream(dir_ / "pvn.toml") << nodes;
    use_config(dir_ / "pvn.toml");
    group_ = pvn_define_group(nodes_in_group, 0);
  }
  static std::string node(const std::string &name, int port, int timeout_ms, const std::string &extra = {}) {
    return "[nodes." + name + "]\naddress = \"127.0.0.1:" + std::to_string(port) +
           "\"\ntimeout_ms = " + std::to_string(timeout_ms) + "\n" + extra;
  }
  // Waits for the group's requests, at most `most`: false when they are
  // still outstanding then.
  bool wait_at_most(Clock::duration most) {
    const auto until = Clock::now() + most;
    while (pvn_query_wait(group_) != 0) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // A lookup of the group, ended within `most`.
  bool lookup(Clock::duration most = 10s) {
    pvn_lookup(group_);
    return wait_at_most(most);
  }

  fs::path dir_;
  Group *group_ = nullptr;
};

// Every way a connection fails has a status of its own, and each item of
// the node gets it.
TEST_F(Connections, EachFailureGivesItsOwnStatus) {
  FakeNode closes(FakeNode::Mode::kCloseOnRequest), resets(FakeNode::Mode::kResetOnRequest),
      silent(FakeNode::Mode::kSilent), old(FakeNode::Mode::kOtherVersion), plain(FakeNode::Mode::kCloseAtOnce);
  for (const FakeNode *f : {&closes, &resets, &silent, &old, &plain}) ASSERT_TRUE(f->listening());
  constexpr int kDeadlineMs = 500;
  struct Case {
    const char *node;
    int port;
    std::string extra;
    uint16_t status;
  };
  const Case cases[] = {
      {"REFUSES", free_port(), "", 1605},         // nobody listens
      {"CLOSES", closes.port(), "", 1606},        // closed with the request in flight
      {"RESETS", resets.port(), "", 1617},        // reset with the request in flight
      {"SILENT", silent.port(), "", 1603},        // no answer within the deadline
      {"OLD", old.port(), "", 1625},              // the handshake refused: another version
      {"TLS", plain.port(), "tls = true\n", 1636},  // the TLS handshake failed
  };
  std::string nodes;
  for (const Case &c : cases) nodes += node(c.node, c.port, kDeadlineMs, c.extra);
  configure(nodes, static_cast<int16_t>(std::size(cases)));
  std::vector<std::vector<uint32_t>> items;
  for (const Case &c : cases) {
    items.push_back({pvn_define_ntf(group_, c.node, "FT101", "F_CV", nullptr),
                     pvn_define_ntf(group_, c.node, "LT101", "F_CV", nullptr)});
  }
  ASSERT_TRUE(lookup());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].node);
    for (uint32_t h : items[i]) EXPECT_EQ(pvn_get_error(group_, h), cases[i].status);
  }
}

// A thread blocked in pvn_wait while its read's connection ends (closed,
// reset, or silent past the deadline) is woken with the connection's
// status at once (or at the deadline), and the next read goes on a new
// connection.
TEST_F(Connections, AThreadBlockedInWaitSeesItsConnectionEnd) {
  FakeNode fake(FakeNode::Mode::kServe);
  ASSERT_TRUE(fake.listening());
  constexpr auto kDeadline = 500ms;
  configure(node("FAKE", fake.port(), kDeadline.count()), 1);
  const uint32_t h = pvn_define_ntf(group_, "FAKE", "FT101", "F_CV", nullptr);
  ASSERT_TRUE(lookup());
  // A read waited for in pvn_wait: its status and how long it took. A
  // wait that never returns ends the test program.
  const auto read_waiting = [&] {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    const auto start = Clock::now();
    std::thread reader([&] {
      pvn_read(group_);
      pvn_wait(group_);
      done.set_value();
    });
    if (ended.wait_for(20 * kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "pvn_wait never returned";
      std::_Exit(1);
    }
    reader.join();
    return std::make_pair(pvn_get_error(group_, h), Clock::now() - start);
  };
  struct Case {
    const char *what;
    FakeNode::Mode mode;
    uint16_t status;
    Clock::duration least, most;  // the most is far below the deadline for an end the reader sees
  };
  const Case cases[] = {
      {"closed", FakeNode::Mode::kCloseOnRequest, 1606, 0ms, kDeadline / 2},
      {"reset", FakeNode::Mode::kResetOnRequest, 1617, 0ms, kDeadline / 2},
      {"silent", FakeNode::Mode::kSilent, 1603, kDeadline * 9 / 10, 4 * kDeadline},
  };
  int connections = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake.set_mode(FakeNode::Mode::kServe);
    auto [status, took] = read_waiting();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(fake.accepted(), connections);
    fake.set_mode(c.mode);
    std::tie(status, took) = read_waiting();
    EXPECT_EQ(status, c.status);
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.most);
    ++connections;
  }
  fake.set_mode(FakeNode::Mode::kServe);
  EXPECT_EQ(read_waiting().first, 0);
  EXPECT_EQ(fake.accepted(), connections);
}

// A request on a connection that has been idle for several deadlines (the
// client's deadline timer has gone quiet) still ends with 1603 when the
// node never answers it.
TEST_F(Connections, ADeadlineHoldsOnAConnectionThatWasIdle) {
  FakeNode fake(FakeNode::Mode::kServe);
  ASSERT_TRUE(fake.listening());
  constexpr auto kDeadline = 300ms;
  configure(node("IDLE", fake.port(), kDeadline.count()), 1);
  const uint32_t h = pvn_define_ntf(group_, "IDLE", "FT101", "F_CV", nullptr);
  ASSERT_TRUE(lookup());
  pvn_read(group_);
  ASSERT_TRUE(wait_at_most(5s));
  ASSERT_EQ(pvn_get_error(group_, h), 0);
  ASSERT_EQ(fake.accepted(), 1);

  // Idle for five deadlines, well past the two that quieten the client.
  std::this_thread::sleep_for(5 * kDeadline);
  fake.set_mode(FakeNode::Mode::kSilent);
  pvn_read(group_);
  // The deadline, with a margin of ten deadlines for a busy machine: a
  // request that is not ended by then never would be.
  ASSERT_TRUE(wait_at_most(11 * kDeadline)) << "the read never ended";
  EXPECT_EQ(pvn_get_error(group_, h), 1603);
  EXPECT_EQ(fake.accepted(), 1) << "the read went on the idle connection";
}

// After a node has been reached again, its next failure is retried after
// the first short backoff (100 ms), not after the longest one (2 s) that
// the failures before had built up.
TEST_F(Connections, BackoffStartsOverAfterAGoodHandshake) {
  FakeNode fake(FakeNode::Mode::kCloseAtOnce);
  ASSERT_TRUE(fake.listening());
  configure(node("BOUNCY", fake.port(), 2000), 1);
  const uint32_t h = pvn_define_ntf(group_, "BOUNCY", "FT101", "F_CV", nullptr);
  // Requests while a backoff runs end at once with the failure before it,
  // so the client's attempts are the connections the node accepts.
  // Waits, asking all the while, until the node has accepted `count`
  // connections; false after `most`.
  auto attempts_reach = [&](int count, Clock::duration most) {
    const auto until = Clock::now() + most;
    while (fake.accepted() < count) {
      if (Clock::now() >= until || !lookup()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  // Six failed attempts: the backoff doubles from 100 ms to its most,
  // 2 s, in about 3 s.
  ASSERT_TRUE(attempts_reach(6, 15s)) << fake.accepted();
  EXPECT_NE(pvn_get_error(group_, h), 0);

  // The node serves again: reached once the longest backoff has passed.
  fake.set_mode(FakeNode::Mode::kServe);
  const auto until = Clock::now() + 10s;
  while (!(lookup() && pvn_get_error(group_, h) == 0) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pvn_get_error(group_, h), 0);

  // The connection is dropped and the node fails again: the first attempt
  // after the good handshake fails, and the next comes after the first
  // backoff. Anything below half the longest backoff counts as the first
  // one, leaving a busy machine nine tenths of a second.
  fake.set_mode(FakeNode::Mode::kCloseAtOnce, true);
  const int reached = fake.accepted();
  ASSERT_TRUE(attempts_reach(reached + 1, 10s));
  const auto failed = Clock::now();
  ASSERT_TRUE(attempts_reach(reached + 2, 10s));
  EXPECT_LT(Clock::now() - failed, 1000ms) << "the backoff did not start over";
}

// The client takes a reply whose body is exactly its bound and closes the
// connection on one a byte longer, ending the request with 1613.
TEST_F(Connections, TheClientsFrameBoundIsExact) {
  FakeNode fake(FakeNode::Mode::kHugeReply);
  ASSERT_TRUE(fake.listening());
  configure(node("HUGE", fake.port(), 10000), 1);
  const uint32_t h = pvn_define_ntf(group_, "HUGE", "FT101", "F_CV", nullptr);
  struct Case {
    uint32_t body;
    uint16_t status;
  };
  for (const Case c : {Case{pvn::wire::kMaxReplyFrame, 0}, Case{pvn::wire::kMaxReplyFrame + 1, 1613}}) {
    SCOPED_TRACE(c.body);
    fake.set_reply_body(c.body);
    ASSERT_TRUE(lookup(20s));
    EXPECT_EQ(pvn_get_error(group_, h), c.status);
  }
}

// A write request whose body is exactly `body` bytes: its data fills it.
std::vector<uint8_t> write_of_body(uint32_t id, uint32_t body) {
  const DbAddress address{};
  pvn::wire::RequestView q;
  q.code = PVN_REQ_WRITE;
  q.count = 1;
  q.addresses = &address;
  std::vector<uint8_t> frame;
  pvn::wire::encode_request(id, q, frame);
  const std::vector<uint8_t> data(body - (frame.size() - pvn::wire::kHeaderSize), 'x');
  q.data = data.data();
  q.data_length = q.bufsize = static_cast<uint32_t>(data.size());
  frame.clear();
  pvn::wire::encode_request(id, q, frame);
  return frame;
}

// `pvn nodes --check -v` shows who serves each node: a pvnd reached over
// TCP and over its Unix socket says its version and uptime; a server of
// the protocol's first minor version (the fake node, whose hello reply has
// 12 bytes) still answers the check and is shown as unknown; a node
// embedded in the tool has no server.
TEST_F(Connections, NodesCheckVerboseShowsWhoServesEachNode) {
  fs::copy_file(PVN_DEMO_DATABASE, dir_ / "NEW.pdb");
  fs::copy_file(PVN_DEMO_DATABASE, dir_ / "LOC.pdb");
  Pvnd server(dir_, "NEW");
  server.start();
  FakeNode older(FakeNode::Mode::kServe);
  ASSERT_TRUE(older.listening());
  configure(node("NEW", server.port(), 3000) + node("OLD", older.port(), 3000) + "[nodes.SOCK]\nlocal = true\nsocket = \"" +
                (dir_ / "NEW.sock").string() + "\"\n[nodes.LOC]\nlocal = true\ndatabase = \"LOC.pdb\"\n",
            1);
  const std::string command = "PVN_CONFIG='" + (dir_ / "pvn.toml").string() + "' PVN_LOCALDB='" +
                              PVN_LOCAL_TRANSPORT + "' PVN_REMOTEDB='" + PVN_REMOTE_TRANSPORT + "' " + PVN_TOOL;
  const auto run = [&](const std::string &arguments) {
    std::string out;
    FILE *p = ::popen((command + " " + arguments + " 2>&1").c_str(), "r");
    char b[512];
    while (p != nullptr && std::fgets(b, sizeof b, p) != nullptr) out += b;
    const int status = p == nullptr ? -1 : ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status)) << out;
    return out;
  };
  // Each row's SERVER and UPTIME columns, by node.
  const std::string table = run("nodes --check -v");
  std::map<std::string, std::pair<std::string, std::string>> shown;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, physical, machine, kind, rtt, unit, first, second;
    words >> name >> physical >> machine >> kind >> rtt >> unit >> first >> second;
    if (first == "pvnd") {  // "pvnd 1.0.0": two words
      first += " " + second;
      words >> second;
    }
    shown[name] = {first, second};
  }
  const std::string version = "pvnd " PVN_VERSION_STRING;
  EXPECT_NE(table.find("SERVER        UPTIME"), std::string::npos) << table;
  for (const char *name : {"NEW", "SOCK"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown[name].first, version) << table;
    // Started a moment ago.
    EXPECT_EQ(shown[name].second.rfind("00:00:", 0), 0u) << table;
  }
  EXPECT_EQ(shown["OLD"], std::make_pair(std::string("unknown"), std::string("-"))) << table;
  EXPECT_EQ(shown["LOC"], std::make_pair(std::string("-"), std::string("-"))) << table;

  const std::string json = run("--json nodes --check -v");
  EXPECT_NE(json.find("\"kind\":\"daemon\",\"address\":\"" + (dir_ / "NEW.sock").string() +
                      "\",\"answers\":true,\"status\":0,\"rtt_ms\":"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"server\":\"" + version + "\",\"uptime_s\":"), std::string::npos) << json;
  EXPECT_NE(json.find("\"server\":null,\"uptime_s\":null}"), std::string::npos) << json;
  // Without -v nobody is asked who serves.
  EXPECT_EQ(run("--json nodes --check").find("\"server\""), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.log_text();
}

// The server answers a frame whose body is exactly max_frame_bytes and
// closes the connection of one a byte longer.
TEST(ServerFrameBound, IsExact) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-frame-bound-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(PVN_DEMO_DATABASE, dir / "BOUND.pdb");
  constexpr uint32_t kBound = 4096;
  Pvnd server(dir, "BOUND", "max_frame_bytes = " + std::to_string(kBound) + "\n");
  server.start();
  const int s = open_greeted(server.port());
  ASSERT_GE(s, 0);
  const std::pair<uint32_t, uint32_t> frames[] = {{5, kBound}, {6, kBound + 1}};  // id, body
  for (const auto &[id, body] : frames) {
    SCOPED_TRACE(body);
    const std::vector<uint8_t> frame = write_of_body(id, body);
    ASSERT_EQ(frame.size(), pvn::wire::kHeaderSize + body);
    ASSERT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    if (body == kBound) {
      std::vector<uint8_t> reply;
      ASSERT_TRUE(receive_frame(s, reply));
      pvn::wire::Header h;
      ASSERT_EQ(pvn::wire::decode_header(reply.data(), reply.size(), pvn::wire::kMaxReplyFrame, h), "");
      EXPECT_EQ(h.type, pvn::wire::FrameType::kReply);
      EXPECT_EQ(h.id, id);
    } else {
      EXPECT_TRUE(closed_by_peer(s));
    }
  }
  ::close(s);
  EXPECT_NE(server.log_text().find("exceeds the limit"), std::string::npos) << server.log_text();
  EXPECT_EQ(server.stop(), 0);
  fs::remove_all(dir);
}

}  // namespace
