// The node server's guards and its request shell, without sockets: wrong
// administration keys shut an address out for longer each time, a flood of
// log lines of one kind is counted instead of written, no request gets a
// reply larger than its items can fill, and the counters of /metrics add
// up across the event loops' shards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "services/pdb/engine.h"
#include "services/pdb/status.h"
#include "services/wire/wire.h"
#include "tools/pvnd/admin_guard.h"
#include "tools/pvnd/frame_shell.h"
#include "tools/pvnd/log_limiter.h"
#include "tools/pvnd/metrics.h"
#include "tools/pvnd/request_shell.h"
#include "tools/pvnd/server_log.h"

namespace pvn::pvnd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AdminGuard, WrongKeysShutAnAddressOutForLongerEachTime) {
  AdminGuard guard;
  // Time starts at the clock's zero and moves only by the lockouts it is given. Each locked_for
  // check therefore falls on the exact moment a lockout begins or ends.
  Clock::time_point now{};
  // The lockout after each wrong key: five are free, then 1 s doubling up
  // to five minutes.
  const std::vector<Clock::duration> lockouts = {0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s,
                                                 300s, 300s};
  // Each pass makes one more wrong key. The count comes back through failures and is cumulative:
  // the sixth key (i = 5) reports 6 and a 1 s lockout.
  for (std::size_t i = 0; i < lockouts.size(); ++i) {
    unsigned failures = 0;
    EXPECT_EQ(guard.failure("10.0.0.1", now, failures), lockouts[i]) << "wrong key " << i + 1;
    EXPECT_EQ(failures, i + 1);
    EXPECT_EQ(guard.locked_for("10.0.0.1", now), lockouts[i]);
    // For the first five keys the lockout is 0 s, so now does not move. Right after the step,
    // locked_for must already be zero: a lockout ends at its start plus its length, not later.
    now += lockouts[i];
    EXPECT_EQ(guard.locked_for("10.0.0.1", now), 0s) << "the lockout ends on time";
  }
  // Records are kept per address string.
  EXPECT_EQ(guard.locked_for("10.0.0.2", now), 0s) << "another address is not shut out";

  // A right key forgives the address.
  unsigned failures = 0;
  guard.success("10.0.0.1");
  // After success the record is gone, so this wrong key counts as the first, with no lockout.
  EXPECT_EQ(guard.failure("10.0.0.1", now, failures), 0s);
  EXPECT_EQ(failures, 1u);
  // So does an hour without a wrong key.
  for (int i = 0; i < 5; ++i) guard.failure("10.0.0.1", now, failures);
  // The count was 1 and five more keys make six, the first that costs a lockout (1 s, as in the
  // table above).
  EXPECT_EQ(guard.locked_for("10.0.0.1", now), 1s);
  // No wrong key comes in during kForget. The next failure then starts from a count of 1 again.
  now += AdminGuard::kForget;
  EXPECT_EQ(guard.failure("10.0.0.1", now, failures), 0s);
  EXPECT_EQ(failures, 1u);
}

TEST(AdminGuard, ManyAddressesDoNotMakeTheTableGrowWithoutBound) {
  AdminGuard guard;
  Clock::time_point now{};
  unsigned failures = 0;
  // Six wrong keys give this address a lockout before the table fills.
  for (int i = 0; i < 6; ++i) guard.failure("attacker", now, failures);
  for (std::size_t i = 0; i < AdminGuard::kMaxPeers + 10; ++i) {
    // Each peer is 1 ms later than the one before, so the least recent failure is always the
    // lowest-numbered peer still held.
    now += 1ms;
    guard.failure("peer" + std::to_string(i), now, failures);
  }
  // The table stayed within its bound: the first peers, wrong least
  // recently, were let go.
  EXPECT_EQ(guard.failure("peer0", now, failures), 0s);
  // A count of 1 shows that peer0's earlier failure was dropped, not added to.
  EXPECT_EQ(failures, 1u);
}

