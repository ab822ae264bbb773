// The group engine's own cost: a group read of 10,000 float items through
// a transport that completes at once, against the copies any reader must
// make; and the cost of defining items as their number grows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/against_baseline.h"
#include "bench/live_heap.h"
#include "include/pvn.h"
#include "platform/nodehost.h"
#include "tests/support/test_nodes.h"

namespace {

constexpr int kItems = 10000;

void use_bench_transport() {
  setenv("PVN_LOCALDB", PVN_BENCH_TRANSPORT, 1);
  setenv("PVN_REMOTEDB", PVN_BENCH_TRANSPORT, 1);
  pvn::test_nodes::reset();
  for (const char *n : {"B1", "B2", "B3", "B4", "B5"}) pvn::test_nodes::add_node(n, true);
}

std::vector<std::string> tag_names(int n) {
  std::vector<std::string> tags;
  tags.reserve(n);
  for (int i = 0; i < n; ++i) tags.push_back("TAG" + std::to_string(i));
  return tags;
}

// Group read + wait of 10,000 float items on one node, against what any
// reader pays in the same loop: the transport's copy into a buffer and one
// copy of the same 40,000 bytes out of it. read_vs_copies_ratio is the
// figure to compare with the goal (within 3x).
void BM_GroupRead10kVsCopies(benchmark::State &state) {
  use_bench_transport();
  Group *g = pvn_define_group(1, 0);
  auto tags = tag_names(kItems);
  for (const auto &t : tags) pvn_define_ntf(g, "B1", t.c_str(), "F_CV", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  pvn_read(g);
  pvn_wait(g);
  std::vector<unsigned char> store(kItems * 4, 0x42), buffer(kItems * 4), out(kItems * 4);
  pvn::bench::against_baseline(
      state, "group_read",
      [g] {
        pvn_read(g);
        pvn_wait(g);
      },
      "copies",
      [&] {
        std::memcpy(buffer.data(), store.data(), buffer.size());
        std::memcpy(out.data(), buffer.data(), out.size());
      },
      "read_vs_copies_ratio");
  float v = 0;
  if (pvn_get_float(g, 5, &v) != 0) state.SkipWithError("read failed");
  pvn_delete_group(g);
}
BENCHMARK(BM_GroupRead10kVsCopies);

// Cost per definition with n items in the group, nodes of at most 25,000
// items (an item index is 16-bit signed, so a node holds at most 32767).
void BM_DefinePerItem(benchmark::State &state) {
  use_bench_transport();
  const int n = static_cast<int>(state.range(0));
  const int per_node = static_cast<int>(state.range(1));
  auto tags = tag_names(n);
  static const char *nodes[] = {"B1", "B2", "B3", "B4", "B5"};
  for (auto _ : state) {
    Group *g = pvn_define_group(1, 0);
    for (int i = 0; i < n; ++i)
      pvn_define_ntf(g, nodes[i / per_node], tags[i].c_str(), "F_CV", nullptr);
    state.PauseTiming();
    pvn_delete_group(g);
    state.ResumeTiming();
  }
  state.counters["ns_per_define"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_DefinePerItem)
    ->Args({10000, 25000})
    ->Args({30000, 30000})
    ->Args({50000, 25000})
    ->Args({100000, 25000})
    ->Unit(benchmark::kMillisecond);

// Heap bytes per defined item beyond its two name strings and its value.
void BM_MemoryPerItem(benchmark::State &state) {
  use_bench_transport();
  const int n = 20000;
  auto tags = tag_names(n);
  for (auto _ : state) {
    size_t before = pvn::bench::live_heap_bytes();
    Group *g = pvn_define_group(1, 0);
    for (int i = 0; i < n; ++i) pvn_define_ntf(g, "B1", tags[i].c_str(), "F_CV", nullptr);
    pvn_lookup(g);
    pvn_wait(g);
    pvn_read(g);
    pvn_wait(g);
    size_t after = pvn::bench::live_heap_bytes();
    // Each name string is allocated with at least 33 bytes.
    void *probe = std::malloc(33);
    size_t name_bytes = malloc_usable_size(probe) + 2 * sizeof(size_t) / 2;
    std::free(probe);
    double per_item = static_cast<double>(after - before) / n - 2.0 * name_bytes - 4.0;
    state.counters["bytes_per_item_overhead"] = per_item;
    pvn_delete_group(g);
  }
}
BENCHMARK(BM_MemoryPerItem)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
