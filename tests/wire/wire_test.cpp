// The frame codec: what one side encodes the other decodes unchanged, and
// malformed frames are refused with a reason, never read past their end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/wire/wire.h"

namespace pvn::wire {
namespace {

DbAddress addr(uint8_t type, int16_t ipn, int16_t fid, int16_t size) {
  DbAddress a{};
  // MACH is always float here; only TYPE, IPN, FID and SIZE vary, and INDEX is -1.
  a.MACH = PVN_MACH_FLOAT;
  a.TYPE = type;
  a.IPN = ipn;
  a.FID = fid;
  a.INDEX = -1;
  a.SIZE = size;
  return a;
}

// A lookup of two items with names, and a write carrying data.
std::vector<uint8_t> sample_request(uint8_t code, uint32_t id = 7) {
  static char t0[kNameBuffer] = "FIC101";
  static char t1[kNameBuffer] = "TIC202";
  static char f0[kNameBuffer] = "F_CV";
  static char f1[kNameBuffer] = "A_DESC";
  static char *tags[] = {t0, t1};
  static char *fields[] = {f0, f1};
  static const DbAddress addresses[] = {addr(3, 1, 12, 4), addr(4, 2, 9, 8)};
  static const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  RequestView q;
  q.code = code;
  // Only a lookup carries names; the other codes send addresses alone, so RoundTrip expects their
  // names to decode empty.
  q.flags = code == PVN_REQ_LOOKUP ? kWithNames : 0;
  q.key = 0x06176D69;
  q.pdbsn = 41;
  q.plan = 3;
  if (code == PVN_REQ_WRITE_IDENTITY) {
    q.flags |= kWithIdentity;
    // The 8 bytes copied include the NUL of the 7-letter credential, and "OPER1" likewise takes 6.
    // Password byte i is i * 7 + 1, so byte 20 reads back as 141.
    std::memcpy(q.identity.credential, "Ab3dE7x", 8);
    std::memcpy(q.identity.user, "OPER1", 6);
    for (std::size_t i = 0; i < kPasswordField; ++i) q.identity.password[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // The buffer size equals the 12 data bytes a write carries. The malformed case that sets the
  // data length to 13 trips on this.
  q.bufsize = 12;
  q.count = 2;
  q.tags = tags;
  q.fields = fields;
  q.addresses = addresses;
  if (code == PVN_REQ_WRITE || code == PVN_REQ_WRITE_IDENTITY) {
    q.data = data;
    q.data_length = 12;
  }
  std::vector<uint8_t> out;
  encode_request(id, q, out);
  return out;
}

// Decodes a whole frame as the server does: header, then body.
std::string decode_whole_request(const std::vector<uint8_t> &frame, RequestFrame &out,
                                 uint32_t max_body = kDefaultMaxFrame) {
  Header h;
  // decode_header judges magic, type and bound, but not whether the body is all present. That is
  // checked here, so damaged cases must rewrite the length with fix_length to reach
  // decode_request.
  if (std::string e = decode_header(frame.data(), frame.size(), max_body, h); !e.empty()) return e;
  if (h.major != kMajor) return "major version";
  if (h.body_length != frame.size() - kHeaderSize) return "body length differs from the bytes present";
  // The body in an allocation of its own size, so that ASan sees any read past it.
  std::unique_ptr<uint8_t[]> body(new uint8_t[h.body_length + 1]);
  std::memcpy(body.get(), frame.data() + kHeaderSize, h.body_length);
  return decode_request(body.get(), h.body_length, out);
}

TEST(WireCodec, RequestRoundTrip) {
  for (uint8_t code : {PVN_REQ_LOOKUP, PVN_REQ_READ, PVN_REQ_WRITE, PVN_REQ_WRITE_IDENTITY}) {
    SCOPED_TRACE(code);
    const std::vector<uint8_t> frame = sample_request(code, 99);
    Header h;
    ASSERT_EQ(decode_header(frame.data(), frame.size(), kDefaultMaxFrame, h), "");
    EXPECT_EQ(h.type, FrameType::kRequest);
    EXPECT_EQ(h.id, 99u);
    RequestFrame r;
    ASSERT_EQ(decode_whole_request(frame, r), "");
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.key, 0x06176D69u);
    EXPECT_EQ(r.pdbsn, 41u);
    EXPECT_EQ(r.plan, 3u);
    if (code == PVN_REQ_WRITE_IDENTITY) {
      EXPECT_STREQ(r.identity.credential, "Ab3dE7x");
      EXPECT_STREQ(r.identity.user, "OPER1");
      EXPECT_EQ(r.identity.password[20], 20 * 7 + 1);
    } else {
      EXPECT_STREQ(r.identity.credential, "");
    }
    EXPECT_EQ(r.bufsize, 12u);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.addresses[1].IPN, 2);
    EXPECT_EQ(r.addresses[1].FID, 9);
    EXPECT_EQ(r.addresses[1].INDEX, -1);
    EXPECT_EQ(r.addresses[1].SIZE, 8);
    if (code == PVN_REQ_LOOKUP) {
      EXPECT_STREQ(r.names.data(), "FIC101");
      // Names sit in kNameBuffer slots, tag then field for each item. Slot 3 is therefore the
      // second item's field, "A_DESC".
      EXPECT_STREQ(r.names.data() + 3 * kNameBuffer, "A_DESC");
    } else {
      EXPECT_TRUE(r.names.empty());
    }
    EXPECT_EQ(r.data.size(), code == PVN_REQ_WRITE || code == PVN_REQ_WRITE_IDENTITY ? 12u : 0u);
  }
}

TEST(WireCodec, FileRequestAndReplyRoundTrip) {
  RequestView q;
  q.code = PVN_REQ_SAVE;
  q.file_type = "PDB";
  q.file_name = "copy.pdb";
  std::vector<uint8_t> frame;
  encode_request(1, q, frame);
  RequestFrame r;
  ASSERT_EQ(decode_whole_request(frame, r), "");
  EXPECT_EQ(r.file_type, "PDB");
  EXPECT_EQ(r.file_name, "copy.pdb");
  std::vector<uint8_t> with_names = frame;
  // Byte 17 is the flags. A save naming items is refused even though the file fields are valid.
  with_names[17] = kWithNames;  // a save has no items to name
  EXPECT_NE(decode_whole_request(with_names, r), "");

  const uint16_t errors[] = {0, 1750};
  const DbAddress addresses[] = {addr(3, 1, 12, 4), addr(0, 0, 0, 0)};
  // Four slots for two items: the first item's tag and field are filled, and the second's are left
  // empty.
  char names[4 * kNameBuffer] = {};
  std::strcpy(names, "FIC101");
  std::strcpy(names + kNameBuffer, "F_CV");
  const uint8_t data[4] = {0, 0, 128, 63};
  ReplyView p;
  p.status = 0;
  p.flags = kReplyNames;
  p.pdbsn = 5;
  p.stamp = 0xABCDEF01;
  p.plan = 8;
  p.count = 2;
  p.errors = errors;
  p.addresses = addresses;
  p.names = names;
  p.data = data;
  p.data_length = 4;
  std::vector<uint8_t> out;
  encode_reply(12, p, out);
  Header h;
  ASSERT_EQ(decode_header(out.data(), out.size(), kDefaultMaxFrame, h), "");
  EXPECT_EQ(h.type, FrameType::kReply);
  EXPECT_EQ(h.id, 12u);
  ReplyFrame d;
  ASSERT_EQ(decode_reply(out.data() + kHeaderSize, h.body_length, d), "");
  EXPECT_EQ(d.stamp, 0xABCDEF01u);
  EXPECT_EQ(d.plan, 8u);
  EXPECT_EQ(d.errors[1], 1750);
  EXPECT_STREQ(d.names.data(), "FIC101");
  EXPECT_STREQ(d.names.data() + kNameBuffer, "F_CV");
  ASSERT_EQ(d.data_length, 4u);
  EXPECT_EQ(d.data[3], 63);

  HelloReply hello{.status = 1625, .stamp = 77, .pdbsn = 88, .server = {}}, back;
  std::vector<uint8_t> hf;
  encode_hello_reply(hello, hf);
  ASSERT_EQ(decode_hello_reply(hf.data() + kHeaderSize, hf.size() - kHeaderSize, back), "");
  EXPECT_EQ(back.status, 1625);
  EXPECT_EQ(back.stamp, 77u);
  EXPECT_EQ(back.pdbsn, 88u);
}

TEST(WireCodec, ReadsOfAPlansItemsAndLeanRepliesRoundTrip) {
  RequestView q;
  q.code = PVN_REQ_READ;
  q.flags = kPlanItems;
  q.plan = 4;
  q.count = 10000;
  q.bufsize = 40000;
  std::vector<uint8_t> frame;
  encode_request(2, q, frame);
  // A read of a plan's items sends only the 36-byte fixed part. The count of 10000 and buffer size
  // of 40000 travel there, with no per-item addresses.
  EXPECT_EQ(frame.size(), kHeaderSize + 36);  // no items travel
  RequestFrame r;
  ASSERT_EQ(decode_whole_request(frame, r), "");
  EXPECT_EQ(r.count, 10000);
  EXPECT_TRUE(r.addresses.empty());
  // Byte 16 is the code. The same kPlanItems flag on a write makes the frame invalid.
  frame[16] = PVN_REQ_WRITE;  // only reads may name a plan's items
  EXPECT_NE(decode_whole_request(frame, r), "");

  const uint16_t errors[] = {0, 0};
  const DbAddress addresses[] = {addr(3, 1, 12, 4), addr(3, 2, 12, 4)};
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const uint16_t second_error : {uint16_t{0}, uint16_t{1772}}) {
    SCOPED_TRACE(second_error);
    const uint16_t errs[] = {0, second_error};
    ReplyView p;
    // kNoAddresses always drops the addresses. kNoErrors drops the errors only when every one is
    // 0, so 1772 brings back 2 × 2 bytes: a body of 24 + 8 + 4 instead of 24 + 8.
    p.flags = kNoErrors | kNoAddresses;
    p.count = 2;
    p.errors = errs;
    p.addresses = addresses;
    p.data = data;
    p.data_length = 8;
    p.status = 5;
    p.pdbsn = 41;
    p.stamp = 0x01020304;
    p.plan = 4;
    std::vector<uint8_t> out;
    encode_reply(3, p, out);
    // Built in place (the values written into the frame), behind a frame
    // that waits to be sent: the same bytes.
    std::vector<uint8_t> in_place(5, 0xAB);
    std::size_t start = 0;
    const std::size_t at = begin_read_reply(3, 8, in_place, start);
    EXPECT_EQ(start, 5u);
    std::memcpy(in_place.data() + at, data, 8);
    // end_read_reply fills in header and fixed part from p once the data is in place. The queued
    // bytes must be untouched and the rest identical to encode_reply's output, error decision
    // included.
    end_read_reply(in_place, start, p);
    EXPECT_EQ(std::vector<uint8_t>(in_place.begin(), in_place.begin() + 5), std::vector<uint8_t>(5, 0xAB));
    EXPECT_EQ(std::vector<uint8_t>(in_place.begin() + 5, in_place.end()), out);
    ReplyFrame d;
    ASSERT_EQ(decode_reply(out.data() + kHeaderSize, out.size() - kHeaderSize, d), "");
    EXPECT_TRUE(d.addresses.empty());
    // Errors travel when one is not 0; else the decoder gives none.
    ASSERT_EQ(d.errors.size(), second_error != 0 ? 2u : 0u);
    if (second_error != 0) {
      EXPECT_EQ(d.errors[1], second_error);
    }
    EXPECT_EQ(out.size(), kHeaderSize + 24 + 8 + (second_error != 0 ? 4 : 0));
    EXPECT_EQ(d.data[7], 8);
  }
  (void)errors;
}

TEST(WireCodec, OverlongNamesAreCutWhenSent) {
  char tag[64];
  // The encoder cuts an unterminated 64-byte tag to kMaxName. The decoder then sees a name of
  // exactly that length and no error.
  std::memset(tag, 'T', sizeof tag);  // no NUL within 64 bytes
  char field[kNameBuffer] = "F_CV";
  char *tags[] = {tag};
  char *fields[] = {field};
  const DbAddress a{};
  RequestView q;
  q.code = PVN_REQ_LOOKUP;
  q.flags = kWithNames;
  q.count = 1;
  q.tags = tags;
  q.fields = fields;
  q.addresses = &a;
  std::vector<uint8_t> frame;
  encode_request(1, q, frame);
  RequestFrame r;
  ASSERT_EQ(decode_whole_request(frame, r), "");
  EXPECT_EQ(std::strlen(r.names.data()), kMaxName);
}

// Offsets in a lookup frame of sample_request: the header, then the
// 36-byte fixed part (code 16, flags 17, count 18, bufsize 44, data
// length 48), then the first item's tag length at 52.
struct Malformed {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> damage;
  const char *reason;  // a part of the reason given
};

// Writes v little-endian. fix_length uses it to set the header's body length, at offset 12, to the
// bytes actually present.
void set32(std::vector<uint8_t> &f, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void fix_length(std::vector<uint8_t> &f) { set32(f, 12, static_cast<uint32_t>(f.size() - kHeaderSize)); }

// A body as long as the bound is taken; one byte more is refused.
TEST(WireCodec, TheBodyBoundIsExact) {
  std::vector<uint8_t> hello;
  encode_hello(hello);
  for (const uint32_t bound : {4096u, kDefaultMaxFrame}) {
    SCOPED_TRACE(bound);
    Header h;
    // The hello body is far shorter than the claimed length, yet decode_header accepts it. It
    // checks only the length against the bound: equal passes, one more is refused.
    set32(hello, 12, bound);
    EXPECT_EQ(decode_header(hello.data(), hello.size(), bound, h), "");
    EXPECT_EQ(h.body_length, bound);
    set32(hello, 12, bound + 1);
    EXPECT_NE(decode_header(hello.data(), hello.size(), bound, h).find("exceeds"), std::string::npos);
  }
}

TEST(WireCodec, MalformedRequestsAreRefused) {
  // Count is two little-endian bytes at 18: 0xFFFF is over 32767, while 0x7F00 (32512) is allowed
  // but needs far more bytes than present. Data length 8 on a lookup that carries none leaves the
  // body size unmatched.
  const Malformed cases[] = {
      {"wrong magic", [](auto &f) { f[0] ^= 0xFF; }, "magic"},
      {"unknown frame type", [](auto &f) { f[6] = 9; }, "frame type"},
      {"other major version", [](auto &f) { f[4] = kMajor + 1; }, "major"},
      {"header cut short", [](auto &f) { f.resize(10); }, "cut short"},
      {"body over the limit", [](auto &f) { set32(f, 12, kDefaultMaxFrame + 1); }, "exceeds"},
      {"body cut short", [](auto &f) { f.resize(f.size() - 3); fix_length(f); }, "past the end"},
      {"fixed part cut short", [](auto &f) { f.resize(kHeaderSize + 20); fix_length(f); }, "cut short"},
      {"reserved bytes set", [](auto &f) { f[kHeaderSize + 20] = 0x44; }, "reserved"},
      {"padded", [](auto &f) { f.push_back(0); f.push_back(0); fix_length(f); }, "match"},
      {"unknown request code", [](auto &f) { f[16] = 77; }, "request code"},
      {"unknown flags", [](auto &f) { f[17] = 0x80; }, "flags"},
      {"count above the limit", [](auto &f) { f[18] = 0xFF; f[19] = 0xFF; }, "above 32767"},
      {"count past the end", [](auto &f) { f[18] = 0x00; f[19] = 0x7F; }, "past the end"},
      {"name longer than 32", [](auto &f) { f[52] = 40; }, "longer than 32"},
      {"name past the end", [](auto &f) { f[52] = 32; f.resize(70); fix_length(f); }, "past the end"},
      {"name with a NUL", [](auto &f) { f[54] = 0; }, "NUL"},
      {"data longer than the buffer", [](auto &f) { set32(f, 48, 13); }, "buffer size"},
      {"data length past the end", [](auto &f) { set32(f, 48, 8); }, "match"},
  };
  // Each case damages a fresh lookup frame, and the reason must contain the expected words.
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame = sample_request(PVN_REQ_LOOKUP);
    c.damage(frame);
    RequestFrame r;
    const std::string reason = decode_whole_request(frame, r);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

// A hello reply with the server's word about itself, and one of an older
// server without it, both decode; a damaged one is refused.
TEST(WireCodec, HelloReplyCarriesTheServerWhenItSaysWhoItIs) {
  HelloReply told;
  told.stamp = 5;
  told.has_server = true;
  // With has_server set, the uptime and a length-prefixed name follow the 12-byte base. An older
  // reply stops at 12 bytes and decodes with has_server false.
  told.uptime_s = 90061;
  told.server = "pvnd 1.0.0";
  std::vector<uint8_t> good;
  encode_hello_reply(told, good);
  HelloReply back;
  ASSERT_EQ(decode_hello_reply(good.data() + kHeaderSize, good.size() - kHeaderSize, back), "");
  EXPECT_TRUE(back.has_server);
  EXPECT_EQ(back.uptime_s, 90061u);
  EXPECT_EQ(back.server, "pvnd 1.0.0");
  EXPECT_EQ(back.stamp, 5u);

  std::vector<uint8_t> older;
  encode_hello_reply(HelloReply{.status = 0, .stamp = 5, .pdbsn = 6, .server = {}}, older);
  ASSERT_EQ(older.size(), kHeaderSize + 12);
  ASSERT_EQ(decode_hello_reply(older.data() + kHeaderSize, older.size() - kHeaderSize, back), "");
  EXPECT_FALSE(back.has_server);
  EXPECT_EQ(back.server, "");

  // Body offsets: uptime 12, name length 16, name from 17.
  const Malformed cases[] = {
      {"cut inside the uptime", [](auto &f) { f.resize(kHeaderSize + 14); }, "bytes"},
      {"name cut short", [](auto &f) { f.pop_back(); }, "for a server name"},
      {"padded", [](auto &f) { f.push_back('x'); }, "for a server name"},
      {"name longer than 32", [](auto &f) { f[kHeaderSize + 16] = 33; f.resize(kHeaderSize + 17 + 33, 'x'); },
       "longer than 32"},
      {"control byte in the name", [](auto &f) { f[kHeaderSize + 20] = '\n'; }, "printable"},
      {"byte beyond ASCII in the name", [](auto &f) { f[kHeaderSize + 20] = 0xC3; }, "printable"},
  };
  // Body offset 20 lies inside the name "pvnd 1.0.0", which starts at 17. Cutting to 14 bytes
  // splits the 4-byte uptime at 12.
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame = good;
    c.damage(frame);
    const std::size_t body = frame.size() - kHeaderSize;
    // As with requests, the body is copied into its own allocation.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[body + 1]);
    std::memcpy(copy.get(), frame.data() + kHeaderSize, body);
    const std::string reason = decode_hello_reply(copy.get(), body, back);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

TEST(WireCodec, IdentityTextsMustEndInsideTheirFields) {
  // The identity block follows the 36-byte fixed part: credential (8
  // bytes), user (31), password field (21).
  constexpr std::size_t kBlock = kHeaderSize + 36;
  // Filling a whole field with 'x' leaves no NUL inside it. This is checked for the credential
  // (offset 0) and the user (offset kCredentialField).
  for (const std::size_t field : {std::size_t{0}, kCredentialField}) {
    std::vector<uint8_t> frame = sample_request(PVN_REQ_WRITE_IDENTITY);
    const std::size_t size = field == 0 ? kCredentialField : kUserField;
    std::memset(frame.data() + kBlock + field, 'x', size);
    RequestFrame r;
    EXPECT_NE(decode_whole_request(frame, r).find("terminator"), std::string::npos) << field;
  }
  std::vector<uint8_t> cut = sample_request(PVN_REQ_WRITE_IDENTITY);
  // Only 40 of the identity block's 60 bytes remain, so decoding runs out before the password
  // field.
  cut.resize(kBlock + 40);
  fix_length(cut);
  RequestFrame r;
  EXPECT_NE(decode_whole_request(cut, r).find("past the end"), std::string::npos);
}

TEST(WireCodec, MalformedRepliesAreRefused) {
  const uint16_t errors[] = {0};
  const DbAddress addresses[] = {addr(3, 1, 12, 4)};
  const uint8_t data[4] = {1, 2, 3, 4};
  ReplyView p;
  p.count = 1;
  p.errors = errors;
  p.addresses = addresses;
  p.data = data;
  p.data_length = 4;
  std::vector<uint8_t> good;
  // Default flags, so the encoded reply carries errors and addresses for its single item.
  encode_reply(3, p, good);
  // Reply offsets after the header: flags 2, count 4, data length 20.
  const Malformed cases[] = {
      {"cut short", [](auto &f) { f.resize(kHeaderSize + 10); }, "cut short"},
      {"count past the end", [](auto &f) { f[kHeaderSize + 4] = 50; }, "past the end"},
      {"names flag without names", [](auto &f) { f[kHeaderSize + 2] = kReplyNames; }, ""},
      {"unknown flags", [](auto &f) { f[kHeaderSize + 2] = 0x40; }, "flags"},
      {"data length too long", [](auto &f) { set32(f, kHeaderSize + 20, 400); }, "match"},
      {"padded", [](auto &f) { f.push_back(1); }, "match"},
  };
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame = good;
    // Every damaged copy must be refused; the untouched frame must then still decode cleanly.
    c.damage(frame);
    const std::size_t body = frame.size() - kHeaderSize;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[body + 1]);
    std::memcpy(copy.get(), frame.data() + kHeaderSize, body);
    ReplyFrame r;
    EXPECT_NE(decode_reply(copy.get(), body, r), "");
  }
  ReplyFrame r;
  EXPECT_EQ(decode_reply(good.data() + kHeaderSize, good.size() - kHeaderSize, r), "");
}

}  // namespace
}  // namespace pvn::wire
