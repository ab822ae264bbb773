/*
 * Encodes and decodes the protocol's frames, every number little-endian. Encoders append to the
 * caller's vector. begin_frame writes a header whose body length is 0, the body is appended after
 * it, and end_frame then writes the real length into header bytes 12 to 15. Decoders read through
 * Reader, which checks each read against the bytes left and remembers the first shortfall, so a
 * whole fixed part can be read and ok() checked once. A decoder returns an empty string or a
 * reason; after a failure, out may already be partly filled.
 */
#include "services/wire/wire.h"

#include <algorithm>
#include <cstring>

namespace pvn::wire {

namespace {

// Request fixed part: code, flags and a 16-bit count (4 bytes), then eight 32-bit words (key,
// PDBSN, plan, three reserved, bufsize, data length): 4 + 32 = 36.
constexpr std::size_t kRequestFixed = 36;
// Reply fixed part: status 2, flags 1, pad 1, count 2, pad 2, then PDBSN, stamp, plan and data
// length at 4 bytes each: 8 + 16 = 24.
constexpr std::size_t kReplyFixed = 24;
// Status 2 + zero pad 2 + stamp 4 + PDBSN 4 = 12. The server part adds a 4-byte uptime and a
// length byte, so a longer reply has at least 17 bytes.
constexpr std::size_t kHelloReplySize = 12;
constexpr std::size_t kAddressSize = sizeof(DbAddress);
// put_address and Reader::address always move 10 bytes (1 + 1 + 4 × 2), while the sizes for
// reserve use sizeof; the assert keeps the two equal.
static_assert(kAddressSize == 10);

void put8(std::vector<uint8_t> &out, uint8_t v) { out.push_back(v); }
// Low byte first: 0x1234 goes out as 0x34, 0x12.
void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<uint8_t> &out, const void *p, std::size_t n) {
  if (n == 0) return;
  const auto *b = static_cast<const uint8_t *>(p);
  out.insert(out.end(), b, b + n);
}
void put_address(std::vector<uint8_t> &out, const DbAddress &a) {
  put8(out, a.MACH);
  put8(out, a.TYPE);
  // The signed 16-bit fields travel as their bit pattern: -1 is sent as 0xFFFF, and
  // Reader::address casts it back to -1.
  put16(out, static_cast<uint16_t>(a.IPN));
  put16(out, static_cast<uint16_t>(a.FID));
  put16(out, static_cast<uint16_t>(a.INDEX));
  put16(out, static_cast<uint16_t>(a.SIZE));
}
// A name of at most kMaxName bytes, cut at its NUL; null sends empty.
void put_name(std::vector<uint8_t> &out, const char *name) {
  // strnlen stops at kMaxName, so a longer name is cut to 32 bytes and is not read past that; the
  // length therefore always fits its one byte.
  const std::size_t n = name == nullptr ? 0 : strnlen(name, kMaxName);
  put8(out, static_cast<uint8_t>(n));
  put_bytes(out, name, n);
}

// Reads from a body and remembers the first shortfall: every read checks
// what is left, so nothing past the end is ever touched.
class Reader {
 public:
  Reader(const uint8_t *p, std::size_t n) : p_(p), left_(n) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return left_; }
  // Once a read falls short, ok_ stays false; every later read returns 0 or null and moves
  // nothing.
  bool need(std::size_t n) {
    if (!ok_ || n > left_) ok_ = false;
    return ok_;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    --left_;
    return *p_++;
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    // Bytes 0x34, 0x12 give 0x1234.
    const uint16_t v = static_cast<uint16_t>(p_[0] | p_[1] << 8);
    p_ += 2;
    left_ -= 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p_[i]) << (8 * i);
    p_ += 4;
    left_ -= 4;
    return v;
  }
  const uint8_t *bytes(std::size_t n) {
    if (!need(n)) return nullptr;
    const uint8_t *b = p_;
    p_ += n;
    left_ -= n;
    return b;
  }
  DbAddress address() {
    DbAddress a{};
    a.MACH = u8();
    a.TYPE = u8();
    a.IPN = static_cast<int16_t>(u16());
    a.FID = static_cast<int16_t>(u16());
    a.INDEX = static_cast<int16_t>(u16());
    a.SIZE = static_cast<int16_t>(u16());
    return a;
  }

 private:
  const uint8_t *p_;
  std::size_t left_;
  bool ok_ = true;
};

