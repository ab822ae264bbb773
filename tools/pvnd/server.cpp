#include "tools/pvnd/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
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
#include "platform/alarmsvc.h"
#include "services/pdb/engine.h"
#include "services/pdb/status.h"
#include "services/wire/wire.h"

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

// A frame once begun, and the handshake after connecting, must arrive
// within this time; a reply must be taken by the client within it too.
constexpr std::chrono::seconds kFrameDeadline{10};
// Read plans a connection may name: more forget them all (the client then
// sends its items again).
constexpr std::size_t kMaxPlans = 256;
constexpr std::size_t kReadChunk = 64 * 1024;

std::mutex log_mutex;
void log(const std::string &message) {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(stderr, "pvnd: %s\n", message.c_str());
  std::fflush(stderr);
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

class Server;

// What a connection needs of the server, whatever its socket.
struct Shared {
  pdb::Engine *engine = nullptr;
  asio::thread_pool *workers = nullptr;  // for the checks of identities
  const ServerSettings *settings = nullptr;
  std::atomic<uint64_t> sessions{1};
  std::atomic<int> connections{0};
};

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void stop() = 0;
};

template <class Socket>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Socket>> {
 public:
  Connection(Shared &shared, Socket socket, std::string peer)
      : shared_(shared),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        delay_(socket_.get_executor()),
        peer_(std::move(peer)),
        session_(shared.sessions.fetch_add(1)) {
    ++shared_.connections;
  }
  ~Connection() override { --shared_.connections; }

  void start() {
    arm("no handshake");
    read();
  }

  // Shutting down: an idle connection closes now, a busy one after its
  // replies have gone out.
  void stop() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      self->stopping_ = true;
      if (!self->busy_) self->close({});
    });
  }

 private:
  // The connection's one deadline: a frame begun, a handshake awaited or
  // a reply the client has not taken. Moving it costs no system call; the
  // timer, while it runs, wakes at the deadline it was set for and looks
  // again.
  void arm(const char *reason) {
    deadline_ = std::chrono::steady_clock::now() + kFrameDeadline;
    reason_ = reason;
    armed_ = true;
    if (!timer_running_) watch(deadline_);
  }
  void disarm() { armed_ = false; }

  void watch(std::chrono::steady_clock::time_point when) {
    timer_running_ = true;
    timer_.expires_at(when);
    timer_.async_wait([self = this->shared_from_this()](const std::error_code &ec) {
      self->timer_running_ = false;
      if (ec || self->closed_ || !self->armed_) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->close(self->reason_);
      self->watch(self->deadline_);
    });
  }

  void close(const std::string &reason) {
    if (closed_) return;
    closed_ = true;
    if (!reason.empty()) log(peer_ + ": connection closed: " + reason);
    end_socket(socket_);
    disarm();
    std::error_code ignored;
    timer_.cancel(ignored);
    delay_.cancel(ignored);
  }

  void read() {
    if (closed_) return;
    // The buffer only grows (to a frame and a chunk at most): what it
    // holds past rx_len_ is not cleared for every read.
    if (rx_.size() - rx_len_ < kReadChunk) rx_.resize(rx_len_ + kReadChunk);
    socket_.async_read_some(asio::buffer(rx_.data() + rx_len_, rx_.size() - rx_len_),
                            [self = this->shared_from_this()](const std::error_code &ec, std::size_t n) {
                              self->rx_len_ += n;
                              if (ec) {
                                if (self->rx_len_ > 0) {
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

  // Answers every whole frame received, then writes the replies at once.
  void process() {
    if (closed_) return;
    std::size_t used = 0;
    bool close_after = false;
    while (!close_after) {
      const std::size_t left = rx_len_ - used;
      if (left < wire::kHeaderSize) break;
      wire::Header h;
      const std::string error =
          wire::decode_header(rx_.data() + used, left, shared_.settings->server.max_frame_bytes, h);
      if (!error.empty()) return close("malformed frame: " + error);
      if (left - wire::kHeaderSize < h.body_length) break;
      const uint8_t *body = rx_.data() + used + wire::kHeaderSize;
      used += wire::kHeaderSize + h.body_length;
      std::string reason;
      close_after = !answer(h, body, h.body_length, reason);
      if (!reason.empty()) {
        if (out_.empty()) return close(reason);
        log(peer_ + ": " + reason);
      }
      if (offload_) break;
    }
    if (used > 0) {
      std::memmove(rx_.data(), rx_.data() + used, rx_len_ - used);
      rx_len_ -= used;
    }
    if (offload_) return hand_over();
    if (out_.empty()) {
      if (rx_len_ == 0 && greeted_) {
        disarm();
      } else if (used > 0 || !armed_) {
        arm(greeted_ ? "frame not completed in time" : "no handshake");
      }
      return read();
    }
    busy_ = true;
    const uint32_t delay = shared_.settings->server.reply_delay_ms;
    if (delay > 0) {
      disarm();
      delay_.expires_after(std::chrono::milliseconds(delay));
      delay_.async_wait([self = this->shared_from_this(), close_after](const std::error_code &ec) {
        if (ec || self->closed_) return;
        self->write(close_after);
      });
    } else {
      write(close_after);
    }
  }

  // A write with identity on a worker. Its reply follows those of the
  // frames before it; the loop then goes on with the frames after it. The
  // loop is kept running until it is back.
  void hand_over() {
    busy_ = true;
    disarm();
    auto q = std::move(offload_);
    auto work = asio::make_work_guard(socket_.get_executor());
    asio::post(*shared_.workers, [self = this->shared_from_this(), q, id = offload_id_, work,
                                  out = std::move(out_)]() mutable {
      self->execute(id, *q, out);
      asio::post(work.get_executor(), [self, work, out = std::move(out)]() mutable {
        self->busy_ = false;
        if (self->closed_) return;
        self->out_ = std::move(out);
        self->process();
      });
    });
    out_.clear();
  }

  void write(bool close_after) {
    arm("the client does not take its replies");
    sending_.swap(out_);
    out_.clear();
    asio::async_write(socket_, asio::buffer(sending_),
                      [self = this->shared_from_this(), close_after](const std::error_code &ec, std::size_t) {
                        self->busy_ = false;
                        self->sending_.clear();
                        self->disarm();
                        if (ec) return self->close(ec.message());
                        if (close_after) return self->close({});
                        if (self->stopping_ && self->rx_len_ == 0) return self->close({});
                        self->process();
                      });
  }

  // One frame: appends its reply to out_. False when the connection ends
  // after the replies so far (reason says why).
  bool answer(const wire::Header &h, const uint8_t *body, std::size_t size, std::string &reason) {
    if (h.type == wire::FrameType::kHello) {
      if (greeted_) {
        reason = "second handshake";
        return false;
      }
      wire::HelloReply reply;
      reply.stamp = shared_.engine->stamp();
      reply.pdbsn = shared_.engine->pdbsn();
      if (h.major != wire::kMajor) {
        reply.status = 1625;
        wire::encode_hello_reply(reply, out_);
        reason = "refused: protocol version " + std::to_string(h.major) + "." + std::to_string(h.minor) +
                 ", this server speaks " + std::to_string(wire::kMajor) + "." + std::to_string(wire::kMinor);
        return false;
      }
      greeted_ = true;
      wire::encode_hello_reply(reply, out_);
      return true;
    }
    if (h.type != wire::FrameType::kRequest) {
      reason = "malformed frame: a client sent a reply";
      return false;
    }
    if (!greeted_) {
      reason = "malformed frame: request before the handshake";
      return false;
    }
    if (h.major != wire::kMajor) {
      reason = "malformed frame: version " + std::to_string(h.major);
      return false;
    }
    wire::RequestFrame q;
    if (std::string e = wire::decode_request(body, size, q); !e.empty()) {
      reason = "malformed frame: " + e;
      return false;
    }
    if (q.code == PVN_REQ_WRITE_IDENTITY) {
      // Checking an identity may hash a password: that goes to a worker,
      // and this connection's later frames wait for its reply.
      offload_ = std::make_shared<wire::RequestFrame>(std::move(q));
      offload_id_ = h.id;
      return true;
    }
    execute(h.id, q, out_);
    return true;
  }

  // The read plans this connection was handed, with their item counts: a
  // read may name one of these only, and the engine keeps its items.
  // Bounded: beyond the bound every plan is forgotten.
  void keep_plan(uint32_t plan, uint16_t count) {
    if (plans_.size() >= kMaxPlans && plans_.count(plan) == 0) plans_.clear();
    plans_[plan] = count;
  }

  // The reply to a read naming a plan that is not kept: the client sends
  // its items again.
  void plan_unknown(uint32_t id, std::vector<uint8_t> &out) {
    wire::ReplyView unknown;
    unknown.flags = wire::kPlanUnknown;
    unknown.stamp = shared_.engine->stamp();
    wire::encode_reply(id, unknown, out);
  }

  void execute(uint32_t id, wire::RequestFrame &q, std::vector<uint8_t> &out) {
    const bool read = q.code == PVN_REQ_READ || q.code == PVN_REQ_READ_ASYNC;
    // The items as they came; a read that names its plan's items leaves
    // them to the engine, which keeps them.
    DbAddress *addresses = q.addresses.empty() ? nullptr : q.addresses.data();
    const bool planned = (q.flags & wire::kPlanItems) != 0;
    if (planned) {
      const auto found = plans_.find(q.plan);
      if (found == plans_.end() || found->second != q.count) return plan_unknown(id, out);
    }
    errors_.resize(q.count);
    if (q.count > 0) std::memset(errors_.data(), 0, q.count * sizeof(uint16_t));
    wire::ReplyView reply;
    reply.count = q.count;
    reply.errors = errors_.data();
    reply.addresses = addresses;
    if (q.bufsize > shared_.settings->server.max_frame_bytes) {
      reply.status = pdb::kBadArgument;
      std::fill(errors_.begin(), errors_.end(), reply.status);
      reply.stamp = shared_.engine->stamp();
      return wire::encode_reply(id, reply, out);
    }
    // A read's values are gathered straight into its reply frame; other
    // requests work on the connection's data buffer.
    std::size_t start = 0;
    uint8_t *data = nullptr;
    if (read) {
      const std::size_t at = wire::begin_read_reply(id, q.bufsize, out, start);
      if (q.bufsize > 0) data = out.data() + at;
    } else {
      data_.resize(q.bufsize);
      if (q.bufsize > 0) std::memset(data_.data(), 0, q.bufsize);
      if (!data_.empty()) data = data_.data();
    }
    if (data != nullptr && !q.data.empty()) std::memcpy(data, q.data.data(), std::min<std::size_t>(q.data.size(), q.bufsize));
    std::vector<char *> tags, fields;
    if (!q.names.empty()) {
      tags.resize(q.count);
      fields.resize(q.count);
      for (std::size_t i = 0; i < q.count; ++i) {
        tags[i] = q.names.data() + 2 * i * wire::kNameBuffer;
        fields[i] = tags[i] + wire::kNameBuffer;
      }
    }
    pdb::Request r;
    r.code = q.code;
    r.key = q.key;
    r.pdbsn = q.pdbsn;
    r.count = q.count;
    r.tags = tags.empty() ? nullptr : tags.data();
    r.fields = fields.empty() ? nullptr : fields.data();
    r.addresses = addresses;
    r.errors = errors_.data();
    r.data = data;
    r.bufsize = q.bufsize;
    r.file_type = q.file_type;
    r.file_name = q.file_name;
    r.plan = plans_.count(q.plan) != 0 ? q.plan : 0;
    r.plan_items = planned;
    pdb::RequestContext context;
    context.session = session_;
    if (q.code == PVN_REQ_WRITE_IDENTITY) {
      context.with_identity = true;
      context.identity.credential = q.identity.credential;
      context.identity.user = q.identity.user;
      // A password field that came with a user name is checked as well.
      context.identity.has_password = !context.identity.user.empty();
      std::memcpy(context.identity.password.data(), q.identity.password, wire::kPasswordField);
    }
    uint16_t status;
    try {
      status = shared_.engine->handle(r, context);
    } catch (const std::exception &e) {
      log(peer_ + ": request failed: " + e.what());
      status = pdb::kNoMemory;
    }
    if (r.plan_gone) {
      // The engine has let the plan go since: the read frame begun is
      // taken back.
      plans_.erase(q.plan);
      out.resize(start);
      return plan_unknown(id, out);
    }
    reply.status = status;
    reply.pdbsn = r.pdbsn;
    reply.stamp = r.stamp;
    reply.plan = r.plan;
    if (q.code == PVN_REQ_LOOKUP && !q.names.empty()) {
      reply.flags = wire::kReplyNames;
      reply.names = q.names.data();
    }
    if (read) {
      // A read leaves the addresses as they came: they are not sent back,
      // nor the errors when all are 0.
      wire::end_read_reply(out, start, reply);
    } else {
      wire::encode_reply(id, reply, out);
    }
    // Only a read that went through holds its plan to these items: one
    // refused (a stale PDBSN, sizes that do not fit) left the plan as it was.
    if (read && status == pdb::kOk && r.plan != 0 && !planned) keep_plan(r.plan, q.count);
  }

  Shared &shared_;
  Socket socket_;
  asio::steady_timer timer_;  // the deadline's
  asio::steady_timer delay_;  // the test setting reply_delay_ms
  std::chrono::steady_clock::time_point deadline_{};
  const char *reason_ = "";
  bool timer_running_ = false;
  std::string peer_;
  uint64_t session_;
  std::vector<uint8_t> rx_, out_, sending_;
  std::size_t rx_len_ = 0;  // the bytes received and not yet taken, at the start of rx_
  std::shared_ptr<wire::RequestFrame> offload_;  // a write with identity for the worker
  uint32_t offload_id_ = 0;
  std::vector<uint16_t> errors_;  // a request's, kept for the next
  std::vector<uint8_t> data_;
  std::map<uint32_t, uint16_t> plans_;  // read plans handed out here, with their item counts
  bool greeted_ = false;
  bool armed_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  bool closed_ = false;
};

class Server {
 public:
  // Connections are spread over event loops of one thread each, so that a
  // request is read, answered and its reply written by one thread with no
  // hand-over: the loop of the acceptors and signals, and more up to the
  // machine's cores (at most 4 in all).
  explicit Server(const ServerSettings &settings) : settings_(settings), io_(1), signals_(io_, SIGTERM, SIGINT) {
    shared_.settings = &settings_;
    shared_.workers = &workers_;
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 1; i < n; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(*loops_.back()));
    }
  }

  // The loop for the next connection, in turn.
  asio::io_context::executor_type next_loop() {
    const std::size_t k = next_loop_++ % (loops_.size() + 1);
    return k == 0 ? io_.get_executor() : loops_[k - 1]->get_executor();
  }

  std::string bind() {
    for (const std::string &range : settings_.server.allow) {
      Range r;
      if (std::string e = parse_range(range, r); !e.empty()) return "server.allow: " + e;
      allow_.push_back(r);
    }
    if (allow_.empty()) {
      Range r;
      parse_range("127.0.0.0/8", r);
      allow_.push_back(r);
      parse_range("::1", r);
      allow_.push_back(r);
    }
    for (const std::string &address : settings_.server.listen) {
      tcp::endpoint endpoint;
      if (std::string e = parse_endpoint(address, endpoint); !e.empty()) return "server.listen: " + e;
      auto acceptor = std::make_unique<tcp::acceptor>(io_);
      std::error_code ec;
      acceptor->open(endpoint.protocol(), ec);
      if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return "cannot listen on " + address + ": " + ec.message();
      tcp_.push_back(std::move(acceptor));
    }
    if (!settings_.socket.empty()) {
      if (std::string e = bind_socket(); !e.empty()) return e;
    }
    if (!settings_.server.tls_cert.empty()) {
      if (std::string e = make_tls(); !e.empty()) return e;
    }
    return {};
  }

  int run() {
    auto engine = load(true);
    if (!engine) return 1;
    shared_.engine = engine.get();
    for (auto &acceptor : tcp_) accept_tcp(*acceptor);
    if (unix_) accept_unix();
    signals_.async_wait([this](const std::error_code &ec, int signal) {
      if (!ec) stop(signal);
    });
    log("serving node " + settings_.node + " (" + settings_.database + ")");
    std::vector<std::thread> threads;
    for (auto &loop : loops_) threads.emplace_back([&loop] { loop->run(); });
    io_.run();
    for (std::thread &t : threads) t.join();
    if (unix_) {
      std::error_code ec;
      fs::remove(settings_.socket, ec);
    }
    log("stopped");
    return 0;
  }

  // The database, for a check or to serve. Null when it does not load
  // (the reason is logged).
  std::unique_ptr<pdb::Engine> load(bool scan) const {
    pdb::EngineOptions options;
    options.directory = fs::path(settings_.database).parent_path().string();
    options.admin_key = settings_.admin_key;
    options.max_memory = settings_.max_memory;
    options.identity_areas = settings_.identity_areas;
    options.legacy = settings_.legacy;
    options.scan_thread = scan;
    options.seed = static_cast<uint32_t>(std::hash<std::string>{}(names::folded(settings_.node)));
    auto engine = std::make_unique<pdb::Engine>(options);
    const pdb::LoadResult loaded = engine->load_file(settings_.database);
    if (loaded.status != pdb::kOk) {
      log(loaded.message.empty() ? "the database does not load" : loaded.message);
      return nullptr;
    }
    engine->set_log([](const std::string &message) { log(message); });
    // Writes under a user's identity are checked here, by the engine's
    // security check, whatever the client checked; each one, accepted or
    // refused, goes to the audit trail.
    engine->set_audit([node = settings_.node](const pdb::AuditEntry &entry) {
      if (alarmsvc_audit_write(entry.user.c_str(), node.c_str(), entry.tag.c_str(), entry.field.c_str(),
                               entry.outcome) != 0) {
        log("the audit trail could not record a write with identity");
      }
    });
    return engine;
  }

 private:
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
  // client certificates that it must have signed.
  std::string make_tls() {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    std::error_code ec;
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1,
                      ec);
    if (!ec) tls_->use_certificate_chain_file(settings_.server.tls_cert, ec);
    if (ec) return "server.tls_cert " + settings_.server.tls_cert + ": " + ec.message();
    tls_->use_private_key_file(settings_.server.tls_key, asio::ssl::context::pem, ec);
    if (ec) return "server.tls_key " + settings_.server.tls_key + ": " + ec.message();
    if (!settings_.server.tls_ca.empty()) {
      tls_->load_verify_file(settings_.server.tls_ca, ec);
      if (ec) return "server.tls_ca " + settings_.server.tls_ca + ": " + ec.message();
      tls_->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
    }
    return {};
  }

  // A TLS handshake, bounded in time, before the connection is served.
  void start_tls(tcp::socket socket, const std::string &peer) {
    auto stream = std::make_shared<tls_stream>(std::move(socket), *tls_);
    auto timer = std::make_shared<asio::steady_timer>(stream->get_executor());
    timer->expires_after(kFrameDeadline);
    timer->async_wait([stream](const std::error_code &ec) {
      if (!ec) end_socket(*stream);
    });
    stream->async_handshake(asio::ssl::stream_base::server, [this, stream, timer, peer](const std::error_code &ec) {
      timer->cancel();
      if (ec) {
        log(peer + ": connection closed: TLS handshake failed: " + ec.message());
        return end_socket(*stream);
      }
      start(std::move(*stream), peer);
    });
  }

  bool over_limit(const std::string &peer) {
    if (shared_.connections.load() < static_cast<int>(settings_.server.max_connections)) return false;
    log(peer + ": refused: " + std::to_string(settings_.server.max_connections) + " connections already");
    return true;
  }

  template <class Socket>
  void start(Socket socket, std::string peer) {
    auto c = std::make_shared<Connection<Socket>>(shared_, std::move(socket), std::move(peer));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Accepted just before the server began to stop: not served.
      if (stopping_) return;
      connections_.remove_if([](const std::weak_ptr<ConnectionBase> &w) { return w.expired(); });
      connections_.push_back(c);
    }
    c->start();
  }

  void accept_tcp(tcp::acceptor &acceptor) {
    acceptor.async_accept(next_loop(), [this, &acceptor](const std::error_code &ec, tcp::socket socket) {
      if (stopping_) return;
      if (!ec) {
        std::error_code e;
        const tcp::endpoint remote = socket.remote_endpoint(e);
        const std::string peer = e ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
        bool allowed = false;
        if (!e) {
          for (const Range &r : allow_) allowed = allowed || in_range(as_v6(remote.address()), r);
        }
        if (!allowed) {
          log(peer + ": refused: not on the allow-list");
        } else if (!over_limit(peer)) {
          socket.set_option(tcp::no_delay(true), e);
          // The connection starts on its own loop.
          auto executor = socket.get_executor();
          asio::post(executor, [this, socket = std::move(socket), peer]() mutable {
            if (tls_) {
              start_tls(std::move(socket), peer);
            } else {
              start(std::move(socket), peer);
            }
          });
        }
      }
      accept_tcp(acceptor);
    });
  }

  void accept_unix() {
    unix_->async_accept(next_loop(), [this](const std::error_code &ec, local_stream::socket socket) {
      if (stopping_) return;
      if (!ec && !over_limit("unix socket")) {
        auto executor = socket.get_executor();
        asio::post(executor, [this, socket = std::move(socket)]() mutable { start(std::move(socket), "unix socket"); });
      }
      accept_unix();
    });
  }

  void stop(int signal) {
    log(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    stopping_ = true;
    std::error_code ec;
    for (auto &acceptor : tcp_) acceptor->close(ec);
    if (unix_) unix_->close(ec);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto &w : connections_) {
        if (auto c = w.lock()) c->stop();
      }
    }
    // The other loops end once their connections have.
    guards_.clear();
  }

  const ServerSettings &settings_;
  asio::io_context io_;
  asio::thread_pool workers_{1};
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::size_t next_loop_ = 0;
  asio::signal_set signals_;
  Shared shared_;
  std::vector<Range> allow_;
  std::vector<std::unique_ptr<tcp::acceptor>> tcp_;
  std::unique_ptr<local_stream::acceptor> unix_;
  std::unique_ptr<asio::ssl::context> tls_;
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
  out.admin_key = config.admin_key.value_or(pdb::kDefaultAdminKey);
  out.max_memory = config.max_memory;
  out.identity_areas = config.identity_areas;
  out.server = config.server;
  out.socket = config.server.socket;
  if (out.socket.empty()) {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
      out.socket = (fs::path(runtime) / "pvn" / (names::folded(n->name) + ".sock")).string();
    }
  }
  return {};
}

std::string check(const ServerSettings &settings) {
  for (const std::string &range : settings.server.allow) {
    Range r;
    if (std::string e = parse_range(range, r); !e.empty()) return "server.allow: " + e;
  }
  for (const std::string &address : settings.server.listen) {
    tcp::endpoint endpoint;
    if (std::string e = parse_endpoint(address, endpoint); !e.empty()) return "server.listen: " + e;
  }
  for (const std::string *file : {&settings.server.tls_cert, &settings.server.tls_key, &settings.server.tls_ca}) {
    if (!file->empty() && ::access(file->c_str(), R_OK) != 0) return *file + " cannot be read";
  }
  Server server(settings);
  if (!server.load(false)) return "the database of node " + settings.node + " does not load";
  return {};
}

int serve(const ServerSettings &settings, void (*ready)()) {
  Server server(settings);
  if (std::string e = server.bind(); !e.empty()) {
    log(e);
    return 1;
  }
  if (ready != nullptr) ready();
  return server.run();
}

}  // namespace pvn::pvnd