TEST(LogLimiter, AFloodOfOneKindIsCountedNotWritten) {
  std::vector<std::string> lines;
  // The sink keeps only the text; the level is ignored.
  LogLimiter limiter([&](Level, const std::string &line) { lines.push_back(line); });
  Clock::time_point now{};
  // One hundred lines of the kind "refused", 1 ms apart, all within one window.
  for (int i = 0; i < 100; ++i) {
    limiter.log(Level::kWarning, "refused", "peer " + std::to_string(i) + " refused", now + i * 1ms);
  }
  // A second kind has a budget of its own and is written.
  limiter.log(Level::kWarning, "other", "another kind", now);
  // Lines with an empty kind are never limited, so all 30 are written.
  for (int i = 0; i < 30; ++i) limiter.log(Level::kInfo, {}, "always", now);
  // Only the first kBurst "refused" lines pass. With the 80 counted below, kBurst + 80 = 100.
  EXPECT_EQ(lines.size(), LogLimiter::kBurst + 1 + 30);
  EXPECT_EQ(lines.front(), "peer 0 refused");

  // Within the window nothing more; once it has passed, the count.
  lines.clear();
  // One second in, the window still runs, so no count is written yet.
  limiter.flush(now + 1s);
  EXPECT_TRUE(lines.empty());
  // Past the window, the held-back count comes out as a single line.
  limiter.flush(now + LogLimiter::kWindow + 1s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("80 more line(s) of the kind 'refused'"), std::string::npos) << lines[0];

  // A new window writes again.
  lines.clear();
  // At twice the window a fresh window has begun, so the line is written as is rather than
  // counted.
  limiter.log(Level::kWarning, "refused", "again", now + 2 * LogLimiter::kWindow);
  EXPECT_EQ(lines, std::vector<std::string>{"again"});
}

// The shards are summed; a histogram's buckets are cumulative and end in
// its count; statuses beyond the table's room are counted as "other"; a
// label value is escaped.
TEST(Metrics, ShardsAddUpAndNothingIsLostBeyondTheStatusTable) {
  // Two shards, as two event loops would have. Each one counts on its own, and render sums them.
  Metrics metrics(2);
  metrics.shard(0).reply(0, 5us);      // 10 µs bucket
  metrics.shard(1).reply(0, 300us);    // 0.0005 bucket
  metrics.shard(1).reply(1762, 3s);    // beyond every bound
  metrics.shard(0).request(PVN_REQ_READ);
  metrics.shard(1).request(PVN_REQ_READ);
  // 70 other statuses on one shard: 64 fit its table with 0 and 1762.
  for (uint16_t status = 2000; status < 2070; ++status) metrics.shard(1).reply(status, 1ms);
  metrics.shard(0).received(100);
  metrics.shard(1).received(23);
  // The node name holds a double quote, to test label escaping.
  const std::string page = metrics.render({"1.0.0", "N\"Q", 2, 1.5});
  std::map<std::string, std::string> samples;
  std::istringstream in(page);
  // Each sample line is "name{labels} value". The key is everything before the last space, and the
  // value is what follows it.
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    samples[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
  }
  // The quote in the node name comes out as \" inside the label value.
  EXPECT_EQ(samples["pvnd_build_info{version=\"1.0.0\",node=\"N\\\"Q\"}"], "1");
  EXPECT_EQ(samples["pvnd_connections_open"], "2");
  EXPECT_EQ(samples["pvnd_requests_total{code=\"read\"}"], "2");
  EXPECT_EQ(samples["pvnd_replies_total{status=\"0\"}"], "2");
  EXPECT_EQ(samples["pvnd_replies_total{status=\"1762\"}"], "1");
  EXPECT_EQ(samples["pvnd_bytes_received_total"], "123");
  // 73 replies: the three above plus the 70 statuses from 2000 to 2069.
  EXPECT_EQ(samples["pvnd_frames_total{type=\"reply\"}"], "73");
  EXPECT_EQ(samples["pvnd_request_duration_seconds_bucket{le=\"1e-05\"}"], "1");
  EXPECT_EQ(samples["pvnd_request_duration_seconds_bucket{le=\"0.0005\"}"], "2");
  // 72 = the 5 µs reply + the 300 µs reply + the seventy 1 ms replies. Buckets are cumulative, so
  // each bound includes all the ones below it.
  EXPECT_EQ(samples["pvnd_request_duration_seconds_bucket{le=\"0.001\"}"], "72");
  // The 3 s reply lies above 2.5, so it shows up only in +Inf.
  EXPECT_EQ(samples["pvnd_request_duration_seconds_bucket{le=\"2.5\"}"], "72");
  EXPECT_EQ(samples["pvnd_request_duration_seconds_bucket{le=\"+Inf\"}"], "73");
  EXPECT_EQ(samples["pvnd_request_duration_seconds_count"], "73");
  // Every status counted once: in a slot of its own or as "other".
  uint64_t replies = 0, own = 0;
  for (const auto &[key, value] : samples) {
    // rfind with position 0 is a prefix test: only pvnd_replies_total lines are summed.
    if (key.rfind("pvnd_replies_total{", 0) != 0) continue;
    replies += std::stoull(value);
    if (key != "pvnd_replies_total{status=\"other\"}") ++own;
  }
  EXPECT_EQ(replies, 73u);
  // Exactly kSlots statuses get a line of their own. Shard 1 holds 0, 1762 and kSlots − 2 of the
  // seventy.
  EXPECT_EQ(own, StatusCounts::kSlots);
  // The slots hold kSlots + 1 replies, because status 0 has 2, one from each shard. So "other"
  // gets 73 − kSlots − 1. With 64 slots that is 8 of the seventy.
  EXPECT_EQ(samples["pvnd_replies_total{status=\"other\"}"], std::to_string(72 - StatusCounts::kSlots));
}

