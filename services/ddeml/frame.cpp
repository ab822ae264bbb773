/*
 * Encodes DDE frames as little-endian byte strings and rebuilds them from bytes that arrive in
 * pieces. encode_frame writes the 16-byte header, then the item and the data. FrameReader::append
 * adds bytes to buffer_, and next checks each header with check_header before waiting for the
 * body, then copies the fields out and moves start_ past the frame. Once error_ is set, append and
 * next do no more work. Only append compacts buffer_, so the header pointer next takes stays valid
 * for the whole call.
 */
#include "services/ddeml/frame.h"

namespace pvn::ddeml {

namespace {

// Writes the lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string &s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
uint32_t get32(const char *p) {
  uint32_t v = 0;
  // Goes from p[3] down to p[0], so after the last shift p[0] is the lowest byte, matching put32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint16_t get16(const char *p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

// The header's own rules.
FrameError check_header(const char *h) {
  const uint32_t body = get32(h);
  const uint8_t kind = static_cast<uint8_t>(h[4]);
  const uint16_t item_len = get16(h + 12);
  if (kind < static_cast<uint8_t>(kFirstKind) || kind > static_cast<uint8_t>(kLastKind))
    return FrameError::kUnknownKind;
  if (item_len > kMaxName) return FrameError::kItemTooLong;
  // Checked before the subtraction on the next line, so body - item_len cannot wrap around.
  if (body < item_len) return FrameError::kItemBeyondBody;
  if (body - item_len > kMaxData) return FrameError::kDataTooLong;
  if (get16(h + 14) != 0) return FrameError::kReservedSet;
  return FrameError::kNone;
}

}  // namespace

bool valid_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxName) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void encode_frame(std::string &out, FrameKind kind, uint8_t flags, uint16_t format, uint32_t id,
                  std::string_view item, std::string_view data) {
  out.reserve(out.size() + kHeaderSize + item.size() + data.size());
  // The body length counts the item and data only, not the 16 header bytes.
  put32(out, static_cast<uint32_t>(item.size() + data.size()));
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(flags));
  put16(out, format);
  put32(out, id);
  put16(out, static_cast<uint16_t>(item.size()));
  put16(out, 0);
  out.append(item);
  out.append(data);
}

void encode_frame(std::string &out, const Frame &frame) {
  encode_frame(out, frame.kind, frame.flags, frame.format, frame.id, frame.item, frame.data);
}

const char *frame_error_text(FrameError error) {
  switch (error) {
    case FrameError::kNone: return "no error";
    case FrameError::kUnknownKind: return "unknown frame kind";
    case FrameError::kItemTooLong: return "item name longer than 255 bytes";
    case FrameError::kItemBeyondBody: return "item name longer than the frame's body";
    case FrameError::kDataTooLong: return "data longer than 32767 bytes";
    case FrameError::kReservedSet: return "reserved header field not zero";
    case FrameError::kBadItemName: return "item name holding a control character";
  }
  return "unknown error";
}

void FrameReader::append(const char *data, std::size_t size) {
  if (error_ != FrameError::kNone || size == 0) return;
  // If every byte has been consumed, the buffer is reset at no cost. Otherwise it is compacted
  // only once the consumed prefix is at least half the buffer: 100 bytes with start_ 60 drops
  // those 60.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

FrameReader::Result FrameReader::next(Frame &frame) {
  if (error_ != FrameError::kNone) return Result::kError;
  const std::size_t have = buffer_.size() - start_;
  // All header checks run as soon as 16 bytes are here. Because they limit body to kMaxName +
  // kMaxData, the wait below is bounded by kMaxFrame.
  if (have < kHeaderSize) return Result::kNeedMore;
  const char *h = buffer_.data() + start_;
  error_ = check_header(h);
  if (error_ != FrameError::kNone) return Result::kError;
  const uint32_t body = get32(h);
  if (have < kHeaderSize + body) return Result::kNeedMore;
  const uint16_t item_len = get16(h + 12);
  frame.kind = static_cast<FrameKind>(h[4]);
  frame.flags = static_cast<uint8_t>(h[5]);
  frame.format = get16(h + 6);
  frame.id = get32(h + 8);
  frame.item.assign(h + kHeaderSize, item_len);
  frame.data.assign(h + kHeaderSize + item_len, body - item_len);
  // The frame's bytes are consumed even when the item name then fails the check below.
  start_ += kHeaderSize + body;
  // An empty item is accepted here, although valid_name refuses empty text.
  if (!frame.item.empty() && !valid_name(frame.item)) {
    error_ = FrameError::kBadItemName;
    return Result::kError;
  }
  return Result::kFrame;
}

}  // namespace pvn::ddeml
