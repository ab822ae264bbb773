// One connection of the node server between its whole frames and the
// engine: the handshake, the refusal of frames that break the protocol,
// the gate of administration, the request shell, and what the log and the
// counters are told. No I/O and no timers: the connection hands it each
// frame it assembled and sends what it appends; the tests and the fuzz
// target hand it frames directly.
#ifndef PVN_TOOLS_PVND_FRAME_SHELL_H
#define PVN_TOOLS_PVND_FRAME_SHELL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "services/pdb/engine.h"
#include "services/wire/wire.h"
#include "tools/pvnd/admin_guard.h"
#include "tools/pvnd/metrics.h"
#include "tools/pvnd/request_shell.h"
#include "tools/pvnd/server_log.h"

namespace pvn::pvnd {

// Statuses of a refused handshake (the hello reply's status).
inline constexpr uint16_t kVersionRefused = status::kVersion;  // another major version
inline constexpr uint16_t kNotAllowed = status::kNotAllowed;    // the peer's address is not on the allow-list
inline constexpr uint16_t kNeedsTls = status::kNeedsTls;        // a plain connection to a TLS server

// A line for the log. kind empty: written whenever its level is kept;
// else a line of a kind that a flood of clients could repeat, which the
// log limits.
using LogSink = std::function<void(Level, const std::string &kind, const std::string &line)>;

// What the server gives each connection's shell; outlives them all.
struct ShellHost {
  pdb::Engine *engine = nullptr;
  AdminGuard *guard = nullptr;
  bool admin_key = false;  // the server has an administration key
  uint32_t max_frame_bytes = wire::kDefaultMaxFrame;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string_view server_name;  // what a hello reply says of the server
  LogSink log;
};

// The peer of one connection.
struct ShellPeer {
  std::string name;     // for the log: "127.0.0.1:40000", "unix socket"
  std::string address;  // without its port: what wrong keys are counted by
  // It may administer as far as certificates go (a TLS client whose
  // certificate was verified, the Unix socket's owner, or any peer when
  // the server does not ask for certificates).
  bool certified = false;
};

class FrameShell {
 public:
  FrameShell(const ShellHost &host, uint64_t session, ShellPeer peer, Counters &counters)
      : host_(host), peer_(std::move(peer)), counters_(counters),
        requests_(*host.engine, session, host.max_frame_bytes) {}
  FrameShell(const FrameShell &) = delete;
  FrameShell &operator=(const FrameShell &) = delete;

  // What the connection does after a frame.
  enum class Next {
    kGoOn,     // its reply (if any) is in out; more frames may follow
    kClose,    // the connection ends once the replies in out are sent (reason says why)
    kOffload,  // a write with identity: run_offloaded() answers it off the event loop
  };

  // One whole frame (its header decoded and checked against the frame
  // bound, its body of h.body_length bytes): appends its reply to out.
  Next answer(const wire::Header &h, const uint8_t *body, std::vector<uint8_t> &out, std::string &reason);

  // The handshake has been answered and accepted.
  bool greeted() const { return greeted_; }
  const ShellPeer &peer() const { return peer_; }

  // After kOffload: answers the write with identity, appending its reply to
  // out. Runs on a worker while the connection reads nothing; settle()
  // then follows on the connection's loop with what it returned.
  RequestShell::Outcome run_offloaded(std::vector<uint8_t> &out);
  void settle(const RequestShell::Outcome &outcome);

  // Gives back the memory of buffers grown past what ordinary requests need.
  void trim() { requests_.trim(); }

 private:
  // Whether this peer may administer now: 0 lets the request's key decide.
  uint16_t admin_gate(const wire::RequestFrame &q);
  // What the engine decided about administration: wrong keys are counted
  // against the peer's address, a right one forgives it.
  void after(const RequestShell::Outcome &outcome);
  void identity_refused(const wire::RequestFrame &q, uint16_t status);
  void log(Level level, const std::string &kind, const std::string &line) const {
    if (host_.log) host_.log(level, kind, line);
  }

  const ShellHost &host_;
  ShellPeer peer_;
  Counters &counters_;
  RequestShell requests_;
  bool greeted_ = false;
  // The write with identity handed to a worker, and when it arrived.
  std::unique_ptr<wire::RequestFrame> offload_;
  uint32_t offload_id_ = 0;
  uint16_t offload_refusal_ = 0;
  std::chrono::steady_clock::time_point offload_begun_{};
};

}  // namespace pvn::pvnd

#endif