TEST(ServerLog, EscapesControlBytesOnly) {
  // Bytes below 0x20, and 0x7f, become \x followed by two lowercase hex digits. Bytes of 0x80 and
  // up, such as UTF-8, pass unchanged, and so does a backslash.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text, UTF-8: Durchfluss \xc3\xa4", "plain text, UTF-8: Durchfluss \xc3\xa4"},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto &c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// Loads the demo database and uses a lookup made through the shell to learn F_CV's address. Tests
// can then build reads with that address.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine_.load_file(PVN_DEMO_DATABASE).status, pdb::kOk);
    // The address of FT101's F_CV (4 bytes), as a lookup gives it.
    wire::RequestFrame q;
    // A lookup's names are packed per item: the tag in one zero-filled slot of kNameBuffer bytes,
    // then the field in the next.
    q.code = PVN_REQ_LOOKUP;
    q.count = 1;
    q.flags = wire::kWithNames;
    q.names.assign(2 * wire::kNameBuffer, 0);
    std::memcpy(q.names.data(), "FT101", 5);
    std::memcpy(q.names.data() + wire::kNameBuffer, "F_CV", 4);
    q.addresses.resize(1);
    std::vector<uint8_t> out;
    // The third argument is 0 here. A later test passes pdb::kAdminOff there to withhold
    // administration.
    ASSERT_EQ(shell_.execute(1, q, 0, out).status, pdb::kOk);
    wire::ReplyFrame reply;
    ASSERT_TRUE(decode(out, reply));
    ASSERT_EQ(reply.addresses.size(), 1u);
    flow_ = reply.addresses[0];
    ASSERT_EQ(flow_.SIZE, 4);
  }

  static bool decode(const std::vector<uint8_t> &out, wire::ReplyFrame &reply) {
    wire::Header h;
    // Only a whole frame passes. The header must decode (bodies up to 1 GiB are allowed), the
    // length must match exactly, and the reply body must decode. An empty string means no error.
    return out.size() >= wire::kHeaderSize && wire::decode_header(out.data(), out.size(), 1u << 30, h).empty() &&
           out.size() == wire::kHeaderSize + h.body_length &&
           wire::decode_reply(out.data() + wire::kHeaderSize, h.body_length, reply).empty();
  }

  // A read of FT101's F_CV, n times over: enough items for a read plan.
  wire::RequestFrame read_of_flow(uint16_t n) const {
    wire::RequestFrame q;
    q.code = PVN_REQ_READ;
    q.count = n;
    // F_CV is 4 bytes, so the buffer is exactly what n items fill.
    q.bufsize = 4u * n;
    q.addresses.assign(n, flow_);
    return q;
  }

  pdb::Engine engine_;
  // Declared after engine_, so the engine is already built when the shell is constructed with a
  // reference to it.
  RequestShell shell_{engine_, 1, wire::kDefaultMaxFrame};
  DbAddress flow_{};
};

