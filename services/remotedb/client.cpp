// The client side of the node protocol: see client.h.
#include <array>
#include <asio.hpp>
#if PVN_HAVE_TLS
#include <asio/ssl.hpp>
#include <openssl/crypto.h>
#endif
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "services/remotedb/client.h"

#include "common/name_fold.h"
#include "include/pvn.h"
#include "platform/eventjrnl.h"
#include "platform/nodehost.h"
#include "platform/transport.h"
#include "platform/wait_word.h"
#include "services/config/config.h"
#include "services/wire/wire.h"

namespace pvn::nodeclient {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// TCP or a Unix socket, plain or (TCP only) inside TLS.
using stream_socket = asio::generic::stream_protocol::socket;
#if PVN_HAVE_TLS
using tls_stream = asio::ssl::stream<stream_socket>;
using tls_context = asio::ssl::context;
#else
// A build without TLS (no OpenSSL for it): a node that asks for TLS is
// refused before anything is sent, so no stream of this kind is made; the
// plain socket stands in for its type.
using tls_stream = stream_socket;
struct tls_context {};
#endif

// Statuses of the completion's connection class that this transport gives.
enum : uint16_t {
  kConnectFailed = 1600,     // no connection could be made (other reasons)
  kLost = 1601,              // the connection was lost
  kTimedOut = 1603,          // no answer within the deadline
  kRefused = 1605,           // the node refused the connection
  kClosed = 1606,            // the node closed the connection
  kSendFailed = 1609,        // the request could not be sent
  kUndecodable = 1613,       // the reply did not decode
  kReset = 1617,             // the connection was reset
  kUnresolved = 1618,        // the node's address did not resolve
  kConnectTimedOut = 1622,   // connecting took longer than the deadline
  kVersion = 1625,           // the node speaks another protocol version
  kProtocol = 1636,          // closed after a protocol error (TLS failed)
  kUnreachable = 1671,       // the node's computer cannot be reached
};
constexpr uint16_t kBadArgument = 100;

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMostBackoff{2000};
constexpr std::size_t kReadChunk = 64 * 1024;

void journal(const std::string &text) {
  OstraEventLog(EVENTJRNL_SEVERITY_WARNING, 0, 0, 0, ("pvn node client: " + text).c_str(), 0);
}

// An error of the TLS layer after the handshake: a server that refuses
// the client's certificate says so only then (TLS 1.3), with an alert.
bool tls_error(const std::error_code &ec) {
#if PVN_HAVE_TLS
  return ec.category() == asio::error::get_ssl_category();
#else
  (void)ec;
  return false;
#endif
}

uint16_t status_of(const std::error_code &ec, bool connecting) {
  if (tls_error(ec)) return kProtocol;
  if (ec == asio::error::connection_refused) return kRefused;
  if (ec == asio::error::eof) return kClosed;
  if (ec == asio::error::connection_reset) return kReset;
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) return kUnreachable;
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return kUnresolved;
  if (ec == asio::error::broken_pipe) return kSendFailed;
  return connecting ? kConnectFailed : kLost;
}

// Completion of records: results, status, done. db_wait sleeps on a
// futex word that every completion moves on; a completion makes the wake
// call only when a thread sleeps. (A condition variable would hand its
// mutex back to a woken waiter marked as contended, costing a further
// wake call on every wait.)
struct Completions {
  std::mutex mutex;  // guards outstanding
  std::set<ScadaNode *> outstanding;
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint32_t> sleepers{0};
};
Completions &completions() {
  static Completions c;
  return c;
}

void complete(ScadaNode *node, uint16_t status) {
  Completions &c = completions();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    transport::finish(node, status);
    c.outstanding.erase(node);
  }
  c.sequence.fetch_add(1, std::memory_order_seq_cst);
  if (c.sleepers.load(std::memory_order_seq_cst) != 0) {
    os::wake_word(c.sequence);
  }
}

// Fills a record's items with one status (a request refused or lost as a
// whole keeps no item result of its own).
void fail(ScadaNode *node, uint16_t status) { complete(node, status); }

uint32_t plan_of(const ScadaNode *node) { return node->read_plan; }

// The items each record last read with a read plan: a read of the same
// items names the plan only, and the server takes the items it keeps for
// it. Kept by record; bounded.
struct PlanItems {
  uint32_t plan = 0;
  std::vector<DbAddress> addresses;
};
constexpr std::size_t kMaxPlanRecords = 4096;
struct PlanMemory {
  std::mutex mutex;
  std::map<const ScadaNode *, PlanItems> by_record;
};
PlanMemory &plan_memory() {
  static PlanMemory m;
  return m;
}

bool same_plan_items(const ScadaNode *node, uint32_t plan, uint16_t count) {
  if (plan == 0 || node->fms.addresses == nullptr) return false;
  PlanMemory &m = plan_memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto found = m.by_record.find(node);
  return found != m.by_record.end() && found->second.plan == plan && found->second.addresses.size() == count &&
         (count == 0 || std::memcmp(found->second.addresses.data(), node->fms.addresses, count * sizeof(DbAddress)) == 0);
}

