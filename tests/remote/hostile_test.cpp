// A node server under clients that mean it harm, from an allowed address:
// guessing the administration key, asking for huge replies, flooding
// requests without reading the replies, holding connections, exhausting
// descriptors and flooding the log. Each is bounded; everyone else is
// still served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "services/wire/wire.h"
#include "tests/remote/pvnd_process.h"

namespace {

using namespace pvn::remote_test;

constexpr uint32_t kKey = 0x5EC2E7A1;

// The resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The CPU time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

std::vector<uint8_t> save_frame(uint32_t id, uint32_t key, const std::string &name) {
  pvn::wire::RequestView q;
  q.code = PVN_REQ_SAVE;
  q.key = key;
  q.file_type = "PDB";
  q.file_name = name;
  std::vector<uint8_t> out;
  pvn::wire::encode_request(id, q, out);
  return out;
}

// Sends one frame and returns the status of its reply (-1: none came).
int ask(int s, const std::vector<uint8_t> &frame) {
  if (::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return -1;
  std::vector<uint8_t> in;
  if (!receive_frame(s, in)) return -1;
  pvn::wire::ReplyFrame reply;
  if (!pvn::wire::decode_reply(in.data() + pvn::wire::kHeaderSize, in.size() - pvn::wire::kHeaderSize, reply)
           .empty()) {
    return -1;
  }
  return reply.status;
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pvn-hostile-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(PVN_DEMO_DATABASE, dir_ / "HOST.pdb");
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->log_text();
    }
    fs::remove_all(dir_);
  }
  void start(const std::string &extra) {
    server_ = std::make_unique<Pvnd>(dir_, "HOST", extra);
    server_->start();
  }
  // A client of this process for the server.
  void use_client(const std::string &extra = {}) {
    std::ofstream(dir_ / "pvn.toml") << "[nodes.HOST]\naddress = \"127.0.0.1:" << server_->port()
                                     << "\"\ntimeout_ms = 3000\n" << extra;
    use_config(dir_ / "pvn.toml");
  }
  // A one-time read through the library: its status.
  static uint16_t read_flow() {
    float value = 0;
    return pvn_get_one_float("HOST", "FT101", "F_CV", &value);
  }

  fs::path dir_;
  std::unique_ptr<Pvnd> server_;
};

TEST_F(Hostile, WrongKeysShutTheAddressOutOfAdministration) {
  start("[pdb]\nadmin_key = " + std::to_string(kKey) + "\n");
  const int s = open_greeted(server_->port());
  ASSERT_GE(s, 0);
  // Five wrong keys are answered as wrong; the sixth starts a lockout of
  // 1 s, in which even the right key is refused.
  for (uint32_t guess = 1; guess <= 6; ++guess) {
    EXPECT_EQ(ask(s, save_frame(guess, guess, "guess.pdb")), 1775) << guess;
  }
  EXPECT_EQ(ask(s, save_frame(7, kKey, "guess.pdb")), 1798);
  // From another connection of the same address too.
  const int other = open_greeted(server_->port());
  EXPECT_EQ(ask(other, save_frame(8, kKey, "guess.pdb")), 1798);
  EXPECT_FALSE(fs::exists(dir_ / "guess.pdb"));
  // Once the lockout has passed (1 s; this waits 1.5 s), the right key
  // works, and forgives the address.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ask(s, save_frame(9, kKey, "guess.pdb")), 0);
  EXPECT_TRUE(fs::exists(dir_ / "guess.pdb"));
  EXPECT_EQ(ask(s, save_frame(10, 99, "guess.pdb")), 1775);
  EXPECT_EQ(ask(s, save_frame(11, kKey, "guess.pdb")), 0);
  ::close(s);
  ::close(other);
  const std::string log = server_->log_text();
  EXPECT_EQ(count_of(log, "wrong administration key (further ones"), 2u) << log;
  EXPECT_EQ(count_of(log, "6 wrong administration keys; administration refused for 1 s"), 1u) << log;
}

TEST_F(Hostile, AServerWithoutAKeyOfItsOwnRefusesAdministrationAndSaysWhy) {
  start("");
  const int s = open_greeted(server_->port());
  // Not even the built-in key of the library.
  EXPECT_EQ(ask(s, save_frame(1, 0x06176D69, "any.pdb")), 1797);
  ::close(s);
  EXPECT_FALSE(fs::exists(dir_ / "any.pdb"));
  EXPECT_NE(server_->log_text().find("set [pdb] admin_key in its configuration"), std::string::npos);
  // --check-config warns of it (and finds the address and the socket
  // taken: by this server).
  const std::string command = std::string(PVND) + " --check-config --config '" + server_->config().string() + "' 2>&1";
  FILE *p = ::popen(command.c_str(), "r");
  std::string out;
  char b[512];
  while (p != nullptr && std::fgets(b, sizeof b, p) != nullptr) out += b;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 1) << out;
  EXPECT_NE(out.find("warning: no administration key ([pdb] admin_key)"), std::string::npos) << out;
  EXPECT_NE(out.find("another server listens on"), std::string::npos) << out;
}

