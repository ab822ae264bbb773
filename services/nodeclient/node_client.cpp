// The node client's driver: a NodeSession per node, its socket work on
// an asio event loop of the client's own. See node_client.h.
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

#include "services/nodeclient/node_client.h"

#include "common/name_fold.h"
#include "include/pvn.h"
#include "platform/eventjrnl.h"
#include "platform/nodehost.h"
#include "platform/transport.h"
#include "platform/wait_word.h"
#include "services/config/config.h"
#include "services/nodeclient/node_session.h"
#include "services/nodeclient/request_encoder.h"
#include "services/wire/wire.h"

namespace pvn::nodeclient {

namespace {

using asio::ip::tcp;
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

// The ends of requests and the journal's lines a session gave, delivered
// once its lock is let go.
struct Outcome {
  std::vector<Done> done;
  std::vector<std::string> journal;
  bool attempt_over = false;
};

// The socket work of one node's session: connecting (TCP or a Unix
// socket, plain or inside TLS), writing what the session gives, reading
// what it takes, and the timer of its deadlines. Every call into the
// session is made with m_ held. On a ready plain connection the
// submitting thread writes its request itself when nothing else is being
// written, so that a request passes no other thread on its way out.
class SessionDriver : public std::enable_shared_from_this<SessionDriver> {
 public:
  // host and port of a TCP node; path of a Unix socket (host and port empty).
  SessionDriver(asio::io_context &io, const std::string &name, std::string host, std::string port, std::string path,
                std::chrono::milliseconds timeout, std::shared_ptr<tls_context> tls)
      : io_(io),
        host_(std::move(host)),
        port_(std::move(port)),
        path_(std::move(path)),
        tls_context_(std::move(tls)),
        resolver_(io),
        socket_(io),
        deadline_(io),
        session_(name, path_.empty() ? host_ + ":" + port_ : path_, timeout, [] { return Clock::now(); }) {}

  bool server(ServerInfo &out) {
    std::lock_guard<std::mutex> lock(m_);
    return session_.server(out);
  }
  uint16_t last_failure() const { return session_.last_failure(); }
  bool stamp(uint32_t &out) const { return session_.stamp(out); }
  uint32_t next_id() { return session_.next_id(); }
  uint64_t attempts() const { return session_.attempts(); }

  // A record's frame on its way: written by this thread when it can, else
  // by the event loop.
  void dispatch(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id,
                const std::vector<uint8_t> &frame) {
    if (send_direct(node, code, count, planned, id, frame)) return;
    asio::post(io_, [self = shared_from_this(), node, code, count, planned, id, frame]() mutable {
      self->send(node, code, count, planned, id, frame);
    });
  }

  // On the event loop: connects when idle and allowed to, for the node's
  // stamp. Otherwise the attempt is over at once.
  void open() {
    Outcome outcome;
    bool connect;
    {
      std::lock_guard<std::mutex> lock(m_);
      connect = session_.open();
      outcome.attempt_over = !connect;
    }
    deliver(outcome);
    if (connect) start_connecting();
  }

  template <class Predicate>
  bool wait_attempt(Predicate done, std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(attempt_mutex_);
    return attempt_cv_.wait_for(lock, most, done);
  }

 private:
  // On the submitting thread: sends the frame at once when the connection
  // is ready and nothing else is being written. False when the request
  // must go by the event loop (send()).
  bool send_direct(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id,
                   const std::vector<uint8_t> &frame) {
    std::unique_lock<std::mutex> lock(m_);
    if (!os::can_send_now() || fd_ < 0 || writing_ || !queued_.empty() || session_.has_output()) return false;
    session_.submit(node, code, count, planned, id, frame.data(), frame.size());
    const bool start_timer = !timer_running_;
    timer_running_ = true;
    thread_local std::vector<uint8_t> out;
    out.clear();
    session_.take_output(out);
    std::size_t sent = 0;
    int error = 0;
    while (sent < out.size()) {
      const long n = os::send_now(fd_, out.data() + sent, out.size() - sent, error);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const uint64_t epoch = session_.epoch();
    const bool rest = error == 0 && sent < out.size();
    if (rest) queued_.assign(out.begin() + static_cast<std::ptrdiff_t>(sent), out.end());
    lock.unlock();
    if (start_timer || rest || error != 0) {
      asio::post(io_, [self = shared_from_this(), start_timer, rest, error, epoch] {
        if (start_timer) self->start_deadlines();
        if (epoch != self->epoch()) return;
        if (error != 0) {
          const std::error_code ec(error, asio::error::get_system_category());
          return self->lost(status_of(ec, false), "request not sent: " + ec.message());
        }
        if (rest) {
          std::lock_guard<std::mutex> guard(self->m_);
          self->flush();
        }
      });
    }
    return true;
  }

  // On the event loop: a frame to send for a record.
  void send(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id,
            const std::vector<uint8_t> &frame) {
    Outcome outcome;
    bool connect;
    bool start_timer = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      const std::size_t before = session_.pending();
      connect = session_.submit(node, code, count, planned, id, frame.data(), frame.size());
      if (session_.pending() != before) {
        start_timer = !timer_running_;
        timer_running_ = true;
      }
      flush();
      take(outcome);
    }
    deliver(outcome);
    if (start_timer) start_deadlines();
    if (connect) start_connecting();
  }

