// Groups over node servers: real pvnd processes on free loopback ports,
// an embedded node beside them, and raw sockets that send what no client
// should.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scramble.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "platform/nodehost.h"
#include "platform/secsvc.h"
#include "platform/transport.h"
#include "services/wire/wire.h"
#include "tests/dde/demo_server.h"
#include "tests/remote/pvnd_process.h"
#include "tests/support/test_nodes.h"
#include "tests/support/loopback.h"

namespace {

using namespace pvn::remote_test;

// Writes under an identity and administrative requests to a node on
// another machine without TLS: refused before anything is sent.
constexpr uint16_t kNeedsTls = TRANSPORT_E_NEEDS_TLS;

bool connection_class(uint16_t status) { return status >= 1600 && status < 1700; }

// Runs the pvn tool with a configuration: its output (both streams) and
// exit status.
std::pair<std::string, int> run_tool(const fs::path &config, const std::string &arguments) {
  const std::string command = "PVN_CONFIG='" + config.string() + "' PVN_LOCALDB='" + PVN_LOCAL_TRANSPORT +
                              "' PVN_REMOTEDB='" + PVN_REMOTE_TRANSPORT + "' " + PVN_TOOL + " " + arguments +
                              " 2>&1";
  FILE *p = ::popen(command.c_str(), "r");
  std::string out;
  char b[512];
  while (p != nullptr && std::fgets(b, sizeof b, p) != nullptr) out += b;
  const int status = p == nullptr ? -1 : ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}


// The node stamp the node services give (through the transport that
// serves the node); 0 when none.
uint32_t stamp_of(const char *node) {
  uint8_t entry[NODEHOST_ENTRY_SIZE], record[NODEHOST_RECORD_SIZE];
  uint16_t index = 0;
  uint32_t first = 0, second = 0, third = 0;
  if (nodehost_node_entry(node, entry) != 0 || nodehost_node_record(entry, record) != 0 ||
      nodehost_node_index(record, &index) != 0 || nodehost_node_stamps(index, &first, &second, &third) != 0) {
    return 0;
  }
  return third;
}

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pvn-remote-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char *file : {"LOC.pdb", "FAR.pdb", "FAR2.pdb"}) fs::copy_file(PVN_DEMO_DATABASE, dir_ / file);
    far_ = std::make_unique<Pvnd>(dir_, "FAR");
    far2_ = std::make_unique<Pvnd>(dir_, "FAR2");
    far_->start();
    far2_->start();
    std::ofstream(dir_ / "pvn.toml")
        << "[node]\nname = \"LOC\"\n[nodes.LOC]\nlocal = true\ndatabase = \"LOC.pdb\"\n"
        << "[alarms]\ndatabase = \"alarms.db\"\n[security]\nusers = \"users.db\"\n"
        << "[nodes.FAR]\naddress = \"127.0.0.1:" << far_->port() << "\"\ntimeout_ms = 1500\n"
        << "[nodes.FAR2]\naddress = \"127.0.0.1:" << far2_->port() << "\"\ntimeout_ms = 1500\n"
        << "[nodes.WAN]\naddress = \"192.0.2.1:7420\"\ntimeout_ms = 500\n" << extra_nodes_;
    setenv("PVN_CONFIG", (dir_ / "pvn.toml").c_str(), 1);
    setenv("PVN_LOCALDB", PVN_LOCAL_TRANSPORT, 1);
    setenv("PVN_REMOTEDB", PVN_REMOTE_TRANSPORT, 1);
    pvn::test_nodes::reset();
    group_ = pvn_define_group(3, 0);
  }
  void TearDown() override {
    pvn_delete_group(group_);
    if (far_) {
      EXPECT_EQ(far_->stop(), 0) << far_->log_text();
    }
    if (far2_) {
      EXPECT_EQ(far2_->stop(), 0) << far2_->log_text();
    }
    fs::remove_all(dir_);
  }

  uint32_t define(const char *node, const char *tag, const char *field) {
    const uint32_t h = pvn_define_ntf(group_, node, tag, field, nullptr);
    EXPECT_NE(h, PVN_NO_HANDLE);
    return h;
  }
  void lookup() {
    pvn_lookup(group_);
    pvn_wait(group_);
  }
  void read() {
    pvn_read(group_);
    pvn_wait(group_);
  }
  std::string text(uint32_t h) {
    char buffer[64] = "?";
    EXPECT_EQ(pvn_get_ascii(group_, h, buffer, sizeof buffer), 0);
    return buffer;
  }
  // A text as another group of this process reads it (a one-time read).
  static std::string text_elsewhere(const char *node, const char *tag, const char *field) {
    char buffer[256] = "?";
    EXPECT_EQ(pvn_get_one_ascii(node, tag, field, buffer), 0);
    return buffer;
  }

  fs::path dir_;
  std::string extra_nodes_;
  std::unique_ptr<Pvnd> far_, far2_;
  Group *group_ = nullptr;
};

TEST_F(Remote, OneGroupSpansAnEmbeddedNodeAndTwoServers) {
  const uint32_t local = define("LOC", "FT101", "F_CV");
  const uint32_t far = define("FAR", "FT101", "F_CV");
  const uint32_t far2 = define("FAR2", "LT101", "F_CV");
  const uint32_t desc = define("FAR", "FT101", "A_DESC");
  const uint32_t unknown = define("FAR2", "NOSUCH", "F_CV");
  lookup();
  EXPECT_EQ(pvn_get_error(group_, local), 0);
  EXPECT_EQ(pvn_get_error(group_, far), 0);
  EXPECT_EQ(pvn_get_error(group_, far2), 0);
  EXPECT_NE(pvn_get_error(group_, unknown), 0);
  EXPECT_EQ(pvn_query_item_size(group_, far), 4);
  pvn_delete_ntf(group_, unknown);
  read();
  float f = -1, l = -1;
  EXPECT_EQ(pvn_get_float(group_, far, &f), 0);
  EXPECT_EQ(pvn_get_float(group_, far2, &l), 0);
  EXPECT_GE(f, 0.0f);
  EXPECT_LE(f, 120.0f);
  EXPECT_GE(l, 0.0f);
  EXPECT_LE(l, 5.0f);
  EXPECT_EQ(text(desc), "Feed flow");
  EXPECT_EQ(pvn_is_data_valid(group_), 1);

  // A write reaches the server's database and is read back by another group.
  ASSERT_EQ(pvn_set_ascii(group_, desc, "Remote feed"), 0);
  ASSERT_EQ(pvn_write1(group_, desc), 0);
  EXPECT_EQ(text_elsewhere("FAR", "FT101", "A_DESC"), "Remote feed");
  // The embedded node's own copy is untouched.
  const uint32_t local_desc = define("LOC", "FT101", "A_DESC");
  lookup();
  read();
  EXPECT_EQ(text(local_desc), "Feed flow");
}

