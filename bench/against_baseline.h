// Times a measured operation and its baseline in the same benchmark loop
// and reports both per iteration, with their ratio: the figure that the
// speed goals speak of.
#ifndef PVN_BENCH_AGAINST_BASELINE_H
#define PVN_BENCH_AGAINST_BASELINE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace pvn::bench {

// Runs measured() then baseline() at every iteration and sets the counters
// <name>_us, <baseline_name>_us and <ratio_name>.
template <typename Measured, typename Baseline>
void against_baseline(benchmark::State &state, const std::string &name, Measured measured,
                      const std::string &baseline_name, Baseline baseline,
                      const std::string &ratio_name) {
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{}, spent_baseline{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    measured();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    baseline();
    benchmark::ClobberMemory();
    spent += t1 - t0;
    spent_baseline += Clock::now() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters[name + "_us"] = std::chrono::duration<double, std::micro>(spent).count() / n;
  state.counters[baseline_name + "_us"] =
      std::chrono::duration<double, std::micro>(spent_baseline).count() / n;
  state.counters[ratio_name] =
      static_cast<double>(spent.count()) / static_cast<double>(spent_baseline.count());
}

}  // namespace pvn::bench

#endif
