// Frames assembled from a byte stream however it is cut: whole frames in
// order with their bodies intact, nothing before a frame is whole, and a
// header out of bounds or malformed ends the stream with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "services/wire/frame_reader.h"
#include "services/wire/wire.h"

namespace pvn::wire {
namespace {

// Builds a reply frame whose status is the id and whose data bytes follow i * 7 + id, cut to a
// byte, so a body can be checked against its own header. For id 3, byte 40 is 283, stored as 27.
std::vector<uint8_t> reply_frame(uint32_t id, uint32_t data_length) {
  std::vector<uint8_t> data(data_length);
  for (uint32_t i = 0; i < data_length; ++i) data[i] = static_cast<uint8_t>(i * 7 + id);
  ReplyView r;
  r.status = static_cast<uint16_t>(id);
  r.data = data.data();
  r.data_length = data_length;
  std::vector<uint8_t> out;
  encode_reply(id, r, out);
  return out;
}

// Takes every whole frame, checking each body decodes to its frame's data.
void take_all(FrameReader &reader, std::vector<uint32_t> &ids) {
  Header h;
  const uint8_t *body = nullptr;
  FrameReader::Next n;
  // Each kFrame fills the header and points body into the reader's buffer. The loop drains every
  // whole frame; the stop must then be kMore, since kBad means the stream was ended, and error()
  // says why.
  while ((n = reader.next(h, body)) == FrameReader::Next::kFrame) {
    ReplyFrame r;
    ASSERT_EQ(decode_reply(body, h.body_length, r), "");
    EXPECT_EQ(r.status, static_cast<uint16_t>(h.id));
    for (uint32_t i = 0; i < r.data_length; ++i) ASSERT_EQ(r.data[i], static_cast<uint8_t>(i * 7 + h.id));
    ids.push_back(h.id);
  }
  ASSERT_EQ(n, FrameReader::Next::kMore) << reader.error();
}

TEST(FrameReader, YieldsWholeFramesHoweverTheStreamIsCut) {
  std::vector<uint8_t> stream;
  // Sizes include an empty body and one of 70000 bytes, which spans many 4096-byte cuts and
  // exceeds 65535.
  const uint32_t sizes[] = {0, 1, 300, 70000, 5};
  for (uint32_t id = 1; id <= 5; ++id) {
    const std::vector<uint8_t> f = reply_frame(id, sizes[id - 1]);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The cuts split headers mid-way (1, 3), end exactly at a header or one byte past it, and
  // finally hand over the whole stream in one piece.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, kHeaderSize, kHeaderSize + 1, std::size_t{4096},
                                stream.size()}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    FrameReader reader(kMaxReplyFrame);
    std::vector<uint32_t> ids;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      const std::size_t n = std::min(cut, stream.size() - at);
      // Even offsets go in by append, odd ones by writing into space(n) and then commit(n), so
      // both input paths are exercised. With an even cut such as 4096, every offset is even and
      // only append is used.
      if (at % 2 == 0) {
        reader.append(stream.data() + at, n);
      } else {
        std::memcpy(reader.space(n), stream.data() + at, n);
        reader.commit(n);
      }
      // Draining after every chunk takes each frame as soon as it is whole. buffered() must
      // therefore be 0 at the end, with no byte left over.
      take_all(reader, ids);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(FrameReader, AFrameStaysHeldUntilWhole) {
  const std::vector<uint8_t> f = reply_frame(9, 40);
  FrameReader reader(kMaxReplyFrame);
  // One byte short of whole: next must not yield a partial frame, and all the bytes stay buffered.
  reader.append(f.data(), f.size() - 1);
  Header h;
  const uint8_t *body = nullptr;
  EXPECT_EQ(reader.next(h, body), FrameReader::Next::kMore);
  EXPECT_EQ(reader.buffered(), f.size() - 1);
  reader.append(&f.back(), 1);
  ASSERT_EQ(reader.next(h, body), FrameReader::Next::kFrame);
  EXPECT_EQ(h.id, 9u);
  EXPECT_EQ(reader.next(h, body), FrameReader::Next::kMore);
}

TEST(FrameReader, BadHeadersEndTheStream) {
  struct Case {
    const char *what;
    uint32_t bound;
    std::function<void(std::vector<uint8_t> &)> spoil;
    const char *reason;
  };
  const Case cases[] = {
      {"body over the bound", 100, [](std::vector<uint8_t> &) {}, "limit"},
      {"bad magic", kMaxReplyFrame, [](std::vector<uint8_t> &f) { f[0] ^= 0xFF; }, "magic"},
      {"unknown frame type", kMaxReplyFrame, [](std::vector<uint8_t> &f) { f[6] = 77; }, "type"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = reply_frame(3, 200);
    c.spoil(f);
    FrameReader reader(c.bound);
    // Only the header is given, so the refusal comes from the header before any body arrives. The
    // body of 200 bytes already exceeds the bound of 100.
    reader.append(f.data(), kHeaderSize);  // the header alone is judged
    Header h;
    const uint8_t *body = nullptr;
    EXPECT_EQ(reader.next(h, body), FrameReader::Next::kBad);
    EXPECT_NE(reader.error().find(c.reason), std::string::npos) << reader.error();
    // Whatever follows, the stream stays ended.
    const std::vector<uint8_t> good = reply_frame(4, 0);
    // Once kBad, even a good frame is refused: the ended state sticks until clear().
    reader.append(good.data(), good.size());
    EXPECT_EQ(reader.next(h, body), FrameReader::Next::kBad);
    reader.clear();
    // clear() resets the ended state. The bound is set back because the first case narrowed it to
    // 100.
    reader.set_max_body(kMaxReplyFrame);
    reader.append(good.data(), good.size());
    EXPECT_EQ(reader.next(h, body), FrameReader::Next::kFrame);
  }
}

TEST(FrameReader, TrimGivesBackALargeBufferOnlyWhenEmpty) {
  FrameReader reader(kMaxReplyFrame);
  const std::vector<uint8_t> big = reply_frame(1, 1 << 20);
  reader.append(big.data(), big.size() - 1);
  // trim keeps a buffer that holds part of a frame, here one byte short of a 1 MiB body.
  reader.trim(4096);
  EXPECT_EQ(reader.buffered(), big.size() - 1);  // kept: a frame is in it
  reader.append(&big.back(), 1);
  Header h;
  const uint8_t *body = nullptr;
  ASSERT_EQ(reader.next(h, body), FrameReader::Next::kFrame);
  reader.trim(4096);
  // With the buffer emptied by taking the frame, trim gives the large allocation back. A small
  // request then gets at most 4096 bytes.
  reader.space(16);
  EXPECT_LE(reader.space_size(), 4096u);
}

}  // namespace
}  // namespace pvn::wire
