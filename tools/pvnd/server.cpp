#include "tools/pvnd/server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/name_fold.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "platform/eventjrnl.h"
#include "services/pdb/engine.h"
#include "services/pdb/status.h"
#include "services/secsvc/identity_check.h"
#include "services/wire/frame_reader.h"
#include "services/wire/wire.h"
#include "tools/pvnd/admin_guard.h"
#include "tools/pvnd/frame_shell.h"
#include "tools/pvnd/http_answer.h"
#include "tools/pvnd/log_limiter.h"
#include "tools/pvnd/metrics.h"
#include "tools/pvnd/request_shell.h"
#include "tools/pvnd/server_log.h"
#include "tools/pvnd/service_manager.h"
#include "tools/pvnd/tls_files.h"

namespace pvn::pvnd {

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using local_stream = asio::local::stream_protocol;
using tls_stream = asio::ssl::stream<tcp::socket>;

// Ends a connection's socket, whatever its kind.
template <class Socket>
void end_socket(Socket &socket) {
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}
void end_socket(tls_stream &stream) {
  std::error_code ignored;
  stream.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

// A refused connection's hello is awaited this long, and at most this many
// refusals answer at once.
constexpr std::chrono::seconds kRefusalDeadline{1};
constexpr int kMostRefusals = 64;

// A frame once begun, and the handshakes after connecting (TLS, then the
// protocol's), must arrive within this time; a reply must be taken by the
// client within it too.
constexpr std::chrono::seconds kFrameDeadline{10};
constexpr std::size_t kReadChunk = 64 * 1024;
// One turn of a connection on its event loop answers at most this many
// frames, or stops once its replies reach this size; its replies are sent
// before it reads or answers more. A client that floods its connection
// waits for itself, and the loop's other connections get their turns.
constexpr int kTurnFrames = 16;
constexpr std::size_t kTurnBytes = 64 * 1024;
// The receive buffer is kept up to this size between frames; a larger one
// (a large frame came) is given back.
constexpr std::size_t kKeptReceive = 4 * kReadChunk;
// The send buffer likewise.
constexpr std::size_t kKeptSend = 1u << 20;
// After SIGTERM, connections have this long to send the replies in
// flight; those still open then are closed, so that a stop never waits
// on a client.
constexpr std::chrono::seconds kStopGrace{5};
// The HTTP listener of /metrics and /health: a connection has this long
// for its request line, the answer and its close; at most this many are
// served at once; after the answer, at most this much more of what the
// client sends is read and dropped (so that the close does not reset the
// answer away), then the connection closes.
constexpr std::chrono::seconds kHttpDeadline{5};
constexpr std::size_t kMostHttpSessions = 16;
constexpr std::size_t kHttpDrain = 64 * 1024;
// What a hello reply says of the server to a client that asks.
constexpr const char *kServerName = "pvnd " PVN_VERSION_STRING;

ServerLog &server_log() {
  static ServerLog instance;
  return instance;
}

LogLimiter &limiter() {
  static LogLimiter instance([](Level level, const std::string &line) { server_log().write(level, line); });
  return instance;
}

// A line that is written whenever its level is kept (start, stop, settings).
void log(Level level, const std::string &message) {
  if (server_log().keeps(level)) limiter().log(level, {}, message, std::chrono::steady_clock::now());
}
// A line of a kind that a flood of clients could repeat: rate-limited.
void log_limited(Level level, const std::string &kind, const std::string &message) {
  if (server_log().keeps(level)) limiter().log(level, kind, message, std::chrono::steady_clock::now());
}

// One allow-list entry: an address and the number of leading bits that
// must match.
struct Range {
  asio::ip::address_v6 address;
  unsigned bits = 128;
};

asio::ip::address_v6 as_v6(const asio::ip::address &a) {
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
}

std::string parse_range(const std::string &text, Range &out) {
  const std::size_t slash = text.find('/');
  std::error_code ec;
  const asio::ip::address a = asio::ip::make_address(text.substr(0, slash), ec);
  if (ec) return "'" + text + "' is not an address";
  out.address = as_v6(a);
  out.bits = 128;
  if (slash != std::string::npos) {
    const unsigned bits = static_cast<unsigned>(std::atoi(text.c_str() + slash + 1));
    if (bits > (a.is_v4() ? 32u : 128u)) return "'" + text + "' has too many prefix bits";
    out.bits = a.is_v4() ? bits + 96 : bits;
  }
  return {};
}

// The ranges of an allow-list; empty: loopback only. Empty, or why not.
std::string allow_list(const std::vector<std::string> &ranges, std::vector<Range> &out) {
  out.clear();
  for (const std::string &range : ranges) {
    Range r;
    if (std::string e = parse_range(range, r); !e.empty()) return "server.allow: " + e;
    out.push_back(r);
  }
  if (out.empty()) {
    for (const char *loopback : {"127.0.0.0/8", "::1"}) {
      Range r;
      parse_range(loopback, r);
      out.push_back(r);
    }
  }
  return {};
}

bool in_range(const asio::ip::address_v6 &a, const Range &r) {
  const auto x = a.to_bytes();
  const auto y = r.address.to_bytes();
  unsigned bits = r.bits;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

std::string parse_endpoint(const std::string &text, tcp::endpoint &out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "'" + text + "' must have the form host:port";
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  std::error_code ec;
  const asio::ip::address a = asio::ip::make_address(host, ec);
  if (ec) return "'" + text + "': the host must be an IP address";
  out = tcp::endpoint(a, static_cast<unsigned short>(std::atoi(text.c_str() + colon + 1)));
  return {};
}

// The metrics listener on an address that is not loopback: a word of
// warning, else empty.
std::string metrics_warning(const ServerSettings &settings) {
  tcp::endpoint endpoint;
  if (settings.server.metrics.empty() || !parse_endpoint(settings.server.metrics, endpoint).empty() ||
      endpoint.address().is_loopback()) {
    return {};
  }
  return "server.metrics " + settings.server.metrics +
         " is not a loopback address: its plain HTTP is open to every machine that reaches it (it serves"
         " counters only; keep it on 127.0.0.1)";
}

// Connections served at once, in all and per TCP peer address. A slot is
// taken when a connection is accepted (before its TLS handshake) and given
// back when it ends, whatever way.
class Slots {
 public:
  Slots(uint32_t most, uint32_t most_per_peer) : most_(most), most_per_peer_(most_per_peer) {}

  // Empty when taken, else why not (and which limit, in limit). peer
  // empty: not counted per peer.
  std::string take(const std::string &peer, Refusal &limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit = Refusal::kMaxConnections;
    if (total_ >= most_) return std::to_string(most_) + " connections already (server.max_connections)";
    if (!peer.empty()) {
      uint32_t &mine = per_peer_[peer];
      if (mine >= most_per_peer_) {
        limit = Refusal::kMaxPerPeer;
        return std::to_string(mine) + " connections from this address already (server.max_connections_per_peer)";
      }
      ++mine;
    }
    ++total_;
    return {};
  }
  // True when it was the last connection.
  bool give(const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!peer.empty()) {
      const auto found = per_peer_.find(peer);
      if (found != per_peer_.end() && --found->second == 0) per_peer_.erase(found);
    }
    return --total_ == 0;
  }
  uint32_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }

 private:
  std::mutex mutex_;
  uint32_t most_, most_per_peer_;
  uint32_t total_ = 0;
  std::map<std::string, uint32_t> per_peer_;
};

// What a connection needs of the server, whatever its socket.
struct Shared {
  ShellHost host;  // the engine (once loaded), the guard of administration
  asio::thread_pool *workers = nullptr;  // for the checks of identities
  const ServerSettings *settings = nullptr;
  std::atomic<uint64_t> sessions{1};
  Slots *slots = nullptr;
  AdminGuard guard;
  // Called (on the loop of the connection) when the last connection has ended.
  void (*all_gone)() = nullptr;
};

// One taken slot, given back when the last owner lets it go.
class Slot {
 public:
  Slot(Shared &shared, std::string peer) : shared_(shared), peer_(std::move(peer)) {}
  ~Slot() {
    if (shared_.slots->give(peer_) && shared_.all_gone) shared_.all_gone();
  }
  Slot(const Slot &) = delete;
  Slot &operator=(const Slot &) = delete;

