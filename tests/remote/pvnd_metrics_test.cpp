// pvnd's metrics listener: /metrics counts what real clients do, /health
// says whether the node is served, and only request lines of those two
// paths are answered; a client that never ends its line holds nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "services/wire/wire.h"
#include "tests/remote/pvnd_process.h"

namespace {

using namespace pvn::remote_test;

// A directory of its own, with a copy of the demo database for the node,
// and a pvnd serving it with its metrics listener on a free port.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pvn-metrics-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(PVN_DEMO_DATABASE, dir_ / "MET.pdb");
    metrics_port_ = free_port();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Pvnd> start(const std::string &extra = {}) {
    auto server = std::make_unique<Pvnd>(
        dir_, "MET", "metrics = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n" + extra);
    server->start();
    return server;
  }

  fs::path dir_;
  int metrics_port_ = 0;
};

struct HttpReply {
  int status = 0;  // 0: no status line came
  std::string head;
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// Sends request as it is and reads the answer until the server closes.
HttpReply http(int port, const std::string &request) {
  HttpReply reply;
  const int s = connect_to(port);
  if (s < 0) return reply;
  ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> received;
  reply.closed = closed_by_peer(s, &received);
  ::close(s);
  const std::string text(received.begin(), received.end());
  const std::size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(text.c_str() + 9);
  reply.head = text.substr(0, end + 2);
  reply.body = text.substr(end + 4);
  return reply;
}

HttpReply get(int port, const std::string &path) {
  return http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
}

// The samples of a page in the text format, by name and labels as
// written ("pvnd_requests_total{code=\"read\"}"); the families that have
// HELP and TYPE lines in typed.
struct Page {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> typed;  // name -> type, from its TYPE line
  std::set<std::string> helped;

  double at(const std::string &key) const {
    const auto found = samples.find(key);
    return found == samples.end() ? -1 : found->second;
  }
};

Page parse(const std::string &text) {
  Page page;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      page.helped.insert(line.substr(7, line.find(' ', 7) - 7));
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const std::size_t name_end = line.find(' ', 7);
      page.typed[line.substr(7, name_end - 7)] = line.substr(name_end + 1);
    } else if (!line.empty()) {
      const std::size_t space = line.rfind(' ');
      page.samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
  }
  return page;
}

Page scrape(int port) {
  const HttpReply r = get(port, "/metrics");
  EXPECT_EQ(r.status, 200) << r.head;
  return parse(r.body);
}

// Scrapes until done(page) holds, 3 s at most.
Page scrape_until(int port, const std::function<bool(const Page &)> &done) {
  Page page;
  for (int i = 0; i < 150; ++i) {
    page = scrape(port);
    if (done(page)) break;
    std::this_thread::sleep_for(20ms);
  }
  return page;
}