void remember_plan_items(const ScadaNode *node, uint32_t plan, uint16_t count) {
  PlanMemory &m = plan_memory();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (plan == 0 || node->fms.addresses == nullptr) {
    m.by_record.erase(node);
    return;
  }
  if (m.by_record.size() >= kMaxPlanRecords && m.by_record.count(node) == 0) m.by_record.clear();
  PlanItems &items = m.by_record[node];
  if (items.plan == plan && items.addresses.size() == count &&
      (count == 0 || std::memcmp(items.addresses.data(), node->fms.addresses, count * sizeof(DbAddress)) == 0)) {
    return;
  }
  items.plan = plan;
  items.addresses.assign(node->fms.addresses, node->fms.addresses + count);
}

// The record's request as a frame. allow_plan: a read of the items of the
// record's read plan may leave its items out; planned tells whether it did.
uint16_t encode(ScadaNode *node, uint32_t id, bool with_identity, const wire::Identity &identity, bool allow_plan,
                std::vector<uint8_t> &frame, uint16_t &count, bool &planned);

struct Pending {
  ScadaNode *node = nullptr;
  uint16_t count = 0;
  uint8_t code = 0;
  bool planned = false;  // a read that left its plan's items out
  Clock::time_point deadline;
};

// A connection to one node, plain or inside TLS. The event loop connects,
// reads every reply, keeps the deadlines and ends the connection. On a
// ready plain connection (TCP or a Unix socket) the submitting thread
// writes its request itself when nothing else is being written, so that a
// request passes no other thread on its way out; what is shared with the
// submitting threads is guarded by m_.
class Link : public std::enable_shared_from_this<Link> {
 public:
  // host and port of a TCP node; path of a Unix socket (host and port empty).
  Link(asio::io_context &io, std::string name, std::string host, std::string port, std::string path,
       std::chrono::milliseconds timeout, std::shared_ptr<tls_context> tls)
      : io_(io),
        name_(std::move(name)),
        host_(std::move(host)),
        port_(std::move(port)),
        path_(std::move(path)),
        timeout_(timeout),
        tls_context_(std::move(tls)),
        resolver_(io),
        socket_(io),
        deadline_(io) {}