TEST_F(Shell, NoReplyIsLargerThanItsItemsCanFill) {
  const struct {
    const char *what;
    uint8_t code;
    int items;
    uint32_t bufsize;
    uint16_t status;
  } cases[] = {
      {"a read of no items asking for 16 MiB", PVN_REQ_READ, 0, 16u << 20, pdb::kBadArgument},
      {"a read of one float asking for 5 bytes", PVN_REQ_READ, 1, 5, pdb::kBadArgument},
      {"a read of one float", PVN_REQ_READ, 1, 4, pdb::kOk},
      {"an asynchronous read asking for more", PVN_REQ_READ_ASYNC, 1, 1u << 20, pdb::kBadArgument},
      {"a write of one float asking for more", PVN_REQ_WRITE, 1, 1u << 20, pdb::kBadArgument},
      {"a read beyond the frame bound", PVN_REQ_READ, 0, 0xFFFFFFFFu, pdb::kBadArgument},
      {"a lookup asking for 16 MiB", PVN_REQ_LOOKUP, 1, 16u << 20, pdb::kOk},
  };
  // A read must ask for exactly what its items fill: one float with 5 bytes is refused, not just
  // one with more. A lookup's buffer size is not checked against its items, so 16 MiB passes
  // there.
  for (const auto &c : cases) {
    wire::RequestFrame q;
    q.code = c.code;
    q.count = static_cast<uint16_t>(c.items);
    q.bufsize = c.bufsize;
    q.addresses.assign(c.items, flow_);
    // Lookups carry names instead. Only the first item's tag and field are filled in.
    if (c.code == PVN_REQ_LOOKUP) {
      q.flags = wire::kWithNames;
      q.names.assign(2 * wire::kNameBuffer * c.items, 0);
      std::memcpy(q.names.data(), "FT101", 5);
      std::memcpy(q.names.data() + wire::kNameBuffer, "F_CV", 4);
    }
    // A write of one float carries its 4 bytes of data.
    if (c.code == PVN_REQ_WRITE) q.data.assign(4, 0);
    std::vector<uint8_t> out;
    const RequestShell::Outcome outcome = shell_.execute(7, q, 0, out);
    EXPECT_EQ(outcome.status, c.status) << c.what;
    wire::ReplyFrame reply;
    ASSERT_TRUE(decode(out, reply)) << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    // Even the refused asks for 16 MiB or 4 GiB get a reply of 200 bytes or less.
    EXPECT_LE(out.size(), 200u) << c.what << ": the reply is no larger than the items";
  }
}

TEST_F(Shell, APlannedReadAskingForAnotherBufferIsSentBackForItsItems) {
  // One hundred items is enough for the engine to return a plan number in the reply.
  wire::RequestFrame q = read_of_flow(100);
  std::vector<uint8_t> out;
  ASSERT_EQ(shell_.execute(1, q, 0, out).status, pdb::kOk);
  wire::ReplyFrame reply;
  ASSERT_TRUE(decode(out, reply));
  ASSERT_NE(reply.plan, 0u);
  // The plan's items, without them: served for their own buffer only.
  for (const uint32_t bufsize : {400u, 16u << 20}) {
    // This request names the plan with kPlanItems and sends no addresses.
    wire::RequestFrame planned;
    planned.code = PVN_REQ_READ;
    planned.flags = wire::kPlanItems;
    planned.count = 100;
    planned.plan = reply.plan;
    planned.bufsize = bufsize;
    out.clear();
    // The outcome is not checked here; the reply's flags and data length are.
    shell_.execute(2, planned, 0, out);
    wire::ReplyFrame again;
    ASSERT_TRUE(decode(out, again));
    // 400 = 100 items × 4 bytes is served. 16 MiB gets kPlanUnknown and no data.
    EXPECT_EQ((again.flags & wire::kPlanUnknown) != 0, bufsize != 400) << bufsize;
    EXPECT_EQ(again.data_length, bufsize == 400 ? 400u : 0u);
  }
}