// A name into its kNameBuffer slot: at most kMaxName bytes, no NUL inside.
std::string read_name(Reader &r, char *slot, const char *what) {
  // If the frame ends here, u8 gives 0 and the failed Reader makes bytes(0) fail too, so the
  // shortfall is reported below.
  const uint8_t n = r.u8();
  // The length is checked before any byte is taken; one byte could announce up to 255.
  if (n > kMaxName) return std::string(what) + " longer than 32 bytes";
  const uint8_t *b = r.bytes(n);
  if (!r.ok()) return std::string(what) + " past the end of the frame";
  // A NUL inside a name is refused, so the slot's C string equals the bytes sent. n ≤ 32 plus its
  // terminator fits the 33-byte slot.
  if (n > 0 && std::memchr(b, 0, n) != nullptr) return std::string(what) + " holds a NUL byte";
  if (n > 0) std::memcpy(slot, b, n);
  slot[n] = '\0';
  return {};
}

void begin_frame(std::vector<uint8_t> &out, FrameType type, uint8_t flags, uint32_t id,
                 std::size_t &start) {
  // start is the header's offset, because out may already hold earlier frames.
  start = out.size();
  out.resize(out.size() + kHeaderSize);
  Header h;
  h.type = type;
  h.flags = flags;
  h.id = id;
  // The vector is resized before encoding, because encode_header writes through a raw pointer; the
  // body length written here is 0 until end_frame.
  encode_header(h, out.data() + start);
}

void end_frame(std::vector<uint8_t> &out, std::size_t start) {
  const auto body = static_cast<uint32_t>(out.size() - start - kHeaderSize);
  // Offset 12 is where encode_header puts body_length.
  for (int i = 0; i < 4; ++i) out[start + 12 + i] = static_cast<uint8_t>(body >> (8 * i));
}

bool known_code(uint8_t code) {
  // Accepts the numeric range PVN_REQ_LOOKUP to PVN_REQ_RELOAD3, and PVN_REQ_READ_ASYNC outside
  // it.
  return (code >= PVN_REQ_LOOKUP && code <= PVN_REQ_RELOAD3) || code == PVN_REQ_READ_ASYNC;
}

}  // namespace

// Writes 16 bytes: magic at 0–3, major, minor, type, flags, id at 8–11 and body length at 12–15;
// out must have room for all 16.
void encode_header(const Header &h, uint8_t *out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kMagic >> (8 * i));
  out[4] = h.major;
  out[5] = h.minor;
  out[6] = static_cast<uint8_t>(h.type);
  out[7] = h.flags;
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(h.id >> (8 * i));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(h.body_length >> (8 * i));
}

Identity identity_from(uintptr_t credential, uintptr_t password, uintptr_t user) {
  Identity out;
  // A text is copied with its terminator only when the NUL lies inside the field; otherwise the
  // field stays zeroed. The 31-byte user field takes a 30-character name but leaves a 31-character
  // one empty.
  const auto take = [](uintptr_t address, char *field, std::size_t size) {
    const char *text = reinterpret_cast<const char *>(address);
    if (text == nullptr) return;
    const std::size_t n = strnlen(text, size);
    if (n < size) std::memcpy(field, text, n + 1);
  };
  take(credential, out.credential, sizeof out.credential);
  take(user, out.user, sizeof out.user);
  // The password is copied as 21 raw bytes, with no terminator looked for.
  if (password != 0) std::memcpy(out.password, reinterpret_cast<const uint8_t *>(password), kPasswordField);
  return out;
}

std::string decode_header(const uint8_t *bytes, std::size_t size, uint32_t max_body, Header &out) {
  if (bytes == nullptr || size < kHeaderSize) return "header cut short";
  // The Reader is bounded to the header even when size is larger, so no body byte is read here.
  Reader r(bytes, kHeaderSize);
  if (r.u32() != kMagic) return "wrong magic";
  out.major = r.u8();
  out.minor = r.u8();
  const uint8_t type = r.u8();
  if (type < static_cast<uint8_t>(FrameType::kHello) || type > static_cast<uint8_t>(FrameType::kReply)) {
    return "unknown frame type " + std::to_string(type);
  }
  out.type = static_cast<FrameType>(type);
  out.flags = r.u8();
  out.id = r.u32();
  out.body_length = r.u32();
  // A header announcing a body above max_body is refused here, before FrameReader waits for that
  // body or grows to hold it.
  if (out.body_length > max_body) {
    return "body of " + std::to_string(out.body_length) + " bytes exceeds the limit of " +
           std::to_string(max_body);
  }
  return {};
}