  // What the server said of itself when the connection was greeted;
  // false before the first greeting.
  bool server(ServerInfo &out) const {
    std::lock_guard<std::mutex> lock(server_mutex_);
    if (!greeted_once_) return false;
    out = server_;
    if (out.told) {
      out.uptime_s += static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - greeted_at_).count());
    }
    return true;
  }

  // How the last attempt to connect ended (0: it was greeted).
  uint16_t last_failure() const { return failure_.load(std::memory_order_acquire); }

  // The last stamp a reply of the node carried; false before the first.
  bool stamp(uint32_t &out) const {
    const uint64_t s = stamp_.load(std::memory_order_acquire);
    if ((s >> 32) == 0) return false;
    out = static_cast<uint32_t>(s);
    return true;
  }

  // On the submitting thread: sends the frame at once when the connection
  // is ready and nothing else is being written. False when the request
  // must go by the event loop (send()).
  bool send_direct(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id,
                   const std::vector<uint8_t> &frame) {
    std::unique_lock<std::mutex> lock(m_);
    if (!os::can_send_now() || fd_ < 0 || writing_ || !queued_.empty()) return false;
    const bool start_timer = pend(node, code, count, planned, id);
    std::size_t sent = 0;
    int error = 0;
    while (sent < frame.size()) {
      const long n = os::send_now(fd_, frame.data() + sent, frame.size() - sent, error);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const uint64_t epoch = epoch_;
    const bool rest = error == 0 && sent < frame.size();
    if (rest) queued_.assign(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
    lock.unlock();
    if (start_timer || rest || error != 0) {
      asio::post(io_, [self = shared_from_this(), start_timer, rest, error, epoch] {
        if (start_timer) self->start_deadlines();
        if (epoch != self->epoch()) return;
        if (error != 0) {
          const std::error_code ec(error, asio::error::get_system_category());
          return self->drop(status_of(ec, false), "request not sent: " + ec.message());
        }
        if (rest) {
          std::lock_guard<std::mutex> guard(self->m_);
          self->flush();
        }
      });
    }
    return true;
  }

  // A record's frame on its way: written by this thread when it can, else
  // by the event loop.
  void dispatch(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id,
                const std::vector<uint8_t> &frame) {
    if (send_direct(node, code, count, planned, id, frame)) return;
    asio::post(io_, [self = shared_from_this(), node, code, count, planned, id, frame]() mutable {
      self->send(node, code, count, planned, id, std::move(frame));
    });
  }

  // On the event loop: a frame to send for a record.
  void send(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id, std::vector<uint8_t> frame) {
    if (state_ == State::kIdle && Clock::now() < retry_at_) {
      // The last attempt to connect failed a moment ago: until the
      // backoff has passed, a request ends at once with that failure
      // rather than costing its caller another attempt, and perhaps
      // another deadline.
      return fail(node, last_failure_);
    }
    bool start_timer;
    {
      std::lock_guard<std::mutex> lock(m_);
      start_timer = pend(node, code, count, planned, id);
      queued_.insert(queued_.end(), frame.begin(), frame.end());
      if (state_ == State::kReady) flush();
    }
    if (start_timer) start_deadlines();
    if (state_ == State::kIdle) connect();
  }

  uint32_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Greetings answered and connections ended so far: a caller waiting for
  // the node's first stamp waits for this to move.
  uint64_t attempts() const { return attempts_.load(std::memory_order_acquire); }

  // On the event loop: connects when idle and allowed to, for the node's
  // stamp. Otherwise the attempt is over at once.
  void open() {
    if (state_ == State::kIdle && Clock::now() >= retry_at_) return connect();
    if (state_ != State::kIdle) return;
    attempt_over();
  }

  template <class Predicate>
  bool wait_attempt(Predicate done, std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(attempt_mutex_);
    return attempt_cv_.wait_for(lock, most, done);
  }

 private:
  enum class State { kIdle, kConnecting, kGreeting, kReady };

  // What ended a connection, found while its replies were taken.
  struct Failure {
    uint16_t status = 0;
    std::string reason;
  };

  // With m_ held: the request is pending from now, its deadline running.
  // True when the deadline timer was stopped: the caller starts it, on
  // the loop (start_deadlines).
  bool pend(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id) {
    Pending p;
    p.node = node;
    p.code = code;
    p.count = count;
    p.planned = planned;
    p.deadline = Clock::now() + timeout_;
    pending_.emplace(id, p);
    const bool start_timer = !timer_running_;
    timer_running_ = true;
    return start_timer;
  }

  uint64_t epoch() {
    std::lock_guard<std::mutex> lock(m_);
    return epoch_;
  }

  void attempt_over() {
    {
      std::lock_guard<std::mutex> lock(attempt_mutex_);
      attempts_.fetch_add(1, std::memory_order_release);
    }
    attempt_cv_.notify_all();
  }

  std::string where() const { return path_.empty() ? host_ + ":" + port_ : path_; }

  // Connected: the greeting, directly or after the TLS handshake.
  void connected(uint64_t epoch) {
    std::error_code ignored;
    if (path_.empty()) socket_.set_option(tcp::no_delay(true), ignored);
    if (!tls_context_) {
      // Read and written without blocking, by the loop and by callers.
      socket_.non_blocking(true, ignored);
      return greet();
    }
#if PVN_HAVE_TLS
    // TLS: the node's certificate must be signed by the CA and name the
    // node's host.
    tls_ = std::make_shared<tls_stream>(std::move(socket_), *tls_context_);
    socket_ = stream_socket(io_);
    tls_->set_verify_mode(asio::ssl::verify_peer, ignored);
    tls_->set_verify_callback(asio::ssl::host_name_verification(host_), ignored);
    auto stream = tls_;
    stream->async_handshake(asio::ssl::stream_base::client,
                            [self = shared_from_this(), epoch, stream](const std::error_code &ec) {
                              if (epoch != self->epoch()) return;
                              if (ec) return self->drop(kProtocol, "TLS handshake failed: " + ec.message());
                              self->greet();
                            });
#else
    (void)epoch;
#endif
  }

  // The deadline timer runs while requests are pending or a connection is
  // being made, or were lately: it wakes at the oldest request's deadline
  // (later requests have later ones), so that sending a request costs it
  // nothing. Whoever finds it stopped (timer_running_, under m_) starts
  // it, on the loop.
  void start_deadlines() {
    Clock::time_point first;
    {
      std::lock_guard<std::mutex> lock(m_);
      first = first_deadline();
    }
    watch_deadlines(first == Clock::time_point::max() ? Clock::now() + timeout_ : first);
  }

  // On the loop, with m_ held: the first deadline of the pending requests
  // and of the connection being made; max when there is none.
  Clock::time_point first_deadline() const {
    Clock::time_point first = Clock::time_point::max();
    for (const auto &[id, p] : pending_) first = std::min(first, p.deadline);
    if (state_ == State::kConnecting || state_ == State::kGreeting) first = std::min(first, connect_deadline_);
    return first;
  }

  void watch_deadlines(Clock::time_point when) {
    deadline_.expires_at(when);
    deadline_.async_wait([self = shared_from_this()](const std::error_code &ec) { self->deadline_passed(ec); });
  }

  void deadline_passed(const std::error_code &ec) {
    Clock::time_point first = Clock::time_point::max();
    {
      std::lock_guard<std::mutex> lock(m_);
      if (ec) {
        timer_running_ = false;
        return;
      }
      first = first_deadline();
      if (first == Clock::time_point::max()) {
        // Nothing pending: the timer stops after a deadline's time idle.
        if (idle_ticks_++ >= 1) {
          idle_ticks_ = 0;
          timer_running_ = false;
          return;
        }
      } else {
        idle_ticks_ = 0;
      }
    }
    if (first == Clock::time_point::max()) return watch_deadlines(Clock::now() + timeout_);
    if (first > Clock::now()) return watch_deadlines(first);
    // Replies come in order: when the oldest is late, so is every later
    // one on this connection. They all end now, and the connection with
    // them, so that a late reply can never be taken for a new request.
    const uint16_t status = state_ == State::kReady ? kTimedOut : kConnectTimedOut;
    drop(status, status == kTimedOut
                     ? "no answer within " + std::to_string(timeout_.count()) + " ms"
                     : "connecting took longer than " + std::to_string(timeout_.count()) + " ms");
    watch_deadlines(Clock::now() + timeout_);
  }

  // An attempt to connect has a deadline of its own, whether a request or
  // the node stamp asked for it.
  void connect() {
    state_ = State::kConnecting;
    connect_deadline_ = Clock::now() + timeout_;
    bool start_timer;
    {
      std::lock_guard<std::mutex> lock(m_);
      start_timer = !timer_running_;
      timer_running_ = true;
    }
    if (start_timer) start_deadlines();
    const uint64_t epoch = this->epoch();
    if (!path_.empty()) {
      socket_.async_connect(asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path_)),
                            [self = shared_from_this(), epoch](const std::error_code &ec) {
                              if (epoch != self->epoch()) return;
                              if (ec) return self->drop(status_of(ec, true), "cannot connect: " + ec.message());
                              self->connected(epoch);
                            });
      return;
    }
    resolver_.async_resolve(host_, port_, [self = shared_from_this(), epoch](const std::error_code &ec,
                                                                       tcp::resolver::results_type results) {
      if (epoch != self->epoch()) return;
      if (ec) return self->drop(kUnresolved, "address " + self->host_ + " does not resolve: " + ec.message());
      std::vector<asio::generic::stream_protocol::endpoint> endpoints;
      for (const auto &entry : results) endpoints.emplace_back(entry.endpoint());
      asio::async_connect(self->socket_, endpoints,
                          [self, epoch](const std::error_code &ec, const asio::generic::stream_protocol::endpoint &) {
                            if (epoch != self->epoch()) return;
                            if (ec) return self->drop(status_of(ec, true), "cannot connect: " + ec.message());
                            self->connected(epoch);
                          });
    });
  }

  void greet() {
    state_ = State::kGreeting;
    auto hello = std::make_shared<std::vector<uint8_t>>();
    wire::encode_hello(*hello);
    const uint64_t epoch = this->epoch();
    write_bytes(asio::buffer(*hello), [self = shared_from_this(), hello, epoch](const std::error_code &ec, std::size_t) {
      if (ec && epoch == self->epoch()) self->drop(kSendFailed, "handshake not sent: " + ec.message());
    });
    rx_len_ = 0;
    read(epoch);
  }

  // Writes on the connection, plain or inside TLS. A TLS stream lives
  // until the last of its operations has ended.
  template <class Buffer, class Handler>
  void write_bytes(const Buffer &buffer, Handler handler) {
    if (tls_) {
      auto stream = tls_;
      asio::async_write(*stream, buffer, [stream, handler](const std::error_code &ec, std::size_t n) mutable {
        handler(ec, n);
      });
    } else {
      asio::async_write(socket_, buffer, std::move(handler));
    }
  }

  // On the loop, with m_ held: writes what is queued.
  void flush() {
    if (writing_ || queued_.empty() || state_ != State::kReady) return;
    writing_ = true;
    sending_.swap(queued_);
    queued_.clear();
    write_bytes(asio::buffer(sending_), [self = shared_from_this(), epoch = epoch_](const std::error_code &ec,
                                                                                 std::size_t) {
      if (epoch != self->epoch()) return;
      if (ec) {
        {
          std::lock_guard<std::mutex> lock(self->m_);
          self->writing_ = false;
        }
        return self->drop(status_of(ec, false), "request not sent: " + ec.message());
      }
      std::lock_guard<std::mutex> lock(self->m_);
      self->writing_ = false;
      self->sending_.clear();
      self->flush();
    });
  }

  // The loop reads the connection, plain or inside TLS.
  void read(uint64_t epoch) {
    if (rx_.size() - rx_len_ < kReadChunk) rx_.resize(rx_len_ + 2 * kReadChunk);
    auto handler = [self = shared_from_this(), epoch](const std::error_code &ec, std::size_t n) {
      if (epoch != self->epoch()) return;
      if (ec) {
        return self->drop(status_of(ec, false), (tls_error(ec) ? "TLS failed: " : "connection lost: ") + ec.message());
      }
      self->rx_len_ += n;
      Failure failure;
      if (!self->take(failure)) return self->drop(failure.status, failure.reason);
      self->read(epoch);
    };
    const auto buffer = asio::buffer(rx_.data() + rx_len_, rx_.size() - rx_len_);
    if (tls_) {
      auto stream = tls_;
      stream->async_read_some(buffer, [stream, handler](const std::error_code &ec, std::size_t n) mutable {
        handler(ec, n);
      });
    } else {
      socket_.async_read_some(buffer, std::move(handler));
    }
  }

  // Takes every whole frame received. False when the connection must end.
  bool take(Failure &failure) {
    std::size_t used = 0;
    bool alive = true;
    while (alive && rx_len_ - used >= wire::kHeaderSize) {
      wire::Header h;
      std::string e = wire::decode_header(rx_.data() + used, rx_len_ - used, wire::kMaxReplyFrame, h);
      if (!e.empty()) {
        failure = {kUndecodable, "reply does not decode: " + e};
        return false;
      }
      if (rx_len_ - used - wire::kHeaderSize < h.body_length) break;
      const uint8_t *body = rx_.data() + used + wire::kHeaderSize;
      used += wire::kHeaderSize + h.body_length;
      alive = frame(h, body, h.body_length, failure);
    }
    if (!alive) return false;
    if (used > 0) {
      std::memmove(rx_.data(), rx_.data() + used, rx_len_ - used);
      rx_len_ -= used;
    }
    return true;
  }

  bool frame(const wire::Header &h, const uint8_t *body, std::size_t size, Failure &failure) {
    if (h.type == wire::FrameType::kHelloReply && state_ == State::kGreeting) {
      wire::HelloReply reply;
      if (std::string e = wire::decode_hello_reply(body, size, reply); !e.empty()) {
        failure = {kUndecodable, "handshake reply does not decode: " + e};
        return false;
      }
      if (h.major != wire::kMajor || reply.status == kVersion) {
        failure = {kVersion, "the node speaks protocol version " + std::to_string(h.major) + "." +
                                 std::to_string(h.minor) + ", not " + std::to_string(wire::kMajor)};
        return false;
      }
      // The node refused the connection and says why (1637: this computer's
      // address is not on its allow-list; 1639: it speaks only TLS).
      if (reply.status != 0) {
        failure = {reply.status, "the node refused the connection with status " + std::to_string(reply.status)};
        return false;
      }
      stamp_.store(uint64_t{1} << 32 | reply.stamp, std::memory_order_release);
      {
        std::lock_guard<std::mutex> lock(server_mutex_);
        greeted_once_ = true;
        greeted_at_ = Clock::now();
        server_.told = reply.has_server;
        server_.server = reply.server;
        server_.uptime_s = reply.uptime_s;
      }
      failure_.store(0, std::memory_order_release);
      state_ = State::kReady;
      backoff_ = std::chrono::milliseconds{0};
      {
        std::lock_guard<std::mutex> lock(m_);
        if (!tls_) fd_ = static_cast<intptr_t>(socket_.native_handle());
        flush();
      }
      attempt_over();
      return true;
    }
    if (h.type != wire::FrameType::kReply || h.major != wire::kMajor) {
      failure = {kUndecodable, "unexpected frame from the node"};
      return false;
    }
    Pending p;
    {
      std::lock_guard<std::mutex> lock(m_);
      const auto found = pending_.find(h.id);
      if (found == pending_.end()) {
        failure = {kUndecodable, "reply to no request"};
        return false;
      }
      p = found->second;
      pending_.erase(found);
    }
    wire::ReplyFrame r;
    std::string e = wire::decode_reply(body, size, r);
    if (e.empty() && (r.flags & wire::kPlanUnknown) != 0) {
      // Only a read that left its plan's items out may be told that the
      // plan is not known; said of any other request, sending it again
      // would only draw the same answer.
      if (!p.planned) {
        fail(p.node, kUndecodable);
        failure = {kUndecodable, "the node does not know the plan of a request that sent its items"};
        return false;
      }
      // The server no longer keeps the plan's items: the read goes again
      // with its items (a read changes nothing, so sending it again is safe).
      remember_plan_items(p.node, 0, 0);
      std::vector<uint8_t> again;
      uint16_t count = 0;
      bool planned = false;
      const uint32_t id = next_id();
      if (const uint16_t status = encode(p.node, id, false, wire::Identity{}, false, again, count, planned);
          status != 0) {
        complete(p.node, status);
        return true;
      }
      dispatch(p.node, p.code, p.count, planned, id, again);
      return true;
    }
    if (e.empty() && r.count != p.count && !wire::is_file_request(p.code)) e = "reply of another item count";
    if (!e.empty()) {
      fail(p.node, kUndecodable);
      failure = {kUndecodable, "reply does not decode: " + e};
      return false;
    }
    apply(p, r);
    stamp_.store(uint64_t{1} << 32 | r.stamp, std::memory_order_release);
    return true;
  }

  // The reply's results into the record, then its status and done.
  void apply(const Pending &p, const wire::ReplyFrame &r) {
    ScadaNode *node = p.node;
    if (!wire::is_file_request(p.code)) {
      if (node->fms.errors != nullptr) {
        if (r.errors.empty()) {
          std::memset(node->fms.errors, 0, sizeof(uint16_t) * r.count);
        } else {
          std::memcpy(node->fms.errors, r.errors.data(), sizeof(uint16_t) * r.count);
        }
      }
      if (node->fms.addresses != nullptr && !r.addresses.empty()) {
        std::memcpy(node->fms.addresses, r.addresses.data(), sizeof(DbAddress) * r.count);
      }
      if (!r.names.empty()) {
        for (uint16_t i = 0; i < r.count; ++i) {
          const char *tag = r.names.data() + 2 * std::size_t{i} * wire::kNameBuffer;
          if (node->fms.tag_names != nullptr && node->fms.tag_names[i] != nullptr) {
            std::memcpy(node->fms.tag_names[i], tag, std::strlen(tag) + 1);
          }
          if (node->fms.field_names != nullptr && node->fms.field_names[i] != nullptr) {
            std::memcpy(node->fms.field_names[i], tag + wire::kNameBuffer, std::strlen(tag + wire::kNameBuffer) + 1);
          }
        }
      }
      if (r.data_length > 0 && node->fms.data != nullptr) {
        std::memcpy(node->fms.data, r.data, std::min<std::size_t>(r.data_length, node->fms.bufsize));
      }
      node->fms.pdbsn = r.pdbsn;
      const uint32_t old_plan = plan_of(node);
      node->read_plan = r.plan;
      // A read that kept its plan and its addresses leaves what is
      // remembered for the record as it was.
      const bool unchanged = old_plan == r.plan && r.addresses.empty();
      if ((p.code == PVN_REQ_READ || p.code == PVN_REQ_READ_ASYNC) && !unchanged) {
        remember_plan_items(node, r.plan, r.count);
      }
    }
    complete(node, r.status);
  }

  // On the loop: ends the connection and every request pending on it with
  // one status.
  void drop(uint16_t status, const std::string &reason) {
    std::map<uint32_t, Pending> ended;
    bool connecting;
    {
      std::lock_guard<std::mutex> lock(m_);
      ++epoch_;
      fd_ = -1;
      std::error_code ignored;
      resolver_.cancel();
      socket_.shutdown(asio::socket_base::shutdown_both, ignored);
      socket_.close(ignored);
      rx_len_ = 0;
      socket_ = stream_socket(io_);
      if (tls_) {
        tls_->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
        tls_->lowest_layer().close(ignored);
        tls_.reset();
      }
      queued_.clear();
      writing_ = false;
      connecting = state_ != State::kReady;
      state_ = State::kIdle;
      ended.swap(pending_);
    }
    sending_.clear();
    if (connecting) {
      // The next attempt waits out the backoff; after one that took the
      // whole deadline, at least a deadline's time, so that a node that
      // accepts and never answers costs one deadline, not one per request.
      backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMostBackoff);
      retry_at_ = Clock::now() + (status == kConnectTimedOut ? std::max(backoff_, timeout_) : backoff_);
      last_failure_ = status;
      failure_.store(status, std::memory_order_release);
    }
    // An idle connection that ends loses nothing: only losses are journalled.
    if (!ended.empty() || connecting) {
      journal("node " + name_ + " (" + where() + "): " + reason + " (" + std::to_string(ended.size()) +
              " request(s) end with " + std::to_string(status) + ")");
    }
    for (auto &[id, p] : ended) fail(p.node, status);
    attempt_over();
  }

  asio::io_context &io_;
  std::string name_, host_, port_, path_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<tls_context> tls_context_;
  std::shared_ptr<tls_stream> tls_;
  tcp::resolver resolver_;
  stream_socket socket_;
  asio::steady_timer deadline_;
  State state_ = State::kIdle;
  std::chrono::milliseconds backoff_{0};
  Clock::time_point retry_at_{};
  uint16_t last_failure_ = kConnectFailed;  // how the last attempt to connect ended
  Clock::time_point connect_deadline_{};    // of the attempt being made
  std::vector<uint8_t> sending_;  // the loop's write in progress
  int idle_ticks_ = 0;
  std::vector<uint8_t> rx_;       // the loop's: what it received, rx_len_ bytes
  std::size_t rx_len_ = 0;
  // Guarded by m_:
  std::mutex m_;
  uint64_t epoch_ = 0;                 // moves when a connection ends
  intptr_t fd_ = -1;                   // the ready plain connection, for submitting threads
  std::map<uint32_t, Pending> pending_;
  std::vector<uint8_t> queued_;        // written by the loop after what is being written
  bool writing_ = false;               // the loop writes
  bool timer_running_ = false;         // the deadline timer runs
  std::atomic<uint32_t> next_id_{1};
  std::atomic<uint64_t> stamp_{0};
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint16_t> failure_{0};
  // What the server said of itself at the last greeting.
  mutable std::mutex server_mutex_;
  bool greeted_once_ = false;
  Clock::time_point greeted_at_{};
  ServerInfo server_;
  std::mutex attempt_mutex_;
  std::condition_variable attempt_cv_;
};