  uint64_t epoch() {
    std::lock_guard<std::mutex> lock(m_);
    return session_.epoch();
  }

  // With m_ held: what the session gave.
  void take(Outcome &outcome) {
    session_.take_done(outcome.done);
    session_.take_journal(outcome.journal);
  }

  // Without m_: the requests that ended end, the journal is written, and
  // a caller waiting for an attempt to be over is woken when one is (a
  // connection greeted or ended).
  void deliver(Outcome &outcome) {
    for (const std::string &line : outcome.journal) journal(line);
    for (const Done &d : outcome.done) complete(d.node, d.status);
    if (outcome.attempt_over) {
      { std::lock_guard<std::mutex> lock(attempt_mutex_); }
      attempt_cv_.notify_all();
    }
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
      first = session_.next_deadline();
    }
    watch_deadlines(first == Clock::time_point::max() ? Clock::now() + session_.timeout() : first);
  }

  void watch_deadlines(Clock::time_point when) {
    deadline_.expires_at(when);
    deadline_.async_wait([self = shared_from_this()](const std::error_code &ec) { self->deadline_passed(ec); });
  }

  void deadline_passed(const std::error_code &ec) {
    Outcome outcome;
    Clock::time_point first = Clock::time_point::max();
    bool passed = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (ec) {
        timer_running_ = false;
        return;
      }
      first = session_.next_deadline();
      if (first == Clock::time_point::max()) {
        // Nothing pending: the timer stops after a deadline's time idle.
        if (idle_ticks_++ >= 1) {
          idle_ticks_ = 0;
          timer_running_ = false;
          return;
        }
      } else {
        idle_ticks_ = 0;
        passed = session_.tick();
        if (passed) {
          close_socket();
          take(outcome);
          outcome.attempt_over = true;
        }
      }
    }
    deliver(outcome);
    if (first == Clock::time_point::max() || passed) return watch_deadlines(Clock::now() + session_.timeout());
    watch_deadlines(first);
  }

  // On the loop: the session is connecting; the socket work begins.
  void start_connecting() {
    bool start_timer;
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> lock(m_);
      start_timer = !timer_running_;
      timer_running_ = true;
      epoch = session_.epoch();
    }
    if (start_timer) start_deadlines();
    if (!path_.empty()) {
      socket_.async_connect(asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path_)),
                            [self = shared_from_this(), epoch](const std::error_code &ec) {
                              if (epoch != self->epoch()) return;
                              if (ec) return self->lost(status_of(ec, true), "cannot connect: " + ec.message());
                              self->connected(epoch);
                            });
      return;
    }
    resolver_.async_resolve(host_, port_, [self = shared_from_this(), epoch](const std::error_code &ec,
                                                                       tcp::resolver::results_type results) {
      if (epoch != self->epoch()) return;
      if (ec) return self->lost(kUnresolved, "address " + self->host_ + " does not resolve: " + ec.message());
      std::vector<asio::generic::stream_protocol::endpoint> endpoints;
      for (const auto &entry : results) endpoints.emplace_back(entry.endpoint());
      asio::async_connect(self->socket_, endpoints,
                          [self, epoch](const std::error_code &ec, const asio::generic::stream_protocol::endpoint &) {
                            if (epoch != self->epoch()) return;
                            if (ec) return self->lost(status_of(ec, true), "cannot connect: " + ec.message());
                            self->connected(epoch);
                          });
    });
  }

  // Connected: the greeting, directly or after the TLS handshake.
  void connected(uint64_t epoch) {
    std::error_code ignored;
    if (path_.empty()) socket_.set_option(tcp::no_delay(true), ignored);
    if (!tls_context_) {
      // Read and written without blocking, by the loop and by callers.
      socket_.non_blocking(true, ignored);
      if (os::can_send_now()) {
        // Connecting left the loop watching the socket for room to write,
        // which woke it at every request a caller sent itself (at the
        // acknowledgement that freed the room). Registered anew, the loop
        // watches for room only while it has bytes waiting for it.
        std::error_code ec;
        const auto protocol = socket_.local_endpoint(ec).protocol();
        if (!ec) {
          const auto native = socket_.release(ec);
          if (!ec) socket_.assign(protocol, native, ec);
        }
        if (ec) return lost(kConnectFailed, "cannot connect: " + ec.message());
      }
      return greet(epoch);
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
                              if (ec) return self->lost(kProtocol, "TLS handshake failed: " + ec.message());
                              self->greet(epoch);
                            });
