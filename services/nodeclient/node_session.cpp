#include "services/nodeclient/node_session.h"

#include <algorithm>
#include <cstring>

#include "services/nodeclient/request_encoder.h"

namespace pvn::nodeclient {

NodeSession::NodeSession(std::string name, std::string where, std::chrono::milliseconds timeout, Now now)
    : name_(std::move(name)), where_(std::move(where)), timeout_(timeout), now_(std::move(now)) {}

void NodeSession::pend(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id) {
  Pending p;
  p.node = node;
  p.code = code;
  p.count = count;
  p.planned = planned;
  p.deadline = now_() + timeout_;
  pending_.emplace(id, p);
}

bool NodeSession::submit(ScadaNode *node, uint8_t code, uint16_t count, bool planned, uint32_t id,
                         const uint8_t *frame, std::size_t size) {
  if (state_ == State::kIdle && now_() < retry_at_) {
    // The last attempt to connect failed a moment ago: until the backoff
    // has passed, a request ends at once with that failure rather than
    // costing its caller another attempt, and perhaps another deadline.
    finish(node, last_attempt_);
    return false;
  }
  pend(node, code, count, planned, id);
  std::vector<uint8_t> &to = state_ == State::kReady ? out_ : held_;
  to.insert(to.end(), frame, frame + size);
  if (state_ != State::kIdle) return false;
  start_connecting();
  return true;
}

bool NodeSession::open() {
  if (state_ != State::kIdle) return false;
  if (now_() >= retry_at_) {
    start_connecting();
    return true;
  }
  attempts_.fetch_add(1, std::memory_order_release);
  return false;
}

// An attempt to connect has a deadline of its own, whether a request or
// the node's stamp asked for it.
void NodeSession::start_connecting() {
  state_ = State::kConnecting;
  connect_deadline_ = now_() + timeout_;
}

void NodeSession::connected() {
  if (state_ != State::kConnecting) return;
  state_ = State::kGreeting;
  reader_.clear();
  wire::encode_hello(out_);
}

void NodeSession::ended(uint16_t status, const std::string &reason) {
  if (state_ == State::kIdle) return;
  end(status, reason);
}

// Ends the connection and every request pending on it with one status.
// Nothing pending is sent again: a request may have been done by the
// node though its answer was lost.
void NodeSession::end(uint16_t status, const std::string &reason) {
  ++epoch_;
  const bool connecting = state_ != State::kReady;
  state_ = State::kIdle;
  reader_.clear();
  held_.clear();
  out_.clear();
  std::map<uint32_t, Pending> lost;
  lost.swap(pending_);
  if (connecting) {
    // The next attempt waits out the backoff; after one that took the
    // whole deadline, at least a deadline's time, so that a node that
    // accepts and never answers costs one deadline, not one per request.
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMostBackoff);
    retry_at_ = now_() + (status == kConnectTimedOut ? std::max(backoff_, timeout_) : backoff_);
    last_attempt_ = status;
    failure_.store(status, std::memory_order_release);
  }
  // An idle connection that ends loses nothing: only losses are journalled.
  if (!lost.empty() || connecting) {
    note(reason + " (" + std::to_string(lost.size()) + " request(s) end with " + std::to_string(status) + ")");
  }
  for (auto &[id, p] : lost) finish(p.node, status);
  attempts_.fetch_add(1, std::memory_order_release);
}

Clock::time_point NodeSession::next_deadline() const {
  Clock::time_point first = Clock::time_point::max();
  // Replies come in order: the oldest request has the first deadline.
  if (!pending_.empty()) {
    for (const auto &[id, p] : pending_) first = std::min(first, p.deadline);
  }
  if (state_ == State::kConnecting || state_ == State::kGreeting) first = std::min(first, connect_deadline_);
  return first;
}

bool NodeSession::tick() {
  const Clock::time_point first = next_deadline();
  if (first == Clock::time_point::max() || first > now_()) return false;
  // When the oldest reply is late, so is every later one on this
  // connection. They all end now, and the connection with them, so that a
  // late reply can never be taken for a new request.
  const uint16_t status = state_ == State::kReady ? kTimedOut : kConnectTimedOut;
  end(status, status == kTimedOut ? "no answer within " + std::to_string(timeout_.count()) + " ms"
                                  : "connecting took longer than " + std::to_string(timeout_.count()) + " ms");
  return true;
}