TEST_F(Remote, ALostServerLosesOnlyItsItemsAndComesBack) {
  const uint32_t local = define("LOC", "FT101", "F_CV");
  const uint32_t far = define("FAR", "FT101", "F_CV");
  const uint32_t far_desc = define("FAR", "FT101", "A_DESC");
  const uint32_t far2 = define("FAR2", "LT101", "F_CV");
  lookup();
  for (int i = 0; i < 3; ++i) read();
  ASSERT_EQ(pvn_is_data_valid(group_), 1);
  const uint32_t stamp = stamp_of("FAR");
  EXPECT_NE(stamp, 0u);

  far_->kill_now();
  read();
  EXPECT_TRUE(connection_class(pvn_get_error(group_, far))) << pvn_get_error(group_, far);
  EXPECT_TRUE(connection_class(pvn_get_error(group_, far_desc))) << pvn_get_error(group_, far_desc);
  EXPECT_EQ(pvn_get_error(group_, local), 0);
  EXPECT_EQ(pvn_get_error(group_, far2), 0);
  float value;
  EXPECT_TRUE(connection_class(pvn_get_float(group_, far, &value)));
  EXPECT_EQ(pvn_get_float(group_, far2, &value), 0);

  // A restarted server (its database loaded anew) answers the next read
  // once the backoff has passed; every item of the node reports a change.
  far_->start();
  bool recovered = false;
  for (int i = 0; i < 40 && !recovered; ++i) {
    read();
    recovered = pvn_get_error(group_, far) == 0;
    if (!recovered) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(recovered) << pvn_get_error(group_, far);
  EXPECT_EQ(pvn_value_changed(group_, far), 1);
  EXPECT_EQ(pvn_value_changed(group_, far_desc), 1);
  EXPECT_EQ(text(far_desc), "Feed flow");
  EXPECT_EQ(pvn_is_data_valid(group_), 1);
  // The stamp is the restarted server's, from its last reply.
  EXPECT_NE(stamp_of("FAR"), stamp);
  EXPECT_NE(stamp_of("FAR"), 0u);
}

// A listener that accepts and never answers.
class Silent {
 public:
  Silent() { fd_ = pvn::loopback::listen_on(port_, 16); }  // connections complete in the backlog, unanswered
  // The same on a Unix socket at path, for a node in daemon mode.
  explicit Silent(const fs::path &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }
  bool listening() const { return fd_ >= 0; }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// One `pvn read` of a node that accepts and never answers costs one
// deadline, over TCP and in daemon mode alike: the lookup's, and nothing
// after it waits for the node again (not the node stamp, not the read).
TEST(RemoteDeadline, OneCommandCostsOneDeadlineForASilentNode) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-silent-tool-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Silent tcp;
  Silent unix_socket(dir / "S.sock");
  ASSERT_TRUE(tcp.listening());
  ASSERT_TRUE(unix_socket.listening());
  constexpr auto kTimeout = 1000ms;
  std::ofstream(dir / "pvn.toml") << "[nodes.TCP]\naddress = \"127.0.0.1:" << tcp.port() << "\"\ntimeout_ms = "
                                  << kTimeout.count() << "\n[nodes.DAEMON]\nlocal = true\nsocket = \""
                                  << (dir / "S.sock").string() << "\"\ntimeout_ms = " << kTimeout.count() << "\n";
  for (const char *node : {"TCP", "DAEMON"}) {
    SCOPED_TRACE(node);
    const auto start = std::chrono::steady_clock::now();
    const auto [out, code] = run_tool(dir / "pvn.toml", std::string("read ") + node + ":FT101.F_CV");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("status 16"), std::string::npos) << out;
    // At least the deadline, and well short of a second one (the margin
    // is for starting the tool on a busy machine).
    EXPECT_GE(elapsed, kTimeout * 9 / 10);
    EXPECT_LT(elapsed, kTimeout * 19 / 10);
  }
  fs::remove_all(dir);
}

TEST(RemoteDeadline, ASilentServerCostsOneDeadlineForTheGroup) {
  Silent one, two;
  const fs::path dir = fs::temp_directory_path() / ("pvn-silent-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "pvn.toml") << "[nodes.S1]\naddress = \"127.0.0.1:" << one.port()
                                  << "\"\ntimeout_ms = 600\n[nodes.S2]\naddress = \"127.0.0.1:" << two.port()
                                  << "\"\ntimeout_ms = 600\n";
  use_config(dir / "pvn.toml");
  Group *g = pvn_define_group(2, 0);
  std::vector<uint32_t> items;
  for (const char *node : {"S1", "S2"}) {
    for (const char *tag : {"A", "B", "C"}) items.push_back(pvn_define_ntf(g, node, tag, "F_CV", nullptr));
  }
  const auto start = std::chrono::steady_clock::now();
  pvn_lookup(g);
  pvn_wait(g);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 1100ms);
  for (uint32_t h : items) EXPECT_TRUE(connection_class(pvn_get_error(g, h))) << pvn_get_error(g, h);
  pvn_delete_group(g);
  fs::remove_all(dir);
}

TEST_F(Remote, WritesWithIdentityAreCheckedByTheServer) {
  // A user in the store that the client and the servers share.
  uint8_t field[21] = {};
  std::memcpy(field, "s3cret!", 7);
  pvn::scramble::apply(field, sizeof field);
  ASSERT_EQ(secsvc_add_user("OPER1", field), 0);

  // The same identity write to an embedded node and to a node server.
  const uint32_t far = define("FAR", "FT101", "A_DESC");
  const uint32_t loc = define("LOC", "FT101", "A_DESC");
  lookup();
  ASSERT_EQ(pvn_get_error(group_, far), 0);
  ASSERT_EQ(pvn_get_error(group_, loc), 0);
  DbAddress address{};
  pvn_query_ntf(group_, far, nullptr, nullptr, nullptr, &address);
  const uint32_t wan = pvn_define_ntf(group_, "WAN", "FT101", "A_DESC", &address);
  ASSERT_NE(wan, PVN_NO_HANDLE);

  // A wrong password: refused here, nothing sent, nothing written.
  ASSERT_EQ(pvn_set_ascii(group_, far, "wrong"), 0);
  ASSERT_EQ(pvn_set_ascii(group_, loc, "wrong"), 0);
  EXPECT_EQ(pvn_write_impersonate(group_, "OPER1", "guess"), 100);
  EXPECT_EQ(text_elsewhere("FAR", "FT101", "A_DESC"), "Feed flow");

  // A client that skips the library's check and forges an identity: each
  // node refuses it with the same status, which every item reports, and
  // applies nothing.
  static const char kForged[] = "FORGED1";
  ASSERT_EQ(pvn_set_ascii(group_, far, "forged"), 0);
  ASSERT_EQ(pvn_set_ascii(group_, loc, "forged"), 0);
  pvn_uwrite(group_, reinterpret_cast<uintptr_t>(kForged), reinterpret_cast<uintptr_t>(field),
             reinterpret_cast<uintptr_t>("OPER1"));
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, far), SECSVC_E_REFUSED);
  EXPECT_EQ(pvn_get_error(group_, loc), SECSVC_E_REFUSED);
  EXPECT_EQ(text_elsewhere("FAR", "FT101", "A_DESC"), "Feed flow");

  // The right password: written on the server. The node on another
  // machine is refused before anything is sent: no deadline passes.
  ASSERT_EQ(pvn_set_ascii(group_, far, "by OPER1"), 0);
  ASSERT_EQ(pvn_set_ascii(group_, loc, "by OPER1"), 0);
  ASSERT_EQ(pvn_set_ascii(group_, wan, "by OPER1"), 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pvn_write_impersonate(group_, "OPER1", "s3cret!"), 0);
  pvn_wait(group_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pvn_get_error(group_, far), 0);
  EXPECT_EQ(pvn_get_error(group_, loc), 0);
  EXPECT_EQ(pvn_get_error(group_, wan), kNeedsTls);
  EXPECT_EQ(text_elsewhere("FAR", "FT101", "A_DESC"), "by OPER1");

  // The audit trail holds every identity write the library refused and
  // every one a node saw, with one status per cause: a wrong password is
  // the security services' refusal whoever found it.
  std::vector<std::pair<std::string, uint16_t>> audit;
  ASSERT_EQ(alarmsvc_list_audit(
                [](int64_t, const char *user, const char *node, const char *tag, const char *fld,
                   uint16_t outcome, void *out) {
                  static_cast<std::vector<std::pair<std::string, uint16_t>> *>(out)->emplace_back(
                      std::string(user) + "@" + node + ":" + tag + "." + fld, outcome);
                  return 0;
                },
                &audit),
            0);
  std::sort(audit.begin(), audit.end());
  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {"@LOC:FT101.A_DESC", SECSVC_E_REFUSED},  // forged: the local transport takes no user name
      {"OPER1@FAR:FT101.A_DESC", 0},
      {"OPER1@FAR:FT101.A_DESC", SECSVC_E_REFUSED},  // the wrong password
      {"OPER1@FAR:FT101.A_DESC", SECSVC_E_REFUSED},  // the forged credential
      {"OPER1@LOC:FT101.A_DESC", 0},
      {"OPER1@LOC:FT101.A_DESC", SECSVC_E_REFUSED},  // the wrong password
      {"OPER1@WAN:FT101.A_DESC", SECSVC_E_REFUSED},
  };
  EXPECT_EQ(audit, expected);
}

