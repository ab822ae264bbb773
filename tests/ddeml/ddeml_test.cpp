// The DDE layer on its own: a server and a client instance on the test's
// thread, and raw sockets that play a misbehaving peer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ddeml.h"
#include "services/ddeml/frame.h"
#include "tests/text/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks saw.
struct Seen {
  // These are the transaction types, in the order the callback received them.
  std::vector<uint32_t> types;
  std::vector<std::string> advdata;  // "ITEM=text"
  std::string poked;
  std::string executed;
  int disconnects = 0;
  // These hold the transaction id, type and data handle of the last XTYP_XACT_COMPLETE.
  uint32_t completed_xact = 0;
  uint32_t completed_type = 0;
  HDDEDATA completed_data = 0;
};
// These are globals because the callbacks are plain functions. SetUp resets both records and the
// served value before each test.
Seen g_server, g_client;
uint32_t g_server_instance = 0, g_client_instance = 0;
HSZ g_topic = 0;
// Every request and advise is answered with this text, sent with its terminator.
std::string g_value = "12.5";

// Asks for the size first and copies that many bytes. Returning through c_str() cuts at the first
// zero, so the terminator the server sends is dropped.
std::string text_of(HDDEDATA d) {
  std::string s(DdeGetData(d, nullptr, 0, 0), '\0');
  DdeGetData(d, reinterpret_cast<uint8_t *>(s.data()), static_cast<uint32_t>(s.size()), 0);
  return s.c_str();
}

// Returns the name as first spelled in that instance, as
// StringHandlesCompareWithoutCaseAndKeepTheFirstSpelling shows.
std::string name_of(uint32_t inst, HSZ h) {
  char buf[256];
  DdeQueryStringA(inst, h, buf, sizeof buf, 0);
  return buf;
}

HDDEDATA server_cb(uint32_t type, uint32_t, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA data, uintptr_t,
                   uintptr_t) {
  g_server.types.push_back(type);
  switch (type) {
    // Only the Plant topic is accepted, compared by handle, so PLANT matches as well.
    case XTYP_CONNECT: return hsz1 == g_topic;
    case XTYP_ADVSTART: return 1;
    case XTYP_REQUEST:
    case XTYP_ADVREQ: {
      const std::string item = name_of(g_server_instance, hsz2);
      // SLOW blocks its answer so the client's request runs into its timeout. NONE answers with no
      // data.
      if (item == "SLOW") return CBR_BLOCK;
      if (item == "NONE") return 0;
      // size() + 1 sends the terminator too, so 12.5 goes as 5 bytes.
      return DdeCreateDataHandle(g_server_instance, reinterpret_cast<const uint8_t *>(g_value.c_str()),
                                 static_cast<uint32_t>(g_value.size() + 1), 0, hsz2, CF_TEXT, 0);
    }
    case XTYP_POKE: g_server.poked = text_of(data); return DDE_FACK;
    case XTYP_EXECUTE:
      g_server.executed = text_of(data);
      // Only [GO] is acknowledged; the client's execute then returns 1, and returns 0 otherwise.
      return g_server.executed == "[GO]" ? DDE_FACK : DDE_FNOTPROCESSED;
    case XTYP_DISCONNECT: g_server.disconnects++; return 0;
    default: return 0;
  }
}

HDDEDATA client_cb(uint32_t type, uint32_t, HCONV conv, HSZ, HSZ hsz2, HDDEDATA data,
                   uintptr_t data1, uintptr_t) {
  g_client.types.push_back(type);
  if (type == XTYP_ADVDATA) {
    // The item is named in the client's own spelling, so advise data posted for "flow" arrives as
    // "FLOW" once the client has made "FLOW".
    g_client.advdata.push_back(name_of(g_client_instance, hsz2) + "=" + text_of(data));
    return DDE_FACK;
  }
  if (type == XTYP_XACT_COMPLETE) {
    CONVINFO info;
    std::memset(&info, 0, sizeof info);
    info.cb = sizeof info;
    // data1 carries the transaction id, and DdeQueryConvInfo with that id gives the completed
    // transaction's type.
    EXPECT_NE(DdeQueryConvInfo(conv, static_cast<uint32_t>(data1), &info), 0u);
    g_client.completed_type = info.wType;
    g_client.completed_xact = static_cast<uint32_t>(data1);
    g_client.completed_data = data;
    return 1;
  }
  if (type == XTYP_DISCONNECT) g_client.disconnects++;
  return 0;
}

class DdeLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_server = Seen{};
    g_client = Seen{};
    g_value = "12.5";
    ::chmod(dir_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    // Every test gets a client-only instance. A server instance exists only when a test calls
    // serve(), so TearDown ends it only if it is set.
    ASSERT_EQ(DdeInitializeA(&g_client_instance, client_cb, APPCMD_CLIENTONLY, 0), 0u);
  }
  void TearDown() override {
    DdeUninitialize(g_client_instance);
    if (g_server_instance != 0) DdeUninitialize(g_server_instance);
    g_client_instance = g_server_instance = 0;
  }
  void serve(const char *service = "TESTSRV") {
    // Registering the service makes it reachable by connect. The topic handle is kept for
    // server_cb's check and for DdePostAdvise.
    ASSERT_EQ(DdeInitializeA(&g_server_instance, server_cb, APPCLASS_STANDARD, 0), 0u);
    g_topic = DdeCreateStringHandleA(g_server_instance, "Plant", 0);
    HSZ s = DdeCreateStringHandleA(g_server_instance, service, 0);
    ASSERT_NE(DdeNameService(g_server_instance, s, 0, DNS_REGISTER), 0u);
  }
  // The defaults differ in case from the served TESTSRV and Plant, so every default connect
  // depends on names matching without case.
  HCONV connect(const char *service = "testsrv", const char *topic = "PLANT") {
    return DdeConnect(g_client_instance, hsz(service), hsz(topic), nullptr);
  }
  HSZ hsz(const char *text) { return DdeCreateStringHandleA(g_client_instance, text, 0); }
  // Pumps until pred holds or about two seconds have passed.
  template <typename Pred>
  bool pump_until(Pred pred) {
    // pred is checked once more after the deadline, so a condition met during the last pump still
    // counts.
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (!pred() && Clock::now() < end) DdePumpMessages(20);
    return pred();
  }
  pvn::testing::TempDir dir_;
};

TEST_F(DdeLayer, StringHandlesCompareWithoutCaseAndKeepTheFirstSpelling) {
  HSZ a = hsz("Flow");
  HSZ b = hsz("FLOW");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, hsz("LEVEL"));
  // Both spellings give one handle, and its name stays the first spelling, Flow.
  EXPECT_EQ(name_of(g_client_instance, b), "Flow");
  char small[3];
  // A 3-byte buffer takes two characters and the terminator, and the call returns the count
  // copied, 2.
  EXPECT_EQ(DdeQueryStringA(g_client_instance, a, small, sizeof small, 0), 2u);
  EXPECT_STREQ(small, "Fl");
  // Names the layer cannot carry get no handle.
  EXPECT_EQ(hsz(""), 0u);
  EXPECT_EQ(hsz("A\nB"), 0u);
  EXPECT_EQ(hsz(std::string(256, 'x').c_str()), 0u);
}