 private:
  Shared &shared_;
  std::string peer_;
};

// Memory that closed connections gave back goes back to the system.
void give_back_memory() { ::malloc_trim(0); }

// A connection closed for what its peer sent is a warning; for time
// running out or the network, a note.
Level closing_level(const std::string &reason) {
  return reason.rfind("malformed frame", 0) == 0 || reason.rfind("refused", 0) == 0 ||
                 reason.rfind("second handshake", 0) == 0
             ? Level::kWarning
             : Level::kInfo;
}

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void stop() = 0;
};

template <class Socket>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Socket>> {
 public:
  // counters: the shard of the connection's event loop.
  Connection(Shared &shared, Socket socket, ShellPeer peer, std::unique_ptr<Slot> slot, Counters &counters)
      : shared_(shared),
        counters_(counters),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        slot_(std::move(slot)),
        shell_(shared.host, shared.sessions.fetch_add(1), std::move(peer), counters) {}

  void start() {
    arm("no handshake", kFrameDeadline);
    read();
  }

  // Shutting down: an idle connection closes now, a busy one after its
  // replies have gone out.
  void stop() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kBusy) return self->enter(State::kDraining);
      if (self->state_ != State::kDraining) self->close({});
    });
  }

 private:
  // Where the connection is, and the moves it may make (allowed()):
  //   kHandshake -> kOpen      the hello was answered and accepted
  //   kHandshake -> kBusy      the hello's reply is sent (one refused closes after it)
  //   kOpen      -> kBusy      replies are sent, or a write with identity is on a worker
  //   kBusy      -> kOpen      they went out, or the worker's reply is back
  //   kBusy      -> kDraining  the server stops: the replies in flight still go out
  //   any        -> kClosed    the peer left or broke the protocol, a deadline
  //                            passed, the server stops, the replies went out
  //                            while draining; nothing leaves kClosed
  // Frames are read only in kHandshake and kOpen; the requests received
  // while draining are answered, but no more are read.
  enum class State { kHandshake, kOpen, kBusy, kDraining, kClosed };
  static constexpr bool allowed(State from, State to) {
    switch (from) {
      case State::kHandshake:
        return to == State::kOpen || to == State::kBusy || to == State::kClosed;
      case State::kOpen:
        return to == State::kBusy || to == State::kClosed;
      case State::kBusy:
        return to == State::kOpen || to == State::kDraining || to == State::kClosed;
      case State::kDraining:
        return to == State::kClosed;
      case State::kClosed:
        return false;
    }
    return false;
  }
  void enter(State next) {
    assert(allowed(state_, next));
    state_ = next;
  }
  bool busy() const { return state_ == State::kBusy || state_ == State::kDraining; }

  // The connection's one deadline: a frame begun, a handshake awaited, a
  // reply the client has not taken, or the idle time (kNoDeadline: none
  // runs). Moving it later costs no system call: the timer, while it runs,
  // wakes at the time it was set for (never more than kFrameDeadline ahead)
  // and looks again. Only a deadline earlier than that sets the timer again.
  static constexpr std::chrono::steady_clock::time_point kNoDeadline = std::chrono::steady_clock::time_point::max();
  void arm(const char *reason, std::chrono::steady_clock::duration within) {
    deadline_ = std::chrono::steady_clock::now() + within;
    reason_ = reason;
    if (!timer_running_ || deadline_ < timer_at_) watch(deadline_);
  }
  void disarm() { deadline_ = kNoDeadline; }

  // Nothing in flight: the idle time runs, when one is set.
  void arm_idle() {
    const uint32_t idle = shared_.settings->server.idle_timeout_s;
    if (idle == 0) return disarm();
    arm(kIdle, std::chrono::seconds(idle));
  }

  void watch(std::chrono::steady_clock::time_point when) {
    timer_running_ = true;
    timer_at_ = std::min(when, std::chrono::steady_clock::now() + kFrameDeadline);
    timer_.expires_at(timer_at_);  // a wait pending ends as cancelled
    timer_.async_wait([self = this->shared_from_this()](const std::error_code &ec) {
      // Cancelled: the connection closed, or the timer was set again.
      if (ec) return;
      self->timer_running_ = false;
      if (self->state_ == State::kClosed || self->deadline_ == kNoDeadline) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->close(self->reason_);
      self->watch(self->deadline_);
    });
  }

  void close(const std::string &reason) {
    if (state_ == State::kClosed) return;
    enter(State::kClosed);
    if (!reason.empty()) {
      log_limited(closing_level(reason), "connection closed", shell_.peer().name + ": connection closed: " + reason);
    }
    end_socket(socket_);
    disarm();
    std::error_code ignored;
    timer_.cancel(ignored);
  }

  void read() {
    if (state_ == State::kClosed) return;
    // The buffer only grows (to a frame and a chunk at most) while frames
    // come. Once empty, a buffer grown for a large frame is given back.
    rx_.trim(kKeptReceive);
    uint8_t *space = rx_.space(kReadChunk);
    socket_.async_read_some(asio::buffer(space, rx_.space_size()),
                            [self = this->shared_from_this()](const std::error_code &ec, std::size_t n) {
                              self->rx_.commit(n);
                              self->counters_.received(n);
                              if (ec) {
                                if (self->rx_.buffered() > 0) {
                                  self->close(ec == asio::error::eof ? "closed by the client inside a frame"
                                                                     : ec.message());
                                } else {
                                  self->close({});
                                }
                                return;
                              }
                              self->process();
                            });
  }

  // Answers the whole frames received, a turn's worth at most, then
  // writes their replies at once.
  void process() {
    if (state_ == State::kClosed) return;
    bool close_after = false;
    bool offload = false;
    int frames = 0;
    rx_.set_max_body(shared_.settings->server.max_frame_bytes);
    while (!close_after && frames < kTurnFrames && out_.size() < kTurnBytes) {
      wire::Header h;
      const uint8_t *body = nullptr;
      const wire::FrameReader::Next whole = rx_.next(h, body);
      if (whole == wire::FrameReader::Next::kBad) {
        counters_.frame(Frame::kMalformed);
        return close("malformed frame: " + rx_.error());
      }
      if (whole == wire::FrameReader::Next::kMore) break;
      ++frames;
      std::string reason;
      const FrameShell::Next next = shell_.answer(h, body, out_, reason);
      close_after = next == FrameShell::Next::kClose;
      if (!reason.empty()) {
        if (out_.empty()) return close(reason);
        log_limited(closing_level(reason), "connection closed", shell_.peer().name + ": " + reason);
      }
      if (next == FrameShell::Next::kOffload) {
        offload = true;
        break;
      }
    }
    if (state_ == State::kHandshake && shell_.greeted()) enter(State::kOpen);
    if (offload) return hand_over();
    if (out_.empty()) {
      if (rx_.buffered() == 0 && state_ == State::kOpen) {
        arm_idle();
      } else if (frames > 0 || deadline_ == kNoDeadline || reason_ == kIdle) {
        if (shell_.greeted()) {
          arm("frame not completed in time", kFrameDeadline);
        } else {
          arm("no handshake", kFrameDeadline);
        }
      }
      // Draining: the requests received are answered, no more are read.
      if (state_ == State::kDraining) return close({});
      return read();
    }
    if (!busy()) enter(State::kBusy);
      write(close_after);
    }

  // Busy no longer: the replies went out, or a worker's came back.
  void done() {
    if (state_ == State::kBusy) enter(State::kOpen);
  }

  // A write with identity on a worker. Its reply follows those of the
  // frames before it; the loop then goes on with the frames after it. The
  // loop is kept running until it is back.
  void hand_over() {
    if (!busy()) enter(State::kBusy);
    disarm();
    auto work = asio::make_work_guard(socket_.get_executor());
    asio::post(*shared_.workers, [self = this->shared_from_this(), work, out = std::move(out_)]() mutable {
      const RequestShell::Outcome outcome = self->shell_.run_offloaded(out);
      asio::post(work.get_executor(), [self, work, outcome, out = std::move(out)]() mutable {
        self->shell_.settle(outcome);
        if (self->state_ == State::kClosed) return;
        self->done();
        self->out_ = std::move(out);
        self->process();
      });
    });
    out_.clear();
  }

  void write(bool close_after) {
    arm("the client does not take its replies", kFrameDeadline);
    sending_.swap(out_);
    out_.clear();
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = this->shared_from_this(), close_after](const std::error_code &ec, std::size_t n) {
                        self->counters_.sent(n);
                        self->sending_.clear();
                        if (self->sending_.capacity() > kKeptSend) std::vector<uint8_t>().swap(self->sending_);
                        if (self->out_.capacity() > kKeptSend) std::vector<uint8_t>().swap(self->out_);
                        self->shell_.trim();
                        self->disarm();
                        if (ec) return self->close(ec.message());
                        if (close_after) return self->close({});
                        if (self->state_ == State::kDraining && self->rx_.buffered() == 0) return self->close({});
                        self->done();
                        self->process();
                      });
  }

  static constexpr const char *kIdle = "idle for longer than server.idle_timeout_s";

  Shared &shared_;
  Counters &counters_;
  Socket socket_;
  asio::steady_timer timer_;  // the deadline's
  std::chrono::steady_clock::time_point deadline_ = kNoDeadline;
  std::chrono::steady_clock::time_point timer_at_{};  // when the running timer wakes
  const char *reason_ = "";
  bool timer_running_ = false;
  std::unique_ptr<Slot> slot_;
  FrameShell shell_;
  wire::FrameReader rx_{wire::kDefaultMaxFrame};  // the bytes received and not yet taken
  std::vector<uint8_t> out_, sending_;
  State state_ = State::kHandshake;
};

