// A group read of 10,000 float items through the whole library and the
// embedded local transport, against a plain loop that gathers the same
// 10,000 values from an engine's storage through precomputed pointers (the
// cost any database must pay); and a group lookup of 10,000 names against
// 10,000 finds in a hash map. Both sides are measured in the same run; the
// *_ratio counters are the figures to compare with the goal (within 3x).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/against_baseline.h"
#include "bench/value_pointers.h"
#include "include/pvn.h"
#include "platform/nodehost.h"
#include "services/pdb/engine.h"
#include "tests/support/test_nodes.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBlocks = 10000;

std::string tag_of(int i) { return "FT" + std::to_string(100000 + i); }

std::string plant_text() {
  std::string text = "[types.AI]\nentries = 32767\n";
  for (int i = 0; i < kBlocks; ++i) text += "[[block]]\ntag = \"" + tag_of(i) + "\"\ntype = \"AI\"\n";
  return text;
}

// The plant on disk and a configuration whose node BENCH serves it.
const fs::path &setup() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pvn-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    std::ofstream(d / "plant.pdb") << plant_text();
    std::ofstream(d / "pvn.toml") << "[node]\nname = \"BENCH\"\n"
                                     "[nodes.BENCH]\nlocal = true\ndatabase = \"plant.pdb\"\n";
    setenv("PVN_CONFIG", (d / "pvn.toml").c_str(), 1);
    setenv("PVN_LOCALDB", PVN_LOCAL_TRANSPORT, 1);
    pvn::test_nodes::reset();
    return d;
  }();
  return dir;
}

// Item i names block (i * 7919) mod 10,000, so neither side walks memory
// in a straight line.
int scattered(int i) { return (i * 7919) % kBlocks; }

Group *group_of(const std::vector<std::string> &tags) {
  Group *g = pvn_define_group(1, 0);
  for (int i = 0; i < kBlocks; ++i) pvn_define_ntf(g, "BENCH", tags[scattered(i)].c_str(), "F_CV", nullptr);
  return g;
}

std::vector<std::string> all_tags() {
  std::vector<std::string> tags;
  for (int i = 0; i < kBlocks; ++i) tags.push_back(tag_of(i));
  return tags;
}

void BM_GroupReadVsGather10k(benchmark::State &state) {
  setup();
  auto tags = all_tags();
  Group *g = group_of(tags);
  pvn_lookup(g);
  pvn_wait(g);
  // The baseline: an engine of the same plant, its storage reached through
  // pointers computed once.
  pvn::pdb::Engine engine;
  if (engine.load_text(plant_text(), "plant.pdb").status != 0) {
    state.SkipWithError("engine setup failed");
    return;
  }
  const std::vector<const uint8_t *> pointers = pvn::bench::value_pointers(g, kBlocks, engine);
  if (pointers.empty()) {
    state.SkipWithError("no value pointer");
    return;
  }
  std::vector<uint8_t> out(kBlocks * 4);
  pvn_read(g);
  pvn_wait(g);
  pvn::bench::against_baseline(
      state, "group_read",
      [g] {
        pvn_read(g);
        pvn_wait(g);
      },
      "gather",
      [&] {
        for (int i = 0; i < kBlocks; ++i) std::memcpy(out.data() + 4 * i, pointers[i], 4);
      },
      "read_vs_gather_ratio");
  float v;
  if (pvn_get_float(g, 17, &v) != 0) state.SkipWithError("read failed");
  pvn_delete_group(g);
}
BENCHMARK(BM_GroupReadVsGather10k)->Unit(benchmark::kMicrosecond);

void BM_GroupLookupVsHashMap10k(benchmark::State &state) {
  setup();
  auto tags = all_tags();
  Group *g = group_of(tags);
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < kBlocks; ++i) map.emplace(tags[i], i);
  long found = 0;
  pvn::bench::against_baseline(
      state, "group_lookup",
      [g] {
        pvn_lookup(g);
        pvn_wait(g);
      },
      "hash_finds",
      [&] {
        for (int i = 0; i < kBlocks; ++i) found += map.find(tags[scattered(i)])->second;
        benchmark::DoNotOptimize(found);
      },
      "lookup_vs_hash_ratio");
  if (pvn_get_error(g, 17) != 0) state.SkipWithError("lookup failed");
  pvn_delete_group(g);
}
BENCHMARK(BM_GroupLookupVsHashMap10k)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(setup(), ec);
  return 0;
}