void encode_hello(std::vector<uint8_t> &out) {
  std::size_t start;
  // A hello is a header alone: id 0, flags 0, body length 0.
  begin_frame(out, FrameType::kHello, 0, 0, start);
  end_frame(out, start);
}

void encode_hello_reply(const HelloReply &reply, std::vector<uint8_t> &out) {
  std::size_t start;
  begin_frame(out, FrameType::kHelloReply, 0, 0, start);
  put16(out, reply.status);
  // Two zero bytes after the status pad the fixed part out to 12 bytes.
  put16(out, 0);
  put32(out, reply.stamp);
  put32(out, reply.pdbsn);
  if (reply.has_server) {
    // A longer server name is cut to 32 bytes, so its length fits the single length byte.
    const std::size_t n = std::min(reply.server.size(), kMaxServerName);
    put32(out, reply.uptime_s);
    put8(out, static_cast<uint8_t>(n));
    put_bytes(out, reply.server.data(), n);
  }
  end_frame(out, start);
}

std::string decode_hello_reply(const uint8_t *body, std::size_t size, HelloReply &out) {
  if (body == nullptr && size > 0) return "no body";
  // Accepts exactly 12 bytes, or at least 17 (12 + uptime 4 + length 1); sizes 13 to 16 are
  // refused. The exact total is checked once the name length is known.
  if (size != kHelloReplySize && size < kHelloReplySize + 5) {
    return "handshake reply of " + std::to_string(size) + " bytes";
  }
  Reader r(body, size);
  out.status = r.u16();
  r.u16();
  out.stamp = r.u32();
  out.pdbsn = r.u32();
  out.has_server = size > kHelloReplySize;
  out.uptime_s = 0;
  out.server.clear();
  if (!out.has_server) return {};
  out.uptime_s = r.u32();
  const uint8_t n = r.u8();
  if (n > kMaxServerName) return "server name longer than " + std::to_string(kMaxServerName) + " bytes";
  // The name must fill the rest exactly: for n = 10, size must be 12 + 5 + 10 = 27.
  if (r.left() != n) return "handshake reply of " + std::to_string(size) + " bytes for a server name of " +
                            std::to_string(n);
  const uint8_t *name = r.bytes(n);
  for (uint8_t i = 0; i < n; ++i) {
    if (name[i] < 0x20 || name[i] > 0x7e) return "server name holds a byte that is not printable ASCII";
  }
  out.server.assign(reinterpret_cast<const char *>(name), n);
  return {};
}

void encode_request(uint32_t id, const RequestView &q, std::vector<uint8_t> &out) {
  std::size_t start;
  begin_frame(out, FrameType::kRequest, 0, id, start);
  // File requests carry no items or data, plan-item reads carry neither, and names go only with a
  // list of items. A null data pointer sends zero data bytes whatever data_length says.
  const bool file = is_file_request(q.code);
  const uint16_t count = file ? 0 : q.count;
  const bool plan_items = !file && (q.flags & kPlanItems) != 0;
  const uint32_t data_length = file || plan_items || q.data == nullptr ? 0 : q.data_length;
  const bool names = !file && !plan_items && (q.flags & kWithNames) != 0;
  put8(out, q.code);
  // Only flags that apply to this request are sent, and every other bit is dropped, so
  // decode_request's flag check passes.
  put8(out, static_cast<uint8_t>(q.flags & (kWithIdentity | (plan_items ? kPlanItems : 0) | (names ? kWithNames : 0))));
  put16(out, count);
  put32(out, q.key);
  put32(out, q.pdbsn);
  put32(out, q.plan);
  // decode_request refuses a request unless all three reserved words are zero.
  put32(out, 0);  // reserved: three words, once the identity's values
  put32(out, 0);
  put32(out, 0);
  put32(out, q.bufsize);
  put32(out, data_length);
  // The identity block is always 8 + 31 + 21 = 60 bytes, whatever the texts hold.
  if ((q.flags & kWithIdentity) != 0) {
    put_bytes(out, q.identity.credential, sizeof q.identity.credential);
    put_bytes(out, q.identity.user, sizeof q.identity.user);
    put_bytes(out, q.identity.password, sizeof q.identity.password);
  }
  if (file) {
    // The file type is cut to 3 bytes and the name to 259; the name's length goes out as 16 bits.
    const std::size_t type = std::min(q.file_type.size(), kMaxFileType);
    const std::size_t name = std::min(q.file_name.size(), kMaxFileName);
    put8(out, static_cast<uint8_t>(type));
    put_bytes(out, q.file_type.data(), type);
    put16(out, static_cast<uint16_t>(name));
    put_bytes(out, q.file_name.data(), name);
  } else if (!plan_items) {
    // Each item takes 10 address bytes, plus at most 2 × 33 for its two names (a length byte and
    // up to 32 bytes each).
    out.reserve(out.size() + count * (kAddressSize + (names ? 2 * kNameBuffer : 0)) + data_length);
    for (uint16_t i = 0; i < count; ++i) {
      if (names) {
        // Null arrays send empty names and zeroed addresses, so the frame always carries count
        // items.
        put_name(out, q.tags == nullptr ? nullptr : q.tags[i]);
        put_name(out, q.fields == nullptr ? nullptr : q.fields[i]);
      }
      put_address(out, q.addresses == nullptr ? DbAddress{} : q.addresses[i]);
    }
    put_bytes(out, q.data, data_length);
  }
  end_frame(out, start);
}