// The read plans of a connection leave the engine with it.
TEST_F(Shell, AClosedConnectionsPlansLeaveTheEngine) {
  uint32_t plan = 0;
  {
    // A second shell on the same engine, destroyed at the end of this block, taking its plans with
    // it.
    RequestShell connection(engine_, 2, wire::kDefaultMaxFrame);
    wire::RequestFrame q = read_of_flow(100);
    std::vector<uint8_t> out;
    ASSERT_EQ(connection.execute(1, q, 0, out).status, pdb::kOk);
    wire::ReplyFrame reply;
    ASSERT_TRUE(decode(out, reply));
    plan = reply.plan;
    ASSERT_NE(plan, 0u);
  }
  // The engine no longer knows the plan: a read of its items finds none.
  std::vector<uint16_t> errors(100);
  std::vector<uint8_t> data(400);
  // This asks the engine directly, with no shell in between, so only the engine's own plan table
  // is consulted.
  pdb::Request r;
  r.code = PVN_REQ_READ;
  r.count = 100;
  r.errors = errors.data();
  r.data = data.data();
  r.bufsize = 400;
  r.plan = plan;
  r.plan_items = true;
  engine_.handle(r);
  EXPECT_TRUE(r.plan_gone);
}

TEST_F(Shell, AdministrationWithheldByTheServerIsRefusedWhateverTheKey) {
  wire::RequestFrame save;
  save.code = PVN_REQ_SAVE;
  save.key = pdb::kDefaultAdminKey;
  save.file_type = "PDB";
  save.file_name = "x.pdb";
  std::vector<uint8_t> out;
  // Administration is withheld before any key check. That is why admin_refused stays false even
  // though the key is the default one.
  const RequestShell::Outcome withheld = shell_.execute(1, save, pdb::kAdminOff, out);
  EXPECT_EQ(withheld.status, pdb::kAdminOff);
  EXPECT_TRUE(withheld.admin_withheld);
  EXPECT_FALSE(withheld.admin_refused);
  // Reads and lookups never administer; saves and writes may.
  EXPECT_TRUE(RequestShell::may_administer(save));
  wire::RequestFrame read;
  read.code = PVN_REQ_READ;
  EXPECT_FALSE(RequestShell::may_administer(read));
  // The same frame, now a write, is counted as one that may administer.
  read.code = PVN_REQ_WRITE;
  EXPECT_TRUE(RequestShell::may_administer(read));
}