TEST_F(DdeLayer, RequestPokeAndExecuteReachTheServer) {
  serve();
  HCONV conv = connect();
  ASSERT_NE(conv, 0u);
  // The lower-case item reaches server_cb, and the request returns 12.5 as data that the client
  // must free.
  HDDEDATA d = DdeClientTransaction(nullptr, 0, conv, hsz("flow"), CF_TEXT, XTYP_REQUEST, 2000, nullptr);
  ASSERT_NE(d, 0u);
  EXPECT_EQ(text_of(d), "12.5");
  EXPECT_EQ(DdeFreeDataHandle(d), 1);
  // No data from the server: no handle.
  EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, hsz("NONE"), CF_TEXT, XTYP_REQUEST, 2000, nullptr), 0u);

  const char text[] = "hello";
  // sizeof text includes the zero, so the server's text_of reads "hello".
  EXPECT_EQ(DdeClientTransaction(reinterpret_cast<const uint8_t *>(text), sizeof text, conv,
                                 hsz("NOTE"), CF_TEXT, XTYP_POKE, 2000, nullptr), 1u);
  EXPECT_EQ(g_server.poked, "hello");
  const char go[] = "[GO]", stop[] = "[STOP]";
  // Execute takes no item, and its result is the server's acknowledgement.
  EXPECT_EQ(DdeClientTransaction(reinterpret_cast<const uint8_t *>(go), sizeof go, conv, 0,
                                 CF_TEXT, XTYP_EXECUTE, 2000, nullptr), 1u);
  EXPECT_EQ(DdeClientTransaction(reinterpret_cast<const uint8_t *>(stop), sizeof stop, conv, 0,
                                 CF_TEXT, XTYP_EXECUTE, 2000, nullptr), 0u);
  // Data of 32 KiB or more is refused before anything is sent.
  std::vector<uint8_t> big(32768, 'x');
  EXPECT_EQ(DdeClientTransaction(big.data(), static_cast<uint32_t>(big.size()), conv, hsz("NOTE"),
                                 CF_TEXT, XTYP_POKE, 2000, nullptr), 0u);
  // The refused poke never reached the server, so poked still holds "hello".
  EXPECT_EQ(g_server.poked, "hello");
}

// A data handle holds no more than a frame carries (32767 bytes, offset
// included): the largest reaches the client whole, and a server's answer
// one byte longer is refused when it is made, so the request fails and the
// conversation goes on (it used to be sent and end the conversation). An
// offset that wraps the size is refused, never written past the handle.
TEST_F(DdeLayer, DataHandlesHoldNoMoreThanAFrameCarries) {
  const std::vector<uint8_t> bytes(32768, 'x');
  struct Case {
    uint32_t length, offset;
    bool made;
  };
  // 32768 bytes, or 32767 bytes at offset 1, exceed a frame. 0x20 at offset 0xFFFFFFF0 would wrap
  // a 32-bit sum to 0x10, and 1 at 0x80000000 is far past the limit, so both are refused. Length 0
  // at offset 100 is made.
  for (const Case &c : {Case{32767, 0, true}, Case{32768, 0, false}, Case{32767, 1, false},
                        Case{0x20, 0xFFFFFFF0u, false}, Case{1, 0x80000000u, false}, Case{0, 100, true}}) {
    SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.offset));
    const HDDEDATA h = DdeCreateDataHandle(g_client_instance, bytes.data(), c.length, c.offset, 0, CF_TEXT, 0);
    EXPECT_EQ(h != 0, c.made);
    if (h == 0) continue;
    // The size a handle reports is its length plus its offset, so the last case reports 100.
    EXPECT_EQ(DdeGetData(h, nullptr, 0, 0), c.length + c.offset);
    DdeFreeDataHandle(h);
  }
  serve();
  HCONV conv = connect();
  ASSERT_NE(conv, 0u);
  g_value = std::string(32766, 'v');  // and its NUL: 32767 bytes
  HDDEDATA d = DdeClientTransaction(nullptr, 0, conv, hsz("flow"), CF_TEXT, XTYP_REQUEST, 2000, nullptr);
  ASSERT_NE(d, 0u);
  EXPECT_EQ(text_of(d), g_value);
  DdeFreeDataHandle(d);
  // One more byte makes 32768 with the terminator, so the server's data handle is not made and the
  // request returns no data.
  g_value.push_back('v');
  EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, hsz("flow"), CF_TEXT, XTYP_REQUEST, 2000, nullptr), 0u);
  // The same conversation then serves a normal request, so the refusal did not end it.
  g_value = "12.5";
  d = DdeClientTransaction(nullptr, 0, conv, hsz("flow"), CF_TEXT, XTYP_REQUEST, 2000, nullptr);
  ASSERT_NE(d, 0u);
  EXPECT_EQ(text_of(d), "12.5");
  DdeFreeDataHandle(d);
}