std::string decode_request(const uint8_t *body, std::size_t size, RequestFrame &out) {
  if (body == nullptr && size > 0) return "no body";
  Reader r(body, size);
  // Checked before the fixed part is read, so none of those reads can fall short.
  if (size < kRequestFixed) return "request cut short";
  out.code = r.u8();
  out.flags = r.u8();
  out.count = r.u16();
  out.key = r.u32();
  out.pdbsn = r.u32();
  out.plan = r.u32();
  // Reserved: zero (a 1.0 peer's identity values once travelled here).
  bool reserved_zero = true;
  // r.u32() is evaluated before &&, so all three words are read even after one that is not zero.
  for (int reserved = 0; reserved < 3; ++reserved) reserved_zero = r.u32() == 0 && reserved_zero;
  out.bufsize = r.u32();
  const uint32_t data_length = r.u32();
  // These checks run only after the whole fixed part has been read.
  if (!known_code(out.code)) return "unknown request code " + std::to_string(out.code);
  if (!reserved_zero) return "reserved request bytes are not zero";
  if ((out.flags & ~(kWithIdentity | kWithNames | kPlanItems)) != 0) return "unknown request flags";
  out.identity = Identity{};
  if ((out.flags & kWithIdentity) != 0) {
    const uint8_t *block = r.bytes(kCredentialField + kUserField + kPasswordField);
    if (!r.ok()) return "identity past the end of the frame";
    std::memcpy(out.identity.credential, block, kCredentialField);
    std::memcpy(out.identity.user, block + kCredentialField, kUserField);
    std::memcpy(out.identity.password, block + kCredentialField + kUserField, kPasswordField);
    // Both texts must end inside their fields, so they can be used as C strings.
    if (std::memchr(out.identity.credential, '\0', kCredentialField) == nullptr ||
        std::memchr(out.identity.user, '\0', kUserField) == nullptr) {
      return "identity text without its terminator";
    }
  }
  // A plan-item read carries at most the identity after the fixed part; count is only bounded.
  if ((out.flags & kPlanItems) != 0) {
    if ((out.flags & kWithNames) != 0 || (out.code != PVN_REQ_READ && out.code != PVN_REQ_READ_ASYNC) ||
        out.plan == 0 || data_length != 0) {
      return "a read of a plan's items with names, data, no plan or another request code";
    }
    if (out.count > kMaxItems) return "item count " + std::to_string(out.count) + " above 32767";
    if (r.left() != 0) return "bytes after the end of the request";
    return {};
  }
  if (out.count > kMaxItems) return "item count " + std::to_string(out.count) + " above 32767";
  // The data must fit the buffer size the request states.
  if (data_length > out.bufsize) return "data longer than the request's buffer size";
  if (is_file_request(out.code)) {
    if (out.count != 0 || data_length != 0 || (out.flags & (kWithNames | kPlanItems)) != 0) {
      return "save or reload request with items";
    }
    // If the frame ends early, u8 and u16 give 0 and bytes gives null; the single ok() check
    // returns before assign can see a null pointer with a nonzero length.
    const uint8_t type = r.u8();
    if (type > kMaxFileType) return "file type longer than 3 bytes";
    const uint8_t *t = r.bytes(type);
    const uint16_t name = r.u16();
    if (name > kMaxFileName) return "file name longer than 259 bytes";
    const uint8_t *n = r.bytes(name);
    if (!r.ok()) return "file name past the end of the frame";
    out.file_type.assign(reinterpret_cast<const char *>(t), type);
    out.file_name.assign(reinterpret_cast<const char *>(n), name);
    if (out.file_type.find('\0') != std::string::npos || out.file_name.find('\0') != std::string::npos) {
      return "file name holds a NUL byte";
    }
  } else {
    const bool names = (out.flags & kWithNames) != 0;
    // Each item takes at least its address (and two length bytes): a count
    // that the bytes present cannot hold is refused before anything grows.
    const std::size_t least = kAddressSize + (names ? 2 : 0);
    // The count is checked against the bytes left before anything is resized. With names, least is
    // 12: 120 bytes left accept count 10 and refuse 11.
    if (out.count > r.left() / least) return "item count past the end of the frame";
    out.addresses.resize(out.count);
    // Tag i sits at slot 2i and field i at slot 2i + 1, each 33 bytes.
    if (names) out.names.assign(std::size_t{2} * out.count * kNameBuffer, '\0');
    for (uint16_t i = 0; i < out.count; ++i) {
      if (names) {
        char *slot = out.names.data() + std::size_t{2} * i * kNameBuffer;
        if (std::string e = read_name(r, slot, "tag name"); !e.empty()) return e;
        if (std::string e = read_name(r, slot + kNameBuffer, "field name"); !e.empty()) return e;
      }
      // The address follows the names, in the order encode_request writes them.
      out.addresses[i] = r.address();
    }
    if (!r.ok()) return "items past the end of the frame";
    // Whatever is left after the items must be exactly the data.
    if (data_length != r.left()) return "data length does not match the frame";
    const uint8_t *d = r.bytes(data_length);
    out.data.assign(d, d + data_length);
  }
  // A file request must end right after its file name.
  if (r.left() != 0) return "bytes after the end of the request";
  return {};
}