// The event loop on a thread of the transport's own, and the links.
class Transport {
 public:
  // The loop's thread gives back OpenSSL's state of its own when it ends.
  Transport()
      : guard_(asio::make_work_guard(io_)), thread_([this] {
          io_.run();
#if PVN_HAVE_TLS
          OPENSSL_thread_stop();
#endif
        }) {}
  ~Transport() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // The link of a node, made on first use and made anew when the node's
  // endpoint has changed (a configuration read again). Null and a status
  // when the node has no usable endpoint. safe_path: the node is on this
  // machine, or its connection runs inside TLS.
  std::shared_ptr<Link> link(const std::string &name, Locate locate, uint16_t &status, bool &safe_path) {
    Endpoint endpoint;
    status = locate(name, endpoint);
    if (status != 0) return nullptr;
    const std::string key = (endpoint.unix_socket ? "unix:" : endpoint.tls ? "tls:" : "tcp:") + endpoint.address +
                            "|" + endpoint.tls_ca + "|" + endpoint.tls_cert + "|" + endpoint.tls_key + "|" +
                            std::to_string(endpoint.timeout.count());
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = links_.find(name);
    if (found != links_.end() && found->second.key == key) {
      safe_path = found->second.safe_path;
      return found->second.link;
    }
    Entry entry;
    entry.key = key;
    if (endpoint.unix_socket) {
      if (endpoint.address.empty() || endpoint.address.size() >= sizeof(asio::detail::sockaddr_un_type{}.sun_path)) {
        status = kConnectFailed;
        return nullptr;
      }
      entry.link = std::make_shared<Link>(io_, name, "", "", endpoint.address, endpoint.timeout, nullptr);
      entry.safe_path = true;
    } else {
      const std::string &text = endpoint.address;
      const std::size_t colon = text.rfind(':');
      if (colon == std::string::npos) {
        status = kUnresolved;
        return nullptr;
      }
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      std::shared_ptr<tls_context> tls;
#if !PVN_HAVE_TLS
      if (endpoint.tls) {
        journal("node " + name + ": TLS is asked for, and this build of pvn has no TLS");
        status = kProtocol;
        return nullptr;
      }
#else
      if (endpoint.tls) {
        tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        std::error_code ec;
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
        if (endpoint.tls_ca.empty()) {
          tls->set_default_verify_paths(ec);
        } else {
          tls->load_verify_file(endpoint.tls_ca, ec);
        }
        if (ec) {
          journal("node " + name + ": TLS CA " + endpoint.tls_ca + ": " + ec.message());
          status = kProtocol;
          return nullptr;
        }
        // A client certificate, for a server that asks for one. The key's
        // contents never reach the journal, only its file's name.
        if (!endpoint.tls_cert.empty()) {
          tls->use_certificate_chain_file(endpoint.tls_cert, ec);
          if (!ec) tls->use_private_key_file(endpoint.tls_key, asio::ssl::context::pem, ec);
          if (ec) {
            journal("node " + name + ": TLS client certificate " + endpoint.tls_cert + " / " + endpoint.tls_key +
                    ": " + ec.message());
            status = kProtocol;
            return nullptr;
          }
        }
      }
#endif
      std::error_code ec;
      const asio::ip::address a = asio::ip::make_address(host, ec);
      entry.safe_path = tls != nullptr || host == "localhost" || (!ec && a.is_loopback());
      entry.link = std::make_shared<Link>(io_, name, host, text.substr(colon + 1), "", endpoint.timeout, tls);
    }
    safe_path = entry.safe_path;
    links_[name] = entry;
    return entry.link;
  }