// Sends a frame and reads its reply frame; the bytes of both are added up.
bool exchange(int s, const std::vector<uint8_t> &frame, std::vector<uint8_t> &reply, std::size_t &sent,
              std::size_t &received) {
  if (::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
  sent += frame.size();
  if (!receive_frame(s, reply)) return false;
  received += reply.size();
  return true;
}

TEST_F(MetricsTest, CountersMoveWithRequestsRefusalsAndMalformedFrames) {
  auto server = start("max_connections = 3\n");
  // The connection that found the server started is counted, and gone.
  const Page before = scrape_until(metrics_port_, [](const Page &p) {
    return p.at("pvnd_connections_total{socket=\"tcp\"}") == 1 && p.at("pvnd_connections_open") == 0;
  });
  for (const char *name : {"pvnd_build_info", "pvnd_uptime_seconds", "pvnd_connections_open",
                           "pvnd_connections_total", "pvnd_connections_refused_total", "pvnd_frames_total",
                           "pvnd_requests_total", "pvnd_replies_total", "pvnd_request_duration_seconds",
                           "pvnd_bytes_received_total", "pvnd_bytes_sent_total", "pvnd_scan_cycle_seconds",
                           "pvnd_scan_last_cycle_seconds"}) {
    EXPECT_EQ(before.helped.count(name), 1u) << name;
    EXPECT_EQ(before.typed.count(name), 1u) << name;
  }
  EXPECT_EQ(before.typed.at("pvnd_request_duration_seconds"), "histogram");
  EXPECT_EQ(before.typed.at("pvnd_connections_open"), "gauge");
  EXPECT_EQ(before.typed.at("pvnd_requests_total"), "counter");
  EXPECT_EQ(before.at("pvnd_build_info{version=\"" PVN_VERSION_STRING "\",node=\"MET\"}"), 1);

  // Three connections greeted (the limit), a lookup and a read on one.
  std::size_t to_server = 0, from_server = 0;
  std::vector<uint8_t> hello, reply;
  pvn::wire::encode_hello(hello);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_to(server->port()));
    ASSERT_TRUE(exchange(clients.back(), hello, reply, to_server, from_server));
  }
  std::vector<uint8_t> frame = lookup_frame(1, "FT101", "F_CV");
  ASSERT_TRUE(exchange(clients[0], frame, reply, to_server, from_server));
  pvn::wire::ReplyFrame looked_up;
  ASSERT_EQ(pvn::wire::decode_reply(reply.data() + pvn::wire::kHeaderSize, reply.size() - pvn::wire::kHeaderSize,
                                    looked_up),
            "");
  ASSERT_EQ(looked_up.addresses.size(), 1u);
  const DbAddress address = looked_up.addresses[0];
  pvn::wire::RequestView read;
  read.code = PVN_REQ_READ;
  read.count = 1;
  read.addresses = &address;
  read.bufsize = static_cast<uint32_t>(address.SIZE);
  frame.clear();
  pvn::wire::encode_request(2, read, frame);
  ASSERT_TRUE(exchange(clients[0], frame, reply, to_server, from_server));

  // A fourth connection is one too many; a frame of the wrong magic ends
  // the second.
  const int refused = connect_to(server->port());
  EXPECT_TRUE(closed_by_peer(refused));
  ::close(refused);
  std::vector<uint8_t> garbage(pvn::wire::kHeaderSize, 'x');
  ASSERT_EQ(::send(clients[1], garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
  to_server += garbage.size();
  EXPECT_TRUE(closed_by_peer(clients[1]));

  // The closed connection's slot is given back as it goes.
  const Page after = scrape_until(metrics_port_, [](const Page &p) { return p.at("pvnd_connections_open") == 2; });
  const auto moved = [&](const std::string &key) { return after.at(key) - before.at(key); };
  EXPECT_EQ(after.at("pvnd_connections_open"), 2);
  EXPECT_EQ(moved("pvnd_connections_total{socket=\"tcp\"}"), 4);
  EXPECT_EQ(moved("pvnd_connections_refused_total{reason=\"max_connections\"}"), 1);
  EXPECT_EQ(moved("pvnd_connections_refused_total{reason=\"allow_list\"}"), 0);
  EXPECT_EQ(moved("pvnd_frames_total{type=\"hello\"}"), 3);
  EXPECT_EQ(moved("pvnd_frames_total{type=\"hello_reply\"}"), 3);
  EXPECT_EQ(moved("pvnd_frames_total{type=\"request\"}"), 2);
  EXPECT_EQ(moved("pvnd_frames_total{type=\"reply\"}"), 2);
  EXPECT_EQ(moved("pvnd_frames_total{type=\"malformed\"}"), 1);
  EXPECT_EQ(moved("pvnd_requests_total{code=\"lookup\"}"), 1);
  EXPECT_EQ(moved("pvnd_requests_total{code=\"read\"}"), 1);
  EXPECT_EQ(moved("pvnd_requests_total{code=\"write\"}"), 0);
  EXPECT_EQ(after.at("pvnd_replies_total{status=\"0\"}") - std::max(before.at("pvnd_replies_total{status=\"0\"}"), 0.0),
            2);
  EXPECT_EQ(moved("pvnd_request_duration_seconds_count"), 2);
  EXPECT_GT(moved("pvnd_request_duration_seconds_sum"), 0);
  EXPECT_EQ(after.at("pvnd_request_duration_seconds_bucket{le=\"+Inf\"}"),
            after.at("pvnd_request_duration_seconds_count"));
  EXPECT_LE(after.at("pvnd_request_duration_seconds_bucket{le=\"1e-05\"}"),
            after.at("pvnd_request_duration_seconds_bucket{le=\"0.001\"}"));
  // Every byte either way, to the byte: what the clients sent, and what
  // they were sent.
  EXPECT_EQ(moved("pvnd_bytes_received_total"), static_cast<double>(to_server));
  EXPECT_EQ(moved("pvnd_bytes_sent_total"), static_cast<double>(from_server));
  EXPECT_GT(after.at("pvnd_uptime_seconds"), before.at("pvnd_uptime_seconds"));

  // The scan runs every 100 ms, each cycle counted.
  const Page scanned =
      scrape_until(metrics_port_, [](const Page &p) { return p.at("pvnd_scan_cycle_seconds_count") >= 2; });
  EXPECT_GE(scanned.at("pvnd_scan_cycle_seconds_count"), 2);
  EXPECT_GE(scanned.at("pvnd_scan_last_cycle_seconds"), 0);
  for (int s : clients) ::close(s);
  EXPECT_EQ(server->stop(), 0) << server->log_text();
}

// 200 while the node is served; once SIGTERM came, 503 until the
// connections still answering have ended; then nothing listens.
TEST_F(MetricsTest, HealthIsOkWhileServingAndUnavailableWhileStopping) {
  auto server = start();
  DelayProxy slow(server->port(), 600ms);
  ASSERT_GT(slow.port(), 0);
  const HttpReply ok = get(metrics_port_, "/health");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");

  // A request in flight (its reply held back by the proxy).
  const int s = open_greeted(slow.port());
  const std::vector<uint8_t> frame = lookup_frame(1, "FT101", "A_DESC");
  std::vector<uint8_t> reply;
  ASSERT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  const Page taken = scrape_until(metrics_port_, [](const Page &p) {
    return p.at("pvnd_requests_total{code=\"lookup\"}") == 1;
  });
  ASSERT_EQ(taken.at("pvnd_requests_total{code=\"lookup\"}"), 1);

  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  HttpReply stopping;
  for (int i = 0; i < 1000 && stopping.status != 503; ++i) stopping = get(metrics_port_, "/health");
  EXPECT_EQ(stopping.status, 503) << stopping.head;
  EXPECT_EQ(stopping.body, "stopping\n");
  // The reply still comes, then the server ends by itself.
  EXPECT_TRUE(receive_frame(s, reply));
  ::close(s);
  EXPECT_EQ(server->stop(), 0) << server->log_text();
  EXPECT_LT(connect_to(metrics_port_), 0);
}

// Every answer closes its connection; only GET of the two paths is served.
TEST_F(MetricsTest, AnswersOnlyGetOfItsTwoPaths) {
  auto server = start();
  const std::string headers = "\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
  struct Case {
    const char *name;
    std::string request;
    int status;
    std::string words;  // in the head or the body
  };
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1" + headers, 200, "Content-Type: text/plain; version=0.0.4"},
      {"health over HTTP/1.0", "GET /health HTTP/1.0" + headers, 200, "ok"},
      {"a query is ignored", "GET /metrics?name[]=pvnd_up HTTP/1.1" + headers, 200, "pvnd_uptime_seconds"},
      {"a bare line end", "GET /health HTTP/1.1\n\n", 200, "ok"},
      {"the root", "GET / HTTP/1.1" + headers, 404, "/metrics and /health"},
      {"below a path", "GET /metrics/x HTTP/1.1" + headers, 404, "not found"},
      {"post", "POST /metrics HTTP/1.1" + headers, 405, "Allow: GET"},
      {"delete", "DELETE /health HTTP/1.1" + headers, 405, "only GET"},
      {"no version", "GET /metrics" + headers, 400, "not an HTTP request line"},
      {"HTTP/2", "GET /metrics HTTP/2.0" + headers, 400, "not an HTTP request line"},
      {"two blanks", "GET  /metrics HTTP/1.1" + headers, 400, "not an HTTP request line"},
      {"not a path", "GET metrics HTTP/1.1" + headers, 400, "not an HTTP request line"},
      {"a control byte", std::string("GET /met\x01rics HTTP/1.1") + headers, 400, "not an HTTP request line"},
      {"an empty line", "\r\n\r\n", 400, "not an HTTP request line"},
      {"the protocol's hello", std::string("PVNW\x01\x02\x01\x00\n", 9), 400, "not an HTTP request line"},
      {"a line over 1 KiB", "GET /" + std::string(1100, 'm') + " HTTP/1.1" + headers, 400, "longer than 1 KiB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply r = http(metrics_port_, c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_TRUE(r.closed);
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos) << r.head;
    EXPECT_NE((r.head + r.body).find(c.words), std::string::npos) << r.head << r.body;
  }
  EXPECT_EQ(server->stop(), 0) << server->log_text();
}