// 300 reads of no items asking for 16 MiB each, 15.6 KB sent in all: each
// is refused for what it asked, and the server's memory does not follow.
TEST_F(Hostile, AmplifyingRequestsAreRefusedAndCostTheServerNothing) {
  start("");
  use_client();
  ASSERT_EQ(read_flow(), 0);
  const long before = rss_kib(server_->pid());
  const int s = open_greeted(server_->port());
  std::vector<uint8_t> flood;
  for (uint32_t i = 0; i < 300; ++i) {
    pvn::wire::RequestView q;
    q.code = PVN_REQ_READ;
    q.bufsize = 16u << 20;
    pvn::wire::encode_request(i, q, flood);
  }
  ASSERT_EQ(::send(s, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
  // Every reply, as they come.
  std::vector<uint8_t> in;
  int replies = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (replies < 300 && std::chrono::steady_clock::now() < until) {
    uint8_t chunk[65536];
    const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.insert(in.end(), chunk, chunk + n);
    pvn::wire::Header h;
    while (in.size() >= pvn::wire::kHeaderSize &&
           pvn::wire::decode_header(in.data(), in.size(), 1u << 30, h).empty() &&
           in.size() >= pvn::wire::kHeaderSize + h.body_length) {
      pvn::wire::ReplyFrame reply;
      ASSERT_TRUE(pvn::wire::decode_reply(in.data() + pvn::wire::kHeaderSize, h.body_length, reply).empty());
      ++replies;
      refused += reply.status == 100 && reply.data_length == 0;
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pvn::wire::kHeaderSize + h.body_length));
    }
  }
  EXPECT_EQ(refused, 300);
  ::close(s);
  EXPECT_LT(rss_kib(server_->pid()) - before, 16 * 1024) << "KiB grown";
  EXPECT_EQ(read_flow(), 0);
}

// A client that sends requests and never reads their replies holds only
// its own replies: the server stops reading from it, and its memory stays
// bounded, while another client is served.
TEST_F(Hostile, AClientThatDoesNotReadItsRepliesHoldsOnlyItself) {
  start("");
  use_client();
  ASSERT_EQ(read_flow(), 0);
  const long before = rss_kib(server_->pid());
  const int s = open_greeted(server_->port());
  // Lookups of 100 names: small requests, replies of 100 addresses, errors
  // and names (about 8 KB each).
  std::vector<const char *> tags(100, "FT101"), fields(100, "F_CV");
  std::vector<DbAddress> addresses(100);
  pvn::wire::RequestView q;
  q.code = PVN_REQ_LOOKUP;
  q.flags = pvn::wire::kWithNames;
  q.count = 100;
  q.tags = tags.data();
  q.fields = fields.data();
  q.addresses = addresses.data();
  std::vector<uint8_t> frame;
  pvn::wire::encode_request(1, q, frame);
  const int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  // Sends for 2 s, or until the server takes no more.
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(s, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, 64u << 20) << "the server stopped reading";
  EXPECT_EQ(read_flow(), 0);
  EXPECT_LT(rss_kib(server_->pid()) - before, 32 * 1024) << "KiB grown";
  ::close(s);
}