  std::shared_ptr<Link> find(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = links_.find(name);
    return found == links_.end() ? nullptr : found->second.link;
  }

  asio::io_context &io() { return io_; }

 private:
  struct Entry {
    std::shared_ptr<Link> link;
    std::string key;  // what the endpoint was when the link was made
    bool safe_path = false;
  };
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  std::map<std::string, Entry> links_;
  std::thread thread_;
};

std::mutex transport_mutex;
// Made on first use, ended when the transport is unloaded (a plain
// pointer: no static destructor may run before the unload's).
Transport *transport_instance = nullptr;

void stop_at_exit() { stop(); }

Transport &the_transport() {
  std::lock_guard<std::mutex> lock(transport_mutex);
  if (transport_instance == nullptr) {
    // The loop must end before the error categories of asio and OpenSSL
    // go: they are statics made on first use, destroyed at exit (or at
    // the unload) in the reverse order of their making. Made here first,
    // they outlive a handler registered after them, which ends the loop.
    static const bool registered = [] {
      (void)asio::error::get_misc_category();
      (void)asio::error::get_netdb_category();
      (void)asio::error::get_addrinfo_category();
#if PVN_HAVE_TLS
      (void)asio::error::get_ssl_category();
      (void)asio::ssl::error::get_stream_category();
#endif
      return std::atexit(stop_at_exit) == 0;
    }();
    (void)registered;
    transport_instance = new Transport();
  }
  return *transport_instance;
}

