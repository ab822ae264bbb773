// A node's session driven by hand, on a clock that moves only when the
// test moves it: the states it goes through when connecting fails, when
// the connection is lost or late, when the node refuses it or does not
// know a read's plan, and what it writes (never a request whose answer
// was lost).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "services/nodeclient/node_session.h"
#include "services/nodeclient/request_encoder.h"
#include "services/wire/frame_reader.h"
#include "services/wire/wire.h"

namespace pvn::nodeclient {
namespace {

using std::chrono::milliseconds;
using State = NodeSession::State;
// The session's timeout. Every deadline in these tests is the start of an attempt, or of the
// oldest outstanding request, plus this.
constexpr milliseconds kTimeout{1000};

// A record of two items, with the arrays a read or a write fills.
struct Record {
  ScadaNode node{};
  DbAddress addresses[2]{};
  // Start at 77 so that a reply writing the items' errors shows;
  // TheGreetingReleasesTheRequestsHeldForIt expects 0 afterwards.
  uint16_t errors[2] = {77, 77};
  // Two items of SIZE 4 fill these 8 bytes, and the test replies carry exactly 8 data bytes.
  uint8_t data[8] = {};

  explicit Record(uint8_t code) {
    node.request = code;
    node.capacity = 2;
    node.fms.count = 2;
    node.fms.addresses = addresses;
    node.fms.errors = errors;
    node.fms.data = data;
    node.fms.bufsize = sizeof data;
    for (int i = 0; i < 2; ++i) {
      addresses[i].MACH = PVN_MACH_FLOAT;
      addresses[i].TYPE = 3;
      addresses[i].IPN = static_cast<int16_t>(i + 1);
      addresses[i].FID = 12;
      addresses[i].SIZE = 4;
    }
  }
  // Called with zero counts as the record goes away, so plan items noted for this node's address
  // do not outlive the record.
  ~Record() { remember_plan_items(&node, 0, 0); }
};

// What the session wrote, frame by frame.
struct Sent {
  wire::FrameType type;
  uint32_t id;
  uint8_t flags;  // of a request
};

class NodeSessionTest : public ::testing::Test {
 protected:
  // The session reads time only through the lambda below, so time moves only when a test changes
  // now.
  Clock::time_point t0 = Clock::time_point(std::chrono::hours(1));
  Clock::time_point now = t0;
  NodeSession session{"N1", "127.0.0.1:5555", kTimeout, [this] { return now; }};
  uint32_t last_id = 0;

  // The record's request, as the client submits it; true: connect.
  bool submit(Record &r) {
    std::vector<uint8_t> frame;
    uint16_t count = 0;
    bool planned = false;
    // The id is kept so tests can build replies addressed to this request.
    last_id = session.next_id();
    EXPECT_EQ(encode(&r.node, last_id, false, wire::Identity{}, true, frame, count, planned), 0);
    return session.submit(&r.node, r.node.request, count, planned, last_id, frame.data(), frame.size());
  }

  // Copies the bytes into the session's receive space and reports them received; false means the
  // session dropped the connection over them.
  bool feed(const std::vector<uint8_t> &bytes) {
    std::memcpy(session.receive_space(bytes.size()), bytes.data(), bytes.size());
    return session.received(bytes.size());
  }

  // Builds a hello reply and overwrites byte 4 of the encoded frame with major. The default,
  // wire::kMajor, gives a greeting the session accepts.
  bool greet(uint16_t status = 0, uint8_t major = wire::kMajor, uint32_t stamp = 42) {
    wire::HelloReply reply;
    reply.status = status;
    reply.stamp = stamp;
    reply.has_server = true;
    reply.server = "pvnd 1.0.0";
    std::vector<uint8_t> frame;
    wire::encode_hello_reply(reply, frame);
    frame[4] = major;
    return feed(frame);
  }

  // Builds a data-only reply (kNoAddresses and kNoErrors are always added) carrying the bytes 1 to
  // 8, stamp 99 and the given plan. count defaults to the 2 items of a Record.
  static std::vector<uint8_t> reply(uint32_t id, uint16_t status, uint16_t count = 2, uint8_t flags = 0,
                                    uint32_t plan = 0) {
    static const uint8_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    wire::ReplyView r;
    r.status = status;
    r.count = count;
    r.flags = flags | wire::kNoAddresses | wire::kNoErrors;
    r.plan = plan;
    r.stamp = 99;
    r.data = values;
    r.data_length = sizeof values;
    std::vector<uint8_t> out;
    wire::encode_reply(id, r, out);
    return out;
  }

