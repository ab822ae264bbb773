// The DDE layer's frames on byte buffers: what the encoder writes, and
// what the reader makes of any bytes a peer may send.
#include "services/ddeml/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pvn::ddeml::encode_frame;
using pvn::ddeml::Frame;
using pvn::ddeml::FrameError;
using pvn::ddeml::FrameKind;
using pvn::ddeml::FrameReader;
using pvn::ddeml::kHeaderSize;
using pvn::ddeml::kMaxData;
using pvn::ddeml::kMaxName;
using Result = FrameReader::Result;

// Returns one frame's bytes alone. encode_frame appends to its string, which the round-trip test
// relies on when it encodes several frames into one stream.
std::string encoded(const Frame &f) {
  std::string out;
  encode_frame(out, f);
  return out;
}

// A header written field by field, for frames the encoder would never make.
std::string header(uint32_t body, uint8_t kind, uint16_t item_len, uint16_t reserved = 0) {
  // Offsets follow the layout that HeaderLayoutIsLittleEndianWithItemThenData checks: 0–3 body
  // length, 4 kind, 12–13 item length, 14–15 reserved, with flags, format and transaction id left
  // zero. memcpy copies in host byte order, so these fields match the little-endian layout only on
  // a little-endian host.
  std::string h(kHeaderSize, '\0');
  std::memcpy(&h[0], &body, 4);
  h[4] = static_cast<char>(kind);
  std::memcpy(&h[12], &item_len, 2);
  std::memcpy(&h[14], &reserved, 2);
  return h;
}

// Every frame the reader gives for bytes fed in pieces of chunk bytes.
std::vector<Frame> read_all(const std::string &bytes, size_t chunk, Result *last = nullptr) {
  FrameReader reader;
  std::vector<Frame> frames;
  // Starts at kNeedMore so that empty input reports kNeedMore through last.
  Result r = Result::kNeedMore;
  // The last piece may be shorter: 21 bytes in pieces of 7 go in as 7, 7, 7, and in pieces of 4096
  // as one piece of 21.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    reader.append(bytes.data() + at, std::min(chunk, bytes.size() - at));
    Frame f;
    while ((r = reader.next(f)) == Result::kFrame) frames.push_back(f);
  }
  // This is the result of the final next call after all bytes are in. After an error the loop
  // keeps appending, and next keeps answering kError.
  if (last != nullptr) *last = r;
  return frames;
}

TEST(DdeFrame, HeaderLayoutIsLittleEndianWithItemThenData) {
  // The fields are given as kind, flags, format, transaction id, item, data. The body length is 5,
  // the item "R1" (2) plus the data "xyz" (3). kPoke goes out as kind 6, and 16 header bytes plus
  // 5 make 21.
  const Frame f{FrameKind::kPoke, 0x03, 0x0102, 0x0A0B0C0D, "R1", "xyz"};
  const std::string expected("\x05\x00\x00\x00"   // body: item + data
                             "\x06\x03\x02\x01"   // kind, flags, format
                             "\x0D\x0C\x0B\x0A"   // transaction id
                             "\x02\x00\x00\x00"   // item length, reserved
                             "R1xyz",
                             21);
  EXPECT_EQ(encoded(f), expected);
}

