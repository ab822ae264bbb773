// libFuzzer target: any bytes given to the node server's shell as one
// connection's frames, against the demo database: handshakes in and out
// of turn, other versions, requests with hostile counts and buffer sizes,
// administration with and without the server's consent. Every reply is a
// whole frame that decodes, answers the frame's id, and is never larger
// than the request's items can fill.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "services/pdb/engine.h"
#include "services/pdb/status.h"
#include "services/wire/wire.h"
#include "tools/pvnd/admin_guard.h"
#include "tools/pvnd/frame_shell.h"
#include "tools/pvnd/metrics.h"

namespace {

constexpr uint32_t kMaxFrame = 1u << 20;

pvn::pdb::Engine &engine() {
  static pvn::pdb::Engine *e = [] {
    pvn::pdb::EngineOptions options;  // no directory: no save or reload reaches a file
    auto *made = new pvn::pdb::Engine(options);
    made->load_file(PVN_DEMO_DATABASE);
    // No identity passes: the security services are not what is fuzzed.
    made->set_identity_check([](const pvn::pdb::Identity &, std::string &) { return uint16_t{7301}; });
    return made;
  }();
  return *e;
}

// A reply frame appended from `at`: one whole frame of the type expected.
void check_reply(const std::vector<uint8_t> &out, std::size_t at, const pvn::wire::Header &asked, uint64_t items,
                 bool planned) {
  using namespace pvn::wire;
  Header h;
  if (!decode_header(out.data() + at, out.size() - at, 1u << 30, h).empty() ||
      out.size() - at != kHeaderSize + h.body_length) {
    __builtin_trap();
  }
  const uint8_t *body = out.data() + at + kHeaderSize;
  if (asked.type == FrameType::kHello) {
    HelloReply hello;
    if (h.type != FrameType::kHelloReply || !decode_hello_reply(body, h.body_length, hello).empty()) __builtin_trap();
    return;
  }
  ReplyFrame r;
  if (h.type != FrameType::kReply || h.id != asked.id || !decode_reply(body, h.body_length, r).empty()) {
    __builtin_trap();
  }
  // A read of a plan's items fills the buffer the plan's first read asked
  // for; no other reply holds more than the request's items can fill.
  if (!planned && r.data_length > items) __builtin_trap();
  if (r.data_length > kMaxFrame) __builtin_trap();
}

}  // namespace

// The input: a byte whose bits say whether the server has an
// administration key (1) and whether the peer is certified (2), then the
// connection's bytes: frames, each a 16-byte header and its body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace pvn::wire;
  if (size < 1) return 0;
  static pvn::pvnd::AdminGuard guard;
  static pvn::pvnd::Counters counters;
  pvn::pvnd::ShellHost host;
  host.engine = &engine();
  host.guard = &guard;
  host.admin_key = (data[0] & 1) != 0;
  host.max_frame_bytes = kMaxFrame;
  host.server_name = "pvnd fuzz";
  const bool certified = (data[0] & 2) != 0;
  pvn::pvnd::FrameShell shell(host, 1, {"fuzz", "fuzz", certified}, counters);
  std::size_t at = 1;
  std::vector<uint8_t> out;
  while (size - at >= kHeaderSize) {
    Header h;
    // A header that does not decode ends the connection, as one whose
    // body has not all come does.
    if (!decode_header(data + at, size - at, kMaxFrame, h).empty()) break;
    if (size - at - kHeaderSize < h.body_length) break;
    const uint8_t *body = data + at + kHeaderSize;
    at += kHeaderSize + h.body_length;
    // What the request's items can fill, as the frame says.
    uint64_t items = 0;
    bool planned = false;
    if (h.type == FrameType::kRequest) {
      RequestFrame q;
      if (decode_request(body, h.body_length, q).empty()) {
        for (const DbAddress &a : q.addresses) items += static_cast<uint64_t>(a.SIZE > 0 ? a.SIZE : 0);
        planned = (q.flags & kPlanItems) != 0;
      }
    }
    out.clear();
    std::string reason;
    const auto next = shell.answer(h, body, out, reason);
    if (next == pvn::pvnd::FrameShell::Next::kOffload) {
      const auto outcome = shell.run_offloaded(out);
      shell.settle(outcome);
    }
    // A frame that ends the connection says why; one refused handshake
    // has a reply, any other such frame none.
    if (next == pvn::pvnd::FrameShell::Next::kClose) {
      if (reason.empty()) __builtin_trap();
      if (!out.empty()) check_reply(out, 0, h, items, planned);
      break;
    }
    check_reply(out, 0, h, items, planned);
  }
  return 0;
}
