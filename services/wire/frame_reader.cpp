/*
 * Implements FrameReader over one byte vector and two offsets. Received bytes land at end_, and
 * next() takes whole frames from begin_. space() moves the bytes not yet taken to the front before
 * it grows the vector. A header that fails to decode is kept in error_, and every later next()
 * returns kBad until clear().
 */
#include "services/wire/frame_reader.h"

#include <cstring>

namespace pvn::wire {

uint8_t *FrameReader::space(std::size_t at_least) {
  if (begin_ > 0) {
    // The move overwrites the front of the buffer, so a body pointer handed out by next() is no
    // longer valid after this call.
    if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grows only when the room past end_ is short, and then to exactly end_ + at_least bytes.
  if (buffer_.size() - end_ < at_least) buffer_.resize(end_ + at_least);
  return buffer_.data() + end_;
}

void FrameReader::append(const uint8_t *bytes, std::size_t size) {
  if (size == 0) return;
  std::memcpy(space(size), bytes, size);
  commit(size);
}

FrameReader::Next FrameReader::next(Header &header, const uint8_t *&body) {
  if (!error_.empty()) return Next::kBad;
  const std::size_t left = end_ - begin_;
  if (left < kHeaderSize) return Next::kMore;
  Header h;
  if (std::string e = decode_header(buffer_.data() + begin_, left, max_body_, h); !e.empty()) {
    error_ = std::move(e);
    return Next::kBad;
  }
  if (left - kHeaderSize < h.body_length) return Next::kMore;
  header = h;
  body = buffer_.data() + begin_ + kHeaderSize;
  begin_ += kHeaderSize + h.body_length;
  // Once every byte has been taken, both offsets go back to 0, so the next space() has nothing to
  // move.
  if (begin_ == end_) begin_ = end_ = 0;
  return Next::kFrame;
}

void FrameReader::clear() {
  begin_ = end_ = 0;
  error_.clear();
}

void FrameReader::trim(std::size_t keep) {
  if (buffered() == 0 && buffer_.capacity() > keep) {
    std::vector<uint8_t>().swap(buffer_);
    begin_ = end_ = 0;
  }
}

}  // namespace pvn::wire
