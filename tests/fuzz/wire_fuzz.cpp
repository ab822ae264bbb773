// libFuzzer target: any bytes given to the frame decoders are decoded or
// refused with a reason; nothing is read past the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "services/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace pvn::wire;
  Header h;
  if (decode_header(data, size, 1u << 20, h).empty()) {
    const std::size_t body = size - kHeaderSize;
    const uint8_t *p = data + kHeaderSize;
    RequestFrame q;
    if (decode_request(p, body, q).empty()) {
      if ((q.flags & kPlanItems) == 0 && q.addresses.size() != q.count) __builtin_trap();
      if (!q.names.empty() && q.names.size() != 2 * q.count * kNameBuffer) __builtin_trap();
      // What decodes encodes back to the same body.
      std::vector<const char *> tags(q.count), fields(q.count);
      for (std::size_t i = 0; i < q.count && !q.names.empty(); ++i) {
        tags[i] = q.names.data() + 2 * i * kNameBuffer;
        fields[i] = tags[i] + kNameBuffer;
      }
      RequestView v;
      v.code = q.code;
      v.flags = q.flags;
      v.key = q.key;
      v.pdbsn = q.pdbsn;
      v.plan = q.plan;
      v.identity = q.identity;
      v.bufsize = q.bufsize;
      v.count = q.count;
      v.tags = tags.data();
      v.fields = fields.data();
      v.addresses = q.addresses.data();
      v.data = q.data.data();
      v.data_length = static_cast<uint32_t>(q.data.size());
      v.file_type = q.file_type;
      v.file_name = q.file_name;
      std::vector<uint8_t> again;
      encode_request(h.id, v, again);
      if (again.size() - kHeaderSize != body ||
          std::memcmp(again.data() + kHeaderSize, p, body) != 0) {
        __builtin_trap();
      }
    }
    ReplyFrame r;
    if (decode_reply(p, body, r).empty() &&
        ((!r.errors.empty() && r.errors.size() != r.count) || r.data + r.data_length != p + body)) {
      __builtin_trap();
    }
    // A hello reply that decodes encodes back to the same body (its
    // reserved field aside), with or without the server's word.
    HelloReply hello;
    if (decode_hello_reply(p, body, hello).empty()) {
      if (hello.server.size() > kMaxServerName) __builtin_trap();
      std::vector<uint8_t> again;
      encode_hello_reply(hello, again);
      if (again.size() - kHeaderSize != body || std::memcmp(again.data() + kHeaderSize, p, 2) != 0 ||
          std::memcmp(again.data() + kHeaderSize + 4, p + 4, body - 4) != 0) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