bool NodeSession::received(std::size_t n) {
  reader_.commit(n);
  if (state_ != State::kGreeting && state_ != State::kReady) return true;
  for (;;) {
    wire::Header h;
    const uint8_t *body = nullptr;
    const wire::FrameReader::Next next = reader_.next(h, body);
    if (next == wire::FrameReader::Next::kMore) return true;
    if (next == wire::FrameReader::Next::kBad) {
      end(kUndecodable, "reply does not decode: " + reader_.error());
      return false;
    }
    if (!frame(h, body, h.body_length)) return false;
  }
}

bool NodeSession::greeting(const wire::Header &h, const uint8_t *body, std::size_t size) {
  wire::HelloReply reply;
  if (std::string e = wire::decode_hello_reply(body, size, reply); !e.empty()) {
    end(kUndecodable, "handshake reply does not decode: " + e);
    return false;
  }
  if (h.major != wire::kMajor || reply.status == kVersion) {
    end(kVersion, "the node speaks protocol version " + std::to_string(h.major) + "." + std::to_string(h.minor) +
                      ", not " + std::to_string(wire::kMajor));
    return false;
  }
  // The node refused the connection and says why (1637: this computer's
  // address is not on its allow-list; 1639: it speaks only TLS).
  if (reply.status != 0) {
    end(reply.status, "the node refused the connection with status " + std::to_string(reply.status));
    return false;
  }
  stamp_.store(uint64_t{1} << 32 | reply.stamp, std::memory_order_release);
  greeted_once_ = true;
  greeted_at_ = now_();
  server_.told = reply.has_server;
  server_.server = reply.server;
  server_.uptime_s = reply.uptime_s;
  failure_.store(0, std::memory_order_release);
  state_ = State::kReady;
  backoff_ = std::chrono::milliseconds{0};
  out_.insert(out_.end(), held_.begin(), held_.end());
  held_.clear();
  attempts_.fetch_add(1, std::memory_order_release);
  return true;
}

bool NodeSession::frame(const wire::Header &h, const uint8_t *body, std::size_t size) {
  if (h.type == wire::FrameType::kHelloReply && state_ == State::kGreeting) return greeting(h, body, size);
  if (h.type != wire::FrameType::kReply || h.major != wire::kMajor || state_ != State::kReady) {
    end(kUndecodable, "unexpected frame from the node");
    return false;
  }
  const auto found = pending_.find(h.id);
  if (found == pending_.end()) {
    end(kUndecodable, "reply to no request");
    return false;
  }
  const Pending p = found->second;
  pending_.erase(found);
  wire::ReplyFrame r;
  std::string e = wire::decode_reply(body, size, r);
  if (e.empty() && (r.flags & wire::kPlanUnknown) != 0) {
    // Only a read that left its plan's items out may be told that the
    // plan is not known; said of any other request, sending it again
    // would only draw the same answer.
    if (!p.planned) {
      finish(p.node, kUndecodable);
      end(kUndecodable, "the node does not know the plan of a request that sent its items");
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
      finish(p.node, status);
      return true;
    }
    pend(p.node, p.code, p.count, planned, id);
    out_.insert(out_.end(), again.begin(), again.end());
    return true;
  }
  if (e.empty() && r.count != p.count && !wire::is_file_request(p.code)) e = "reply of another item count";
  if (!e.empty()) {
    finish(p.node, kUndecodable);
    end(kUndecodable, "reply does not decode: " + e);
    return false;
  }
  apply(p, r);
  stamp_.store(uint64_t{1} << 32 | r.stamp, std::memory_order_release);
  return true;
}

// The reply's results into the record; its status and done follow.
void NodeSession::apply(const Pending &p, const wire::ReplyFrame &r) {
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
  finish(node, r.status);
}

void NodeSession::take_output(std::vector<uint8_t> &out) {
  if (out.empty()) {
    out.swap(out_);
  } else {
    out.insert(out.end(), out_.begin(), out_.end());
  }
  out_.clear();
}

void NodeSession::take_done(std::vector<Done> &done) {
  done.insert(done.end(), done_.begin(), done_.end());
  done_.clear();
}

void NodeSession::take_journal(std::vector<std::string> &lines) {
  for (std::string &line : journal_) lines.push_back(std::move(line));
  journal_.clear();
}

bool NodeSession::stamp(uint32_t &out) const {
  const uint64_t s = stamp_.load(std::memory_order_acquire);
  if ((s >> 32) == 0) return false;
  out = static_cast<uint32_t>(s);
  return true;
}

bool NodeSession::server(ServerInfo &out) const {
  if (!greeted_once_) return false;
  out = server_;
  if (out.told) {
    out.uptime_s += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_() - greeted_at_).count());
  }
  return true;
}

}  // namespace pvn::nodeclient
