// libFuzzer target: the frame reader of the DDE layer takes any bytes a
// peer may send. Each input is what one connection sends. Whatever the
// bytes, the reader gives whole frames within the bounds, then waits for
// more or names an error; it gives the same whether the bytes come at once
// or in pieces; and the frames it gives encode back to exactly the bytes
// they came from (nothing read past, nothing dropped).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/ddeml/frame.h"

namespace {

using pvn::ddeml::Frame;
using pvn::ddeml::FrameReader;

struct Outcome {
  std::vector<Frame> frames;
  FrameReader::Result last = FrameReader::Result::kNeedMore;
  pvn::ddeml::FrameError error = pvn::ddeml::FrameError::kNone;
};

// Feeds data at once, or in pieces of 1 to 64 bytes whose sizes come from
// the input itself.
Outcome read(const uint8_t *data, size_t size, bool pieces) {
  Outcome out;
  FrameReader reader;
  size_t at = 0;
  while (at < size) {
    const size_t n = pieces ? std::min<size_t>(size - at, 1 + data[at] % 64) : size;
    reader.append(reinterpret_cast<const char *>(data) + at, n);
    at += n;
    Frame f;
    while ((out.last = reader.next(f)) == FrameReader::Result::kFrame) out.frames.push_back(f);
  }
  out.error = reader.error();
  if ((out.last == FrameReader::Result::kError) != (out.error != pvn::ddeml::FrameError::kNone))
    __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Outcome whole = read(data, size, false);
  const Outcome split = read(data, size, true);
  if (whole.frames != split.frames || whole.last != split.last || whole.error != split.error)
    __builtin_trap();
  std::string again;
  for (const Frame &f : whole.frames) {
    if (f.item.size() > pvn::ddeml::kMaxName || f.data.size() > pvn::ddeml::kMaxData) __builtin_trap();
    if (!f.item.empty() && !pvn::ddeml::valid_name(f.item)) __builtin_trap();
    pvn::ddeml::encode_frame(again, f);
  }
  if (again.size() > size || again.compare(0, again.size(), reinterpret_cast<const char *>(data), again.size()) != 0)
    __builtin_trap();
  return 0;
}
