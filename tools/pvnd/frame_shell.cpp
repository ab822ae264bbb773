/*
 * Turns each whole frame of one connection into a reply and a verdict for the connection. The
 * first hello is answered and checked for the major version; after that only requests of that
 * major are accepted. Each request goes to the RequestShell with a status from admin_gate, and
 * after() passes the administration outcome to the shared AdminGuard and to the log. A write with
 * identity is parked in offload_ instead: the connection then calls run_offloaded on a worker and
 * settle on its loop, in that order, and settle frees the parked frame.
 */
#include "tools/pvnd/frame_shell.h"

#include <algorithm>
#include <cstring>

#include "services/pdb/status.h"

namespace pvn::pvnd {

FrameShell::Next FrameShell::answer(const wire::Header &h, const uint8_t *body, std::vector<uint8_t> &out,
                                    std::string &reason) {
  if (h.type == wire::FrameType::kHello) {
    // A second hello is counted as malformed and ends the connection.
    if (greeted_) {
      counters_.frame(Frame::kMalformed);
      reason = "second handshake";
      return Next::kClose;
    }
    counters_.frame(Frame::kHello);
    wire::HelloReply reply;
    reply.stamp = host_.engine->stamp();
    reply.pdbsn = host_.engine->pdbsn();
    // The hello reply is counted as sent on both the refused path and the accepted path.
    counters_.frame(Frame::kHelloReply);
    // A major mismatch still gets a hello reply carrying kVersionRefused, so the client learns why
    // before the close; greeted_ stays false.
    if (h.major != wire::kMajor) {
      reply.status = kVersionRefused;
      wire::encode_hello_reply(reply, out);
      counters_.refused(Refusal::kVersion);
      reason = "refused: protocol version " + std::to_string(h.major) + "." + std::to_string(h.minor) +
               ", this server speaks " + std::to_string(wire::kMajor) + "." + std::to_string(wire::kMinor);
      return Next::kClose;
    }
    // A client that asks is told who serves it.
    if (h.minor >= wire::kMinorServerInfo) {
      reply.has_server = true;
      reply.server = std::string(host_.server_name);
      const auto up = std::chrono::steady_clock::now() - host_.started;
      // Uptime is clamped to UINT32_MAX seconds so that the cast cannot wrap.
      reply.uptime_s = static_cast<uint32_t>(
          std::min<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count(), UINT32_MAX));
    }
    greeted_ = true;
    wire::encode_hello_reply(reply, out);
    return Next::kGoOn;
  }
  // Any other frame that closes the connection did not decode.
  const auto malformed = [this, &reason](std::string why) {
    counters_.frame(Frame::kMalformed);
    reason = "malformed frame: " + why;
    return Next::kClose;
  };
  if (h.type != wire::FrameType::kRequest) return malformed("a client sent a reply");
  if (!greeted_) return malformed("request before the handshake");
  if (h.major != wire::kMajor) return malformed("version " + std::to_string(h.major));
  const auto begun = std::chrono::steady_clock::now();
  wire::RequestFrame q;
  // decode_request returns an empty string on success; any other text becomes the reason for the
  // close.
  if (std::string e = wire::decode_request(body, h.body_length, q); !e.empty()) return malformed(e);
  counters_.frame(Frame::kRequest);
  counters_.request(q.code);
  if (q.code == PVN_REQ_WRITE_IDENTITY) {
    // Checking an identity may hash a password: that goes to a worker,
    // and this connection's later frames wait for its reply.
    offload_refusal_ = admin_gate(q);
    offload_ = std::make_unique<wire::RequestFrame>(std::move(q));
    offload_id_ = h.id;
    offload_begun_ = begun;
    // Nothing is appended to out here; run_offloaded writes this request's reply.
    return Next::kOffload;
  }
  const RequestShell::Outcome outcome = requests_.execute(h.id, q, admin_gate(q), out);
  counters_.reply(outcome.status, std::chrono::steady_clock::now() - begun);
  after(outcome);
  return Next::kGoOn;
}

RequestShell::Outcome FrameShell::run_offloaded(std::vector<uint8_t> &out) {
  // With no parked frame, an empty outcome is returned and nothing is counted.
  if (!offload_) return {};
  const RequestShell::Outcome outcome = requests_.execute(offload_id_, *offload_, offload_refusal_, out);
  counters_.reply(outcome.status, std::chrono::steady_clock::now() - offload_begun_);
  return outcome;
}

void FrameShell::settle(const RequestShell::Outcome &outcome) {
  after(outcome);
  // A parked write that ended with a nonzero status is logged with its user and credential before
  // the frame is freed.
  if (offload_ && outcome.status != 0) identity_refused(*offload_, outcome.status);
  offload_.reset();
}

uint16_t FrameShell::admin_gate(const wire::RequestFrame &q) {
  // The checks run in order: no server key, then no certificate, then an active lockout. The first
  // one that applies is the status returned.
  if (!RequestShell::may_administer(q)) return 0;
  if (!host_.admin_key) return pdb::kAdminOff;
  if (!peer_.certified) return pdb::kAdminNeedsCertificate;
  if (host_.guard->locked_for(peer_.address, std::chrono::steady_clock::now()) >
      std::chrono::steady_clock::duration::zero()) {
    return pdb::kAdminThrottled;
  }
  return 0;
}

void FrameShell::after(const RequestShell::Outcome &outcome) {
  const std::string &peer = peer_.name;
  const std::string &address = peer_.address;
  if (!outcome.failure.empty()) log(Level::kError, {}, peer + ": request failed: " + outcome.failure);
  // A granted key erases the address's record of wrong keys.
  if (outcome.admin_granted) host_.guard->success(address);
  if (outcome.admin_withheld) {
    if (!host_.admin_key) {
      log(Level::kWarning, "administration off",
          peer + ": administration refused: this server has no administration key;"
                 " set [pdb] admin_key in its configuration (and the same key in"
                 " the clients')");
    } else if (!peer_.certified) {
      log(Level::kWarning, "administration without certificate",
          peer + ": administration refused: the connection has no client certificate"
                 " (server.admin_requires_client_cert)");
    }
  }
  if (!outcome.admin_refused) return;
  unsigned failures = 0;
  const auto lockout = host_.guard->failure(address, std::chrono::steady_clock::now(), failures);
  // The first wrong key is logged in full. Later ones are logged, under a rate-limited kind, only
  // when they bring a lockout, so wrong keys 2 to 5 write nothing.
  if (failures == 1) {
    log(Level::kWarning, {}, peer + ": wrong administration key (further ones from " + address + " are summed up)");
  } else if (lockout > std::chrono::steady_clock::duration::zero()) {
    log(Level::kWarning, "administration lockout",
        address + ": " + std::to_string(failures) + " wrong administration keys; administration" + " refused for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lockout).count()) + " s");
  }
}

// Who asked, and why not. The names are the peer's text (the log escapes
// what it must); the password is never logged.
void FrameShell::identity_refused(const wire::RequestFrame &q, uint16_t status) {
  // strnlen bounds the copy by the field's size, so a field with no terminating zero yields at
  // most that many bytes.
  const auto field = [](const char *text, std::size_t size) { return std::string(text, ::strnlen(text, size)); };
  const std::string user = field(q.identity.user, sizeof q.identity.user);
  const std::string credential = field(q.identity.credential, sizeof q.identity.credential);
  log(Level::kWarning, "write with identity refused",
      peer_.name + ": write with identity refused (status " + std::to_string(status) + ") for user '" + user +
          "', credential '" + credential + "'");
}

}  // namespace pvn::pvnd