TEST_F(Hostile, ConnectionsAreLimitedPerAddressAndIdleOnesClose) {
  start("max_connections_per_peer = 2\nidle_timeout_s = 1\n");
  const int a = open_greeted(server_->port());
  const int b = open_greeted(server_->port());
  // A third from the same address is closed at once; one from another
  // loopback address is served.
  const int c = connect_to(server_->port());
  EXPECT_TRUE(closed_by_peer(c));
  const int d = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  ASSERT_EQ(::bind(d, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server_->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(d, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  std::vector<uint8_t> hello, reply;
  pvn::wire::encode_hello(hello);
  ASSERT_EQ(::send(d, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(receive_frame(d, reply));
  // Idle connections close after the idle time (1 s; closed_by_peer waits 3 s).
  EXPECT_TRUE(closed_by_peer(a));
  EXPECT_TRUE(closed_by_peer(b));
  for (int s : {a, b, c, d}) ::close(s);
  EXPECT_NE(server_->log_text().find("connections from this address already"), std::string::npos);
  // A library client whose connection closed while idle just opens another.
  use_client();
  ASSERT_EQ(read_flow(), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_flow(), 0);
}

TEST_F(Hostile, RefusedConnectionsDoNotFloodTheLog) {
  start("allow = [\"192.0.2.1/32\"]\n");  // loopback is not allowed
  for (int i = 0; i < 200; ++i) {
    const int s = connect_to(server_->port());
    if (s >= 0) ::close(s);
  }
  // Wait for the last refusals to be logged.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->stop(), 0);
  const std::string log = server_->log_text();
  // Pvnd::start's probe connections are refused too: at least 200 in all.
  EXPECT_LE(count_of(log, "refused: not on the allow-list"), 21u) << log;
  EXPECT_NE(log.find("more line(s) of the kind 'refused: not on the allow-list'"), std::string::npos) << log;
  server_.reset();
}

// With few descriptors, a flood of connections runs the server out of
// them: it pauses accepting instead of spinning, says so once, and
// accepts again once descriptors are free.
TEST_F(Hostile, OutOfDescriptorsTheServerPausesAccepting) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit few = old;
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  start("max_connections = 1000\nmax_connections_per_peer = 1000\n");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int s = connect_to(server_->port());
    if (s >= 0) held.push_back(s);
  }
  std::this_thread::sleep_for(300ms);
  const long ticks = cpu_ticks(server_->pid());
  std::this_thread::sleep_for(1s);
  // Spinning would take the whole second (100 ticks); pausing takes little.
  EXPECT_LT(cpu_ticks(server_->pid()) - ticks, 30);
  for (int s : held) ::close(s);
  std::this_thread::sleep_for(1500ms);
  use_client();
  EXPECT_EQ(read_flow(), 0);
  const std::string log = server_->log_text();
  EXPECT_EQ(count_of(log, "cannot accept connections"), 1u) << log;
  EXPECT_NE(log.find("accepting connections again"), std::string::npos) << log;
}

// TLS handshakes in progress hold connections too: they count against
// max_connections from the accept on.
TEST_F(Hostile, TlsHandshakesInProgressCountAsConnections) {
  ASSERT_TRUE(make_certificate(dir_, "server"));
  start("tls_cert = \"server.pem\"\ntls_key = \"server-key.pem\"\nmax_connections = 2\n");
  // Pvnd::start's probe may hold a slot for a moment yet.
  std::this_thread::sleep_for(200ms);
  const int a = connect_to(server_->port());
  const int b = connect_to(server_->port());
  const int c = connect_to(server_->port());
  EXPECT_TRUE(closed_by_peer(c));
  for (int s : {a, b, c}) ::close(s);
  EXPECT_NE(server_->log_text().find("2 connections already (server.max_connections)"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  use_client("tls = true\ntls_ca = \"server.pem\"\n");
  EXPECT_EQ(read_flow(), 0);
}

// With admin_requires_client_cert, a TLS client without a certificate is
// served, but administers nothing; one with a certificate the server's CA
// signed administers.
TEST_F(Hostile, AdministrationOverTcpCanRequireAClientCertificate) {
  ASSERT_TRUE(make_certificate(dir_, "server"));
  ASSERT_TRUE(make_certificate(dir_, "client"));
  start("tls_cert = \"server.pem\"\ntls_key = \"server-key.pem\"\ntls_ca = \"client.pem\"\n"
        "admin_requires_client_cert = true\n[pdb]\nadmin_key = " + std::to_string(kKey) + "\n");
  const std::string tls = "address = \"127.0.0.1:" + std::to_string(server_->port()) +
                          "\"\ntimeout_ms = 3000\ntls = true\ntls_ca = \"server.pem\"\n";
  std::ofstream(dir_ / "pvn.toml") << "[nodes.SIGNED]\n" << tls << "tls_cert = \"client.pem\"\ntls_key = \"client-key.pem\"\n"
                                   << "[nodes.NOCERT]\n" << tls << "[pdb]\nadmin_key = " << kKey << "\n";
  use_config(dir_ / "pvn.toml");
  float value = 0;
  EXPECT_EQ(pvn_get_one_float("NOCERT", "FT101", "F_CV", &value), 0);
  EXPECT_EQ(pvn_save_database("NOCERT", "nocert.pdb"), 1799);
  EXPECT_FALSE(fs::exists(dir_ / "nocert.pdb"));
  EXPECT_EQ(pvn_save_database("SIGNED", "signed.pdb"), 0);
  EXPECT_TRUE(fs::exists(dir_ / "signed.pdb"));
}

}  // namespace