class Server {
 public:
  // Connections are spread over event loops of one thread each, so that a
  // request is read, answered and its reply written by one thread with no
  // hand-over: the loop of the acceptors and signals, and more up to the
  // machine's cores (at most 4 in all).
  explicit Server(const ServerSettings &settings)
      : settings_(settings),
        slots_(settings.server.max_connections, settings.server.max_connections_per_peer),
        io_(1),
        signals_(io_, SIGTERM, SIGINT),
        hangup_(io_, SIGHUP),
        tick_(io_),
        watchdog_(io_),
        linger_(io_) {
    shared_.settings = &settings_;
    shared_.slots = &slots_;
    shared_.host.guard = &shared_.guard;
    shared_.host.admin_key = settings_.admin_key.has_value();
    shared_.host.max_frame_bytes = settings_.server.max_frame_bytes;
    shared_.host.server_name = kServerName;
    shared_.host.log = [](Level level, const std::string &kind, const std::string &line) {
      if (server_log().keeps(level)) limiter().log(level, kind, line, std::chrono::steady_clock::now());
    };
    shared_.all_gone = give_back_memory;
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 1; i < n; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*loops_.back()));
    }
    // A shard of counters for each loop: shard 0 is the acceptors' loop's.
    metrics_ = std::make_unique<Metrics>(n);
  }

  // The loop for the next connection, in turn.
  asio::io_context::executor_type next_loop() {
    const std::size_t k = next_loop_++ % (loops_.size() + 1);
    return k == 0 ? io_.get_executor() : loops_[k - 1]->get_executor();
  }

  std::string bind() {
    if (std::string e = allow_list(settings_.server.allow, allow_); !e.empty()) return e;
    for (const std::string &address : settings_.server.listen) {
      tcp::endpoint endpoint;
      if (std::string e = parse_endpoint(address, endpoint); !e.empty()) return "server.listen: " + e;
      auto acceptor = std::make_unique<Acceptor>(io_);
      std::error_code ec;
      acceptor->socket.open(endpoint.protocol(), ec);
      if (!ec) acceptor->socket.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->socket.bind(endpoint, ec);
      if (!ec) acceptor->socket.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return "cannot listen on " + address + ": " + ec.message();
      tcp_.push_back(std::move(acceptor));
    }
    if (!settings_.socket.empty()) {
      if (std::string e = bind_socket(); !e.empty()) return e;
    }
    if (!settings_.server.metrics.empty()) {
      const std::string &address = settings_.server.metrics;
      tcp::endpoint endpoint;
      if (std::string e = parse_endpoint(address, endpoint); !e.empty()) return "server.metrics: " + e;
      http_ = std::make_unique<Acceptor>(io_);
      std::error_code ec;
      http_->socket.open(endpoint.protocol(), ec);
      if (!ec) http_->socket.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) http_->socket.bind(endpoint, ec);
      if (!ec) http_->socket.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return "cannot serve metrics on " + address + ": " + ec.message();
    }
    if (!settings_.server.tls_cert.empty()) {
      if (std::string e = make_tls(settings_.server, tls_); !e.empty()) return e;
    }
    tls_files_ = settings_.server;
    return {};
  }

  // Before and after the process leaves the terminal (a fork): the event
  // loops' descriptors are made again in the child.
  void notify_fork(asio::execution_context::fork_event event) {
    io_.notify_fork(event);
    for (auto &loop : loops_) loop->notify_fork(event);
  }

  int run() {
    workers_ = std::make_unique<asio::thread_pool>(1);
    shared_.workers = workers_.get();
    service::status("loading " + settings_.database);
    auto engine = load(true);
    if (!engine) {
      service::status("the database " + settings_.database + " does not load");
      return 1;
    }
    shared_.host.engine = engine.get();
    engine->set_scan_observer([metrics = metrics_.get()](std::chrono::nanoseconds took) { metrics->scan_cycle(took); });
    for (auto &acceptor : tcp_) accept_tcp(*acceptor);
    if (unix_) accept_unix();
    if (http_) accept_http();
    signals_.async_wait([this](const std::error_code &ec, int signal) {
      if (!ec) stop(signal);
    });
    on_hangup();
    log(Level::kInfo, startup_line());
    if (!settings_.admin_key) {
      log(Level::kWarning,
          "no administration key is configured ([pdb] admin_key): block administration, saves and reloads"
          " are refused to every client");
    }
    if (std::string w = metrics_warning(settings_); !w.empty()) log(Level::kWarning, w);
    // The listeners were bound before, and accept from here on: their
    // queues hold what came meanwhile.
    service::ready(serving_status());
    tick();
    const auto interval = service::watchdog_interval();
    if (interval.count() > 0) ping(interval / 2);
    std::vector<std::thread> threads;
    for (auto &loop : loops_) threads.emplace_back([&loop] { loop->run(); });
    io_.run();
    for (std::thread &t : threads) t.join();
    workers_->join();
    if (unix_) {
      std::error_code ec;
      fs::remove(settings_.socket, ec);
    }
    limiter().flush(std::chrono::steady_clock::now(), true);
    log(Level::kInfo, "stopped");
    return 0;
  }

  // The database, for a check or to serve. Null when it does not load
  // (the reason is logged).
  std::unique_ptr<pdb::Engine> load(bool scan, std::string *why = nullptr) const {
    pdb::EngineOptions options;
    options.directory = fs::path(settings_.database).parent_path().string();
    options.admin_key = settings_.admin_key.value_or(pdb::kDefaultAdminKey);
    options.max_memory = settings_.max_memory;
    options.identity_areas = settings_.identity_areas;
    options.legacy = settings_.legacy;
    options.scan_thread = scan;
    options.seed = static_cast<uint32_t>(std::hash<std::string>{}(names::folded(settings_.node)));
    auto engine = std::make_unique<pdb::Engine>(options);
    const pdb::LoadResult loaded = engine->load_file(settings_.database);
    if (loaded.status != pdb::kOk) {
      const std::string reason = loaded.message.empty() ? "the database does not load" : loaded.message;
      if (why != nullptr) {
        *why = reason;
      } else {
        log(Level::kError, reason);
      }
      return nullptr;
    }
    engine->set_log([](const std::string &message) { log(Level::kInfo, message); });
    engine->set_identity_check(secsvc::check_identity);
    // Writes under a user's identity are checked here, by the engine's
    // security check, whatever the client checked; each one, accepted or
    // refused, goes to the audit trail first: one the trail cannot record
    // is refused (1778) and the reason logged.
    engine->set_audit([node = settings_.node](const pdb::AuditEntry &entry) {
      const uint16_t status = alarmsvc_audit_write(entry.user.c_str(), node.c_str(), entry.tag.c_str(),
                                                   entry.field.c_str(), entry.outcome);
      if (status == 0) return true;
      const std::string why = "a write with identity by " +
                              (entry.user.empty() ? std::string("an unknown user") : entry.user) + " to " +
                              entry.tag + "." + entry.field +
                              " is refused: the audit trail could not record it (alarm services status " +
                              std::to_string(status) + ")";
      log(Level::kError, why);
      (void)OstraEventLog(EVENTJRNL_SEVERITY_ERROR, 0, status, 0, why.c_str(), 0);
      return false;
    });
    return engine;
  }

 private:
  // A listening socket, and the pause it takes when accepting fails (the
  // process is out of descriptors): it does not spin.
  struct Acceptor {
    explicit Acceptor(asio::io_context &io) : socket(io), pause(io) {}
    tcp::acceptor socket;
    asio::steady_timer pause;
    std::chrono::milliseconds backoff{0};
  };

  // Every few seconds: the counts of log lines left out, memory that
  // closed connections gave back goes back to the system, and the service
  // manager hears how many connections are served.
  void tick() {
    tick_.expires_after(std::chrono::seconds(5));
    tick_.async_wait([this](const std::error_code &ec) {
      if (ec || stopping_) return;
      limiter().flush(std::chrono::steady_clock::now());
      give_back_memory();
      const uint32_t connections = slots_.count();
      if (connections != reported_connections_) {
        reported_connections_ = connections;
        service::status(serving_status());
      }
      tick();
    });
  }

  // SIGHUP: the configuration is read again for the TLS files and the
  // allow-list, which new connections get; open connections go on as they
  // are. A reload that fails in any part changes nothing and says why. The
  // log file is opened again (it may have been rotated).
  void on_hangup() {
    hangup_.async_wait([this](const std::error_code &ec, int) {
      if (ec || stopping_) return;
      if (std::string e = server_log().reopen(); !e.empty()) log(Level::kError, e);
      reload();
      on_hangup();
    });
  }

  void reload() {
    if (settings_.config_file.empty()) {
      log(Level::kWarning, "SIGHUP: no configuration file to read again (serving the built-in demo)");
      return;
    }
    const auto refused = [this](const std::string &why) {
      log(Level::kError, "SIGHUP: reload of " + settings_.config_file + " refused, the settings in force stay: " + why);
      service::status(serving_status());
    };
    service::status("reloading " + settings_.config_file);
    const config::LoadResult loaded = config::load_file(settings_.config_file);
    if (!loaded.ok()) return refused(loaded.error);
    ServerSettings fresh;
    if (std::string e = settings_for(*loaded.config, settings_.node, fresh); !e.empty()) return refused(e);
    const config::ServerConfig &next = fresh.server;
    std::vector<Range> allow;
    if (std::string e = allow_list(next.allow, allow); !e.empty()) return refused(e);
    std::shared_ptr<asio::ssl::context> tls;
    if (!next.tls_cert.empty()) {
      // A certificate out of its validity would be refused by every
      // client: the one in force stays.
      std::vector<std::string> problems = check_certificate(next.tls_cert, next.tls_key);
      if (!next.tls_ca.empty()) {
        if (std::string e = check_ca(next.tls_ca); !e.empty()) problems.push_back(e);
      }
      if (!problems.empty()) return refused(problems.front());
      if (std::string e = make_tls(next, tls); !e.empty()) return refused(e);
    }
    allow_ = std::move(allow);
    tls_ = std::move(tls);
    tls_files_ = next;
    log(Level::kInfo, "SIGHUP: reloaded " + settings_.config_file + "; TLS: " + tls_text(tls_files_) +
                          "; allow-list: " + allow_text(tls_files_));
    const config::ServerConfig &now = settings_.server;
    if (next.listen != now.listen || fresh.socket != settings_.socket || fresh.database != settings_.database ||
        next.max_connections != now.max_connections || next.max_connections_per_peer != now.max_connections_per_peer ||
        next.max_frame_bytes != now.max_frame_bytes || next.idle_timeout_s != now.idle_timeout_s ||
        next.admin_requires_client_cert != now.admin_requires_client_cert || next.log != now.log ||
        next.log_level != now.log_level || next.metrics != now.metrics) {
      log(Level::kWarning, "SIGHUP: the other settings changed in " + settings_.config_file +
                               " take effect at the next start (a reload takes the TLS files and the allow-list)");
    }
    service::status(serving_status());
  }

  std::string tls_text(const config::ServerConfig &files) const {
    if (!tls_) return "off";
    return "on (certificate " + files.tls_cert +
           (files.tls_ca.empty() ? std::string(", no client certificates")
                                 : ", client certificates checked by " + files.tls_ca) +
           ")";
  }

  static std::string allow_text(const config::ServerConfig &server) {
    std::string out;
    for (const std::string &item : server.allow) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "127.0.0.0/8, ::1 (the default)" : out;
  }

  // What a start serves, in one line: the node and its database, every
  // address listened on, the Unix socket, TLS and the allow-list.
  std::string startup_line() const {
    const auto joined = [](const std::vector<std::string> &items) {
      std::string out;
      for (const std::string &item : items) out += (out.empty() ? "" : ", ") + item;
      return out;
    };
    std::vector<std::string> addresses;
    for (const auto &acceptor : tcp_) {
      std::error_code ec;
      const tcp::endpoint e = acceptor->socket.local_endpoint(ec);
      if (ec) continue;
      const std::string host = e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string();
      addresses.push_back(host + ":" + std::to_string(e.port()));
    }
    return std::string("pvnd ") + PVN_VERSION_STRING + " serving node " + settings_.node + " from " +
           settings_.database + "; TCP: " + (addresses.empty() ? "none" : joined(addresses)) +
           "; Unix socket: " + (settings_.socket.empty() ? "none" : settings_.socket) +
           "; TLS: " + tls_text(settings_.server) + "; allow-list: " + allow_text(settings_.server) +
           "; log: " + server_log().destination() + " at " + settings_.server.log_level +
           "; metrics: " + metrics_text();
  }

  std::string metrics_text() const {
    if (!http_) return "off";
    std::error_code ec;
    const tcp::endpoint e = http_->socket.local_endpoint(ec);
    if (ec) return "off";
    const std::string host = e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string();
    return "http://" + host + ":" + std::to_string(e.port()) + "/metrics";
  }

  std::string serving_status() {
    return "serving node " + settings_.node + ", " + std::to_string(slots_.count()) + " connection(s)";
  }

  // The watchdog hears from the loop of the acceptors and signals while
  // it turns; a loop that hangs goes silent.
  void ping(std::chrono::microseconds every) {
    service::watchdog();
    watchdog_.expires_after(every);
    watchdog_.async_wait([this, every](const std::error_code &ec) {
      if (!ec && !stopping_) ping(every);
    });
  }

  // Stopping: waits for the connections to end, until the deadline; then
  // ends those still open and the loops. The watchdog hears from here
  // meanwhile.
  void linger(std::chrono::steady_clock::time_point deadline) {
    if (service::watchdog_interval().count() > 0) service::watchdog();
    // /health answers 503 until here; then the loop has nothing left.
    if (slots_.count() == 0) return stop_http();
    if (std::chrono::steady_clock::now() >= deadline) {
      log(Level::kWarning, std::to_string(slots_.count()) + " connection(s) still open " +
                               std::to_string(kStopGrace.count()) + " s after the signal: closing them");
      stop_http();
      for (auto &loop : loops_) loop->stop();
      io_.stop();
      return;
    }
    linger_.expires_after(std::chrono::milliseconds(100));
    linger_.async_wait([this, deadline](const std::error_code &ec) {
      if (!ec) linger(deadline);
    });
  }


  std::string bind_socket() {
    const fs::path path(settings_.socket);
    std::error_code ec;
    if (!fs::exists(path.parent_path(), ec)) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return "cannot make " + path.parent_path().string() + ": " + ec.message();
      fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
    }
    const fs::file_status st = fs::symlink_status(path, ec);
    if (fs::exists(st)) {
      if (!fs::is_socket(st)) return settings_.socket + " exists and is not a socket";
      // A socket that answers belongs to a running server; one that does
      // not is left over and goes.
      local_stream::socket probe(io_);
      probe.connect(local_stream::endpoint(settings_.socket), ec);
      if (!ec) return "another server listens on " + settings_.socket;
      fs::remove(path, ec);
    }
    unix_ = std::make_unique<local_stream::acceptor>(io_);
    const mode_t old = ::umask(0177);
    unix_->open(local_stream(), ec);
    if (!ec) unix_->bind(local_stream::endpoint(settings_.socket), ec);
    ::umask(old);
    if (!ec) unix_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on " + settings_.socket + ": " + ec.message();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    return {};
  }

  // TLS on TCP: the server's certificate and key, and with a CA file,
  // client certificates that it must have signed: from every client, or,
  // when only administration needs one, from those that present one.
  // The files come from `files` (the configuration read at the start, or
  // again on SIGHUP); whether administration needs a certificate is the
  // start's.
  std::string make_tls(const config::ServerConfig &files, std::shared_ptr<asio::ssl::context> &out) const {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    std::error_code ec;
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1,
                      ec);
    if (!ec) tls->use_certificate_chain_file(files.tls_cert, ec);
    if (ec) return "server.tls_cert " + files.tls_cert + ": " + ec.message();
    tls->use_private_key_file(files.tls_key, asio::ssl::context::pem, ec);
    if (ec) return "server.tls_key " + files.tls_key + ": " + ec.message();
    if (!files.tls_ca.empty()) {
      tls->load_verify_file(files.tls_ca, ec);
      if (ec) return "server.tls_ca " + files.tls_ca + ": " + ec.message();
      tls->set_verify_mode(settings_.server.admin_requires_client_cert
                                ? asio::ssl::verify_peer
                                : asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert,
                            ec);
    }
    out = std::move(tls);
    return {};
  }

  // A connection refused with the reason's status: the client's hello is
  // read (for at most kRefusalDeadline), answered with a hello reply that
  // carries the status, and the connection closed, nothing left unread, so
  // that the client reads the answer. Beyond kMostRefusals at once (a
  // flood), a refused connection is closed without an answer.
  void refuse(tcp::socket socket, uint16_t status) {
    if (refusing_.fetch_add(1) >= kMostRefusals) {
      refusing_.fetch_sub(1);
      return end_socket(socket);
    }
    struct Refusal {
      explicit Refusal(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
      tcp::socket socket;
      asio::steady_timer timer;
      std::array<uint8_t, wire::kHeaderSize> hello{};
      std::vector<uint8_t> reply;
    };
    auto r = std::make_shared<Refusal>(std::move(socket));
    wire::HelloReply answer;
    answer.status = status;
    wire::encode_hello_reply(answer, r->reply);
    // On the socket's own loop, as every connection's work.
    asio::post(r->socket.get_executor(), [this, r] {
      r->timer.expires_after(kRefusalDeadline);
      r->timer.async_wait([r](const std::error_code &ec) {
        if (!ec) end_socket(r->socket);
      });
      asio::async_read(r->socket, asio::buffer(r->hello), [this, r](const std::error_code &ec, std::size_t) {
        if (ec) {
          r->timer.cancel();
          refusing_.fetch_sub(1);
          return end_socket(r->socket);
        }
        metrics_->shard(0).received(r->hello.size());
        asio::async_write(r->socket, asio::buffer(r->reply), [this, r](const std::error_code &ec, std::size_t n) {
          r->timer.cancel();
          refusing_.fetch_sub(1);
          if (!ec) {
            metrics_->shard(0).sent(n);
            metrics_->shard(0).frame(Frame::kHelloReply);
          }
          end_socket(r->socket);
        });
      });
    });
  }

  // On a TLS listener a client that speaks the protocol in the plain (its
  // first byte is the first of the frames' magic, never that of a TLS
  // record) is refused with kNeedsTls; any other goes to the TLS handshake.
  void start_tls_or_refuse(tcp::socket socket, const std::shared_ptr<asio::ssl::context> &tls,
                           const std::string &peer, const std::string &address, std::unique_ptr<Slot> slot) {
    auto waiting = std::make_shared<tcp::socket>(std::move(socket));
    auto timer = std::make_shared<asio::steady_timer>(waiting->get_executor());
    timer->expires_after(kFrameDeadline);
    timer->async_wait([waiting](const std::error_code &ec) {
      if (!ec) end_socket(*waiting);
    });
    auto held = std::make_shared<std::unique_ptr<Slot>>(std::move(slot));
    waiting->async_wait(tcp::socket::wait_read, [this, waiting, timer, tls, peer, address,
                                                 held](const std::error_code &ec) {
      timer->cancel();
      if (ec) return end_socket(*waiting);
      uint8_t first = 0;
      std::error_code e;
      const std::size_t n = waiting->receive(asio::buffer(&first, 1), tcp::socket::message_peek, e);
      if (!e && n == 1 && first == static_cast<uint8_t>(wire::kMagic & 0xFFu)) {
        metrics_->shard(0).refused(Refusal::kPlainToTls);
        log_limited(Level::kWarning, "refused: plain connection to TLS",
                    peer + ": refused: a plain connection; this server speaks TLS");
        held->reset();
        return refuse(std::move(*waiting), kNeedsTls);
      }
      start_tls(std::move(*waiting), tls, peer, address, std::move(*held));
    });
  }

  // A TLS handshake, bounded in time, before the connection is served. It
  // holds its slot already. The context is the one in force when the
  // connection was accepted; the session keeps it for as long as it lasts,
  // whatever a reload puts in its place.
  void start_tls(tcp::socket socket, const std::shared_ptr<asio::ssl::context> &tls, const std::string &peer,
                 const std::string &address, std::unique_ptr<Slot> slot) {
    auto stream = std::make_shared<tls_stream>(std::move(socket), *tls);
    auto timer = std::make_shared<asio::steady_timer>(stream->get_executor());
    timer->expires_after(kFrameDeadline);
    timer->async_wait([stream](const std::error_code &ec) {
      if (!ec) end_socket(*stream);
    });
    auto held = std::make_shared<std::unique_ptr<Slot>>(std::move(slot));
    stream->async_handshake(asio::ssl::stream_base::server,
                            [this, tls, stream, timer, peer, address, held](const std::error_code &ec) {
                              timer->cancel();
                              if (ec) {
                                metrics_->shard(0).refused(Refusal::kTlsHandshake);
                                log_limited(Level::kWarning, "TLS handshake failed",
                                            peer + ": connection closed: TLS handshake failed: " + ec.message());
                                return end_socket(*stream);
                              }
                              // A verified client certificate, where the
                              // server asks for one.
                              const bool certified = !settings_.server.admin_requires_client_cert ||
                                                     (SSL_get0_peer_certificate(stream->native_handle()) != nullptr &&
                                                      SSL_get_verify_result(stream->native_handle()) == X509_V_OK);
                              start(std::move(*stream), peer, address, std::move(*held), certified);
                            });
  }

  // The counters of the event loop an executor runs on.
  Counters &counters_of(const asio::any_io_executor &executor) {
    const asio::execution_context *context = &asio::query(executor, asio::execution::context);
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      if (context == loops_[i].get()) return metrics_->shard(i + 1);
    }
    return metrics_->shard(0);
  }

  template <class Socket>
  void start(Socket socket, std::string peer, std::string address, std::unique_ptr<Slot> slot, bool certified) {
    Counters &counters = counters_of(socket.get_executor());
    auto c = std::make_shared<Connection<Socket>>(
        shared_, std::move(socket), ShellPeer{std::move(peer), std::move(address), certified}, std::move(slot),
        counters);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Accepted just before the server began to stop: not served.
      if (stopping_) return;
      connections_.remove_if([](const std::weak_ptr<ConnectionBase> &w) { return w.expired(); });
      connections_.push_back(c);
    }
    c->start();
  }

  // Accepting failed (out of descriptors, most likely): the acceptor
  // pauses, longer while it goes on failing, and says so once.
  void pause_accepting(Acceptor &acceptor, const std::error_code &ec, std::function<void()> again) {
    if (acceptor.backoff.count() == 0) {
      log(Level::kError, "cannot accept connections: " + ec.message() + "; pausing, and trying again (logged once)");
      acceptor.backoff = std::chrono::milliseconds(50);
    } else {
      acceptor.backoff = std::min(acceptor.backoff * 2, std::chrono::milliseconds(1000));
    }
    acceptor.pause.expires_after(acceptor.backoff);
    acceptor.pause.async_wait([this, again = std::move(again)](const std::error_code &e) {
      if (!e && !stopping_) again();
    });
  }

  void accept_tcp(Acceptor &acceptor) {
    acceptor.socket.async_accept(next_loop(), [this, &acceptor](const std::error_code &ec, tcp::socket socket) {
      if (stopping_) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        return pause_accepting(acceptor, ec, [this, &acceptor] { accept_tcp(acceptor); });
      }
      if (acceptor.backoff.count() != 0) {
        log(Level::kInfo, "accepting connections again");
        acceptor.backoff = std::chrono::milliseconds(0);
      }
      Counters &counters = metrics_->shard(0);
      counters.connection(SocketKind::kTcp);
      std::error_code e;
      const tcp::endpoint remote = socket.remote_endpoint(e);
      const std::string address = e ? std::string() : remote.address().to_string();
      const std::string peer = e ? "unknown peer" : address + ":" + std::to_string(remote.port());
      bool allowed = false;
      if (!e) {
        for (const Range &r : allow_) allowed = allowed || in_range(as_v6(remote.address()), r);
      }
      Refusal limit = Refusal::kMaxConnections;
      if (!allowed) {
        counters.refused(Refusal::kAllowList);
        log_limited(Level::kWarning, "refused: not on the allow-list", peer + ": refused: not on the allow-list");
        refuse(std::move(socket), kNotAllowed);
      } else if (std::string full = slots_.take(address, limit); !full.empty()) {
        counters.refused(limit);
        log_limited(Level::kWarning, "refused: connection limit", peer + ": refused: " + full);
      } else {
        auto slot = std::make_unique<Slot>(shared_, address);
        socket.set_option(tcp::no_delay(true), e);
        // The connection starts on its own loop.
        auto executor = socket.get_executor();
        asio::post(executor, [this, tls = tls_, socket = std::move(socket), peer, address,
                              slot = std::move(slot)]() mutable {
          if (tls) {
            start_tls_or_refuse(std::move(socket), tls, peer, address, std::move(slot));
          } else {
            start(std::move(socket), peer, address, std::move(slot), !settings_.server.admin_requires_client_cert);
          }
        });
      }
      accept_tcp(acceptor);
    });
  }

  void accept_unix() {
    unix_->async_accept(next_loop(), [this](const std::error_code &ec, local_stream::socket socket) {
      if (stopping_) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        return pause_accepting(unix_pause_, ec, [this] { accept_unix(); });
      }
      unix_pause_.backoff = std::chrono::milliseconds(0);
      metrics_->shard(0).connection(SocketKind::kUnix);
      Refusal limit = Refusal::kMaxConnections;
      if (std::string full = slots_.take({}, limit); !full.empty()) {
        metrics_->shard(0).refused(limit);
        log_limited(Level::kWarning, "refused: connection limit", "unix socket: refused: " + full);
      } else {
        auto slot = std::make_unique<Slot>(shared_, std::string());
        auto executor = socket.get_executor();
        // The socket is the owner's only: its peer is this server's user.
        asio::post(executor, [this, socket = std::move(socket), slot = std::move(slot)]() mutable {
          start(std::move(socket), "unix socket", "unix socket", std::move(slot), true);
        });
      }
      accept_unix();
    });
  }

  // One connection to the metrics listener: its request line, the answer,
  // what the client sends after it (read and dropped), all within
  // kHttpDeadline. Lives on the loop of the acceptors.
  struct HttpSession {
    explicit HttpSession(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string in;
    std::string out;
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    bool closed = false;

    void close() {
      if (closed) return;
      closed = true;
      end_socket(socket);
      std::error_code ignored;
      timer.cancel(ignored);
    }
  };

  void accept_http() {
    http_->socket.async_accept(io_, [this](const std::error_code &ec, tcp::socket socket) {
      if (!http_->socket.is_open()) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        return pause_accepting(*http_, ec, [this] { accept_http(); });
      }
      http_->backoff = std::chrono::milliseconds(0);
      http_sessions_.remove_if([](const std::weak_ptr<HttpSession> &w) { return w.expired(); });
      if (http_sessions_.size() >= kMostHttpSessions) {
        end_socket(socket);
      } else {
        auto session = std::make_shared<HttpSession>(std::move(socket));
        http_sessions_.push_back(session);
        serve_http(session);
      }
      accept_http();
    });
  }

  // Reads the request line (the first kMaxRequestLine bytes at most) and
  // answers it.
  void serve_http(const std::shared_ptr<HttpSession> &session) {
    session->timer.expires_after(kHttpDeadline);
    session->timer.async_wait([session](const std::error_code &ec) {
      if (!ec) session->close();
    });
    asio::async_read_until(session->socket, asio::dynamic_buffer(session->in, kMaxRequestLine), '\n',
                           [this, session](const std::error_code &ec, std::size_t n) {
                             if (session->closed) return;
                             if (ec == asio::error::not_found) {
                               return answer_http(session, 400, "the request line is longer than 1 KiB\n");
                             }
                             if (ec) return session->close();
                             std::string_view line(session->in.data(), n - 1);
                             if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                             const HttpVerdict verdict = judge_request_line(line);
                             if (verdict.status == 400) {
                               return answer_http(session, 400, "not an HTTP request line\n");
                             }
                             if (verdict.status == 404) {
                               return answer_http(session, 404, "not found: this server has /metrics and /health\n");
                             }
                             if (verdict.status == 405) return answer_http(session, 405, "only GET\n");
                             if (verdict.page == Page::kHealth) {
                               return stopping_ ? answer_http(session, 503, "stopping\n")
                                                : answer_http(session, 200, "ok\n");
                             }
                             answer_http(session, 200, metrics_page(), "text/plain; version=0.0.4; charset=utf-8");
                           });
  }

  void answer_http(const std::shared_ptr<HttpSession> &session, int status, std::string_view body,
                   std::string_view type = "text/plain; charset=utf-8") {
    session->out = http_response(status, type, body);
    asio::async_write(session->socket, asio::buffer(session->out),
                      [this, session](const std::error_code &ec, std::size_t) {
                        if (ec || session->closed) return session->close();
                        // Closed with what the client sent still unread,
                        // the connection would be reset, and the answer
                        // lost with it: the rest is read and dropped.
                        std::error_code ignored;
                        session->socket.shutdown(asio::socket_base::shutdown_send, ignored);
                        drain_http(session);
                      });
  }

  void drain_http(const std::shared_ptr<HttpSession> &session) {
    session->socket.async_read_some(asio::buffer(session->sink),
                                    [this, session](const std::error_code &ec, std::size_t n) {
                                      session->drained += n;
                                      if (ec || session->closed || session->drained > kHttpDrain) {
                                        return session->close();
                                      }
                                      drain_http(session);
                                    });
  }

  std::string metrics_page() {
    Gauges now;
    now.version = PVN_VERSION_STRING;
    now.node = settings_.node;
    now.connections_open = slots_.count();
    now.uptime_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - shared_.host.started).count();
    return metrics_->render(now);
  }

  // The server has stopped serving: the metrics listener and its
  // connections end too.
  void stop_http() {
    if (!http_) return;
    std::error_code ec;
    http_->socket.close(ec);
    http_->pause.cancel(ec);
    for (auto &w : http_sessions_) {
      if (auto session = w.lock()) session->close();
    }
    http_sessions_.clear();
  }

  void stop(int signal) {
    log(Level::kInfo, std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    service::stopping();
    stopping_ = true;
    std::error_code ec;
    watchdog_.cancel(ec);
    hangup_.cancel(ec);
    for (auto &acceptor : tcp_) {
      acceptor->socket.close(ec);
      acceptor->pause.cancel(ec);
    }
    if (unix_) unix_->close(ec);
    unix_pause_.pause.cancel(ec);
    tick_.cancel(ec);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto &w : connections_) {
        if (auto c = w.lock()) c->stop();
      }
    }
    // The other loops end once their connections have.
    guards_.clear();
    linger(std::chrono::steady_clock::now() + kStopGrace);
  }

  const ServerSettings &settings_;
  // Before the loops: a connection that a loop still holds when it goes
  // gives its slot back to these.
  Slots slots_;
  Shared shared_;
  // The counters, a shard per event loop; before the loops, which may
  // still hold connections that count when they go.
  std::unique_ptr<Metrics> metrics_;
  asio::io_context io_;
  // Made when serving begins, after the process may have left the
  // terminal: threads made before a fork are not in the child.
  std::unique_ptr<asio::thread_pool> workers_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::size_t next_loop_ = 0;
  asio::signal_set signals_;
  asio::signal_set hangup_;
  asio::steady_timer tick_;
  asio::steady_timer watchdog_;
  asio::steady_timer linger_;
  uint32_t reported_connections_ = 0;
  std::vector<Range> allow_;
  std::vector<std::unique_ptr<Acceptor>> tcp_;
  std::unique_ptr<local_stream::acceptor> unix_;
  Acceptor unix_pause_{io_};  // only its pause and backoff are used
  // The HTTP listener of /metrics and /health, when configured, and its
  // connections (on the loop of the acceptors only).
  std::unique_ptr<Acceptor> http_;
  std::list<std::weak_ptr<HttpSession>> http_sessions_;
  // The TLS context new connections get, and the files it was made of:
  // replaced by a reload, on the loop of the acceptors only.
  std::shared_ptr<asio::ssl::context> tls_;
  config::ServerConfig tls_files_;
  std::atomic<int> refusing_{0};  // refusals answering now
  std::mutex mutex_;
  std::list<std::weak_ptr<ConnectionBase>> connections_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

