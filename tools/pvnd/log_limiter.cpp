/*
 * Limits log lines per kind. Each kind keeps when its window started, how many lines it wrote in
 * that window and how many it left out. log writes up to kBurst lines per kWindow and counts the
 * rest, and report writes that count once as a warning. Everything runs under one mutex, and
 * report is only called with the mutex held.
 */
#include "tools/pvnd/log_limiter.h"

namespace pvn::pvnd {

void LogLimiter::report(const std::string &kind, Kind &k) {
  if (k.suppressed == 0) return;
  sink_(Level::kWarning, std::to_string(k.suppressed) + " more line(s) of the kind '" + kind +
                             "' left out in the last " +
        std::to_string(kWindow.count()) + " s");
  k.suppressed = 0;
}

void LogLimiter::log(Level level, const std::string &kind, const std::string &line, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kind.empty()) {
    sink_(level, line);
    return;
  }
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) {
    // When kMaxKinds is reached, every kind reports its count and is dropped before the new one is
    // added, so no count is lost.
    if (kinds_.size() >= kMaxKinds) {
      for (auto &[name, k] : kinds_) report(name, k);
      kinds_.clear();
    }
    found = kinds_.emplace(kind, Kind{now, 0, 0}).first;
  }
  Kind &k = found->second;
  // Example: with 25 lines in one window, 20 are written and 5 counted; the first line after the
  // window writes the 5 as a warning and then itself.
  if (now - k.start >= kWindow) {
    report(kind, k);
    k.start = now;
    k.written = 0;
  }
  if (k.written < kBurst) {
    ++k.written;
    sink_(level, line);
  } else {
    ++k.suppressed;
  }
}

void LogLimiter::flush(Clock::time_point now, bool all) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    if (all || now - it->second.start >= kWindow) {
      report(it->first, it->second);
      // A kind quiet for a whole window starts over.
      if (it->second.written == 0 || now - it->second.start >= kWindow) {
        it = kinds_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace pvn::pvnd