TEST_F(DdeLayer, ServiceAndTopicCompareWithoutCaseAndUnknownOnesFail) {
  serve("TestSrv");
  EXPECT_NE(connect("TESTSRV", "plant"), 0u);
  EXPECT_EQ(connect("TESTSRV", "OTHER"), 0u);
  EXPECT_EQ(connect("NOSUCH", "PLANT"), 0u);
  // A 33-character service name and one containing a slash both fail like an unknown service.
  EXPECT_EQ(connect(std::string(33, 'A').c_str(), "PLANT"), 0u);
  EXPECT_EQ(connect("A/B", "PLANT"), 0u);
}

TEST_F(DdeLayer, AdviseDataAndCompletionsArriveOnlyWhilePumping) {
  serve();
  HCONV conv = connect();
  ASSERT_NE(conv, 0u);
  uint32_t xact = 0;
  // Both transactions are asynchronous: each returns 1 at once, the request's id lands in xact,
  // and no callback runs yet.
  ASSERT_EQ(DdeClientTransaction(nullptr, 0xFFFFFFFFu, conv, hsz("FLOW"), CF_TEXT,
                                 XTYP_ADVSTART | XTYPF_ACKREQ, TIMEOUT_ASYNC, &xact), 1u);
  ASSERT_EQ(DdeClientTransaction(nullptr, 0, conv, hsz("FLOW"), CF_TEXT, XTYP_REQUEST,
                                 TIMEOUT_ASYNC, &xact), 1u);
  EXPECT_NE(xact, 0u);
  EXPECT_TRUE(g_client.types.empty());
  // The completion comes through the pump with the request's type and its data handle.
  ASSERT_TRUE(pump_until([&] { return g_client.completed_xact == xact; }));
  EXPECT_EQ(g_client.completed_type, XTYP_REQUEST);
  EXPECT_NE(g_client.completed_data, 0u);

  g_value = "13.0";
  // The advise is posted under the server's lower-case "flow" and arrives under the client's
  // spelling "FLOW".
  DdePostAdvise(g_server_instance, g_topic, DdeCreateStringHandleA(g_server_instance, "flow", 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Even after 50 ms the callback has not run, since only DdePumpMessages delivers advise data.
  EXPECT_TRUE(g_client.advdata.empty());  // nothing without the pump
  ASSERT_TRUE(pump_until([&] { return !g_client.advdata.empty(); }));
  EXPECT_EQ(g_client.advdata[0], "FLOW=13.0");
}

TEST_F(DdeLayer, SynchronousRequestGivesUpAtItsTimeout) {
  serve();
  HCONV conv = connect();
  ASSERT_NE(conv, 0u);
  const auto start = Clock::now();
  // server_cb blocks SLOW, so the 200 ms request gives up. It must take at least 190 ms and well
  // under 2 s, and leave DMLERR_DATAACKTIMEOUT behind.
  EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, hsz("SLOW"), CF_TEXT, XTYP_REQUEST, 200, nullptr), 0u);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(DdeGetLastError(g_client_instance), static_cast<uint32_t>(DMLERR_DATAACKTIMEOUT));
}

