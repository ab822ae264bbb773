// The process database engine's hot paths against what any implementation
// pays, measured in the same run:
// - a read request of 10,000 float items against a plain loop gathering the
//   same 10,000 values through precomputed pointers (goal: within 3x);
// - a lookup request of 10,000 names against 10,000 hash-map finds (goal:
//   within 3x);
// - heap bytes per block against the bytes of its fields (goal: at most 2x).
// The *_ratio counters are the figures to compare with the goals.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/against_baseline.h"
#include "bench/live_heap.h"
#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "tests/pdb/record.h"

namespace {

using pvn::pdb::Engine;
using pvn::pdb::test::Record;

constexpr int kBlocks = 10000;

std::string tag_of(int i) { return "FT" + std::to_string(100000 + i); }

std::string plant_text(int blocks, const char *type) {
  std::string text = std::string("[types.") + type + "]\nentries = 32767\n";
  for (int i = 0; i < blocks; ++i) {
    text += "[[block]]\ntag = \"" + tag_of(i) + "\"\ntype = \"" + type + "\"\n";
  }
  return text;
}

std::unique_ptr<Engine> plant() {
  auto engine = std::make_unique<Engine>();
  if (engine->load_text(plant_text(kBlocks, "AI"), "bench.pdb").status != 0) return nullptr;
  return engine;
}

// Items of every block's F_CV, in a scattered order so that neither side
// walks memory in a straight line.
std::unique_ptr<Record> items(const char *field) {
  auto r = std::make_unique<Record>(kBlocks);
  for (int i = 0; i < kBlocks; ++i) r->add(tag_of((i * 7919) % kBlocks).c_str(), field);
  return r;
}

uint16_t run(Engine &e, Record &r, uint8_t request) {
  r.node()->request = request;
  return pvn::localdb::handle_record(e, r.node());
}

void BM_ReadVsGather10k(benchmark::State &state) {
  auto engine = plant();
  auto r = items("F_CV");
  if (!engine || run(*engine, *r, PVN_REQ_LOOKUP) != 0) {
    state.SkipWithError("setup failed");
    return;
  }
  r->layout();
  std::vector<const uint8_t *> pointers(kBlocks);
  for (int i = 0; i < kBlocks; ++i) pointers[i] = engine->value_pointer(r->address(i));
  std::vector<uint8_t> out(kBlocks * 4);
  pvn::bench::against_baseline(
      state, "read", [&] { run(*engine, *r, PVN_REQ_READ); }, "gather",
      [&] {
        for (int i = 0; i < kBlocks; ++i) std::memcpy(out.data() + 4 * i, pointers[i], 4);
      },
      "read_ratio");
  if (r->error(0) != 0) state.SkipWithError("read failed");
}
BENCHMARK(BM_ReadVsGather10k)->Unit(benchmark::kMicrosecond);

void BM_LookupVsHashFind10k(benchmark::State &state) {
  auto engine = plant();
  auto r = items("F_CV");
  if (!engine) {
    state.SkipWithError("setup failed");
    return;
  }
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < kBlocks; ++i) map.emplace(tag_of(i), i);
  std::vector<std::string> names;
  for (int i = 0; i < kBlocks; ++i) names.push_back(r->tag(i));
  long found = 0;
  pvn::bench::against_baseline(
      state, "lookup", [&] { run(*engine, *r, PVN_REQ_LOOKUP); }, "find",
      [&] {
        for (const std::string &n : names) found += map.find(n)->second;
        benchmark::DoNotOptimize(found);
      },
      "lookup_ratio");
  if (r->error(kBlocks - 1) != 0) state.SkipWithError("lookup failed");
}
BENCHMARK(BM_LookupVsHashFind10k)->Unit(benchmark::kMicrosecond);

// Live heap bytes of an engine holding 10,000 blocks of a type, less an
// empty engine's, per block, against the bytes of one block's fields.
void BM_MemoryPerBlock(benchmark::State &state, const char *type) {
  const std::string text = plant_text(kBlocks, type);
  for (auto _ : state) {
    const size_t before = pvn::bench::live_heap_bytes();
    auto empty = std::make_unique<Engine>();
    const size_t with_empty = pvn::bench::live_heap_bytes();
    auto engine = std::make_unique<Engine>();
    if (engine->load_text(text, "bench.pdb").status != 0) {
      state.SkipWithError("load failed");
      return;
    }
    const size_t loaded = pvn::bench::live_heap_bytes();
    const double empty_bytes = static_cast<double>(with_empty - before);
    const double per_block = (static_cast<double>(loaded - with_empty) - empty_bytes) / kBlocks;
    const double fields = engine->inspect([&](const pvn::pdb::Database &db) {
      return static_cast<double>(db.type_by_name(type)->block_size);
    });
    state.counters["bytes_per_block"] = per_block;
    state.counters["field_bytes"] = fields;
    state.counters["memory_ratio"] = per_block / fields;
    if (per_block > 2 * fields) state.SkipWithError("more than twice the bytes of the fields");
  }
}
BENCHMARK_CAPTURE(BM_MemoryPerBlock, AI, "AI")->Iterations(1);
BENCHMARK_CAPTURE(BM_MemoryPerBlock, TX, "TX")->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