std::string node_name(const char *name) { return names::folded(std::string_view(name, strnlen(name, 8))); }

// The block-administration key, as the library sends it.
uint32_t admin_key() {
  uint32_t key = 0;
  nodehost_admin_key(&key);
  return key;
}

uint16_t encode(ScadaNode *node, uint32_t id, bool with_identity, const wire::Identity &identity, bool allow_plan,
                std::vector<uint8_t> &frame, uint16_t &count, bool &planned) {
  planned = false;
  const uint8_t code = node->request;
  wire::RequestView q;
  q.code = code;
  q.bufsize = node->fms.bufsize;
  if (wire::is_file_request(code)) {
    const auto *p = reinterpret_cast<const char *>(node) + offsetof(ScadaNode, fms);
    q.file_type = std::string_view(p, strnlen(p, 4));
    q.file_name = std::string_view(p + 4, strnlen(p + 4, wire::kMaxFileName));
    q.key = node->admin_key;
    q.bufsize = 0;
  } else {
    const int16_t n = node->fms.count;
    if (n < 0 || n > node->capacity) return kBadArgument;
    q.count = static_cast<uint16_t>(n);
    q.key = node->fms.key;
    q.pdbsn = node->fms.pdbsn;
    q.plan = plan_of(node);
    q.tags = node->fms.tag_names;
    q.fields = node->fms.field_names;
    q.addresses = node->fms.addresses;
    if (code == PVN_REQ_LOOKUP || code == PVN_REQ_ADD_BLOCK || code == PVN_REQ_DELETE_BLOCK) {
      q.flags |= wire::kWithNames;
    }
    if (code != PVN_REQ_READ && code != PVN_REQ_READ_ASYNC && code != PVN_REQ_LOOKUP) {
      q.data = node->fms.data;
      q.data_length = node->fms.data == nullptr ? 0 : node->fms.bufsize;
    }
    if (q.count > 0 && q.addresses == nullptr) return kBadArgument;
    if (allow_plan && (code == PVN_REQ_READ || code == PVN_REQ_READ_ASYNC) && same_plan_items(node, q.plan, q.count)) {
      q.flags |= wire::kPlanItems;
      planned = true;
    }
  }
  if (with_identity) {
    q.flags |= wire::kWithIdentity;
    q.identity = identity;
  }
  count = q.count;
  wire::encode_request(id, q, frame);
  return 0;
}

}  // namespace