TEST(DdeFrame, EveryKindSurvivesARoundTripInAnyPieces) {
  // Besides the kinds, these frames reach the edges: an item of exactly kMaxName, data of exactly
  // kMaxData, id 0xFFFFFFFF, format 0xFFFF, flags 0xFF, data with an embedded NUL, and an empty
  // item and data.
  const std::vector<Frame> frames = {
      {FrameKind::kConnect, 0, 0, 0, "Plant", "TESTSRV"},
      {FrameKind::kConnectAck, pvn::ddeml::kFlagAck, 0, 0, "", ""},
      {FrameKind::kAdvStart, 0, 1, 7, "FLOW", ""},
      {FrameKind::kAdvStop, 0, 1, 8, "FLOW", ""},
      {FrameKind::kRequest, 0, 1, 0xFFFFFFFFu, std::string(kMaxName, 'N'), ""},
      {FrameKind::kPoke, 0, 1, 10, "SET", std::string(kMaxData, '\x7f')},
      {FrameKind::kExecute, 0, 0xFFFF, 11, "", "[GO]"},
      {FrameKind::kReply, pvn::ddeml::kFlagAck | pvn::ddeml::kFlagData, 1, 12, "", std::string("a\0b", 3)},
      {FrameKind::kAdvData, 0xFF, 1, 0, "flow", "12.5"},
  };
  std::string stream;
  for (const Frame &f : frames) encode_frame(stream, f);
  // The pieces are single bytes, 7 bytes that straddle header and body, exactly one header, more
  // than the stream, and the whole stream at once.
  for (size_t chunk : {size_t{1}, size_t{7}, kHeaderSize, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    Result last;
    EXPECT_EQ(read_all(stream, chunk, &last), frames);
    // kNeedMore at the end means no bytes were left over or refused.
    EXPECT_EQ(last, Result::kNeedMore);
  }
}

TEST(DdeFrame, TruncatedFrameWaitsForTheRestAndGivesNothing) {
  const std::string whole = encoded({FrameKind::kRequest, 0, 1, 5, "FLOW", "data"});
  // Every strict prefix is tried, from none up to the header and part of the body.
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    FrameReader reader;
    reader.append(whole.data(), n);
    Frame f;
    EXPECT_EQ(reader.next(f), Result::kNeedMore);
    // The partial bytes stay buffered and are not dropped.
    EXPECT_EQ(reader.buffered(), n);
    reader.append(whole.substr(n));
    EXPECT_EQ(reader.next(f), Result::kFrame);
    EXPECT_EQ(f.item, "FLOW");
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Each case is a header with no body, so the refusal can only come from checks on the header.
TEST(DdeFrame, HeadersBreakingARuleAreRefusedBeforeTheBodyArrives) {
  struct Case {
    const char *what;
    std::string header;
    FrameError error;
  };
  // The data length is the body length less the item length. For example, kMaxData + 5 with an
  // item of 4 leaves kMaxData + 1 of data. A body length of 0xFFFFFFFF is refused at once rather
  // than waited for.
  const Case cases[] = {
      {"kind 0", header(0, 0, 0), FrameError::kUnknownKind},
      {"kind after the last", header(0, 10, 0), FrameError::kUnknownKind},
      {"kind 255", header(0, 255, 0), FrameError::kUnknownKind},
      {"item of 256 bytes", header(256, 5, 256), FrameError::kItemTooLong},
      {"item longer than the body", header(3, 5, 10), FrameError::kItemBeyondBody},
      {"data of 32768 bytes", header(kMaxData + 1, 9, 0), FrameError::kDataTooLong},
      {"data bound with an item", header(kMaxData + 5, 9, 4), FrameError::kDataTooLong},
      {"body length near 4 GiB", header(0xFFFFFFFFu, 9, 0), FrameError::kDataTooLong},
      {"reserved field set", header(0, 2, 0, 1), FrameError::kReservedSet},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader reader;
    reader.append(c.header);
    Frame f;
    EXPECT_EQ(reader.next(f), Result::kError);
    EXPECT_EQ(reader.error(), c.error);
    // Each error has its own text, not the "no error" one.
    EXPECT_STRNE(pvn::ddeml::frame_error_text(reader.error()), "no error");
  }
}

TEST(DdeFrame, LargestFrameIsTakenAndItemsWithControlCharactersAreNot) {
  const std::string largest = encoded({FrameKind::kPoke, 0, 1, 1, std::string(kMaxName, 'I'), std::string(kMaxData, 'D')});
  // The largest frame is kHeaderSize + kMaxName + kMaxData bytes.
  EXPECT_EQ(largest.size(), pvn::ddeml::kMaxFrame);
  EXPECT_EQ(read_all(largest, largest.size()).size(), 1u);

  // A newline, 0x7f and an embedded NUL, the last kept by giving the length, are each refused in a
  // frame that is otherwise complete.
  for (const std::string &item : {std::string("A\nB"), std::string("\x7f"), std::string("A\0B", 3)}) {
    FrameReader reader;
    reader.append(encoded({FrameKind::kRequest, 0, 1, 1, item, ""}));
    Frame f;
    EXPECT_EQ(reader.next(f), Result::kError);
    EXPECT_EQ(reader.error(), FrameError::kBadItemName);
  }
}

TEST(DdeFrame, NothingComesAfterAnError) {
  // A good frame, a bad one, then another good one: only the first.
  const std::string good = encoded({FrameKind::kReply, 1, 1, 1, "", ""});
  FrameReader reader;
  // The middle header has kind 42, which is unknown.
  reader.append(good + header(0, 42, 0) + good);
  Frame f;
  EXPECT_EQ(reader.next(f), Result::kFrame);
  EXPECT_EQ(reader.next(f), Result::kError);
  // Bytes appended after an error are not read. The error stays the first one.
  reader.append(good);
  EXPECT_EQ(reader.next(f), Result::kError);
  EXPECT_EQ(reader.error(), FrameError::kUnknownKind);
}

}  // namespace