std::string settings_for(const config::Config &config, const std::string &node, ServerSettings &out) {
  const std::string name = node.empty() ? config.own_node : node;
  if (name.empty()) return "no node named, and the configuration has no own node ([node] name)";
  const config::NodeConfig *n = config.find_node(name);
  if (n == nullptr) return "no node '" + name + "' is configured";
  if (n->database.empty()) return "node '" + name + "' has no database";
  out.node = n->name;
  out.database = n->database;
  out.legacy = n->legacy;
  // The built-in key is the embedded node's: a server takes administration
  // only with a key its configuration gives.
  out.admin_key = config.admin_key;
  out.max_memory = config.max_memory;
  out.identity_areas = config.identity_areas;
  out.server = config.server;
  out.config_file = config.source;
  out.socket = config.server.socket;
  if (out.socket.empty()) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
      out.socket = (fs::path(runtime) / "pvn" / (names::folded(n->name) + ".sock")).string();
    }
  }
  return {};
}

std::vector<std::string> warnings(const ServerSettings &settings) {
  std::vector<std::string> out;
  if (!settings.admin_key) {
    out.push_back("no administration key ([pdb] admin_key): block administration, saves and reloads will be"
                  " refused to every client");
  }
  if (std::string w = metrics_warning(settings); !w.empty()) out.push_back(std::move(w));
  return out;
}