void submit(ScadaNode *node, bool with_identity, const wire::Identity &identity, Locate locate) {
  if (node == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(completions().mutex);
    transport::mark_outstanding(node);
    completions().outstanding.insert(node);
  }
  try {
    Transport &t = the_transport();
    uint16_t status = 0;
    bool safe_path = false;
    const std::string name = node_name(node->name);
    std::shared_ptr<Link> link = t.link(name, locate, status, safe_path);
    if (!link) return fail(node, status);
    const uint8_t code = node->request;
    // Writes under an identity and administrative writes travel to
    // another machine only inside TLS (safe_path: the node is on this
    // machine, or its connection runs inside TLS).
    const bool administrative = code == PVN_REQ_ADD_BLOCK || code == PVN_REQ_DELETE_BLOCK ||
                                wire::is_file_request(code) || node->fms.key == admin_key();
    const bool under_identity = with_identity || code == PVN_REQ_WRITE_IDENTITY;
    if (!safe_path && (under_identity || administrative)) return fail(node, TRANSPORT_E_NEEDS_TLS);

    const uint32_t id = link->next_id();
    thread_local std::vector<uint8_t> frame;
    frame.clear();
    uint16_t count = 0;
    bool planned = false;
    if (const uint16_t status = encode(node, id, with_identity, identity, true, frame, count, planned); status != 0) {
      return fail(node, status);
    }
    link->dispatch(node, code, count, planned, id, frame);
  } catch (const std::exception &e) {
    journal(std::string("request not sent: ") + e.what());
    fail(node, kConnectFailed);
  }
}