// A connection's frames, with no socket: whole frames in, reply frames out.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine_.load_file(PVN_DEMO_DATABASE).status, pdb::kOk);
    // Every identity check fails with 7301, so every write with identity is refused.
    engine_.set_identity_check([](const pdb::Identity &, std::string &) { return uint16_t{7301}; });
    host_.engine = &engine_;
    host_.guard = &guard_;
    host_.admin_key = true;
    host_.server_name = "pvnd test";
    // Logged lines are collected so tests can check what was written.
    host_.log = [this](Level, const std::string &, const std::string &line) { logged_.push_back(line); };
  }

  std::unique_ptr<FrameShell> shell(bool certified = true) {
    // The guard's records are keyed by "peer" (see the locked_for check below). certified sets
    // whether the peer showed a client certificate.
    return std::make_unique<FrameShell>(host_, 1, ShellPeer{"peer:1", "peer", certified}, counters_);
  }

  static std::vector<uint8_t> hello(uint8_t major = wire::kMajor, uint8_t minor = wire::kMinor) {
    // A hello is a header with no body, holding only the version.
    std::vector<uint8_t> frame(wire::kHeaderSize);
    wire::Header h;
    h.major = major;
    h.minor = minor;
    wire::encode_header(h, frame.data());
    return frame;
  }

  static bool decode(const std::vector<uint8_t> &out, wire::ReplyFrame &reply) {
    wire::Header h;
    return out.size() >= wire::kHeaderSize && wire::decode_header(out.data(), out.size(), 1u << 30, h).empty() &&
           out.size() == wire::kHeaderSize + h.body_length &&
           wire::decode_reply(out.data() + wire::kHeaderSize, h.body_length, reply).empty();
  }

  static std::vector<uint8_t> request(uint32_t id, const wire::RequestView &q) {
    std::vector<uint8_t> frame;
    wire::encode_request(id, q, frame);
    return frame;
  }

  // One frame through the shell: what it said, and its reply frame in out.
  FrameShell::Next feed(FrameShell &shell, const std::vector<uint8_t> &frame, std::vector<uint8_t> &out,
                        std::string &reason) {
    wire::Header h;
    EXPECT_EQ(wire::decode_header(frame.data(), frame.size(), wire::kDefaultMaxFrame, h), "");
    EXPECT_EQ(frame.size(), wire::kHeaderSize + h.body_length);
    out.clear();
    reason.clear();
    // answer either writes a reply into out, or leaves a reason and returns kClose.
    FrameShell::Next next = shell.answer(h, frame.data() + wire::kHeaderSize, out, reason);
    // An offloaded request has no reply yet. run_offloaded fills out, and settle records the
    // outcome. Here both run on the test's own thread.
    if (next == FrameShell::Next::kOffload) {
      const RequestShell::Outcome outcome = shell.run_offloaded(out);
      shell.settle(outcome);
    }
    return next;
  }

  // A greeted shell's answer to a request: its reply's status.
  uint16_t status_of(FrameShell &shell, const wire::RequestView &q) {
    std::vector<uint8_t> out;
    std::string reason;
    // Every request uses id 9, and the reply must echo it.
    EXPECT_NE(feed(shell, request(9, q), out, reason), FrameShell::Next::kClose) << reason;
    wire::Header h;
    wire::ReplyFrame reply;
    EXPECT_EQ(wire::decode_header(out.data(), out.size(), 1u << 30, h), "");
    EXPECT_EQ(h.type, wire::FrameType::kReply);
    EXPECT_EQ(h.id, 9u);
    EXPECT_EQ(wire::decode_reply(out.data() + wire::kHeaderSize, h.body_length, reply), "");
    return reply.status;
  }

  std::unique_ptr<FrameShell> greeted(bool certified = true) {
    auto s = shell(certified);
    std::vector<uint8_t> out;
    std::string reason;
    EXPECT_EQ(feed(*s, hello(), out, reason), FrameShell::Next::kGoOn);
    EXPECT_TRUE(s->greeted());
    return s;
  }

  static wire::RequestView save() {
    wire::RequestView q;
    q.code = PVN_REQ_SAVE;
    q.key = pdb::kDefaultAdminKey;
    q.file_type = "PDB";
    q.file_name = "x.pdb";
    return q;
  }

  pdb::Engine engine_;
  AdminGuard guard_;
  Counters counters_;
  ShellHost host_;
  std::vector<std::string> logged_;
};

