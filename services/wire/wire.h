// The frame format of the node server's protocol (docs/wire-protocol.md).
// Every frame is a 16-byte header and a body; all numbers are
// little-endian. One request frame carries one node request with all its
// items; its reply carries the same request id. The decoders check every
// length against the bytes given and never read past them: a frame that
// does not decode gives a reason, and the peer closes the connection.
#ifndef PVN_SERVICES_WIRE_WIRE_H
#define PVN_SERVICES_WIRE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "include/pvn.h"

namespace pvn::wire {

inline constexpr uint32_t kMagic = 0x574E5650u;  // "PVNW"
inline constexpr uint8_t kMajor = 1;
inline constexpr uint8_t kMinor = 2;
// The first minor version whose hello asks the server to say who it is.
inline constexpr uint8_t kMinorServerInfo = 2;
// The server's name and version in a hello reply: at most this many bytes.
inline constexpr std::size_t kMaxServerName = 32;
inline constexpr std::size_t kHeaderSize = 16;
// Names of an item: at most 32 bytes each (the engine's buffers hold 33).
inline constexpr std::size_t kNameBuffer = 33;
inline constexpr std::size_t kMaxName = kNameBuffer - 1;
inline constexpr uint16_t kMaxItems = 32767;
inline constexpr std::size_t kMaxFileType = 3;
inline constexpr std::size_t kMaxFileName = 259;
// The default bound of a frame's body ([server] max_frame_bytes).
inline constexpr uint32_t kDefaultMaxFrame = 16u << 20;
// The bound of a reply's body that a client takes: four times the
// server's default bound, so that a server configured with a larger one
// still reaches its clients.
inline constexpr uint32_t kMaxReplyFrame = 4 * kDefaultMaxFrame;

enum class FrameType : uint8_t { kHello = 1, kHelloReply = 2, kRequest = 3, kReply = 4 };

// Request flags.
inline constexpr uint8_t kWithIdentity = 1;  // a write with identity: the identity block follows
inline constexpr uint8_t kWithNames = 2;     // the items carry tag and field names
inline constexpr uint8_t kPlanItems = 4;     // a read of the items of the read plan given: no items sent
// Reply flags.
inline constexpr uint8_t kReplyNames = 1;    // the items carry the names resolved
inline constexpr uint8_t kPlanUnknown = 2;   // the plan of a kPlanItems read is not known: send the items
inline constexpr uint8_t kNoAddresses = 4;   // the addresses are those of the request: not sent
inline constexpr uint8_t kNoErrors = 8;      // every item error is 0: not sent

// The identity of a write under a user's identity, as the node checks it:
// the credential, the user name (both zero-terminated within their
// fields) and the scrambled password field.
inline constexpr std::size_t kCredentialField = 8;
inline constexpr std::size_t kUserField = 31;
inline constexpr std::size_t kPasswordField = 21;
struct Identity {
  char credential[kCredentialField] = {};
  char user[kUserField] = {};
  uint8_t password[kPasswordField] = {};
};

// The identity at the addresses a transport received (any may be 0): a
// text is taken only when it ends inside its field, so a credential or
// name too long for its field is left empty and the node refuses it.
Identity identity_from(uintptr_t credential, uintptr_t password, uintptr_t user);

struct Header {
  uint8_t major = kMajor;
  uint8_t minor = kMinor;
  FrameType type = FrameType::kHello;
  uint8_t flags = 0;
  uint32_t id = 0;
  uint32_t body_length = 0;
};

// Checks a header: magic, a known frame type, a body no longer than
// max_body. The version is the caller's to judge (the handshake answers a
// peer of another major version). Empty, or the reason.
std::string decode_header(const uint8_t *bytes, std::size_t size, uint32_t max_body, Header &out);
void encode_header(const Header &header, uint8_t *out);

// The handshake. The client's hello has an empty body; the server's reply
// carries a status (0, or 1625 for another major version) and the node's
// stamp and PDBSN. To a client whose hello is of minor version
// kMinorServerInfo or later, a server says who it is as well: its uptime,
// its name and version; a reply without them (12 bytes) is an older
// server's.
struct HelloReply {
  uint16_t status = 0;
  uint32_t stamp = 0;
  uint32_t pdbsn = 0;
  bool has_server = false;
  uint32_t uptime_s = 0;
  std::string server;  // "pvnd 1.0.0": printable ASCII, at most kMaxServerName bytes
};
void encode_hello(std::vector<uint8_t> &out);
void encode_hello_reply(const HelloReply &reply, std::vector<uint8_t> &out);
std::string decode_hello_reply(const uint8_t *body, std::size_t size, HelloReply &out);

// What a request frame carries, pointing into the sender's own arrays.
// tags and fields are read only with kWithNames (a null name is sent
// empty); data_length bytes of data are sent (writes), bufsize says how
// large the reply's data may be.
struct RequestView {
  uint8_t code = 0;
  uint8_t flags = 0;
  uint32_t key = 0;
  uint32_t pdbsn = 0;
  uint32_t plan = 0;
  Identity identity;  // sent with kWithIdentity
  uint32_t bufsize = 0;
  uint16_t count = 0;
  const char *const *tags = nullptr;
  const char *const *fields = nullptr;
  const DbAddress *addresses = nullptr;
  const uint8_t *data = nullptr;
  uint32_t data_length = 0;
  std::string_view file_type;  // save and reload only
  std::string_view file_name;
};

// A decoded request (with kPlanItems: count items, no addresses): names in kNameBuffer slots (NUL-terminated), tag i at
// names[2 * i * kNameBuffer], field i after it.
struct RequestFrame {
  uint8_t code = 0;
  uint8_t flags = 0;
  uint32_t key = 0;
  uint32_t pdbsn = 0;
  uint32_t plan = 0;
  Identity identity;  // with kWithIdentity; both texts zero-terminated
  uint32_t bufsize = 0;
  uint16_t count = 0;
  std::vector<char> names;
  std::vector<DbAddress> addresses;
  std::vector<uint8_t> data;
  std::string file_type;
  std::string file_name;
};

// Appends a whole request frame (header and body) to out. Names longer
// than kMaxName are cut.
void encode_request(uint32_t id, const RequestView &request, std::vector<uint8_t> &out);
std::string decode_request(const uint8_t *body, std::size_t size, RequestFrame &out);

inline bool is_file_request(uint8_t code) { return code >= PVN_REQ_SAVE && code <= PVN_REQ_RELOAD3; }

// What a reply carries. names (2 * count slots of kNameBuffer) only with
// kReplyNames; data_length bytes of data (reads). kNoAddresses and
// kNoErrors leave those arrays out (the decoder gives no addresses, and
// no errors: every error is 0).
struct ReplyView {
  uint16_t status = 0;
  uint8_t flags = 0;
  uint32_t pdbsn = 0;
  uint32_t stamp = 0;
  uint32_t plan = 0;
  uint16_t count = 0;
  const uint16_t *errors = nullptr;
  const DbAddress *addresses = nullptr;
  const char *names = nullptr;
  const uint8_t *data = nullptr;
  uint32_t data_length = 0;
};

struct ReplyFrame {
  uint16_t status = 0;
  uint8_t flags = 0;
  uint32_t pdbsn = 0;
  uint32_t stamp = 0;
  uint32_t plan = 0;
  uint16_t count = 0;
  std::vector<uint16_t> errors;      // count entries, or none when every error is 0
  std::vector<DbAddress> addresses;  // count entries, or none
  std::vector<char> names;
  // The data as it lies in the decoded body: valid while the body is.
  const uint8_t *data = nullptr;
  uint32_t data_length = 0;
};

void encode_reply(uint32_t id, const ReplyView &reply, std::vector<uint8_t> &out);

// A read's reply built in place, so that the values are gathered straight
// into the frame: begin_read_reply appends a reply frame with room for
// data_length bytes of data, zeroed, and returns their offset in out;
// end_read_reply completes it with the outcome (status, count, errors,
// PDBSN, stamp, plan; the addresses are left out, the errors too when all
// are 0). Nothing else may be appended to out in between.
std::size_t begin_read_reply(uint32_t id, uint32_t data_length, std::vector<uint8_t> &out, std::size_t &start);
void end_read_reply(std::vector<uint8_t> &out, std::size_t start, const ReplyView &outcome);
std::string decode_reply(const uint8_t *body, std::size_t size, ReplyFrame &out);

}  // namespace pvn::wire

#endif