void wait(ScadaNode *node) {
  if (node == nullptr) return;
  Completions &c = completions();
  for (;;) {
    // A completion after this load moves the word on, so the sleep below
    // returns at once rather than missing it.
    const uint32_t seen = c.sequence.load(std::memory_order_seq_cst);
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.outstanding.count(node) == 0) return;
    }
    c.sleepers.fetch_add(1, std::memory_order_seq_cst);
    os::wait_word(c.sequence, seen);
    c.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }
}

uint16_t stamp(const char *node, uint32_t *stamp, bool connect, Locate locate) {
  if (node == nullptr || stamp == nullptr) return kBadArgument;
  const std::string name = node_name(node);
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(transport_mutex);
    if (transport_instance != nullptr) link = transport_instance->find(name);
  }
  if (link && link->stamp(*stamp)) return 0;
  if (!connect) return NODEHOST_E_NO_STAMP;
  try {
    Transport &t = the_transport();
    uint16_t status = 0;
    bool safe_path = false;
    link = t.link(name, locate, status, safe_path);
    if (!link) return NODEHOST_E_NO_STAMP;
    const uint64_t before = link->attempts();
    asio::post(t.io(), [link] { link->open(); });
    Endpoint endpoint;
    const std::chrono::milliseconds most = locate(name, endpoint) == 0 ? endpoint.timeout : std::chrono::seconds(5);
    link->wait_attempt([&] { return link->attempts() != before; }, most);
    return link->stamp(*stamp) ? 0 : NODEHOST_E_NO_STAMP;
  } catch (const std::exception &e) {
    journal(std::string("no stamp: ") + e.what());
    return NODEHOST_E_NO_STAMP;
  }
}

uint16_t server_info(const char *node, ServerInfo &out, Locate locate) {
  if (node == nullptr) return kBadArgument;
  const std::string name = node_name(node);
  try {
    Transport &t = the_transport();
    uint16_t status = 0;
    bool safe_path = false;
    std::shared_ptr<Link> link = t.link(name, locate, status, safe_path);
    if (!link) return status;
    if (link->server(out)) return 0;
    const uint64_t before = link->attempts();
    asio::post(t.io(), [link] { link->open(); });
    Endpoint endpoint;
    const std::chrono::milliseconds most = locate(name, endpoint) == 0 ? endpoint.timeout : std::chrono::seconds(5);
    link->wait_attempt([&] { return link->attempts() != before; }, most);
    if (link->server(out)) return 0;
    const uint16_t failure = link->last_failure();
    return failure != 0 ? failure : static_cast<uint16_t>(NODEHOST_E_NO_STAMP);
  } catch (const std::exception &e) {
    journal(std::string("no word from the server: ") + e.what());
    return kConnectFailed;
  }
}

void stop() {
  Transport *t = nullptr;
  {
    std::lock_guard<std::mutex> lock(transport_mutex);
    std::swap(t, transport_instance);
  }
  delete t;
}

}  // namespace pvn::nodeclient
