// The frames of the DDE layer, on byte buffers: encoding a frame and a
// reader that takes bytes as they arrive and gives back whole frames or
// the reason they are refused. No I/O here: the conversation code feeds
// the reader from its socket and sends what the encoder wrote.
//
// Every frame is a 16-byte header and a body; numbers are little-endian:
//   0  body length (u32)   = item length + data length
//   4  kind (u8)           FrameKind
//   5  flags (u8)          kFlagAck, kFlagData
//   6  clipboard format (u16)
//   8  transaction id (u32)
//  12  item length (u16)   at most kMaxName
//  14  reserved (u16)      always 0
// followed by the item name and the data (at most kMaxData bytes).
#ifndef PVN_SERVICES_DDEML_FRAME_H
#define PVN_SERVICES_DDEML_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pvn::ddeml {

inline constexpr std::size_t kHeaderSize = 16;
// Item, topic and service names: at most this many bytes.
inline constexpr std::size_t kMaxName = 255;
inline constexpr uint32_t kMaxData = 32767;
// The largest frame a reader takes.
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxName + kMaxData;

enum class FrameKind : uint8_t {
  kConnect = 1,     // item: topic; data: service
  kConnectAck = 2,  // flags: kFlagAck when accepted
  kAdvStart = 3,
  kAdvStop = 4,
  kRequest = 5,
  kPoke = 6,
  kExecute = 7,
  kReply = 8,       // flags: kFlagAck, and kFlagData when data follows
  kAdvData = 9,
};
inline constexpr FrameKind kFirstKind = FrameKind::kConnect;
inline constexpr FrameKind kLastKind = FrameKind::kAdvData;

inline constexpr uint8_t kFlagAck = 1;
inline constexpr uint8_t kFlagData = 2;

struct Frame {
  FrameKind kind = FrameKind::kConnect;
  uint8_t flags = 0;
  uint16_t format = 0;
  uint32_t id = 0;
  std::string item;
  std::string data;
  bool operator==(const Frame &) const = default;
};

// A name the layer takes for an item, topic or service string: 1 to
// kMaxName bytes, none of them a control character.
bool valid_name(std::string_view text);

// Appends one frame to out. item is at most kMaxName bytes; data is sent
// as given (a reader refuses more than kMaxData).
void encode_frame(std::string &out, FrameKind kind, uint8_t flags, uint16_t format, uint32_t id,
                  std::string_view item, std::string_view data);
void encode_frame(std::string &out, const Frame &frame);

// Why a reader refused its input. Every error but kBadItemName is seen in
// the header alone, before the body arrives.
enum class FrameError : uint8_t {
  kNone = 0,
  kUnknownKind,     // kind outside FrameKind
  kItemTooLong,     // item length above kMaxName
  kItemBeyondBody,  // item length above the body length
  kDataTooLong,     // body length less item length above kMaxData
  kReservedSet,     // the reserved field is not 0
  kBadItemName,     // an item that is not a valid name
};
const char *frame_error_text(FrameError error);

// Assembles frames from bytes in arrival order. After an error the reader
// gives nothing more: the stream cannot be trusted past a bad frame.
class FrameReader {
 public:
  enum class Result { kFrame, kNeedMore, kError };

  void append(const char *data, std::size_t size);
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  // The next whole frame into frame (kFrame); kNeedMore while the bytes of
  // the next frame have not all arrived; kError once the input broke a
  // rule (error() says which).
  Result next(Frame &frame);
  FrameError error() const { return error_; }
  // Bytes taken in and not yet given out as frames.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the next frame begins in buffer_
  FrameError error_ = FrameError::kNone;
};

}  // namespace pvn::ddeml

#endif