TEST_F(Frames, TheHandshakeIsAnsweredOnceAndSaysWhoServes) {
  const struct {
    const char *what;
    uint8_t major, minor;
    uint16_t status;
    bool has_server;
  } cases[] = {
      {"this version", wire::kMajor, wire::kMinor, 0, true},
      {"an older minor version", wire::kMajor, 1, 0, false},
      {"another major version", wire::kMajor + 1, 0, kVersionRefused, false},
  };
  for (const auto &c : cases) {
    auto s = shell();
    std::vector<uint8_t> out;
    std::string reason;
    const FrameShell::Next next = feed(*s, hello(c.major, c.minor), out, reason);
    // Only another major version closes the connection. An older minor version is still greeted.
    EXPECT_EQ(next, c.status == 0 ? FrameShell::Next::kGoOn : FrameShell::Next::kClose) << c.what;
    EXPECT_EQ(s->greeted(), c.status == 0) << c.what;
    wire::Header h;
    wire::HelloReply reply;
    ASSERT_EQ(wire::decode_header(out.data(), out.size(), 1u << 20, h), "") << c.what;
    ASSERT_EQ(h.type, wire::FrameType::kHelloReply) << c.what;
    ASSERT_EQ(wire::decode_hello_reply(out.data() + wire::kHeaderSize, h.body_length, reply), "") << c.what;
    EXPECT_EQ(reply.status, c.status) << c.what;
    // The database serial number is sent even with a refusal.
    EXPECT_EQ(reply.pdbsn, engine_.pdbsn()) << c.what;
    // A client of an older minor version is not told who serves.
    EXPECT_EQ(reply.has_server, c.has_server) << c.what;
    if (c.has_server) {
      EXPECT_EQ(reply.server, "pvnd test");
    }
    if (c.status != 0) {
      EXPECT_NE(reason.find("refused: protocol version"), std::string::npos) << reason;
    }
  }
  // The counters are shared by all three shells, and only the major-version case counts as a
  // refusal.
  EXPECT_EQ(counters_.refusals[static_cast<std::size_t>(Refusal::kVersion)].load(), 1u);
}

// Frames that break the protocol end the connection with no reply.
TEST_F(Frames, FramesOutOfTurnCloseWithoutAReply) {
  wire::RequestView read;
  read.code = PVN_REQ_READ;
  std::vector<uint8_t> reply_frame;
  // A reply frame as if a client had sent one.
  wire::encode_reply(1, wire::ReplyView{}, reply_frame);
  std::vector<uint8_t> other_major = request(1, read);
  other_major[4] = wire::kMajor + 1;  // the header's major version
  // A read whose count claims more items than the frame holds, and one
  // above the protocol's bound.
  DbAddress one{};
  // One item, so that its count field can then be overwritten.
  read.count = 1;
  read.bufsize = 4;
  read.addresses = &one;
  std::vector<uint8_t> past_end = request(1, read);
  past_end[wire::kHeaderSize + 2] = 0x00;
  // The count is the 16-bit value at body offset 2, low byte first: 0x00, 0x10 gives 0x1000 =
  // 4096.
  past_end[wire::kHeaderSize + 3] = 0x10;  // 4096 items
  std::vector<uint8_t> above_bound = past_end;
  // 0x9000 = 36864, above the bound of 32767.
  above_bound[wire::kHeaderSize + 3] = 0x90;  // 36864 items
  const struct {
    const char *what;
    bool greet;
    std::vector<uint8_t> frame;
    const char *reason;
  } cases[] = {
      {"a request before the handshake", false, request(1, read), "malformed frame: request before the handshake"},
      {"a second handshake", true, hello(), "second handshake"},
      {"a reply from the client", true, reply_frame, "malformed frame: a client sent a reply"},
      {"a request of another major version", true, other_major, "malformed frame: version"},
      {"a count past the end of the frame", true, past_end, "malformed frame: item count past the end"},
      {"a count above the bound", true, above_bound, "malformed frame: item count 36864 above 32767"},
  };
  for (const auto &c : cases) {
    auto s = c.greet ? greeted() : shell();
    std::vector<uint8_t> out;
    std::string reason;
    EXPECT_EQ(feed(*s, c.frame, out, reason), FrameShell::Next::kClose) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
    // rfind(reason, 0) == 0 means the reason starts with the expected text.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.what << ": " << reason;
  }
}

