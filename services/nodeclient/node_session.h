// One node's connection as a state machine without I/O: the requests
// pending on it, their deadlines, the backoff between attempts to
// connect, the greeting, and the replies. It takes the bytes received and
// the driver's events (connected, connection ended, time passed) and
// gives the bytes to write, the requests that ended, and lines for the
// event journal. Time comes from the clock it is given. Not thread-safe:
// its driver serialises every call.
//
// The rules it keeps: requests are pipelined and answered in order; a
// request that gets no answer within the deadline, or whose connection is
// refused or lost, ends with a connection-class status, and so do all the
// requests pending with it, since the connection ends with them; a request
// whose answer was lost is never sent again (a write might have been
// done); the only request sent again is a read the node answers with
// "plan not known", this time with its items. After a failed attempt to
// connect, requests end at once with that failure until a backoff has
// passed that doubles with each failure up to a cap.
#ifndef PVN_SERVICES_NODECLIENT_NODE_SESSION_H
#define PVN_SERVICES_NODECLIENT_NODE_SESSION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "common/status.h"
#include "services/wire/frame_reader.h"
#include "services/wire/wire.h"

namespace pvn::nodeclient {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

// Statuses of the completion's connection class that the node client
// gives, under the names the client uses; the numbers are the status list's.
enum : uint16_t {
  kConnectFailed = status::kConnection,         // no connection could be made (other reasons)
  kLost = status::kLost,                        // the connection was lost
  kTimedOut = status::kTimedOut,                // no answer within the deadline
  kRefused = status::kRefused,                  // the node refused the connection
  kClosed = status::kClosed,                    // the node closed the connection
  kSendFailed = status::kSendFailed,            // the request could not be sent
  kUndecodable = status::kUndecodable,          // the reply did not decode
  kReset = status::kReset,                      // the connection was reset
  kUnresolved = status::kUnresolved,            // the node's address did not resolve
  kConnectTimedOut = status::kConnectTimedOut,  // connecting took longer than the deadline
  kVersion = status::kVersion,                  // the node speaks another protocol version
  kProtocol = status::kProtocol,                // closed after a protocol error (TLS failed)
  kUnreachable = status::kHostUnreachable,      // the node's computer cannot be reached
};
constexpr uint16_t kBadArgument = status::kBadArgument;

inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline constexpr std::chrono::milliseconds kMostBackoff{2000};

// What the node's server said of itself in the greeting of this
// process's connection to it.
struct ServerInfo {
  bool told = false;         // false: an older server, which does not say
  std::string server;        // its name and version, "pvnd 1.0.0"
  uint64_t uptime_s = 0;     // how long it has served, as of now
};

// A request that ended: its record's results are in place; status and
// done are the driver's to give it.
struct Done {
  ScadaNode *node = nullptr;
  uint16_t status = 0;
};

class NodeSession {
 public:
  enum class State { kIdle, kConnecting, kGreeting, kReady };

  // name: the node's; where: its address, for the journal.
  NodeSession(std::string name, std::string where, std::chrono::milliseconds timeout, Now now);

  State state() const { return state_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Moves when a connection ends: what the driver started for an earlier
  // connection is stale.
  uint64_t epoch() const { return epoch_; }

  uint32_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // A record's request, encoded as frame with id: pending from now, its
  // deadline running. True when the driver must connect (the session was
  // idle). During the backoff after a failed attempt, the request ends at
  // once with that attempt's status.
  bool submit(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id, const uint8_t *frame,
              std::size_t size);

  // For the node's stamp: true when the driver must connect (idle, and no
  // backoff to wait out). Otherwise an idle session's attempt is over at
  // once.
  bool open();

  // The driver's events. connected: the socket (and its TLS) is up, the
  // greeting goes out. ended: the connection could not be made or was
  // lost; every pending request ends with status.
  void connected();
  void ended(uint16_t status, const std::string &reason);

  // Bytes received: receive_space gives room for at least `at_least`,
  // received says how many came. False when the connection must end (the
  // session has ended it: a frame that does not decode, a refusal).
  uint8_t *receive_space(std::size_t at_least) { return reader_.space(at_least); }
  std::size_t receive_room() const { return reader_.space_size(); }
  bool received(std::size_t n);

  // Time passed: true when a deadline has (the session has ended the
  // connection with every request pending on it).
  bool tick();
  // The first deadline of the pending requests and of the attempt to
  // connect; max when there is none.
  Clock::time_point next_deadline() const;

  // What to write now, appended to out (empty while there is nothing).
  bool has_output() const { return !out_.empty(); }
  void take_output(std::vector<uint8_t> &out);
  // The requests that ended and the journal's lines since the last take.
  void take_done(std::vector<Done> &done);
  void take_journal(std::vector<std::string> &lines);

  std::size_t pending() const { return pending_.size(); }
  // Attempts to connect that are over (greeted or failed): a caller
  // waiting for the node's first stamp waits for this to move.
  uint64_t attempts() const { return attempts_.load(std::memory_order_acquire); }
  // How the last attempt to connect ended (0: it was greeted).
  uint16_t last_failure() const { return failure_.load(std::memory_order_acquire); }
  // The last stamp a reply of the node carried; false before the first.
  // Safe from any thread.
  bool stamp(uint32_t &out) const;
  // What the server said of itself at the last greeting; false before it.
  bool server(ServerInfo &out) const;
  // The backoff the next failure waits out at least (0 after a greeting).
  std::chrono::milliseconds backoff() const { return backoff_; }

 private:
  struct Pending {
    ScadaNode *node = nullptr;
    uint16_t count = 0;
    uint8_t code = 0;
    bool planned = false;  // a read that left its plan's items out
    Clock::time_point deadline;
  };

  void pend(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id);
  void start_connecting();
  void end(uint16_t status, const std::string &reason);
  bool frame(const wire::Header &h, const uint8_t *body, std::size_t size);
  bool greeting(const wire::Header &h, const uint8_t *body, std::size_t size);
  void apply(const Pending &p, const wire::ReplyFrame &r);
  void finish(ScadaNode *node, uint16_t status) { done_.push_back({node, status}); }
  void note(const std::string &line) { journal_.push_back("node " + name_ + " (" + where_ + "): " + line); }

  std::string name_, where_;
  std::chrono::milliseconds timeout_;
  Now now_;
  State state_ = State::kIdle;
  uint64_t epoch_ = 0;
  std::chrono::milliseconds backoff_{0};
  Clock::time_point retry_at_{};
  uint16_t last_attempt_ = kConnectFailed;  // how the last attempt to connect ended
  Clock::time_point connect_deadline_{};    // of the attempt being made
  std::map<uint32_t, Pending> pending_;
  std::vector<uint8_t> held_;  // requests written once the greeting is answered
  std::vector<uint8_t> out_;   // to write now
  wire::FrameReader reader_{wire::kMaxReplyFrame};
  std::vector<Done> done_;
  std::vector<std::string> journal_;
  std::string reason_;  // why the last frame ended the connection
  std::atomic<uint32_t> next_id_{1};
  std::atomic<uint64_t> stamp_{0};
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint16_t> failure_{0};
  bool greeted_once_ = false;
  Clock::time_point greeted_at_{};
  ServerInfo server_;
};

}  // namespace pvn::nodeclient

#endif