// A request line that never ends is cut off after 1 KiB, and one that
// never comes holds only its own connection: scrapes and the protocol go
// on meanwhile.
TEST_F(MetricsTest, ANeverEndingRequestLineIsCutOffAndOthersAreServed) {
  auto server = start();
  const int slow = connect_to(metrics_port_);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, "GET /metr", 9, MSG_NOSIGNAL), 9);

  const int endless = connect_to(metrics_port_);
  ASSERT_GE(endless, 0);
  const timeval bounded{5, 0};
  ::setsockopt(endless, SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded);
  const std::string chunk(16 * 1024, 'A');
  ASSERT_EQ(::send(endless, "GET /", 5, MSG_NOSIGNAL), 5);
  std::size_t sent = 5;
  bool cut_off = false;
  while (!cut_off && sent < (64u << 20)) {
    const ssize_t n = ::send(endless, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      cut_off = errno == EPIPE || errno == ECONNRESET;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(cut_off) << sent << " bytes sent, errno " << errno;
  ::close(endless);

  EXPECT_EQ(get(metrics_port_, "/health").status, 200);
  const int protocol = open_greeted(server->port());
  EXPECT_GE(protocol, 0);
  ::close(protocol);
  ::close(slow);
  EXPECT_EQ(server->stop(), 0) << server->log_text();
}

// A client of the protocol's first minor version gets the hello reply it
// knows, 12 bytes; one that asks is told who serves it.
TEST_F(MetricsTest, TheHelloSaysWhoServesOnlyToAClientThatAsks) {
  auto server = start();
  for (const uint8_t minor : {uint8_t{1}, pvn::wire::kMinorServerInfo}) {
    SCOPED_TRACE(int{minor});
    std::vector<uint8_t> hello, reply;
    pvn::wire::encode_hello(hello);
    hello[5] = minor;
    const int s = connect_to(server->port());
    ASSERT_EQ(::send(s, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    ASSERT_TRUE(receive_frame(s, reply));
    ::close(s);
    pvn::wire::HelloReply h;
    ASSERT_EQ(pvn::wire::decode_hello_reply(reply.data() + pvn::wire::kHeaderSize,
                                            reply.size() - pvn::wire::kHeaderSize, h),
              "");
    if (minor == 1) {
      EXPECT_EQ(reply.size(), pvn::wire::kHeaderSize + 12);
    } else {
      EXPECT_TRUE(h.has_server);
      EXPECT_EQ(h.server, "pvnd " PVN_VERSION_STRING);
      EXPECT_LT(h.uptime_s, 60u);
    }
  }
  EXPECT_EQ(server->stop(), 0) << server->log_text();
}

}  // namespace