// A server that takes the handshake, then answers every request with "plan
// not known", whatever the request was; it counts the requests.
class PlanForgetter {
 public:
  PlanForgetter() {
    listener_ = pvn::loopback::listen_on(port_);
    thread_ = std::thread([this] {
      const int s = pvn::loopback::accept_from(listener_);
      std::vector<uint8_t> frame, out;
      if (s < 0 || !receive_frame(s, frame)) return;
      pvn::wire::HelloReply hello;
      hello.stamp = 7;
      pvn::wire::encode_hello_reply(hello, out);
      while (::send(s, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()) &&
             receive_frame(s, frame)) {
        ++requests_;
        pvn::wire::Header h;
        if (!pvn::wire::decode_header(frame.data(), frame.size(), pvn::wire::kDefaultMaxFrame, h).empty()) break;
        pvn::wire::ReplyView unknown;
        unknown.flags = pvn::wire::kPlanUnknown;
        unknown.stamp = 7;
        out.clear();
        pvn::wire::encode_reply(h.id, unknown, out);
      }
      ::close(s);
    });
  }
  ~PlanForgetter() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  int port_ = 0;
  int listener_ = -1;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// "Plan not known" answers only a read that left its items out: to any
// other request it ends the request and the connection, rather than the
// request being sent again and again.
TEST(RemoteBadServer, APlanNotKnownToARequestThatSentItsItemsEndsIt) {
  PlanForgetter server;
  const fs::path dir = fs::temp_directory_path() / ("pvn-forgetter-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "pvn.toml") << "[nodes.P]\naddress = \"127.0.0.1:" << server.port() << "\"\ntimeout_ms = 2000\n";
  use_config(dir / "pvn.toml");
  Group *g = pvn_define_group(1, 0);
  const uint32_t h = pvn_define_ntf(g, "P", "A", "F_CV", nullptr);
  pvn_lookup(g);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (pvn_query_wait(g) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pvn_query_wait(g), 0) << "the lookup never ended; " << server.requests() << " requests sent";
  EXPECT_EQ(pvn_get_error(g, h), 1613);
  EXPECT_EQ(server.requests(), 1);
  pvn_delete_group(g);
  fs::remove_all(dir);
}

TEST_F(Remote, AnIdentityBeingCheckedStallsNoOtherConnection) {
  // A write with identity whose password the server hashes, on a
  // connection of its own; meanwhile reads on four more connections
  // (whatever event loop serves them) are answered before it is.
  uint8_t field[21] = {};
  std::memcpy(field, "s3cret!", 7);
  pvn::scramble::apply(field, sizeof field);
  ASSERT_EQ(secsvc_add_user("OPER1", field), 0);
  int16_t status = -1;
  char credential[8] = {};
  secsvc_user_credential(&status, 1, "OPER1", field, credential);
  ASSERT_EQ(status, 0);
  const uint32_t far = define("FAR", "FT101", "A_DESC");
  lookup();
  ASSERT_EQ(pvn_get_error(group_, far), 0);
  DbAddress address{};
  pvn_query_ntf(group_, far, nullptr, nullptr, nullptr, &address);

  const auto open = [&] { return open_greeted(far_->port()); };
  std::vector<uint8_t> write, read;
  {
    std::vector<uint8_t> text(static_cast<std::size_t>(pvn_query_item_size(group_, far)), 0);
    std::memcpy(text.data(), "by OPER1", std::min<std::size_t>(text.size(), 9));
    pvn::wire::RequestView q;
    q.code = PVN_REQ_WRITE_IDENTITY;
    q.count = 1;
    q.addresses = &address;
    q.data = text.data();
    q.data_length = static_cast<uint32_t>(text.size());
    q.bufsize = q.data_length;
    q.flags = pvn::wire::kWithIdentity;
    std::memcpy(q.identity.credential, credential, sizeof credential);
    std::strcpy(q.identity.user, "OPER1");
    std::memcpy(q.identity.password, field, sizeof field);
    pvn::wire::encode_request(1, q, write);
    pvn::wire::RequestView r;
    r.code = PVN_REQ_READ;
    r.count = 1;
    r.addresses = &address;
    r.bufsize = q.bufsize;
    pvn::wire::encode_request(2, r, read);
  }
  const int writer = open();
  std::vector<int> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(open());
  ASSERT_EQ(::send(writer, write.data(), write.size(), MSG_NOSIGNAL), static_cast<ssize_t>(write.size()));
  std::vector<uint8_t> reply;
  for (int s : readers) {
    ASSERT_EQ(::send(s, read.data(), read.size(), MSG_NOSIGNAL), static_cast<ssize_t>(read.size()));
    ASSERT_TRUE(receive_frame(s, reply));
    EXPECT_EQ(reply[pvn::wire::kHeaderSize] | reply[pvn::wire::kHeaderSize + 1] << 8, 0);
    // The write is still being checked.
    pollfd p{writer, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the identity was checked before a read on another connection";
  }
  ASSERT_TRUE(receive_frame(writer, reply));
  EXPECT_EQ(reply[pvn::wire::kHeaderSize] | reply[pvn::wire::kHeaderSize + 1] << 8, 0);
  EXPECT_EQ(text_elsewhere("FAR", "FT101", "A_DESC"), "by OPER1");
  ::close(writer);
  for (int s : readers) ::close(s);
}

// A read that the server refuses (here a stale PDBSN) leaves the read plan
// it names as it was: a later read that names only the plan gets the
// plan's own items, not those of the refused read. Once the node has let
// the plan go, such a read is told so and gets no values at all, and a
// group of the library whose plan was let go sends its items again.
TEST_F(Remote, ARefusedReadLeavesItsPlanAsItWas) {
  const uint32_t flow = define("FAR", "FT101", "A_DESC");
  const uint32_t output = define("FAR", "FIC101", "A_DESC");
  for (int i = 0; i < 31; ++i) {  // the group's 64 items get a plan too
    define("FAR", "FT101", "A_DESC");
    define("FAR", "FIC101", "A_DESC");
  }
  lookup();
  ASSERT_EQ(pvn_get_error(group_, flow), 0);
  ASSERT_EQ(pvn_get_error(group_, output), 0);
  read();
  read();  // through the plan
  EXPECT_EQ(text(output), "Feed flow controller output");
  DbAddress a{}, b{};
  pvn_query_ntf(group_, flow, nullptr, nullptr, nullptr, &a);
  pvn_query_ntf(group_, output, nullptr, nullptr, nullptr, &b);
  ASSERT_EQ(a.SIZE, b.SIZE);
  constexpr uint16_t kItems = 64;  // enough for a plan
  const std::vector<DbAddress> as(kItems, a), bs(kItems, b);
  const uint32_t size = static_cast<uint32_t>(a.SIZE);

  const auto open = [&] { return open_greeted(far_->port()); };
  // A read on s; the reply's status, plan and first value.
  struct Outcome {
    uint16_t status = 0xFFFF;
    uint8_t flags = 0;
    uint32_t plan = 0;
    std::string first;
  };
  const auto read_on = [&](int s, const DbAddress *items, uint32_t plan, uint32_t pdbsn) {
    pvn::wire::RequestView q;
    q.code = PVN_REQ_READ;
    q.count = kItems;
    q.addresses = items;
    q.flags = items == nullptr ? pvn::wire::kPlanItems : 0;
    q.plan = plan;
    q.pdbsn = pdbsn;
    q.bufsize = kItems * size;
    std::vector<uint8_t> frame, reply;
    pvn::wire::encode_request(7, q, frame);
    EXPECT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    Outcome o;
    if (!receive_frame(s, reply)) return o;
    pvn::wire::ReplyFrame r;
    EXPECT_EQ(pvn::wire::decode_reply(reply.data() + pvn::wire::kHeaderSize, reply.size() - pvn::wire::kHeaderSize, r),
              "");
    o.status = r.status;
    o.flags = r.flags;
    o.plan = r.plan;
    if (r.data_length >= size) o.first.assign(reinterpret_cast<const char *>(r.data), strnlen(reinterpret_cast<const char *>(r.data), size));
    return o;
  };

  const int s = open();
  const Outcome made = read_on(s, as.data(), 0, 0);
  ASSERT_EQ(made.status, 0);
  ASSERT_NE(made.plan, 0u);
  EXPECT_EQ(made.first, "Feed flow");
  EXPECT_EQ(read_on(s, bs.data(), made.plan, 0x7FFFFFFF).status, 1762);
  EXPECT_EQ(read_on(s, nullptr, made.plan, 0).first, "Feed flow");
  // Reads of other connections crowd the plan out of the node (it keeps
  // 1,024 plans, the least recently read going first; a connection holds
  // 256 at most, letting its own go beyond that).
  std::vector<int> others;
  for (int c = 0; c < 5; ++c) {
    others.push_back(open());
    for (int i = 0; i < 230; ++i) ASSERT_EQ(read_on(others.back(), bs.data(), 0, 0).status, 0);
  }
  const Outcome again = read_on(s, nullptr, made.plan, 0);
  EXPECT_EQ(again.flags & pvn::wire::kPlanUnknown, pvn::wire::kPlanUnknown);
  EXPECT_EQ(again.first, "");
  // With its items it is read again.
  EXPECT_EQ(read_on(s, as.data(), made.plan, 0).first, "Feed flow");
  read();
  for (uint32_t h = flow; h < flow + 64; ++h) {
    ASSERT_EQ(pvn_get_error(group_, h), 0) << h;
    EXPECT_EQ(text(h), h % 2 == flow % 2 ? "Feed flow" : "Feed flow controller output") << h;
  }
  for (int other : others) ::close(other);
  ::close(s);
}

// Frames no client should send: each closes its own connection with a
// logged reason, and the server goes on serving the group.
TEST_F(Remote, MalformedFramesCloseOnlyTheirConnection) {
  const uint32_t far = define("FAR", "FT101", "F_CV");
  lookup();
  read();
  ASSERT_EQ(pvn_get_error(group_, far), 0);

  std::vector<uint8_t> hello;
  pvn::wire::encode_hello(hello);
  std::vector<uint8_t> request;
  {
    pvn::wire::RequestView q;
    q.code = PVN_REQ_READ;
    q.count = 1;
    const DbAddress a{};
    q.addresses = &a;
    q.bufsize = 4;
    pvn::wire::encode_request(5, q, request);
  }
  auto with = [](std::vector<uint8_t> f, const std::function<void(std::vector<uint8_t> &)> &damage) {
    damage(f);
    return f;
  };
  auto set_length = [](std::vector<uint8_t> &f, uint32_t n) { std::memcpy(f.data() + 12, &n, 4); };
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *logged;
  };
  const Case cases[] = {
      {"wrong magic", with(hello, [](auto &f) { f[0] = 'X'; }), "wrong magic"},
      {"other major version", with(hello, [](auto &f) { f[4] = 9; }), "protocol version 9"},
      {"request before the handshake", request, "before the handshake"},
      {"body over the limit", with(hello, [&](auto &f) { set_length(f, 1u << 30); }), "exceeds the limit"},
      {"count past the end", with(request, [](auto &f) { f[18] = 200; }), "past the end"},
      {"padded", with(request, [&](auto &f) { f.push_back(0); set_length(f, static_cast<uint32_t>(f.size() - 16)); }),
       "does not match"},
      {"cut short", with(request, [&](auto &f) { set_length(f, 20); f.resize(36); }), "cut short"},
      {"unknown request code", with(request, [](auto &f) { f[16] = 99; }), "request code"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int s = connect_to(far_->port());
    ASSERT_GE(s, 0);
    std::vector<uint8_t> bytes = c.bytes;
    const bool needs_hello = c.bytes.size() > 16 && c.bytes[6] == 3 && std::string(c.name) != "request before the handshake";
    if (needs_hello) bytes.insert(bytes.begin(), hello.begin(), hello.end());
    ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::vector<uint8_t> received;
    EXPECT_TRUE(closed_by_peer(s, &received));
    ::close(s);
    if (std::string(c.name) == "other major version") {
      ASSERT_GE(received.size(), pvn::wire::kHeaderSize + 2);
      EXPECT_EQ(received[16] | received[17] << 8, 1625);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(far_->log_text().find(c.logged), std::string::npos) << far_->log_text();
    read();
    EXPECT_EQ(pvn_get_error(group_, far), 0);
  }
}

TEST_F(Remote, ManyRequestsToOneNodeAreInFlightTogether) {
  // Eight groups on one node: their requests share the one connection.
  std::vector<Group *> groups;
  std::vector<uint32_t> items;
  for (int i = 0; i < 8; ++i) {
    groups.push_back(pvn_define_group(1, 0));
    items.push_back(pvn_define_ntf(groups.back(), "FAR", i % 2 ? "FT101" : "LT101", "F_CV", nullptr));
  }
  for (Group *g : groups) pvn_lookup(g);
  for (Group *g : groups) pvn_wait(g);
  for (int round = 0; round < 5; ++round) {
    for (Group *g : groups) pvn_read(g);
    for (Group *g : groups) pvn_wait(g);
    for (std::size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(pvn_get_error(groups[i], items[i]), 0);
  }
  // And from several threads at once.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        pvn_read(groups[i]);
        pvn_wait(groups[i]);
        EXPECT_EQ(pvn_get_error(groups[i], items[i]), 0);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (Group *g : groups) pvn_delete_group(g);
  const std::string log = far_->log_text();
  EXPECT_EQ(log.find("connection closed"), std::string::npos) << log;
}

TEST_F(Remote, ARequestNobodyWaitsForIsAnsweredWhileOthersWaitOnTheConnection) {
  // This thread only asks whether its reads are done, first alone, then
  // while another thread reads and waits on the same connection: its
  // replies must reach it all the same, and never as a deadline's status.
  const uint32_t polled = define("FAR", "FT101", "F_CV");
  lookup();
  const auto read_polling = [&](int round) {
    pvn_read(group_);
    while (pvn_query_wait(group_) != 0) std::this_thread::yield();
    pvn_wait(group_);
    ASSERT_EQ(pvn_get_error(group_, polled), 0) << "round " << round;
  };
  // Alone: nobody reads the connection but the transport itself.
  for (int round = 0; round < 20 && !HasFatalFailure(); ++round) read_polling(round);
  Group *waiting = pvn_define_group(1, 0);
  const uint32_t waited = pvn_define_ntf(waiting, "FAR", "LT101", "F_CV", nullptr);
  pvn_lookup(waiting);
  pvn_wait(waiting);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      pvn_read(waiting);
      pvn_wait(waiting);
      EXPECT_EQ(pvn_get_error(waiting, waited), 0);
    }
  });
  for (int round = 0; round < 200 && !HasFatalFailure(); ++round) read_polling(round);
  stop = true;
  reader.join();
  pvn_delete_group(waiting);
}

TEST_F(Remote, AdministrationSaveAndReloadReachTheServer) {
  const uint8_t ai = static_cast<uint8_t>(pvn_type_to_index("FAR", "AI"));
  ASSERT_NE(ai, 0);
  // A server with no key of its own takes no administration, whatever key
  // the client sends, and its log says which setting to make.
  EXPECT_EQ(pvn_save_database("FAR", "saved.pdb"), 1797);
  EXPECT_EQ(pvn_add_block("FAR", "NEW-AI1", ai), 1797);
  EXPECT_FALSE(fs::exists(dir_ / "saved.pdb"));
  EXPECT_NE(far_->log_text().find("[pdb] admin_key"), std::string::npos) << far_->log_text();

  // With the same key on both sides it does.
  ASSERT_EQ(far_->stop(), 0);
  far_->set_extra("[pdb]\nadmin_key = 0x5EC2E7A1\n");
  far_->start();
  std::ofstream(dir_ / "pvn.toml", std::ios::app) << "[pdb]\nadmin_key = 0x5EC2E7A1\n";
  pvn::test_nodes::reset();
  ASSERT_EQ(pvn_add_block("FAR", "NEW-AI1", ai), 0);
  EXPECT_EQ(pvn_add_block("FAR", "NEW-AI1", ai), PVN_E_BLOCK_EXISTS);
  ASSERT_EQ(pvn_save_database("FAR", "saved.pdb"), 0);
  EXPECT_TRUE(fs::exists(dir_ / "saved.pdb"));
  ASSERT_EQ(pvn_delete_block("FAR", "NEW-AI1", 0), 0);
  const uint32_t added = define("FAR", "NEW-AI1", "A_DESC");
  lookup();
  EXPECT_NE(pvn_get_error(group_, added), 0);
  ASSERT_EQ(pvn_reload_database("FAR", "saved.pdb"), 0);
  lookup();
  EXPECT_EQ(pvn_get_error(group_, added), 0);
  // A node on another machine gets no administration without TLS, and
  // nothing is sent: the tool says what is missing, not that the node
  // refused the key.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pvn_save_database("WAN", "x.pdb"), kNeedsTls);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  for (const char *command : {"save WAN x.pdb", "reload WAN", "delete-block WAN FT101"}) {
    const auto [out, code] = run_tool(dir_ / "pvn.toml", command);
    EXPECT_EQ(code, 1) << command;
    EXPECT_NE(out.find("status " + std::to_string(kNeedsTls) + ":"), std::string::npos) << out;
    EXPECT_NE(out.find("TLS"), std::string::npos) << out;
    EXPECT_EQ(out.find("key"), std::string::npos) << out;
  }
}

TEST_F(Remote, TheUnixSocketIsTheOwnersOnly) {
  const fs::path path = dir_ / "FAR.sock";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  std::vector<uint8_t> hello;
  pvn::wire::encode_hello(hello);
  ASSERT_EQ(::send(s, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  uint8_t reply[28] = {};
  std::size_t got = 0;
  while (got < sizeof reply) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(s, reply + got, sizeof reply - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(s);
  ASSERT_EQ(got, sizeof reply);
  pvn::wire::HelloReply h;
  ASSERT_EQ(pvn::wire::decode_hello_reply(reply + pvn::wire::kHeaderSize, 12, h), "");
  EXPECT_EQ(h.status, 0);
  // The server removes its socket when it stops.
  EXPECT_EQ(far_->stop(), 0);
  far_.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Remote, APeerOffTheAllowListIsRefused) {
  Pvnd guarded(dir_, "FAR2", "allow = [\"10.0.0.0/8\"]\n");
  far2_->stop();
  far2_.reset();
  guarded.start();
  const int s = connect_to(guarded.port());
  ASSERT_GE(s, 0);
  std::vector<uint8_t> hello;
  pvn::wire::encode_hello(hello);
  ::send(s, hello.data(), hello.size(), MSG_NOSIGNAL);
  // The handshake's reply says why, then the connection closes.
  std::vector<uint8_t> reply;
  EXPECT_TRUE(closed_by_peer(s, &reply));
  ::close(s);
  ASSERT_EQ(reply.size(), pvn::wire::kHeaderSize + 12);
  pvn::wire::HelloReply h;
  ASSERT_EQ(pvn::wire::decode_hello_reply(reply.data() + pvn::wire::kHeaderSize, 12, h), "");
  EXPECT_EQ(h.status, 1637);
  EXPECT_NE(guarded.log_text().find("not on the allow-list"), std::string::npos);
  EXPECT_EQ(guarded.stop(), 0);
}

// Daemon mode: a local node whose database runs in a pvnd on this
// machine, reached over its Unix socket. Every process sees one live
// database: a write of this process is read by a `pvn` process, a block
// that `pvn` adds is found here, and a reload by another process reaches
// this one's node stamp.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pvn-daemon-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(PVN_DEMO_DATABASE, dir_ / "SHR.pdb");
    // The server and its clients share an administration key.
    server_ = std::make_unique<Pvnd>(dir_, "SHR", "[pdb]\nadmin_key = 0x5EC2E7A1\n");
    server_->start();
    std::ofstream(dir_ / "pvn.toml") << "[nodes.SHR]\nlocal = true\nsocket = \"" << (dir_ / "SHR.sock").string()
                                     << "\"\ntimeout_ms = 1500\n[pdb]\nadmin_key = 0x5EC2E7A1\n";
    setenv("PVN_CONFIG", (dir_ / "pvn.toml").c_str(), 1);
    setenv("PVN_LOCALDB", PVN_LOCAL_TRANSPORT, 1);
    pvn::test_nodes::reset();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->log_text();
    }
    fs::remove_all(dir_);
  }

  // Runs the pvn tool with this test's configuration.
  std::pair<std::string, int> tool(const std::string &arguments) { return run_tool(dir_ / "pvn.toml", arguments); }

  fs::path dir_;
  std::unique_ptr<Pvnd> server_;
};

TEST_F(Daemon, ProcessesShareOneLiveDatabase) {
  Group *g = pvn_define_group(1, 0);
  const uint32_t desc = pvn_define_ntf(g, "SHR", "FT101", "A_DESC", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  ASSERT_EQ(pvn_get_error(g, desc), 0);
  ASSERT_EQ(pvn_set_ascii(g, desc, "Shared feed"), 0);
  ASSERT_EQ(pvn_write1(g, desc), 0);

  auto [out, code] = tool("read SHR:FT101.A_DESC");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "SHR:FT101.A_DESC = Shared feed\n");

  // A block that another process adds is there for this one.
  std::tie(out, code) = tool("add-block SHR NEW1 AI");
  ASSERT_EQ(code, 0) << out;
  char text[256] = "?";
  EXPECT_EQ(pvn_get_one_ascii("SHR", "NEW1", "A_DESC", text), 0);

  // Another process's reload moves this process's stamp at its next request.
  const uint32_t before = stamp_of("SHR");
  EXPECT_NE(before, 0u);
  std::tie(out, code) = tool("reload SHR");
  ASSERT_EQ(code, 0) << out;
  pvn_read(g);
  pvn_wait(g);
  EXPECT_NE(stamp_of("SHR"), before);
  pvn_delete_group(g);
}

// `pvn add-block` from three processes at once while `pvn types` and a
// filtered `pvn tags` run beside them: every add finds its block type,
// every listing answers, and the filter is never lost.
TEST_F(Daemon, ConcurrentAddsLeaveTypeLookupsAndListingsWhole) {
  constexpr int kAdds = 15;
  std::vector<std::string> failures;
  std::mutex mutex;
  auto run = [&](const std::string &arguments, bool tags) {
    auto [out, code] = tool(arguments);
    bool bad = code != 0;
    if (tags) {
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) bad = bad || line.rfind("C", 0) != 0;
    }
    if (bad) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(arguments + " (" + std::to_string(code) + "): " + out);
    }
  };
  std::vector<std::thread> shells;
  for (int t = 0; t < 3; ++t) {
    shells.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) run("add-block SHR C" + std::to_string(t) + "-" + std::to_string(i) + " AI", false);
    });
  }
  shells.emplace_back([&] {
    for (int i = 0; i < kAdds; ++i) run("types SHR", false);
  });
  shells.emplace_back([&] {
    for (int i = 0; i < kAdds; ++i) run("tags --filter 'C*' SHR AI", true);
  });
  for (std::thread &t : shells) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  auto [out, code] = tool("--json types SHR");
  EXPECT_NE(out.find("\"used\":" + std::to_string(6 + 3 * kAdds)), std::string::npos) << out;
}

