// The heap bytes in use, for benchmarks that weigh what a structure costs.
#ifndef PVN_BENCH_LIVE_HEAP_H
#define PVN_BENCH_LIVE_HEAP_H

#include <malloc.h>

#include <cstddef>

namespace pvn::bench {

// Those of the main arena and those of allocations mapped on their own:
// a large allocation goes to one or the other as malloc's threshold moves
// with what ran before, so only the two together say the same thing in
// every run.
inline std::size_t live_heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace pvn::bench

#endif