namespace {

// The reply's fixed part, at out[at]: 24 bytes.
void put_reply_fixed(uint8_t *at, const ReplyView &p, uint8_t flags, uint32_t data_length) {
  // Writes each value low byte first and moves at forward, in the order decode_reply reads them.
  auto le = [&at](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *at++ = static_cast<uint8_t>(v >> (8 * i));
  };
  le(p.status, 2);
  le(flags, 1);
  le(0, 1);
  le(p.count, 2);
  le(0, 2);
  le(p.pdbsn, 4);
  le(p.stamp, 4);
  le(p.plan, 4);
  le(data_length, 4);
}

bool all_zero(const uint16_t *errors, uint16_t count) {
  uint16_t any = 0;  // one sweep without branches
  // The OR of every error: 0 only when each one is 0.
  for (uint16_t i = 0; i < count; ++i) any |= errors[i];
  return any == 0;
}

}  // namespace

void encode_reply(uint32_t id, const ReplyView &p, std::vector<uint8_t> &out) {
  std::size_t start;
  const bool names = (p.flags & kReplyNames) != 0 && p.names != nullptr;
  const bool no_addresses = (p.flags & kNoAddresses) != 0 || p.addresses == nullptr;
  // Errors are left out when there is no array, or when kNoErrors is asked for and every error is
  // 0; a nonzero error is always sent, even with kNoErrors set.
  const bool no_errors = p.errors == nullptr || ((p.flags & kNoErrors) != 0 && all_zero(p.errors, p.count));
  const uint32_t data_length = p.data == nullptr ? 0 : p.data_length;
  begin_frame(out, FrameType::kReply, 0, id, start);
  out.resize(out.size() + kReplyFixed);
  // The flags sent state which per-item arrays follow, so decode_reply knows what to read.
  put_reply_fixed(out.data() + start + kHeaderSize, p,
                  static_cast<uint8_t>((names ? kReplyNames : 0) | (p.flags & kPlanUnknown) |
                                       (no_addresses ? kNoAddresses : 0) | (no_errors ? kNoErrors : 0)),
                  data_length);
  // 12 bytes an item: 2 for the error and 10 for the address.
  out.reserve(out.size() + p.count * (12 + (names ? 2 * kNameBuffer : 0)) + data_length);
  // When no per-item field is sent, the loop does not run at all. Each item goes out as error,
  // address, then names, as decode_reply reads them.
  for (uint16_t i = 0; i < p.count && !(no_errors && no_addresses && !names); ++i) {
    if (!no_errors) put16(out, p.errors[i]);
    if (!no_addresses) put_address(out, p.addresses[i]);
    if (names) {
      put_name(out, p.names + std::size_t{2} * i * kNameBuffer);
      put_name(out, p.names + (std::size_t{2} * i + 1) * kNameBuffer);
    }
  }
  put_bytes(out, p.data, data_length);
  end_frame(out, start);
}

