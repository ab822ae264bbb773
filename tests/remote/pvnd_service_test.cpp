// pvnd as a service: what it tells a service manager (readiness, status,
// stop, the watchdog) and how it stops, in the foreground and detached.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "services/wire/wire.h"
#include "tests/remote/pvnd_process.h"
#include "tests/remote/test_certificates.h"

namespace {

using namespace pvn::remote_test;

// A directory of its own for one test, with a copy of the demo database
// for node `node`; removed at the end.
class TestDir {
 public:
  TestDir(const std::string &name, const std::string &node)
      : path_(fs::temp_directory_path() / ("pvn-" + name + "-" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
    fs::copy_file(PVN_DEMO_DATABASE, path_ / (node + ".pdb"));
  }
  ~TestDir() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// The service manager's end of $NOTIFY_SOCKET: a datagram socket that the
// test binds, set in the environment of the servers it starts.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path &path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }

  // The next message, or empty when none came within `within`.
  std::string next(std::chrono::milliseconds within = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // Messages until one holds `line` (returned), or none comes within
  // `within`: empty. Every message read is added to seen.
  std::string until(const std::string &line, std::vector<std::string> &seen,
                    std::chrono::milliseconds within = 5000ms) {
    for (;;) {
      std::string m = next(within);
      if (m.empty()) return {};
      seen.push_back(m);
      if (("\n" + m + "\n").find("\n" + line + "\n") != std::string::npos) return m;
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Greeted and answered within a second: the server accepts and serves.
bool answers_at_once(int port) {
  std::vector<uint8_t> hello, reply;
  pvn::wire::encode_hello(hello);
  const int s = connect_to(port);
  if (s < 0) return false;
  bool ok = ::send(s, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
  pollfd p{s, POLLIN, 0};
  ok = ok && ::poll(&p, 1, 1000) == 1 && receive_frame(s, reply);
  ::close(s);
  return ok;
}

TEST(PvndService, TellsTheServiceManagerItIsReadyOnceItServesAndThatItStops) {
  TestDir dir("notify", "NTF");
  NotifySocket manager(dir.path() / "notify.sock");
  Pvnd server(dir.path(), "NTF");
  server.start();
  std::vector<std::string> seen;
  const std::string ready = manager.until("READY=1", seen);
  ASSERT_FALSE(ready.empty()) << "no READY=1; log: " << server.log_text();
  // By then the database was loaded and the listeners accept.
  EXPECT_NE(server.log_text().find("serving node NTF"), std::string::npos) << server.log_text();
  EXPECT_TRUE(answers_at_once(server.port()));
  EXPECT_NE(ready.find("STATUS=serving node NTF"), std::string::npos) << ready;
  // Before it, the service manager heard what the server was doing.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("STATUS=loading ", 0), 0u) << seen[0];

  ::kill(server.pid(), SIGTERM);
  EXPECT_FALSE(manager.until("STOPPING=1", seen).empty());
  EXPECT_EQ(server.stop(), 0) << server.log_text();
}

TEST(PvndService, IsNeverReadyWhenItsDatabaseDoesNotLoad) {
  TestDir dir("notready", "BAD");
  std::ofstream(dir.path() / "BAD.pdb", std::ios::trunc) << "not a database";
  NotifySocket manager(dir.path() / "notify.sock");
  Pvnd server(dir.path(), "BAD");
  server.write_config();
  const std::string config = server.config().string();
  const std::string command = std::string(PVND) + " --foreground --config '" + config + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::vector<std::string> seen;
  EXPECT_TRUE(manager.until("READY=1", seen, 200ms).empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("does not load"), std::string::npos) << seen.back();
}

TEST(PvndService, PingsTheWatchdogMeantForItAtHalfTheInterval) {
  TestDir dir("watchdog", "WD");
  struct Case {
    const char *name;
    bool for_this_process;
    bool pinged;
  };
  for (const Case c : {Case{"its own watchdog", true, true}, Case{"another process's", false, false}}) {
    SCOPED_TRACE(c.name);
    NotifySocket manager(dir.path() / "notify.sock");
    setenv("WATCHDOG_USEC", "400000", 1);
    // The server's own id is not known before it starts; an id that is
    // not its own says the watchdog is another process's.
    if (!c.for_this_process) setenv("WATCHDOG_PID", "1", 1);
    Pvnd server(dir.path(), "WD");
    server.start();
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    std::vector<std::string> seen;
    ASSERT_FALSE(manager.until("READY=1", seen).empty());
    // 0.2 s apart: several within a second.
    int pings = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string m = manager.next(100ms);
      if (m == "WATCHDOG=1") ++pings;
    }
    if (c.pinged) {
      EXPECT_GE(pings, 3);
    } else {
      EXPECT_EQ(pings, 0);
    }
    EXPECT_EQ(server.stop(), 0);
    fs::remove(dir.path() / "notify.sock");
  }
}

// 20 clients: idle ones, ones halfway through a frame, and ones that
// send requests without pause and read the replies (a proxy holds the
// replies back a little, so that requests are in flight). SIGTERM answers what
// was received and ends every connection; the server exits 0 by itself,
// none had to be cut off.
struct Clients {
  std::vector<int> sockets;
  std::vector<std::thread> flooders;
  std::atomic<bool> done{false};

  explicit Clients(int port) {
    for (int i = 0; i < 20; ++i) {
      const int s = open_greeted(port);
      sockets.push_back(s);
      if (i % 4 == 1) {
        const std::vector<uint8_t> frame = lookup_frame(1, "FT101", "A_DESC");
        ::send(s, frame.data(), frame.size() / 2, MSG_NOSIGNAL);
      } else if (i % 4 == 2) {
        flooders.emplace_back([this, s] { flood(s); });
      }
    }
  }
  ~Clients() {
    done = true;
    for (std::thread &t : flooders) t.join();
    for (int s : sockets) ::close(s);
  }

  void flood(int s) {
    const std::vector<uint8_t> frame = lookup_frame(7, "FT101", "A_DESC");
    uint8_t sink[65536];
    while (!done) {
      const ssize_t sent = ::send(s, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN) return;
      const ssize_t got = ::recv(s, sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN)) return;
      if (sent < 0) std::this_thread::sleep_for(1ms);
    }
  }

  // Every connection was closed by the server.
  bool all_closed() {
    for (int s : sockets) {
      if (!closed_by_peer(s)) return false;
    }
    return true;
  }
};

TEST(PvndStop, SigtermWithTwentyClientsExitsByItselfInTheForeground) {
  TestDir dir("stop20", "S20");
  Pvnd server(dir.path(), "S20");
  server.start();
  DelayProxy delayed(server.port(), 20ms);
  Clients clients(delayed.port());
  std::this_thread::sleep_for(300ms);  // the flooders' requests are in flight
  EXPECT_EQ(server.stop(), 0) << server.log_text();
  EXPECT_TRUE(clients.all_closed());
  EXPECT_EQ(server.log_text().find("closing them"), std::string::npos) << server.log_text();
  EXPECT_NE(server.log_text().find("stopped"), std::string::npos) << server.log_text();
}

TEST(PvndStop, SigtermWithTwentyClientsExitsZeroDetached) {
  // The detached server's parent exits at once: this process takes it
  // over, to learn its exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TestDir dir("stop20d", "D20");
  const fs::path log = dir.path() / "detached.log";
  Pvnd server(dir.path(), "D20", "log = \"" + log.string() + "\"\n");
  server.write_config();
  const std::string config = server.config().string();
  const std::string pidfile = (dir.path() / "pvnd.pid").string();
  const std::string command = std::string(PVND) + " --config '" + config + "' --pidfile '" + pidfile + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  pid_t pid = -1;
  for (int i = 0; i < 100 && pid <= 0; ++i) {
    std::ifstream(pidfile) >> pid;
    if (pid <= 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};
  ASSERT_TRUE(answers_at_once(server.port()));
  DelayProxy delayed(server.port(), 20ms);
  Clients clients(delayed.port());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Within the grace the server gives its connections, and then some.
  int status = -1;
  for (int i = 0; i < 160 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(WIFEXITED(status)) << "SIGTERM did not end the detached server";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  reap.pid = -1;
  EXPECT_TRUE(clients.all_closed());
  EXPECT_EQ(slurp(log).find("closing them"), std::string::npos) << slurp(log);
  EXPECT_NE(slurp(log).find("stopped"), std::string::npos) << slurp(log);
}

// The output of a command, and its exit code.
std::pair<std::string, int> run(const std::string &command) {
  std::string out;
  std::FILE *p = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(PvndStart, TheVersionAndTheStartupLineSayWhatRuns) {
  const auto [version, code] = run(std::string(PVND) + " --version");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(version, std::string("pvnd ") + PVN_VERSION_STRING + "\n");

  TestDir dir("startline", "SL");
  ASSERT_TRUE(make_certificate(dir.path(), "server"));
  const std::string d = dir.path().string();
  struct Case {
    const char *name;
    std::string settings;
    std::string words;
  };
  const Case cases[] = {
      {"plain", "", "; TLS: off; allow-list: 127.0.0.0/8, ::1 (the default); log: stderr at info"},
      {"TLS and an allow-list",
       "tls_cert = \"server.pem\"\ntls_key = \"server-key.pem\"\nallow = [\"127.0.0.1\", \"10.0.0.0/8\"]\n",
       "; TLS: on (certificate " + d + "/server.pem, no client certificates); allow-list: 127.0.0.1, 10.0.0.0/8;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pvnd server(dir.path(), "SL", c.settings);
    server.start();
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.log_text();
    EXPECT_NE(log.find(std::string("pvnd ") + PVN_VERSION_STRING + " serving node SL from " + d +
                       "/SL.pdb; TCP: 127.0.0.1:" +
                       std::to_string(server.port()) + "; Unix socket: " + d + "/SL.sock" + c.words),
              std::string::npos)
        << log;
    fs::remove(server.log());
  }
}

// --check-config finds every problem a start would have, or that clients
// would have with the server, and names the file it checked.
TEST(PvndCheckConfig, FindsWhatAStartOrItsClientsWouldFailOn) {
  TestDir dir("checkcfg", "N");
  const fs::path &d = dir.path();
  ASSERT_TRUE(make_dated_certificate(d, "good", 0, 30));
  ASSERT_TRUE(make_dated_certificate(d, "other", 0, 30));
  ASSERT_TRUE(make_dated_certificate(d, "expired", -30, -1));
  ASSERT_TRUE(make_dated_certificate(d, "early", 2, 30));
  std::ofstream(d / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  int busy_port = 0;
  const int busy = pvn::loopback::listen_on(busy_port);
  ASSERT_GE(busy, 0);
  const std::string free = "listen = [\"127.0.0.1:" + std::to_string(free_port()) + "\"]\n";
  const std::string busy_address = "127.0.0.1:" + std::to_string(busy_port);
  const std::string good_tls = "tls_cert = \"good.pem\"\ntls_key = \"good-key.pem\"\n";
  struct Case {
    const char *name;
    std::string server;  // the [server] table
    std::string database;
    int exit_code;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"good", free + good_tls + "tls_ca = \"other.pem\"\n", "N.pdb", 0, {"node N is ready to serve"}},
      {"an unknown key is a warning", free + "lsten = []\n", "N.pdb", 0, {"unknown key 'server.lsten'", "ready"}},
      {"an address in use", "listen = [\"" + busy_address + "\"]\n", "N.pdb", 1, {"cannot bind " + busy_address}},
      {"an address not of this machine", "listen = [\"192.0.2.1:7420\"]\n", "N.pdb", 1,
       {"cannot bind 192.0.2.1:7420"}},
      {"a metrics address in use", free + "metrics = \"" + busy_address + "\"\n", "N.pdb", 1,
       {"server.metrics: cannot bind " + busy_address}},
      {"a metrics address off loopback", free + "metrics = \"192.0.2.1:9420\"\n", "N.pdb", 1,
       {"warning: server.metrics 192.0.2.1:9420 is not a loopback address", "cannot bind 192.0.2.1:9420"}},
      {"a certificate that cannot be read", free + "tls_cert = \"gone.pem\"\ntls_key = \"good-key.pem\"\n", "N.pdb",
       1, {"server.tls_cert " + (d / "gone.pem").string() + " cannot be read"}},
      {"a key of another certificate", free + "tls_cert = \"good.pem\"\ntls_key = \"other-key.pem\"\n", "N.pdb", 1,
       {"is not the key of the certificate " + (d / "good.pem").string()}},
      {"a key that is no key", free + "tls_cert = \"good.pem\"\ntls_key = \"good.pem\"\n", "N.pdb", 1,
       {"holds no unencrypted private key"}},
      {"an expired certificate", free + "tls_cert = \"expired.pem\"\ntls_key = \"expired-key.pem\"\n", "N.pdb", 1,
       {"expired.pem expired on"}},
      {"a certificate not yet valid", free + "tls_cert = \"early.pem\"\ntls_key = \"early-key.pem\"\n", "N.pdb", 1,
       {"early.pem is not valid before"}},
      {"a CA file that does not load", free + good_tls + "tls_ca = \"garbage.pem\"\n", "N.pdb", 1,
       {"server.tls_ca " + (d / "garbage.pem").string() + " does not load"}},
      {"a database that does not load", free, "gone.pdb", 1, {"gone.pdb of node N does not load"}},
      {"every problem, not the first only",
       "listen = [\"" + busy_address + "\"]\ntls_cert = \"expired.pem\"\ntls_key = \"other-key.pem\"\n", "N.pdb", 1,
       {"cannot bind", "expired on", "is not the key", "3 problem(s)"}},
  };
  const std::string config = (d / "pvn.toml").string();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(config, std::ios::trunc) << "[node]\nname = \"N\"\n[nodes.N]\nlocal = true\ndatabase = \""
                                           << c.database << "\"\n[server]\nsocket = \"" << (d / "n.sock").string()
                                           << "\"\n"
                                           << c.server;
    const auto [out, code] = run(std::string(PVND) + " --check-config --config " + config);
    EXPECT_EQ(code, c.exit_code) << out;
    EXPECT_NE(out.find("checked " + config), std::string::npos) << out;
    for (const std::string &w : c.words) EXPECT_NE(out.find(w), std::string::npos) << w << " in:\n" << out;
  }
  ::close(busy);
}

TEST(PvndCheckConfig, SaysSoWhenThereIsNoFileToCheck) {
  if (fs::exists("/etc/pvn/pvn.toml")) GTEST_SKIP() << "/etc/pvn/pvn.toml exists";
  TestDir dir("nocfg", "N");
  const std::string d = dir.path().string();
  const auto [out, code] = run("cd '" + d + "' && env -u PVN_CONFIG XDG_CONFIG_HOME='" + d + "/xdg' " + PVND +
                               " --check-config");
  EXPECT_EQ(code, 2) << out;
  EXPECT_NE(out.find("no configuration file found"), std::string::npos) << out;
}

// Connects from 127.0.0.1 to a server that allows only 10.0.0.0/8: the
// peer the server must name, "127.0.0.1:PORT".
std::string refused_peer(int port) {
  const int s = connect_to(port);
  EXPECT_GE(s, 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &size);
  EXPECT_TRUE(closed_by_peer(s));
  ::close(s);
  return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

// The log goes where [server] log says, with the lines its level keeps;
// under systemd (stderr is the stream $JOURNAL_STREAM names) the journal
// is the default.
TEST(PvndLog, DestinationAndLevelDecideWhatIsWrittenAndHow) {
  TestDir dir("log", "LOG");
  const std::string file = (dir.path() / "pvnd.log").string();
  struct Case {
    const char *name;
    std::string settings;
    bool journal_stream;
    bool in_file;           // the lines go to the file, else to stderr
    std::string serving;    // how the info line begins, empty: not written
    std::string refused;    // how the refusal begins
    std::vector<std::string> also;  // the words of another line written, or none
  };
  const std::string kStart = std::string("pvnd ") + PVN_VERSION_STRING + " serving node LOG";
  const std::string server_config = Pvnd(dir.path(), "LOG").config().string();
  const Case cases[] = {
      {"journal", "log = \"journal\"\nbogus = 1\n", false, false, "<6>" + kStart, "<4>",
       {"<4>" + server_config + ":", ": unknown key 'server.bogus' (ignored)"}},
      {"journal by default under systemd", "", true, false, "<6>" + kStart, "<4>", {}},
      {"stderr", "log = \"stderr\"\n", true, false, "pvnd: " + kStart, "pvnd: ", {}},
      {"stderr, warnings only", "log = \"stderr\"\nlog_level = \"warning\"\n", false, false, "", "pvnd: ", {}},
      {"a file", "log = \"" + file + "\"\n", false, true, " info: " + kStart, " warning: ", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pvnd server(dir.path(), "LOG", "allow = [\"10.0.0.0/8\"]\n" + c.settings);
    if (c.journal_stream) {
      // stderr will be the server's log file, appended to: its device and
      // inode are known before the server starts.
      std::ofstream(server.log(), std::ios::app).flush();
      struct stat st {};
      ASSERT_EQ(::stat(server.log().c_str(), &st), 0);
      setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    }
    server.start();
    unsetenv("JOURNAL_STREAM");
    const std::string peer = refused_peer(server.port());
    EXPECT_EQ(server.stop(), 0);
    const std::string text = c.in_file ? slurp(file) : server.log_text();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const auto has = [&](const std::string &words) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string &l) { return l.find(words) != std::string::npos; });
    };
    if (c.serving.empty()) {
      EXPECT_FALSE(has("serving node")) << text;
    } else {
      EXPECT_TRUE(has(c.serving)) << text;
    }
    EXPECT_TRUE(has(c.refused + peer + ": refused: not on the allow-list")) << peer << "\n" << text;
    if (!c.also.empty()) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
        return std::all_of(c.also.begin(), c.also.end(),
                           [&](const std::string &w) { return l.find(w) != std::string::npos; });
      })) << text;
    }
    if (c.in_file) {
      EXPECT_EQ(server.log_text().find("serving node"), std::string::npos) << "also on stderr";
    }
    fs::remove(file);
    fs::remove(server.log());
  }
}

// A name a peer sends goes to the log with its control bytes escaped:
// it cannot forge a line of its own or send the terminal controls.
TEST(PvndLog, ControlBytesInAPeersNamesAreEscaped) {
  TestDir dir("logesc", "ESC");
  Pvnd server(dir.path(), "ESC");
  server.start();
  const int s = open_greeted(server.port());
  ASSERT_GE(s, 0);
  std::vector<uint8_t> frame = lookup_frame(1, "FT101", "A_DESC"), reply;
  ASSERT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(receive_frame(s, reply));
  pvn::wire::ReplyFrame looked_up;
  ASSERT_EQ(pvn::wire::decode_reply(reply.data() + pvn::wire::kHeaderSize, reply.size() - pvn::wire::kHeaderSize,
                                    looked_up),
            "");
  ASSERT_EQ(looked_up.addresses.size(), 1u);
  DbAddress address = looked_up.addresses[0];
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
  std::strcpy(q.identity.user, "eve\nFORGED\x1b[2J\x7f");
  pvn::wire::encode_request(2, q, frame);
  ASSERT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(receive_frame(s, reply));
  ::close(s);
  EXPECT_EQ(server.stop(), 0);
  const std::string log = server.log_text();
  EXPECT_NE(log.find("write with identity refused"), std::string::npos) << log;
  EXPECT_NE(log.find("user 'eve\\x0aFORGED\\x1b[2J\\x7f'"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// A TLS client of a node server, made with OpenSSL directly: it trusts
// any certificate and tells which one the server presented.
class TlsClient {
 public:
  explicit TlsClient(int port) : fd_(connect_to(port)) {
    // A server that closes at once (a refused peer) is a failed
    // handshake here, not a SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (fd_ < 0 || ctx_ == nullptr) return;
    timeval t{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    std::vector<uint8_t> hello, reply;
    pvn::wire::encode_hello(hello);
    connected_ = exchange(hello, reply);
  }
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // The common name of the certificate the server presented.
  std::string server_name() const {
    X509 *x = SSL_get1_peer_certificate(ssl_);
    if (x == nullptr) return {};
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    X509_free(x);
    return cn;
  }

  // Sends a frame and reads the whole reply frame.
  bool exchange(const std::vector<uint8_t> &frame, std::vector<uint8_t> &reply) {
    if (SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size())) return false;
    reply.clear();
    for (;;) {
      if (reply.size() >= pvn::wire::kHeaderSize) {
        uint32_t body = 0;
        std::memcpy(&body, reply.data() + 12, 4);
        if (reply.size() >= pvn::wire::kHeaderSize + body) return true;
      }
      uint8_t chunk[4096];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) return false;
      reply.insert(reply.end(), chunk, chunk + n);
    }
  }

  // A lookup answered: the connection is served.
  bool served() {
    std::vector<uint8_t> reply;
    pvn::wire::ReplyFrame r;
    return exchange(lookup_frame(3, "FT101", "A_DESC"), reply) &&
           pvn::wire::decode_reply(reply.data() + pvn::wire::kHeaderSize, reply.size() - pvn::wire::kHeaderSize, r)
               .empty() &&
           r.status == 0;
  }

 private:
  int fd_ = -1;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  bool connected_ = false;
};

// Waits until the log holds `words` `times` times in all.
bool logged(const Pvnd &server, const std::string &words, int times) {
  for (int i = 0; i < 100; ++i) {
    const std::string log = server.log_text();
    int found = 0;
    for (std::size_t at = log.find(words); at != std::string::npos; at = log.find(words, at + 1)) ++found;
    if (found >= times) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// SIGHUP reads the TLS files and the allow-list again: a connection open
// before goes on being served, new ones get the new certificate. A reload
// whose files do not serve keeps what is in force and says why.
TEST(PvndReload, SighupRotatesTheCertificateUnderConnectedClients) {
  TestDir dir("reload", "RLD");
  const fs::path &d = dir.path();
  ASSERT_TRUE(make_dated_certificate(d, "server", 0, 30, "first"));
  const std::string tls = "tls_cert = \"server.pem\"\ntls_key = \"server-key.pem\"\n";
  Pvnd server(d, "RLD", tls);
  server.start();
  TlsClient before(server.port());
  ASSERT_TRUE(before.connected()) << server.log_text();
  EXPECT_EQ(before.server_name(), "first");

  ASSERT_TRUE(make_dated_certificate(d, "server", 0, 30, "second"));
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(logged(server, "SIGHUP: reloaded", 1)) << server.log_text();
  EXPECT_TRUE(before.served());
  {
    TlsClient after(server.port());
    ASSERT_TRUE(after.connected());
    EXPECT_EQ(after.server_name(), "second");
  }

  // A new certificate with a key that is no key, and one whose key is
  // another's: each refused, the second certificate stays.
  struct Broken {
    const char *name;
    std::function<void()> make;
    const char *why;
  };
  const Broken broken[] = {
      {"a key that is no key",
       [&] {
         ASSERT_TRUE(make_dated_certificate(d, "server", 0, 30, "third"));
         std::ofstream(d / "server-key.pem", std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nbroken\n";
       },
       "holds no unencrypted private key"},
      {"the key of another certificate",
       [&] {
         ASSERT_TRUE(make_dated_certificate(d, "server", 0, 30, "third"));
         ASSERT_TRUE(make_dated_certificate(d, "other", 0, 30, "other"));
         fs::copy_file(d / "other-key.pem", d / "server-key.pem", fs::copy_options::overwrite_existing);
       },
       "is not the key of the certificate"},
      {"an expired certificate", [&] { ASSERT_TRUE(make_dated_certificate(d, "server", -30, -1, "third")); },
       "expired on"},
  };
  int refusals = 0;
  for (const Broken &b : broken) {
    SCOPED_TRACE(b.name);
    b.make();
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(logged(server, "reload of " + server.config().string() + " refused", ++refusals)) << server.log_text();
    EXPECT_TRUE(logged(server, b.why, 1)) << server.log_text();
    EXPECT_TRUE(before.served());
    TlsClient after(server.port());
    ASSERT_TRUE(after.connected());
    EXPECT_EQ(after.server_name(), "second");
  }

  // The allow-list is read again too: this address is no longer on it.
  ASSERT_TRUE(make_dated_certificate(d, "server", 0, 30, "second"));
  server.set_extra(tls + "allow = [\"10.0.0.0/8\"]\n");
  server.write_config();
  ::kill(server.pid(), SIGHUP);
  ASSERT_TRUE(logged(server, "SIGHUP: reloaded", 2)) << server.log_text();
  EXPECT_TRUE(logged(server, "allow-list: 10.0.0.0/8", 1));
  EXPECT_FALSE(TlsClient(server.port()).connected());
  EXPECT_TRUE(logged(server, "refused: not on the allow-list", 1));
  EXPECT_TRUE(before.served());
  EXPECT_EQ(server.stop(), 0) << server.log_text();
}

}  // namespace
