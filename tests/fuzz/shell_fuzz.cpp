// libFuzzer target: any request bodies given to the node server's request
// shell, one connection's worth, against the demo database. Hostile counts
// and buffer sizes are answered with a reply that decodes and is never
// larger than the request's items can fill.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "services/pdb/engine.h"
#include "services/pdb/status.h"
#include "services/wire/wire.h"
#include "tools/pvnd/request_shell.h"

namespace {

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

}  // namespace

// The input: a byte that chooses whether the server withholds
// administration, then request bodies, each behind its 2-byte length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace pvn::wire;
  if (size < 1) return 0;
  const uint16_t refusal = (data[0] & 1) != 0 ? pvn::pdb::kAdminOff : 0;
  pvn::pvnd::RequestShell shell(engine(), 1, 1u << 20);
  std::size_t at = 1;
  uint32_t id = 0;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    const uint8_t *body = data + at + 2;
    at += 2 + length;
    RequestFrame q;
    if (!decode_request(body, length, q).empty()) continue;
    uint64_t items = 0;
    for (const DbAddress &a : q.addresses) items += static_cast<uint64_t>(a.SIZE > 0 ? a.SIZE : 0);
    std::vector<uint8_t> out;
    shell.execute(++id, q, refusal, out);
    Header h;
    if (!decode_header(out.data(), out.size(), 1u << 30, h).empty() || out.size() != kHeaderSize + h.body_length ||
        h.id != id) {
      __builtin_trap();
    }
    ReplyFrame r;
    if (!decode_reply(out.data() + kHeaderSize, h.body_length, r).empty()) __builtin_trap();
    // No reply holds more data than the request's items can fill (a read
    // of a plan's items fills the buffer the plan's first read asked for).
    if ((q.flags & kPlanItems) == 0 && r.data_length > items) __builtin_trap();
    if (r.data_length > (1u << 20)) __builtin_trap();
  }
  return 0;
}