  // Connected and greeted, with nothing written left over.
  void ready() {
    ASSERT_TRUE(session.open());
    session.connected();
    ASSERT_TRUE(greet());
    ASSERT_EQ(session.state(), State::kReady);
    // Drains output, ended requests and journal, so whatever a test checks afterwards comes from
    // its own steps alone.
    written();
    ended();
    journal_lines();
  }

  // Decodes everything the session has written, frame by frame. The check that nothing stays
  // buffered proves the output ends on a whole frame.
  std::vector<Sent> written() {
    std::vector<uint8_t> out;
    session.take_output(out);
    wire::FrameReader reader(wire::kMaxReplyFrame);
    reader.append(out.data(), out.size());
    std::vector<Sent> sent;
    wire::Header h;
    const uint8_t *body = nullptr;
    while (reader.next(h, body) == wire::FrameReader::Next::kFrame) {
      Sent s{h.type, h.id, 0};
      if (h.type == wire::FrameType::kRequest) {
        wire::RequestFrame q;
        EXPECT_EQ(wire::decode_request(body, h.body_length, q), "");
        s.flags = q.flags;
      }
      sent.push_back(s);
    }
    EXPECT_EQ(reader.buffered(), 0u);
    return sent;
  }

  std::vector<std::pair<ScadaNode *, uint16_t>> ended() {
    std::vector<Done> done;
    session.take_done(done);
    std::vector<std::pair<ScadaNode *, uint16_t>> out;
    for (const Done &d : done) out.emplace_back(d.node, d.status);
    return out;
  }