#endif
  }

  void greet(uint64_t epoch) {
    {
      std::lock_guard<std::mutex> lock(m_);
      session_.connected();
      flush();
    }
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

  // On the loop, with m_ held: writes what the session gives and what is
  // queued.
  void flush() {
    session_.take_output(queued_);
    if (writing_ || queued_.empty() || session_.state() == NodeSession::State::kIdle) return;
    writing_ = true;
    sending_.swap(queued_);
    queued_.clear();
    write_bytes(asio::buffer(sending_), [self = shared_from_this(), epoch = session_.epoch()](
                                            const std::error_code &ec, std::size_t) {
      if (epoch != self->epoch()) return;
      if (ec) return self->lost(status_of(ec, false), "request not sent: " + ec.message());
      std::lock_guard<std::mutex> lock(self->m_);
      self->writing_ = false;
      self->sending_.clear();
      self->flush();
    });
  }

  // The loop reads the connection, plain or inside TLS, into the session.
  void read(uint64_t epoch) {
    asio::mutable_buffer buffer;
    {
      std::lock_guard<std::mutex> lock(m_);
      uint8_t *space = session_.receive_space(kReadChunk);
      buffer = asio::buffer(space, session_.receive_room());
    }
    auto handler = [self = shared_from_this(), epoch](const std::error_code &ec, std::size_t n) {
      if (epoch != self->epoch()) return;
      if (ec) {
        return self->lost(status_of(ec, false), (tls_error(ec) ? "TLS failed: " : "connection lost: ") + ec.message());
      }
      if (self->received(n)) self->read(epoch);
    };
    if (tls_) {
      auto stream = tls_;
      stream->async_read_some(buffer, [stream, handler](const std::error_code &ec, std::size_t n) mutable {
        handler(ec, n);
      });
    } else {
      socket_.async_read_some(buffer, std::move(handler));
    }
  }

  // On the loop: n bytes came. False when the connection ended.
  bool received(std::size_t n) {
    Outcome outcome;
    bool alive;
    {
      std::lock_guard<std::mutex> lock(m_);
      const NodeSession::State before = session_.state();
      alive = session_.received(n);
      if (!alive) {
        close_socket();
        outcome.attempt_over = true;
      } else {
        if (before != NodeSession::State::kReady && session_.state() == NodeSession::State::kReady) {
          if (!tls_) fd_ = static_cast<intptr_t>(socket_.native_handle());
          outcome.attempt_over = true;
        }
        flush();
      }
      take(outcome);
    }
    deliver(outcome);
    return alive;
  }

  // On the loop: the connection could not be made or was lost.
  void lost(uint16_t status, const std::string &reason) {
    Outcome outcome;
    {
      std::lock_guard<std::mutex> lock(m_);
      session_.ended(status, reason);
      close_socket();
      take(outcome);
    }
    outcome.attempt_over = true;
    deliver(outcome);
  }

  // On the loop, with m_ held: the socket goes (the session has ended).
  void close_socket() {
    fd_ = -1;
    std::error_code ignored;
    resolver_.cancel();
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    socket_ = stream_socket(io_);
    if (tls_) {
      tls_->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
      tls_->lowest_layer().close(ignored);
      tls_.reset();
    }
    queued_.clear();
    sending_.clear();
    writing_ = false;
  }

  asio::io_context &io_;
  std::string host_, port_, path_;
  std::shared_ptr<tls_context> tls_context_;
  std::shared_ptr<tls_stream> tls_;
  tcp::resolver resolver_;
  stream_socket socket_;
  asio::steady_timer deadline_;
  int idle_ticks_ = 0;
  std::vector<uint8_t> sending_;  // the loop's write in progress
  // Guarded by m_:
  std::mutex m_;
  NodeSession session_;
  intptr_t fd_ = -1;               // the ready plain connection, for submitting threads
  std::vector<uint8_t> queued_;    // written by the loop after what is being written
  bool writing_ = false;           // the loop writes
  bool timer_running_ = false;     // the deadline timer runs
  std::mutex attempt_mutex_;
  std::condition_variable attempt_cv_;
};