// Returns the offset where the data goes; start receives the header's offset. resize leaves the
// fixed part and the data zeroed.
std::size_t begin_read_reply(uint32_t id, uint32_t data_length, std::vector<uint8_t> &out, std::size_t &start) {
  begin_frame(out, FrameType::kReply, 0, id, start);
  out.resize(out.size() + kReplyFixed + data_length);
  return start + kHeaderSize + kReplyFixed;
}

void end_read_reply(std::vector<uint8_t> &out, std::size_t start, const ReplyView &p) {
  // The data length is taken from the size of out now, which is why nothing else may be appended
  // before this call.
  const uint32_t data_length = static_cast<uint32_t>(out.size() - start - kHeaderSize - kReplyFixed);
  // Unlike encode_reply, all-zero errors are left out without the caller asking.
  const bool no_errors = p.errors == nullptr || all_zero(p.errors, p.count);
  if (!no_errors) {
    // The errors go between the fixed part and the data.
    std::vector<uint8_t> errors;
    errors.reserve(2 * std::size_t{p.count});
    for (uint16_t i = 0; i < p.count; ++i) put16(errors, p.errors[i]);
    // Inserting shifts the data right by 2 × count bytes. Errors {0, 5, 0} insert 6 bytes, so the
    // offset from begin_read_reply is no longer valid afterwards.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start + kHeaderSize + kReplyFixed), errors.begin(),
               errors.end());
  }
  // The pointer is taken after the insert, which may have moved out's storage; the length excludes
  // the errors.
  put_reply_fixed(out.data() + start + kHeaderSize, p,
                  static_cast<uint8_t>(kNoAddresses | (no_errors ? kNoErrors : 0)), data_length);
  end_frame(out, start);
}

std::string decode_reply(const uint8_t *body, std::size_t size, ReplyFrame &out) {
  if (body == nullptr && size > 0) return "no body";
  // Checked before the fixed part is read, so none of those reads can fall short.
  if (size < kReplyFixed) return "reply cut short";
  Reader r(body, size);
  out.status = r.u16();
  out.flags = r.u8();
  r.u8();
  out.count = r.u16();
  r.u16();
  out.pdbsn = r.u32();
  out.stamp = r.u32();
  out.plan = r.u32();
  const uint32_t data_length = r.u32();
  if ((out.flags & ~(kReplyNames | kPlanUnknown | kNoAddresses | kNoErrors)) != 0) return "unknown reply flags";
  if (out.count > kMaxItems) return "item count above 32767";
  const bool names = (out.flags & kReplyNames) != 0;
  const bool errors = (out.flags & kNoErrors) == 0;
  const bool addresses = (out.flags & kNoAddresses) == 0;
  // When every per-item field is left out, least is 0: the division is skipped and no item is
  // read.
  const std::size_t least = (errors ? 2 : 0) + (addresses ? kAddressSize : 0) + (names ? 2 : 0);
  if (least > 0 && out.count > r.left() / least) return "item count past the end of the frame";
  if (errors) {
    out.errors.resize(out.count);
  } else {
    out.errors.clear();
  }
  if (addresses) {
    out.addresses.resize(out.count);
  } else {
    out.addresses.clear();
  }
  if (names) out.names.assign(std::size_t{2} * out.count * kNameBuffer, '\0');
  // least > 0 skips the loop when items carry no bytes, and count stays as sent.
  for (uint16_t i = 0; i < out.count && least > 0; ++i) {
    if (errors) out.errors[i] = r.u16();
    if (addresses) out.addresses[i] = r.address();
    if (names) {
      char *slot = out.names.data() + std::size_t{2} * i * kNameBuffer;
      if (std::string e = read_name(r, slot, "tag name"); !e.empty()) return e;
      if (std::string e = read_name(r, slot + kNameBuffer, "field name"); !e.empty()) return e;
    }
  }
  if (!r.ok()) return "items past the end of the frame";
  if (data_length != r.left()) return "data length does not match the frame";
  // The data is not copied: it points into body.
  out.data = r.bytes(data_length);
  out.data_length = data_length;
  return {};
}

}  // namespace pvn::wire