  std::size_t journal_lines() {
    std::vector<std::string> lines;
    session.take_journal(lines);
    return lines.size();
  }
};

using Ends = std::vector<std::pair<ScadaNode *, uint16_t>>;

// For each way a connect can fail, the request that started it ends with that status and one
// journal line. The session goes idle and counts the attempt. A second request a millisecond later
// neither connects nor waits, but ends at once with the same status.
TEST_F(NodeSessionTest, AFailedConnectEndsTheRequestAndTheNextWithinTheBackoff) {
  for (const uint16_t status : {kRefused, kUnresolved, kUnreachable, kConnectFailed, kProtocol}) {
    SCOPED_TRACE(status);
    now += std::chrono::hours(1);  // past any backoff of the round before
    Record r(PVN_REQ_READ), s(PVN_REQ_WRITE);
    ASSERT_TRUE(submit(r));
    EXPECT_EQ(session.state(), State::kConnecting);
    const uint64_t attempts = session.attempts();
    session.ended(status, "cannot connect");
    EXPECT_EQ(ended(), (Ends{{&r.node, status}}));
    EXPECT_EQ(journal_lines(), 1u);
    EXPECT_EQ(session.state(), State::kIdle);
    EXPECT_EQ(session.attempts(), attempts + 1);
    EXPECT_EQ(session.last_failure(), status);
    // Within the backoff: no attempt, the same status at once.
    now += milliseconds(1);
    EXPECT_FALSE(submit(s));
    EXPECT_EQ(ended(), (Ends{{&s.node, status}}));
    EXPECT_EQ(session.pending(), 0u);
    EXPECT_TRUE(written().empty());
  }
}

TEST_F(NodeSessionTest, TheBackoffDoublesUpToItsCapAndAGreetingResetsIt) {
  Record r(PVN_REQ_READ);
  // Starting at 100 ms and doubling: 100, 200, 400, 800, 1600, then 3200 is held at the cap of
  // 2000, and it stays there.
  const milliseconds expected[] = {milliseconds(100),  milliseconds(200),  milliseconds(400), milliseconds(800),
                                   milliseconds(1600), milliseconds(2000), milliseconds(2000)};
  ASSERT_TRUE(submit(r));
  for (const milliseconds backoff : expected) {
    session.ended(kRefused, "cannot connect");
    ASSERT_EQ(session.backoff(), backoff);
    ended();
    // One millisecond short of the backoff a submit must not connect; at exactly the backoff it
    // must.
    now += backoff - milliseconds(1);
    EXPECT_FALSE(submit(r)) << "retried before " << backoff.count() << " ms";
    EXPECT_EQ(ended(), (Ends{{&r.node, kRefused}}));
    now += milliseconds(1);
    ASSERT_TRUE(submit(r)) << "not retried after " << backoff.count() << " ms";
  }
  // Reconnected after the backoff: the request waits for the greeting.
  session.connected();
  EXPECT_EQ(written().size(), 1u);  // the hello alone
  ASSERT_TRUE(greet());
  EXPECT_EQ(session.backoff(), milliseconds(0));
  EXPECT_EQ(session.last_failure(), 0);
  ASSERT_TRUE(feed(reply(last_id, 0)));
  EXPECT_EQ(ended(), (Ends{{&r.node, 0}}));
  // A later failure starts from the first backoff again.
  session.ended(kReset, "connection lost");
  ASSERT_TRUE(submit(r));
  session.ended(kRefused, "cannot connect");
  EXPECT_EQ(session.backoff(), milliseconds(100));
}

// The deadline runs from when the attempt began, both while connecting and while waiting for the
// greeting. Once it has ended the request with kConnectTimedOut, the next attempt must wait a
// whole kTimeout, not the 100 ms first backoff.
TEST_F(NodeSessionTest, ConnectingPastTheDeadlineWaitsAWholeDeadlineBeforeTheNextAttempt) {
  Record r(PVN_REQ_READ);
  ASSERT_TRUE(submit(r));
  for (const bool greeting : {false, true}) {
    SCOPED_TRACE(greeting ? "greeting" : "connecting");
    const Clock::time_point began = now;
    if (greeting) session.connected();
    EXPECT_EQ(session.next_deadline(), began + kTimeout);
    // One millisecond before the deadline, tick ends nothing; at the deadline it does.
    now = began + kTimeout - milliseconds(1);
    EXPECT_FALSE(session.tick());
    now = began + kTimeout;
    ASSERT_TRUE(session.tick());
    EXPECT_EQ(ended(), (Ends{{&r.node, kConnectTimedOut}}));
    EXPECT_EQ(session.next_deadline(), Clock::time_point::max());
    // The backoff is short, the deadline is not: no attempt before it.
    now += kTimeout - milliseconds(1);
    EXPECT_FALSE(submit(r));
    EXPECT_EQ(ended(), (Ends{{&r.node, kConnectTimedOut}}));
    now += milliseconds(1);
    ASSERT_TRUE(submit(r));
  }
}

TEST_F(NodeSessionTest, TheGreetingReleasesTheRequestsHeldForIt) {
  Record a(PVN_REQ_READ), b(PVN_REQ_WRITE);
  ASSERT_TRUE(submit(a));
  const uint32_t first = last_id;
  EXPECT_FALSE(submit(b));  // one attempt serves both
  EXPECT_TRUE(written().empty());
  // Connecting writes only the hello. Both requests wait, and the stamp stays unknown until the
  // greeting names one.
  session.connected();
  std::vector<Sent> sent = written();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, wire::FrameType::kHello);
  uint32_t stamp = 0;
  EXPECT_FALSE(session.stamp(stamp));
  ASSERT_TRUE(greet(0, wire::kMajor, 4242));
  EXPECT_TRUE(session.stamp(stamp));
  EXPECT_EQ(stamp, 4242u);
  ServerInfo info;
  ASSERT_TRUE(session.server(info));
  EXPECT_EQ(info.server, "pvnd 1.0.0");
  sent = written();
  ASSERT_EQ(sent.size(), 2u);
  // After the greeting, the held requests are written in the order they were submitted.
  EXPECT_EQ(sent[0].id, first);
  EXPECT_EQ(sent[1].id, last_id);
  // Replies in order; results into the records.
  std::vector<uint8_t> both = reply(first, 0);
  const std::vector<uint8_t> second = reply(last_id, 0);
  both.insert(both.end(), second.begin(), second.end());
  // Both replies arrive in one read, so the session must split them into frames itself.
  ASSERT_TRUE(feed(both));
  EXPECT_EQ(ended(), (Ends{{&a.node, 0}, {&b.node, 0}}));
  // Byte 7 of the data is the 8 the reply carried, and the error set to 77 is now 0. The reply's
  // stamp 99 replaces the greeting's 4242.
  EXPECT_EQ(a.data[7], 8);
  EXPECT_EQ(a.errors[0], 0);
  EXPECT_TRUE(session.stamp(stamp));
  EXPECT_EQ(stamp, 99u);
}

TEST_F(NodeSessionTest, TheNodeRefusingTheConnectionEndsItsRequests) {
  struct Case {
    const char *what;
    uint16_t status;
    uint8_t major;
    uint16_t ends_with;
  };
  const Case cases[] = {
      {"another major version", 0, wire::kMajor + 1, kVersion},
      {"the server says another version", kVersion, wire::kMajor, kVersion},
      {"not on the allow-list", 1637, wire::kMajor, 1637},
      {"TLS only", 1639, wire::kMajor, 1639},
  };
  // Each refusal, whether by major version or by the status in the greeting, makes greet return
  // false. It ends the held write with the listed status, leaves the session idle and grows the
  // backoff, and nothing of the write is sent.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    now += std::chrono::hours(1);
    Record r(PVN_REQ_WRITE);
    const milliseconds backoff = session.backoff();  // grows: no greeting in between
    ASSERT_TRUE(submit(r));
    session.connected();
    written();
    EXPECT_FALSE(greet(c.status, c.major));
    EXPECT_EQ(ended(), (Ends{{&r.node, c.ends_with}}));
    EXPECT_EQ(session.state(), State::kIdle);
    EXPECT_EQ(session.last_failure(), c.ends_with);
    // From 0 the backoff takes its first value; after that it doubles, since no greeting came in
    // between to reset it.
    EXPECT_EQ(session.backoff(), backoff.count() == 0 ? kFirstBackoff : 2 * backoff);
    EXPECT_TRUE(written().empty());  // the write was never sent
    EXPECT_EQ(journal_lines(), 1u);
  }
}

