// Assembles whole frames from the bytes a connection receives, for the
// client and the server alike. Bytes are received straight into the
// reader's buffer (space, then commit) or appended; next() yields each
// whole frame in turn, its header checked against the bound of a body.
// A header that does not decode ends the stream: the reader keeps the
// reason, and the peer closes the connection.
#ifndef PVN_SERVICES_WIRE_FRAME_READER_H
#define PVN_SERVICES_WIRE_FRAME_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/wire/wire.h"

namespace pvn::wire {

class FrameReader {
 public:
  explicit FrameReader(uint32_t max_body) : max_body_(max_body) {}

  // The bound of a body may change between frames (a configuration read
  // again); it applies from the next header on.
  void set_max_body(uint32_t max_body) { max_body_ = max_body; }

  // Room for at least `at_least` more bytes at the end of what is held;
  // the bytes not yet taken move to the front first. Invalidates the
  // body of the last frame yielded.
  uint8_t *space(std::size_t at_least);
  // How much space() made room for.
  std::size_t space_size() const { return buffer_.size() - end_; }
  // n bytes were received into space().
  void commit(std::size_t n) { end_ += n; }
  // Copies bytes in (space, copy, commit).
  void append(const uint8_t *bytes, std::size_t size);

  enum class Next {
    kFrame,  // a whole frame: header and body (valid until space, append or clear)
    kMore,   // no whole frame yet
    kBad,    // the header does not decode: error() says why
  };
  Next next(Header &header, const uint8_t *&body);
  const std::string &error() const { return error_; }

  // The bytes held and not yet taken as frames.
  std::size_t buffered() const { return end_ - begin_; }

  // Drops what is held (a new connection).
  void clear();
  // When nothing is held, gives back a buffer grown beyond keep bytes
  // for a large frame.
  void trim(std::size_t keep);

 private:
  uint32_t max_body_;
  std::vector<uint8_t> buffer_;
  std::size_t begin_ = 0;  // the first byte not yet taken
  std::size_t end_ = 0;    // the end of the bytes received
  std::string error_;
};

}  // namespace pvn::wire

#endif
