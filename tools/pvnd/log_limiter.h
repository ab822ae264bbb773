// Rate limits for the server's log: lines of one kind (a refused peer, a
// malformed frame) are written up to a burst per window; the rest are
// counted, and the count is written once the window has passed, so a
// flood of bad clients cannot flood the log. Time is given by the caller.
#ifndef PVN_TOOLS_PVND_LOG_LIMITER_H
#define PVN_TOOLS_PVND_LOG_LIMITER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tools/pvnd/server_log.h"

namespace pvn::pvnd {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr unsigned kBurst = 20;
  static constexpr std::size_t kMaxKinds = 256;

  using Sink = std::function<void(Level, const std::string &)>;
  explicit LogLimiter(Sink sink) : sink_(std::move(sink)) {}

  // Writes the line unless kind has had its burst in this window. An empty
  // kind is never limited. The counts of lines left out are warnings.
  void log(Level level, const std::string &kind, const std::string &line, Clock::time_point now);

  // Writes the counts of the kinds whose window has passed (all of them
  // when `all`), e.g. from a timer and at the end.
  void flush(Clock::time_point now, bool all = false);

 private:
  struct Kind {
    Clock::time_point start{};
    unsigned written = 0;
    unsigned long long suppressed = 0;
  };
  void report(const std::string &kind, Kind &k);

  Sink sink_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace pvn::pvnd

#endif