// The event loop on a thread of the transport's own, and the drivers of the nodes.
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

  // The driver of a node, made on first use and made anew when the node's
  // endpoint has changed (a configuration read again). Null and a status
  // when the node has no usable endpoint. safe_path: the node is on this
  // machine, or its connection runs inside TLS.
  std::shared_ptr<SessionDriver> driver(const std::string &name, Locate locate, uint16_t &status, bool &safe_path) {
    Endpoint endpoint;
    status = locate(name, endpoint);
    if (status != 0) return nullptr;
    const std::string key = (endpoint.unix_socket ? "unix:" : endpoint.tls ? "tls:" : "tcp:") + endpoint.address +
                            "|" + endpoint.tls_ca + "|" + endpoint.tls_cert + "|" + endpoint.tls_key + "|" +
                            std::to_string(endpoint.timeout.count());
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = drivers_.find(name);
    if (found != drivers_.end() && found->second.key == key) {
      safe_path = found->second.safe_path;
      return found->second.driver;
    }
    Entry entry;
    entry.key = key;
    if (endpoint.unix_socket) {
      if (endpoint.address.empty() || endpoint.address.size() >= sizeof(asio::detail::sockaddr_un_type{}.sun_path)) {
        status = kConnectFailed;
        return nullptr;
      }
      entry.driver = std::make_shared<SessionDriver>(io_, name, "", "", endpoint.address, endpoint.timeout, nullptr);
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
      entry.driver = std::make_shared<SessionDriver>(io_, name, host, text.substr(colon + 1), "", endpoint.timeout, tls);
    }
    safe_path = entry.safe_path;
    drivers_[name] = entry;
    return entry.driver;
  }

  std::shared_ptr<SessionDriver> find(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = drivers_.find(name);
    return found == drivers_.end() ? nullptr : found->second.driver;
  }

  asio::io_context &io() { return io_; }

 private:
  struct Entry {
    std::shared_ptr<SessionDriver> driver;
    std::string key;  // what the endpoint was when the driver was made
    bool safe_path = false;
  };
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  std::map<std::string, Entry> drivers_;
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
    std::shared_ptr<SessionDriver> driver = t.driver(name, locate, status, safe_path);
    if (!driver) return fail(node, status);
    const uint8_t code = node->request;
    // Writes under an identity and administrative writes travel to
    // another machine only inside TLS (safe_path: the node is on this
    // machine, or its connection runs inside TLS).
    const bool administrative = code == PVN_REQ_ADD_BLOCK || code == PVN_REQ_DELETE_BLOCK ||
                                wire::is_file_request(code) || node->fms.key == admin_key();
    const bool under_identity = with_identity || code == PVN_REQ_WRITE_IDENTITY;
    if (!safe_path && (under_identity || administrative)) return fail(node, TRANSPORT_E_NEEDS_TLS);

    const uint32_t id = driver->next_id();
    thread_local std::vector<uint8_t> frame;
    frame.clear();
    uint16_t count = 0;
    bool planned = false;
    if (const uint16_t status = encode(node, id, with_identity, identity, true, frame, count, planned); status != 0) {
      return fail(node, status);
    }
    driver->dispatch(node, code, count, planned, id, frame);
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
  std::shared_ptr<SessionDriver> driver;
  {
    std::lock_guard<std::mutex> lock(transport_mutex);
    if (transport_instance != nullptr) driver = transport_instance->find(name);
  }
  if (driver && driver->stamp(*stamp)) return 0;
  if (!connect) return NODEHOST_E_NO_STAMP;
  try {
    Transport &t = the_transport();
    uint16_t status = 0;
    bool safe_path = false;
    driver = t.driver(name, locate, status, safe_path);
    if (!driver) return NODEHOST_E_NO_STAMP;
    const uint64_t before = driver->attempts();
    asio::post(t.io(), [driver] { driver->open(); });
    Endpoint endpoint;
    const std::chrono::milliseconds most = locate(name, endpoint) == 0 ? endpoint.timeout : std::chrono::seconds(5);
    driver->wait_attempt([&] { return driver->attempts() != before; }, most);
    return driver->stamp(*stamp) ? 0 : NODEHOST_E_NO_STAMP;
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
    std::shared_ptr<SessionDriver> driver = t.driver(name, locate, status, safe_path);
    if (!driver) return status;
    if (driver->server(out)) return 0;
    const uint64_t before = driver->attempts();
    asio::post(t.io(), [driver] { driver->open(); });
    Endpoint endpoint;
    const std::chrono::milliseconds most = locate(name, endpoint) == 0 ? endpoint.timeout : std::chrono::seconds(5);
    driver->wait_attempt([&] { return driver->attempts() != before; }, most);
    if (driver->server(out)) return 0;
    const uint16_t failure = driver->last_failure();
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