TEST_F(Daemon, AStoppedServerGivesAConnectionStatusAndComesBack) {
  Group *g = pvn_define_group(1, 0);
  const uint32_t flow = pvn_define_ntf(g, "SHR", "FT101", "F_CV", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  pvn_read(g);
  pvn_wait(g);
  ASSERT_EQ(pvn_is_data_valid(g), 1);
  auto [out, code] = tool("--json nodes --check");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\"node\":\"SHR\",\"physical\":\"SHR\",\"machine\":\"SHR\",\"own\":false,\"kind\":\"daemon\","
                     "\"address\":\"" + (dir_ / "SHR.sock").string() + "\",\"answers\":true,\"status\":0,\"rtt_ms\":"),
            std::string::npos) << out;

  ASSERT_EQ(server_->stop(), 0);
  std::tie(out, code) = tool("--json nodes --check");
  EXPECT_NE(out.find("\"answers\":false,\"status\":16"), std::string::npos) << out;
  pvn_read(g);
  pvn_wait(g);
  EXPECT_TRUE(connection_class(pvn_get_error(g, flow))) << pvn_get_error(g, flow);
  float value;
  EXPECT_TRUE(connection_class(pvn_get_float(g, flow, &value)));

  // The server back: a read after the backoff reaches it again.
  server_->start();
  bool recovered = false;
  for (int i = 0; i < 40 && !recovered; ++i) {
    pvn_read(g);
    pvn_wait(g);
    recovered = pvn_get_error(g, flow) == 0;
    if (!recovered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(recovered) << pvn_get_error(g, flow);
  EXPECT_EQ(pvn_get_float(g, flow, &value), 0);
  pvn_delete_group(g);
}

TEST(PvndConfig, CheckConfigValidatesAndExits) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-check-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::copy_file(PVN_DEMO_DATABASE, dir / "N.pdb", fs::copy_options::overwrite_existing);
  struct Case {
    const char *name;
    std::string text;
    int exit_code;
  };
  const Case cases[] = {
      {"good", "[node]\nname = \"N\"\n[nodes.N]\nlocal = true\ndatabase = \"N.pdb\"\n", 0},
      {"no database file", "[node]\nname = \"N\"\n[nodes.N]\nlocal = true\ndatabase = \"gone.pdb\"\n", 1},
      {"bad allow-list", "[node]\nname = \"N\"\n[nodes.N]\nlocal = true\ndatabase = \"N.pdb\"\n"
                         "[server]\nallow = [\"not an address\"]\n", 1},
      {"no own node", "[nodes.N]\nlocal = true\ndatabase = \"N.pdb\"\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "pvn.toml") << c.text;
    const std::string command = std::string(PVND) + " --check-config --config " + (dir / "pvn.toml").string() +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

using namespace pvn::remote_test;

constexpr int kLoadClients = 20;
constexpr auto kLoadTime = 3s;

std::string load_tag(int i) { return "C" + std::to_string(10 + i); }

// One client process of the load test: writes its own tag again and again
// and reads each value back. Disabled: only the parent below runs it, in
// processes of its own.
TEST(RemoteLoad, DISABLED_OneClient) {
  const char *index = std::getenv("PVN_LOAD_CLIENT");
  ASSERT_NE(index, nullptr) << "started by RemoteLoad.ManyClientProcessesLoseNoWrite";
  const int i = std::atoi(index);
  pvn::test_nodes::reset();
  Group *g = pvn_define_group(1, 0);
  const uint32_t h = pvn_define_ntf(g, "LOAD", load_tag(i).c_str(), "A_DESC", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  ASSERT_EQ(pvn_get_error(g, h), 0);
  const auto until = std::chrono::steady_clock::now() + kLoadTime;
  for (int k = 0; std::chrono::steady_clock::now() < until; ++k) {
    const std::string value = "c" + std::to_string(i) + "-" + std::to_string(k);
    ASSERT_EQ(pvn_set_ascii(g, h, value.c_str()), 0);
    ASSERT_EQ(pvn_write1(g, h), 0);
    ASSERT_EQ(pvn_read1(g, h), 0);
    char back[64] = "";
    ASSERT_EQ(pvn_get_ascii(g, h, back, sizeof back), 0);
    ASSERT_EQ(value, back);
  }
  ASSERT_EQ(pvn_set_ascii(g, h, ("c" + std::to_string(i) + "-last").c_str()), 0);
  ASSERT_EQ(pvn_write1(g, h), 0);
  pvn_delete_group(g);
}

TEST(RemoteLoad, ManyClientProcessesLoseNoWrite) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-load-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string plant = "[types.AI]\nentries = 64\n";
  for (int i = 0; i < kLoadClients; ++i) plant += "[[block]]\ntag = \"" + load_tag(i) + "\"\ntype = \"AI\"\n";
  std::ofstream(dir / "LOAD.pdb") << plant;
  Pvnd server(dir, "LOAD");
  server.start();
  std::ofstream(dir / "pvn.toml") << "[nodes.LOAD]\naddress = \"127.0.0.1:" << server.port() << "\"\n";
  use_config(dir / "pvn.toml");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<pid_t> clients;
  for (int i = 0; i < kLoadClients; ++i) {
    setenv("PVN_LOAD_CLIENT", std::to_string(i).c_str(), 1);
    const char *argv[] = {self.c_str(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=RemoteLoad.DISABLED_OneClient", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / ("client" + std::to_string(i) + ".log")).c_str(),
                                     O_WRONLY | O_CREAT, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) clients.push_back(pid);
  }
  unsetenv("PVN_LOAD_CLIENT");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    int status = 0;
    ::waitpid(clients[i], &status, 0);
    const std::string log = slurp(dir / ("client" + std::to_string(i) + ".log"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  }
  // Every client's last write is there.
  Group *g = pvn_define_group(1, 0);
  std::vector<uint32_t> items;
  for (int i = 0; i < kLoadClients; ++i) items.push_back(pvn_define_ntf(g, "LOAD", load_tag(i).c_str(), "A_DESC", nullptr));
  pvn_lookup(g);
  pvn_wait(g);
  pvn_read(g);
  pvn_wait(g);
  for (int i = 0; i < kLoadClients; ++i) {
    char value[64] = "";
    EXPECT_EQ(pvn_get_ascii(g, items[i], value, sizeof value), 0);
    EXPECT_EQ(std::string(value), "c" + std::to_string(i) + "-last");
  }
  pvn_delete_group(g);
  EXPECT_EQ(server.log_text().find("connection closed"), std::string::npos) << server.log_text();
  EXPECT_EQ(server.stop(), 0);
  fs::remove_all(dir);
}

}  // namespace

namespace {

using namespace pvn::remote_test;

// Whether process pid has ended (gone, or a zombie nobody reaps).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// A server that leaves the terminal serves as one in the foreground does:
// its worker checks writes under an identity (answered, here refused), and
// SIGTERM ends it. The pidfile names the process that serves.
TEST(PvndDetached, ServesIdentityWritesAndStopsOnSigterm) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-detached-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(PVN_DEMO_DATABASE, dir / "DET.pdb");
  Pvnd server(dir, "DET");
  server.write_config();
  const std::string config = server.config().string();
  const std::string pidfile = (dir / "pvnd.pid").string();
  const std::string command = std::string(PVND) + " --config '" + config + "' --pidfile '" + pidfile + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);  // returns once the sockets are bound
  pid_t pid = -1;
  for (int i = 0; i < 100 && pid <= 0; ++i) {
    std::ifstream(pidfile) >> pid;
    if (pid <= 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(pid, 0);
  // Whatever fails below, the server does not outlive the test.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  } reap{pid};
  const int s = open_greeted(server.port());
  ASSERT_GE(s, 0);
  DbAddress address{};
  {
    const std::vector<uint8_t> frame = lookup_frame(1, "FT101", "A_DESC");
    std::vector<uint8_t> reply;
    ASSERT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(receive_frame(s, reply));
    pvn::wire::ReplyFrame r;
    ASSERT_EQ(pvn::wire::decode_reply(reply.data() + pvn::wire::kHeaderSize, reply.size() - pvn::wire::kHeaderSize, r), "");
    ASSERT_EQ(r.addresses.size(), 1u);
    address = r.addresses[0];
  }
  std::vector<uint8_t> text(static_cast<std::size_t>(address.SIZE), 0);
  pvn::wire::RequestView q;
  q.code = PVN_REQ_WRITE_IDENTITY;
  q.flags = pvn::wire::kWithIdentity;
  q.count = 1;
  q.addresses = &address;
  q.data = text.data();
  q.data_length = static_cast<uint32_t>(text.size());
  q.bufsize = q.data_length;
  std::strcpy(q.identity.credential, "NOBODY");
  std::vector<uint8_t> frame, reply;
  pvn::wire::encode_request(2, q, frame);
  ASSERT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(receive_frame(s, reply)) << "the write with identity was never answered";
  pvn::wire::ReplyFrame r;
  ASSERT_EQ(pvn::wire::decode_reply(reply.data() + pvn::wire::kHeaderSize, reply.size() - pvn::wire::kHeaderSize, r), "");
  EXPECT_NE(r.status, 0);  // an unknown credential is refused
  ::close(s);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {  // 5 s at most
    gone = ended(pid);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "SIGTERM did not end the detached server";
  fs::remove_all(dir);
}

// SIGTERM while a reply is on its way (a proxy holds it back): the reply
// still arrives, then the server exits 0.
TEST(PvndStop, FinishesWhatIsInFlightThenExits) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-stop-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(PVN_DEMO_DATABASE, dir / "SLOW.pdb");
  Pvnd server(dir, "SLOW");
  server.start();
  DelayProxy slow(server.port(), 600ms);
  ASSERT_GT(slow.port(), 0);
  std::ofstream(dir / "pvn.toml") << "[nodes.SLOW]\naddress = \"127.0.0.1:" << slow.port() << "\"\n";
  use_config(dir / "pvn.toml");
  Group *g = pvn_define_group(1, 0);
  const uint32_t h = pvn_define_ntf(g, "SLOW", "FT101", "A_DESC", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  ASSERT_EQ(pvn_get_error(g, h), 0);
  pvn_read(g);
  std::this_thread::sleep_for(200ms);  // the read was answered, its reply held back
  EXPECT_EQ(server.stop(), 0) << server.log_text();
  pvn_wait(g);
  EXPECT_EQ(pvn_get_error(g, h), 0);
  char value[64] = "";
  EXPECT_EQ(pvn_get_ascii(g, h, value, sizeof value), 0);
  EXPECT_STREQ(value, "Feed flow");
  EXPECT_NE(server.log_text().find("stopping on SIGTERM"), std::string::npos);
  pvn_delete_group(g);
  fs::remove_all(dir);
}

}  // namespace

namespace {

using namespace pvn::remote_test;

TEST(RemoteTls, ReadsGoInsideTlsAndAWrongCaOrPlainPeerIsRefused) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-tls-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(make_certificate(dir, "server"));
  ASSERT_TRUE(make_certificate(dir, "other"));
  fs::copy_file(PVN_DEMO_DATABASE, dir / "SEC.pdb");
  Pvnd server(dir, "SEC", "tls_cert = \"server.pem\"\ntls_key = \"server-key.pem\"\n");
  server.start();
  const std::string address = "address = \"127.0.0.1:" + std::to_string(server.port()) + "\"\ntimeout_ms = 2000\n";
  std::ofstream(dir / "pvn.toml") << "[nodes.SEC]\n" << address << "tls = true\ntls_ca = \"server.pem\"\n"
                                  << "[nodes.PLAIN]\n" << address << "[nodes.WRONG]\n" << address
                                  << "tls = true\ntls_ca = \"other.pem\"\n";
  use_config(dir / "pvn.toml");

  Group *g = pvn_define_group(3, 0);
  const uint32_t sec = pvn_define_ntf(g, "SEC", "FT101", "A_DESC", nullptr);
  const uint32_t plain = pvn_define_ntf(g, "PLAIN", "FT101", "A_DESC", nullptr);
  const uint32_t wrong = pvn_define_ntf(g, "WRONG", "FT101", "A_DESC", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  pvn_read(g);
  pvn_wait(g);
  EXPECT_EQ(pvn_get_error(g, sec), 0);
  char value[64] = "";
  EXPECT_EQ(pvn_get_ascii(g, sec, value, sizeof value), 0);
  EXPECT_STREQ(value, "Feed flow");
  EXPECT_EQ(pvn_get_error(g, plain), 1639);  // the server says it speaks only TLS
  EXPECT_EQ(pvn_get_error(g, wrong), 1636);
  pvn_delete_group(g);
  EXPECT_NE(server.log_text().find("TLS handshake failed"), std::string::npos) << server.log_text();
  EXPECT_NE(server.log_text().find("refused: a plain connection"), std::string::npos) << server.log_text();
  EXPECT_EQ(server.stop(), 0);
  fs::remove_all(dir);
}

}  // namespace

namespace {

using namespace pvn::remote_test;

// A server with tls_ca serves only clients that present a certificate
// signed by it.
TEST(RemoteTls, AServerThatAsksForClientCertificatesServesOnlyThoseItSigned) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-mtls-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char *name : {"server", "client", "stranger"}) ASSERT_TRUE(make_certificate(dir, name));
  fs::copy_file(PVN_DEMO_DATABASE, dir / "SEC.pdb");
  Pvnd server(dir, "SEC", "tls_cert = \"server.pem\"\ntls_key = \"server-key.pem\"\ntls_ca = \"client.pem\"\n");
  server.start();
  const std::string tls = "address = \"127.0.0.1:" + std::to_string(server.port()) +
                          "\"\ntimeout_ms = 2000\ntls = true\ntls_ca = \"server.pem\"\n";
  std::ofstream(dir / "pvn.toml") << "[nodes.SIGNED]\n" << tls << "tls_cert = \"client.pem\"\ntls_key = \"client-key.pem\"\n"
                                  << "[nodes.NOCERT]\n" << tls
                                  << "[nodes.STRANGER]\n" << tls
                                  << "tls_cert = \"stranger.pem\"\ntls_key = \"stranger-key.pem\"\n"
                                  << "[nodes.NOKEY]\n" << tls << "tls_cert = \"client.pem\"\ntls_key = \"missing.pem\"\n";
  use_config(dir / "pvn.toml");

  // Whether the client has no certificate, one the server did not sign, or
  // one it cannot load, the connection fails for TLS: 1636.
  for (const char *node : {"SIGNED", "NOCERT", "STRANGER", "NOKEY"}) {
    SCOPED_TRACE(node);
    char value[256] = "";
    const uint16_t status = pvn_get_one_ascii(node, "FT101", "A_DESC", value);
    if (std::string(node) == "SIGNED") {
      EXPECT_EQ(status, 0);
      EXPECT_STREQ(value, "Feed flow");
    } else {
      EXPECT_EQ(status, 1636);
    }
  }
  EXPECT_NE(server.log_text().find("TLS handshake failed"), std::string::npos) << server.log_text();
  EXPECT_EQ(server.stop(), 0);
  fs::remove_all(dir);
}

}  // namespace

namespace {

using namespace pvn::remote_test;

// Each failure that a person can act on is reported by the tool with its
// status and a line that says what to do; the library's own journal lines
// reach standard error only with -v.
TEST(ToolHints, EachFailureSaysWhatToDo) {
  const fs::path dir = fs::temp_directory_path() / ("pvn-hints-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  ASSERT_TRUE(make_certificate(dir, "server"));
  for (const char *file : {"DEMO.pdb", "SECURE.pdb", "GUARDED.pdb"}) fs::copy_file(PVN_DEMO_DATABASE, dir / file);
  Pvnd secure(dir, "SECURE", "tls_cert = \"server.pem\"\ntls_key = \"server-key.pem\"\n");
  Pvnd guarded(dir, "GUARDED", "allow = [\"10.0.0.0/8\"]\n");
  secure.start();
  guarded.start();
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // the DDE layer's sockets, for the tool too
  pvn::testing::DemoServer dde;
  ASSERT_TRUE(dde.start("HINTDDE"));
  const fs::path config = dir / "pvn.toml";
  std::ofstream(config) << "[node]\nname = \"DEMO\"\n[nodes.DEMO]\nlocal = true\ndatabase = \"DEMO.pdb\"\n"
                        << "[nodes.SECURE]\naddress = \"127.0.0.1:" << secure.port() << "\"\ntimeout_ms = 2000\n"
                        << "[nodes.GUARDED]\naddress = \"127.0.0.1:" << guarded.port() << "\"\ntimeout_ms = 2000\n"
                        << "[alarms]\ndatabase = \"alarms.db\"\n[security]\nusers = \"users.db\"\n"
                        << "[dde]\nstart_offer = \"no\"\n";
  std::ofstream(dir / "pw") << "s3cret!\n";
  std::ofstream(dir / "bad") << "guess\n";
  ASSERT_EQ(run_tool(config, "user add OPER1 --password-fd 3 3<'" + (dir / "pw").string() + "'").second, 0);

  const struct {
    std::string arguments;
    std::string status;
    std::string hint;
  } cases[] = {
      {"write --user OPER1 --password-fd 3 DEMO:FT101.A_DESC x 3<'" + (dir / "bad").string() + "'",
       "pvn: DEMO:FT101.A_DESC: status 100: ", "pvn: DEMO:FT101.A_DESC: wrong user or password; nothing was written"},
      {"read SECURE:FT101.F_CV", "pvn: SECURE:FT101.F_CV: status 1639: ",
       "pvn: SECURE:FT101.F_CV: SECURE serves only TLS connections: set tls = true, and tls_ca to the file of the "
       "CA of its certificate, under [nodes.SECURE] in the configuration"},
      {"read GUARDED:FT101.F_CV", "pvn: GUARDED:FT101.F_CV: status 1637: ",
       "pvn: GUARDED:FT101.F_CV: GUARDED does not serve this computer: add this computer's address to the allow "
       "list ([server] allow) of the node server of GUARDED"},
      {"read =HINTDDE:PLANT.NOSUCH", "pvn: =HINTDDE:PLANT.NOSUCH: status 100: ",
       "pvn: =HINTDDE:PLANT.NOSUCH: the DDE server HINTDDE has no item NOSUCH in topic PLANT: check the item's name"},
      {"exec =HINTDDE:NOTOPIC reset", "pvn: =HINTDDE:NOTOPIC: status 1750: ",
       "pvn: =HINTDDE:NOTOPIC: the DDE server HINTDDE is running but has no topic NOTOPIC: check the topic's name"},
      {"exec =NOSERVER:PLANT reset", "pvn: =NOSERVER:PLANT: status 1750: ",
       "pvn: =NOSERVER:PLANT: no DDE server NOSERVER is running: start it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto [out, code] = run_tool(config, "--timeout 20 " + c.arguments);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find(c.status), std::string::npos) << out;
    EXPECT_NE(out.find(c.hint), std::string::npos) << out;
    // Nothing but the tool's own lines.
    EXPECT_EQ(out.find("pvn warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("pvn error"), std::string::npos) << out;
  }
  // With -v the journal's lines come as well.
  const auto [verbose, code] = run_tool(config, "-v read SECURE:FT101.F_CV");
  EXPECT_EQ(code, 1);
  EXPECT_NE(verbose.find("pvn warning 0x80000000: pvn node client: "), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("SECURE serves only TLS connections"), std::string::npos) << verbose;
  dde.stop();
  EXPECT_EQ(secure.stop(), 0);
  EXPECT_EQ(guarded.stop(), 0);
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(dir);
}

}  // namespace