TEST_F(NodeSessionTest, ARequestWhoseAnswerWasLostIsNeverSentAgain) {
  struct Case {
    const char *what;
    uint8_t code;
    bool half_a_reply;  // lost in the middle of its reply
    uint16_t status;
  };
  const Case cases[] = {
      {"write, reset", PVN_REQ_WRITE, false, kReset},
      {"write, closed inside its reply", PVN_REQ_WRITE, true, kClosed},
      {"read, lost inside its reply", PVN_REQ_READ, true, kLost},
  };
  // A request in flight when the connection goes ends with the connection's status and is not
  // queued again, whether its reply never began or half of it had arrived.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ready();
    Record lost(c.code), next(PVN_REQ_READ);
    EXPECT_FALSE(submit(lost));
    const uint32_t lost_id = last_id;
    ASSERT_EQ(written().size(), 1u);
    if (c.half_a_reply) {
      const std::vector<uint8_t> r = reply(lost_id, 0);
      // Half of a reply frame sits in the receive buffer when the connection ends.
      ASSERT_TRUE(feed(std::vector<uint8_t>(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2))));
    }
    session.ended(c.status, "connection lost");
    EXPECT_EQ(ended(), (Ends{{&lost.node, c.status}}));
    EXPECT_EQ(journal_lines(), 1u);
    // A connection that was ready leaves no backoff: the next request
    // connects at once, and only it goes out on the new connection.
    ASSERT_TRUE(submit(next));
    session.connected();
    ASSERT_TRUE(greet());
    const std::vector<Sent> sent = written();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, wire::FrameType::kHello);
    EXPECT_EQ(sent[1].id, last_id);
    // Nothing of the lost reply lingers to be taken for the new one.
    ASSERT_TRUE(feed(reply(last_id, 0)));
    EXPECT_EQ(ended(), (Ends{{&next.node, 0}}));
    session.ended(kClosed, "closed");  // idle: loses nothing, says nothing
    EXPECT_EQ(journal_lines(), 0u);
  }
}