TEST_F(Frames, ARequestIsAnsweredAndOneAskingForTooLargeAReplyIsRefused) {
  auto s = greeted();
  const char *tag = "FT101";
  const char *field = "F_CV";
  DbAddress address{};
  wire::RequestView lookup;
  lookup.code = PVN_REQ_LOOKUP;
  lookup.flags = wire::kWithNames;
  lookup.count = 1;
  lookup.tags = &tag;
  lookup.fields = &field;
  lookup.addresses = &address;
  std::vector<uint8_t> out;
  std::string reason;
  // The lookup gets F_CV's real address, which the reads below use.
  ASSERT_EQ(feed(*s, request(3, lookup), out, reason), FrameShell::Next::kGoOn);
  wire::ReplyFrame reply;
  ASSERT_TRUE(decode(out, reply));
  ASSERT_EQ(reply.status, pdb::kOk);
  ASSERT_EQ(reply.addresses.size(), 1u);
  address = reply.addresses[0];
  wire::RequestView read;
  read.code = PVN_REQ_READ;
  read.count = 1;
  read.addresses = &address;
  read.bufsize = 4;
  EXPECT_EQ(status_of(*s, read), pdb::kOk);
  read.bufsize = 16u << 20;
  // The too-large ask is refused with kBadArgument, but the connection stays open: status_of
  // expects no kClose.
  EXPECT_EQ(status_of(*s, read), pdb::kBadArgument);
}

TEST_F(Frames, AdministrationPassesTheServersGateFirst) {
  // The server's own refusals come before the key is looked at.
  host_.admin_key = false;
  // With no administration key configured, the request is refused before the key is looked at.
  EXPECT_EQ(status_of(*greeted(), save()), pdb::kAdminOff);
  host_.admin_key = true;
  // The key is set, but without a client certificate the request is still refused before the key
  // counts.
  EXPECT_EQ(status_of(*greeted(false), save()), pdb::kAdminNeedsCertificate);
  // Each refusal is logged once.
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_NE(logged_[0].find("no administration key"), std::string::npos) << logged_[0];
  EXPECT_NE(logged_[1].find("no client certificate"), std::string::npos) << logged_[1];
  // Wrong keys shut the peer out, past the ones it may give.
  auto s = greeted();
  wire::RequestView wrong = save();
  wrong.key = pdb::kDefaultAdminKey + 1;
  // kFreeFailures + 1 wrong keys: each one is refused, and the last one starts a lockout.
  for (unsigned i = 0; i <= AdminGuard::kFreeFailures; ++i) EXPECT_EQ(status_of(*s, wrong), pdb::kKeyRefused) << i;
  // While locked out, even the right key is throttled.
  EXPECT_EQ(status_of(*s, save()), pdb::kAdminThrottled);
  // The real clock is used here because the shell stamps failures with the current time.
  EXPECT_GT(guard_.locked_for("peer", std::chrono::steady_clock::now()), std::chrono::steady_clock::duration::zero());
}

TEST_F(Frames, ARefusedWriteWithIdentityIsLoggedWithoutItsPassword) {
  auto s = greeted();
  DbAddress address{};
  float value = 1;
  wire::RequestView write;
  write.code = PVN_REQ_WRITE_IDENTITY;
  write.flags = wire::kWithIdentity;
  std::strcpy(write.identity.user, "alice");
  std::strcpy(write.identity.credential, "OPS");
  // The password is copied without a terminator. It must still not reach the log.
  std::memcpy(write.identity.password, "secret", 6);
  write.count = 1;
  write.addresses = &address;
  write.data = reinterpret_cast<const uint8_t *>(&value);
  write.data_length = 4;
  write.bufsize = 4;
  std::vector<uint8_t> out;
  std::string reason;
  // Writes with identity are offloaded, and feed runs them to the end.
  ASSERT_EQ(feed(*s, request(5, write), out, reason), FrameShell::Next::kOffload) << reason;
  wire::ReplyFrame reply;
  ASSERT_TRUE(decode(out, reply));
  // Refused by the identity check set in SetUp.
  EXPECT_NE(reply.status, pdb::kOk);
  ASSERT_FALSE(logged_.empty());
  const std::string &line = logged_.back();
  EXPECT_NE(line.find("write with identity refused"), std::string::npos) << line;
  EXPECT_NE(line.find("user 'alice', credential 'OPS'"), std::string::npos) << line;
  // The user and credential are logged, but the password is not.
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace pvn::pvnd
