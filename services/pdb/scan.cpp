// The scan: every block on scan at the head of a chain is processed when
// its scan time comes round, and the blocks its A_NEXT chain names follow
// it at once, each taking the value of the block before it. Inputs are
// simulated (sine, ramp, random walk within their limits, toggling); outputs
// and registers follow their chain; calculations apply gain and bias.
#include <cmath>
#include <numbers>

#include "services/pdb/engine.h"
#include "common/name_fold.h"
#include "services/pdb/values.h"

namespace pvn::pdb {

namespace {

float field_float(const BlockType &t, const uint8_t *block, int16_t fid, float fallback) {
  return fid >= 0 ? static_cast<float>(field_number(block, t.fields[fid])) : fallback;
}

bool on_scan(const BlockType &t, uint16_t slot) {
  const uint8_t *block = t.block_data(slot);
  return block[t.fields[kFidScan].offset] != 0 && !(t.block_flags[slot] & kBlockLocked);
}

// A scan time in milliseconds: at least 1; a time beyond the clock's range
// (1e16 s and more) is as good as never, not a conversion that overflows.
int64_t scan_period_ms(float seconds) {
  if (!(seconds > 0.0f)) return 1;
  const double ms = static_cast<double>(seconds) * 1000.0;
  constexpr double kNever = 9.0e18;  // below the largest int64_t
  if (ms >= kNever) return static_cast<int64_t>(kNever);
  return std::max<int64_t>(1, std::llround(ms));
}

double clamp_to_limits(const BlockType &t, const uint8_t *block, double v) {
  const double low = field_float(t, block, t.fid_low, 0.0f);
  const double high = field_float(t, block, t.fid_high, 0.0f);
  if (t.fid_low < 0 || t.fid_high < 0 || high <= low) return v;
  return std::fmin(std::fmax(v, low), high);
}

}  // namespace

void Engine::scan_step(std::chrono::milliseconds elapsed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scan_observer_) return scan_locked(elapsed.count());
  const auto start = std::chrono::steady_clock::now();
  scan_locked(elapsed.count());
  scan_observer_(std::chrono::steady_clock::now() - start);
}

void Engine::set_scan_observer(std::function<void(std::chrono::nanoseconds)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  scan_observer_ = std::move(observer);
}

void Engine::scan_locked(int64_t elapsed_ms) {
  if (elapsed_ms <= 0) return;
  const int64_t before = clock_ms_;
  clock_ms_ += elapsed_ms;
  if (!db_->scan_running) return;
  db_->for_each_type([&](BlockType &t) {
    if (t.behaviour == Behaviour::kNone || t.behaviour == Behaviour::kText) return;
    for (uint16_t slot = 0; slot < t.used(); ++slot) {
      const uint8_t *block = t.block_data(slot);
      if (!on_scan(t, slot) || !field_text(block, t.fields[kFidPrev]).empty()) continue;
      const int64_t period = scan_period_ms(field_float(t, block, kFidScanTime, 1.0f));
      if (clock_ms_ / period == before / period) continue;
      process_chain(BlockRef{&t, t.ipn_of_slot[slot], slot, t.block_data(slot)});
    }
  });
}

void Engine::process_chain(BlockRef head) {
  process(head, nullptr);
  BlockRef previous = head;
  std::size_t steps = 0;
  for (BlockRef next = db_->find_tag(field_text(head.data, head.type->fields[kFidNext]));
       next && ++steps <= db_->block_count();
       next = db_->find_tag(field_text(next.data, next.type->fields[kFidNext]))) {
    if (!on_scan(*next.type, next.slot)) break;  // a block off scan holds the rest of its chain
    process(next, &previous);
    previous = next;
  }
}

void Engine::process(BlockRef b, const BlockRef *previous) {
  const BlockType &t = *b.type;
  uint8_t *block = b.data;
  uint8_t &flags = b.type->block_flags[b.slot];
  const bool init = (flags & kBlockScanInit) != 0;
  flags &= static_cast<uint8_t>(~kBlockScanInit);

  const double seconds = static_cast<double>(clock_ms_) / 1000.0;
  const double low = field_float(t, block, t.fid_low, 0.0f);
  const double high = field_float(t, block, t.fid_high, 1.0f);
  double period = field_float(t, block, t.fid_period, 60.0f);
  if (!(period > 0.0)) period = 60.0;
  std::string sim;
  if (t.fid_sim >= 0) {
    sim = names::folded(field_text(block, t.fields[t.fid_sim]));
  }
  const double input = previous != nullptr ? block_value(*previous->type, previous->data) : 0.0;
  double v = block_value(t, block);

  switch (t.behaviour) {
    case Behaviour::kAnalogInput:
      if (sim == "SINE") {
        v = (low + high) / 2 + (high - low) / 2 * std::sin(2 * std::numbers::pi * seconds / period);
      } else if (sim == "RAMP") {
        const double phase = seconds / period - std::floor(seconds / period);
        v = low + (high - low) * phase;
      } else if (sim == "RANDOM") {
        if (init) v = (low + high) / 2;
        std::uniform_real_distribution<double> step(-1.0, 1.0);
        v = std::fmin(std::fmax(v + (high - low) * 0.02 * step(rng_), low), high);
      } else if (previous != nullptr) {
        v = input;
      }
      break;
    case Behaviour::kDigitalInput:
      if (sim == "TOGGLE") {
        v = static_cast<double>(static_cast<int64_t>(std::floor(2 * seconds / period)) % 2);
      } else if (sim == "RANDOM") {
        std::bernoulli_distribution flip(0.1);
        if (flip(rng_)) v = v != 0.0 ? 0.0 : 1.0;
      } else if (previous != nullptr) {
        v = input;
      }
      break;
    case Behaviour::kAnalogOutput:
      if (previous != nullptr) v = clamp_to_limits(t, block, input);
      break;
    case Behaviour::kAnalogRegister:
    case Behaviour::kDigitalOutput:
    case Behaviour::kDigitalRegister:
      if (previous != nullptr) v = input;
      break;
    case Behaviour::kCalc: {
      const double gain = field_float(t, block, t.fid_gain, 1.0f);
      const double bias = field_float(t, block, t.fid_bias, 0.0f);
      v = clamp_to_limits(t, block, gain * input + bias);
      break;
    }
    case Behaviour::kText:
    case Behaviour::kNone:
      return;
  }
  set_block_value(t, block, v);  // a value beyond the forms' range is left out
}

void Engine::scan_thread_main() {
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  std::unique_lock<std::mutex> lock(scan_mutex_);
  while (!scan_stop_) {
    scan_cv_.wait_for(lock, options_.scan_tick, [this] { return scan_stop_; });
    if (scan_stop_) break;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - last);
    last += elapsed;
    lock.unlock();
    scan_step(elapsed);
    lock.lock();
  }
}

}  // namespace pvn::pdb