TEST_F(DdeLayer, DisconnectOfOneSideIsSeenByTheOther) {
  serve();
  HCONV conv = connect();
  ASSERT_NE(conv, 0u);
  ASSERT_TRUE(pump_until([&] { return g_server.types.size() >= 2; }));  // connect, confirm
  // The first disconnect returns 1. The conversation is then gone, so a second disconnect returns
  // 0.
  EXPECT_EQ(DdeDisconnect(conv), 1);
  EXPECT_EQ(DdeDisconnect(conv), 0);
  ASSERT_TRUE(pump_until([&] { return g_server.disconnects == 1; }));
  // The side that disconnects gets no disconnect callback of its own.
  EXPECT_EQ(g_client.disconnects, 0);

  conv = connect();
  ASSERT_NE(conv, 0u);
  // Ending the server's instance reaches the client as a disconnect, and the conversation then
  // carries no request.
  DdeUninitialize(g_server_instance);
  g_server_instance = 0;
  ASSERT_TRUE(pump_until([&] { return g_client.disconnects == 1; }));
  EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, hsz("FLOW"), CF_TEXT, XTYP_REQUEST, 200, nullptr), 0u);
}

// A peer that accepts a connection and then answers with the bytes given
// (or nothing), and closes when told.
class RawPeer {
 public:
  // The socket goes where the layer looks for the service, <dir>/pvn-dde/<service>.dde, inside a
  // 0700 directory. A file left by an earlier peer of the same name is unlinked so the bind
  // succeeds.
  explicit RawPeer(const std::string &dir, const char *service) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/pvn-dde/" + service + ".dde";
    ::mkdir((dir + "/pvn-dde").c_str(), 0700);
    ::unlink(path.c_str());
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::listen(fd_, 4);
  }
  ~RawPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  // Runs on a thread of its own: accept, read the connect, send reply.
  void answer(std::string reply, bool then_close) {
    // reply is captured by value, so the thread holds its own copy of the bytes while the caller's
    // string goes away.
    thread_ = std::thread([this, reply, then_close] {
      conn_ = ::accept(fd_, nullptr, nullptr);
      char buf[512];
      (void)::recv(conn_, buf, sizeof buf, 0);
      if (!reply.empty()) (void)::send(conn_, reply.data(), reply.size(), MSG_NOSIGNAL);
      // With then_close, the peer waits for the next request and then shuts the socket in the
      // middle of the transaction.
      if (then_close) {
        (void)::recv(conn_, buf, sizeof buf, 0);  // the next request
        ::shutdown(conn_, SHUT_RDWR);
      }
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  std::thread thread_;
};

// Builds a 16-byte frame header by hand in host byte order: body length in bytes 0–3, type in byte
// 4, flags in byte 5, item length in bytes 12–13, and zero elsewhere.
std::string header(uint32_t body, uint8_t type, uint8_t flags, uint16_t item_len) {
  std::string h(16, '\0');
  std::memcpy(&h[0], &body, 4);
  h[4] = static_cast<char>(type);
  h[5] = static_cast<char>(flags);
  std::memcpy(&h[12], &item_len, 2);
  return h;
}

TEST_F(DdeLayer, MalformedFramesEndTheConversationInsteadOfCrashing) {
  struct Case {
    const char *what;
    std::string reply;
  };
  // Each reply to the connect breaks a frame rule: an unknown type, a 40000-byte body, an item
  // length of 10 in a 3-byte body, or type 8 before any connect answer. In every case connect must
  // return 0 within the bound.
  const Case cases[] = {
      {"unknown frame type", header(0, 99, 1, 0)},
      {"data of 32 KiB or more", header(40000, 2, 1, 0) + std::string(100, 'x')},
      {"item longer than its body", header(3, 2, 1, 10)},
      {"a reply before any connect answer", header(0, 8, 1, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new peer, whose constructor unlinks the previous socket file.
    RawPeer peer(dir_.path(), "RAW");
    peer.answer(c.reply, false);
    const auto start = Clock::now();
    EXPECT_EQ(connect("RAW", "T"), 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
    peer.join();
  }
}

TEST_F(DdeLayer, PeerClosingMidTransactionEndsItAtOnce) {
  RawPeer peer(dir_.path(), "RAW");
  peer.answer(header(0, 2, 1, 0), true);  // accepts the connect, then closes
  HCONV conv = connect("RAW", "T");
  ASSERT_NE(conv, 0u);
  const auto start = Clock::now();
  // The 5 s timeout is never reached: the peer's shutdown ends the request in under 4 s and ends
  // the conversation with it, giving one disconnect callback.
  EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, hsz("X"), CF_TEXT, XTYP_REQUEST, 5000, nullptr), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(g_client.disconnects, 1);
  peer.join();
}

TEST_F(DdeLayer, GarbageAfterTheConnectNeverCrashesOrHangs) {
  // Bytes of a fixed pseudo-random sequence after an accepted connect: a
  // request then either ends with the conversation or at its timeout.
  uint32_t seed = 12345;
  // A linear congruential sequence starting from seed 12345 takes bits 16–23 of each state as a
  // byte, so every run sends the same bytes.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string junk = header(0, 2, 1, 0);
    // The lengths grow by 37 per round, from 1 and 38 up to 704 in the last round.
    const int length = 1 + round * 37;
    for (int i = 0; i < length; ++i) junk.push_back(next());
    RawPeer peer(dir_.path(), "RAW");
    peer.answer(junk, true);
    const auto start = Clock::now();
    HCONV conv = connect("RAW", "T");
    // The junk may already end the conversation during connect, leaving conv 0. Otherwise the
    // request must fail, at its 300 ms timeout or sooner.
    if (conv != 0) {
      EXPECT_EQ(DdeClientTransaction(nullptr, 0, conv, hsz("X"), CF_TEXT, XTYP_REQUEST, 300, nullptr), 0u);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
    peer.join();
    DdeDisconnect(conv);
  }
}

// A client that speaks frames to the layer's server through a raw socket
// on the test's own thread, and keeps what comes back.
class RawClient {
 public:
  // Connects to the service's socket directly and switches to non-blocking, so read() never waits.
  RawClient(const std::string &dir, const char *service) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/pvn-dde/" + service + ".dde";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~RawClient() { ::close(fd_); }
  void send(const std::string &bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  // Takes what the server has sent; whether it has closed.
  bool read() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
    if (n == 0) closed = true;
    return closed;
  }
  std::string received;
  bool closed = false;

 private:
  int fd_ = -1;
};

// Encodes one frame in the layer's own format, always as CF_TEXT.
std::string frame(pvn::ddeml::FrameKind kind, uint8_t flags, uint32_t id, std::string item,
                  std::string data = "") {
  std::string out;
  pvn::ddeml::encode_frame(out, kind, flags, CF_TEXT, id, item, data);
  return out;
}

TEST_F(DdeLayer, ServerAnswersWellFormedFramesAndEndsConversationsThatBreakTheOrder) {
  using K = pvn::ddeml::FrameKind;
  constexpr uint8_t kAck = pvn::ddeml::kFlagAck, kData = pvn::ddeml::kFlagData;
  const std::string connect_plant = frame(K::kConnect, 0, 0, "Plant", "TESTSRV");
  std::string accepted;
  pvn::ddeml::encode_frame(accepted, K::kConnectAck, kAck, 0, 0, "", "");
  std::string refused;
  pvn::ddeml::encode_frame(refused, K::kConnectAck, 0, 0, 0, "", "");
  struct Case {
    const char *what;
    std::string sent;
    bool end_sending;
    std::string answer;
    bool ends;
  };
  // The first two rows must get exact answers and keep the connection. The request's reply carries
  // 12.5 and its zero (5 bytes) with ack and data flags; advise and poke are acknowledged; the
  // [NO] execute is answered with flags 0. The remaining rows break the order and must end the
  // conversation after the answer shown.
  const Case cases[] = {
      {"connect, then request", connect_plant + frame(K::kRequest, 0, 7, "FLOW"), false,
       accepted + frame(K::kReply, kAck | kData, 7, "", std::string("12.5", 5)), false},
      {"connect, then advise, poke and a refused execute", connect_plant + frame(K::kAdvStart, 0, 8, "FLOW") +
       frame(K::kPoke, 0, 9, "NOTE", "x") + frame(K::kExecute, 0, 10, "", "[NO]"), false,
       accepted + frame(K::kReply, kAck, 8, "") + frame(K::kReply, kAck, 9, "") + frame(K::kReply, 0, 10, ""), false},
      {"a request before any connect", frame(K::kRequest, 0, 7, "FLOW"), false, "", true},
      {"connect to an unknown topic", frame(K::kConnect, 0, 0, "Other", "TESTSRV"), false, refused, true},
      {"a second connect", connect_plant + connect_plant, false, accepted, true},
      {"a reply sent to the server", connect_plant + frame(K::kReply, kAck, 3, ""), false, accepted, true},
      {"an unknown kind", connect_plant + header(0, 42, 0, 0), false, accepted, true},
      {"a request cut short, then the end", connect_plant + frame(K::kRequest, 0, 7, "FLOW").substr(0, 18),
       true, accepted, true},
  };
  // One server serves every row, so it must survive each broken conversation.
  serve();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_server.types.clear();
    RawClient peer(dir_.path(), "TESTSRV");
    peer.send(c.sent);
    // The last row keeps the 16-byte header and two body bytes. Ending the sending side leaves
    // that request incomplete for good.
    if (c.end_sending) peer.end_sending();
    // Ending rows wait for the close. The others wait for as many bytes as the answer has, since a
    // kept connection never closes.
    EXPECT_TRUE(pump_until([&] { return peer.read() || (!c.ends && peer.received.size() >= c.answer.size()); }));
    EXPECT_EQ(peer.received, c.answer);
    EXPECT_EQ(peer.closed, c.ends);
    if (c.ends) {
      // No broken conversation may reach server_cb with a request.
      const bool request_served = std::find(g_server.types.begin(), g_server.types.end(),
                                            static_cast<uint32_t>(XTYP_REQUEST)) != g_server.types.end();
      EXPECT_FALSE(request_served);
    }
  }
  // The server serves the next client as before.
  HCONV conv = connect();
  ASSERT_NE(conv, 0u);
  HDDEDATA d = DdeClientTransaction(nullptr, 0, conv, hsz("flow"), CF_TEXT, XTYP_REQUEST, 2000, nullptr);
  EXPECT_EQ(text_of(d), "12.5");
}

TEST_F(DdeLayer, DirectoryOthersCanEnterIsRefused) {
  // The pvn-dde directory is made first with mode 0755, so others can enter it.
  ASSERT_EQ(::mkdir((dir_.path() + "/pvn-dde").c_str(), 0755), 0);
  ::chmod((dir_.path() + "/pvn-dde").c_str(), 0755);
  ASSERT_EQ(DdeInitializeA(&g_server_instance, server_cb, APPCLASS_STANDARD, 0), 0u);
  HSZ s = DdeCreateStringHandleA(g_server_instance, "TESTSRV", 0);
  // Registration refuses that directory; after a chmod to 0700, the same handle registers.
  EXPECT_EQ(DdeNameService(g_server_instance, s, 0, DNS_REGISTER), 0u);
  ::chmod((dir_.path() + "/pvn-dde").c_str(), 0700);
  EXPECT_NE(DdeNameService(g_server_instance, s, 0, DNS_REGISTER), 0u);
}

TEST_F(DdeLayer, CallsFromAnotherThreadFail) {
  uint32_t len = 1;
  HSZ h = hsz("FLOW");
  // The client instance was made on the test's thread, so the same query from another thread
  // returns 0 instead of the name's length.
  std::thread([&] { len = DdeQueryStringA(g_client_instance, h, nullptr, 0, 0); }).join();
  EXPECT_EQ(len, 0u);
}

}  // namespace