// One deadline covers the connection, and it runs from the oldest request. So b, sent 400 ms
// later, ends at a's deadline too, and both end with kTimedOut.
TEST_F(NodeSessionTest, ALateAnswerEndsEveryRequestOnTheConnection) {
  ready();
  Record a(PVN_REQ_READ), b(PVN_REQ_WRITE);
  const Clock::time_point sent_at = now;
  submit(a);
  now += milliseconds(400);
  submit(b);
  EXPECT_EQ(session.next_deadline(), sent_at + kTimeout);
  now = sent_at + kTimeout - milliseconds(1);
  EXPECT_FALSE(session.tick());
  now = sent_at + kTimeout;
  ASSERT_TRUE(session.tick());
  EXPECT_EQ(ended(), (Ends{{&a.node, kTimedOut}, {&b.node, kTimedOut}}));
  EXPECT_EQ(session.state(), State::kIdle);
  // With nothing outstanding, there is no deadline left for tick to act on.
  EXPECT_FALSE(session.tick());
  // No backoff after a connection that was greeted.
  Record c(PVN_REQ_READ);
  EXPECT_TRUE(submit(c));
}

// The first read sends its items, and the reply names plan 7, which the session keeps for the
// record's node. The second read sends the plan alone. When the node answers kPlanUnknown, the
// request does not end: it goes again under a new id with its items, and only that reply ends it.
TEST_F(NodeSessionTest, AReadWhosePlanTheNodeForgotGoesAgainWithItsItems) {
  ready();
  Record r(PVN_REQ_READ);
  submit(r);
  ASSERT_EQ(written()[0].flags & wire::kPlanItems, 0);
  ASSERT_TRUE(feed(reply(last_id, 0, 2, 0, 7)));  // the node names plan 7
  EXPECT_EQ(plan_of(&r.node), 7u);
  ended();
  submit(r);
  const uint32_t planned_id = last_id;
  std::vector<Sent> sent = written();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].flags & wire::kPlanItems, 0);  // the plan alone
  ASSERT_TRUE(feed(reply(planned_id, 0, 2, wire::kPlanUnknown)));
  EXPECT_TRUE(ended().empty());
  sent = written();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].id, planned_id);
  EXPECT_EQ(sent[0].flags & wire::kPlanItems, 0);  // with its items
  ASSERT_TRUE(feed(reply(sent[0].id, 0)));
  EXPECT_EQ(ended(), (Ends{{&r.node, 0}}));
}

TEST_F(NodeSessionTest, FramesThatDoNotFitEndTheConnection) {
  struct Case {
    const char *what;
    std::function<std::vector<uint8_t>(uint32_t id)> frame;
    bool request_ends_alone;  // the bad reply's request ends before the others
  };
  // In every case the connection ends, the session goes idle, both outstanding requests end with
  // kUndecodable and one journal line is written. Where request_ends_alone is false, only the
  // count and the statuses are checked, not the order.
  const Case cases[] = {
      {"reply to no request", [](uint32_t id) { return reply(id + 100, 0); }, false},
      {"reply of another item count", [](uint32_t id) { return reply(id, 0, 1); }, true},
      {"plan not known, said of a request that sent its items",
       [](uint32_t id) { return reply(id, 0, 2, wire::kPlanUnknown); }, true},
      {"a header that does not decode",
       [](uint32_t id) {
         std::vector<uint8_t> f = reply(id, 0);
         // Flipping every bit of the first header byte leaves a header that does not decode.
         f[0] ^= 0xFF;
         return f;
       },
       false},
      {"a second greeting",
       [](uint32_t) {
         std::vector<uint8_t> f;
         // A greeting on a connection that has already been greeted.
         wire::encode_hello_reply(wire::HelloReply{}, f);
         return f;
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ready();
    Record a(PVN_REQ_READ), b(PVN_REQ_READ);
    submit(a);
    const uint32_t first = last_id;
    submit(b);
    EXPECT_FALSE(feed(c.frame(first)));
    EXPECT_EQ(session.state(), State::kIdle);
    const Ends ends = ended();
    if (c.request_ends_alone) {
      EXPECT_EQ(ends, (Ends{{&a.node, kUndecodable}, {&b.node, kUndecodable}}));
    } else {
      EXPECT_EQ(ends.size(), 2u);
      for (const auto &e : ends) EXPECT_EQ(e.second, kUndecodable);
    }
    EXPECT_EQ(journal_lines(), 1u);
  }
}

}  // namespace
}  // namespace pvn::nodeclient