std::vector<std::string> check(const ServerSettings &settings) {
  std::vector<std::string> problems;
  for (const std::string &range : settings.server.allow) {
    Range r;
    if (std::string e = parse_range(range, r); !e.empty()) problems.push_back("server.allow: " + e);
  }
  // Each address is bound as the server binds it, and let go at once.
  asio::io_context io;
  for (const std::string &address : settings.server.listen) {
    tcp::endpoint endpoint;
    if (std::string e = parse_endpoint(address, endpoint); !e.empty()) {
      problems.push_back("server.listen: " + e);
      continue;
    }
    tcp::acceptor acceptor(io);
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) problems.push_back("server.listen: cannot bind " + address + ": " + ec.message());
  }
  // The metrics listener's address likewise.
  if (const std::string &address = settings.server.metrics; !address.empty()) {
    tcp::endpoint endpoint;
    if (std::string e = parse_endpoint(address, endpoint); !e.empty()) {
      problems.push_back("server.metrics: " + e);
    } else {
      tcp::acceptor acceptor(io);
      std::error_code ec;
      acceptor.open(endpoint.protocol(), ec);
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (ec) problems.push_back("server.metrics: cannot bind " + address + ": " + ec.message());
    }
  }
  if (!settings.socket.empty()) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(settings.socket, ec);
    if (fs::exists(st)) {
      local_stream::socket probe(io);
      if (!fs::is_socket(st)) {
        problems.push_back(settings.socket + " exists and is not a socket");
      } else if (probe.connect(local_stream::endpoint(settings.socket), ec); !ec) {
        problems.push_back("another server listens on " + settings.socket);
      }
    }
  }
  if (!settings.server.tls_cert.empty()) {
    for (std::string &p : check_certificate(settings.server.tls_cert, settings.server.tls_key)) {
      problems.push_back(std::move(p));
    }
  }
  if (!settings.server.tls_ca.empty()) {
    if (std::string e = check_ca(settings.server.tls_ca); !e.empty()) problems.push_back(e);
  }
  Server server(settings);
  if (std::string why; !server.load(false, &why)) {
    problems.push_back("the database " + settings.database + " of node " + settings.node + " does not load: " + why);
  }
  return problems;
}

int serve(const ServerSettings &settings, void (*ready)()) {
  Level least = Level::kInfo;
  level_of(settings.server.log_level, least);
  if (std::string e = server_log().open(settings.server.log, least, ready != nullptr); !e.empty()) {
    std::fprintf(stderr, "pvnd: %s\n", e.c_str());
    return 1;
  }
  for (const std::string &w : settings.config_warnings) log(Level::kWarning, w);
  Server server(settings);
  if (std::string e = server.bind(); !e.empty()) {
    log(Level::kError, e);
    return 1;
  }
  if (ready != nullptr) {
    server.notify_fork(asio::execution_context::fork_prepare);
    ready();
    server.notify_fork(asio::execution_context::fork_child);
  }
  return server.run();
}

}  // namespace pvn::pvnd
