// The time a command may wait for its nodes (--timeout). A library call
// that waits for a node cannot be abandoned, so when the time runs out the
// watchdog's expiry action runs on its own thread: in the program it tells
// why and ends the process.
#ifndef PVN_TOOLS_PVN_WATCHDOG_H
#define PVN_TOOLS_PVN_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pvn::cli {

class Watchdog {
 public:
  // on_expiry gets the seconds that ran out; it runs at most once per arm.
  explicit Watchdog(std::function<void(double)> on_expiry) : on_expiry_(std::move(on_expiry)) {}
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

  // Starts the clock: seconds from now (above 0).
  void arm(double seconds);
  void disarm();

 private:
  void run();

  std::function<void(double)> on_expiry_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;  // started by the first arm
  bool armed_ = false;
  bool ending_ = false;
  double seconds_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

// Arms a watchdog (when there is one and seconds is above 0) for the life
// of the guard.
class WatchdogGuard {
 public:
  WatchdogGuard(Watchdog *watchdog, double seconds) : watchdog_(seconds > 0 ? watchdog : nullptr) {
    if (watchdog_ != nullptr) watchdog_->arm(seconds);
  }
  ~WatchdogGuard() {
    if (watchdog_ != nullptr) watchdog_->disarm();
  }
  WatchdogGuard(const WatchdogGuard &) = delete;
  WatchdogGuard &operator=(const WatchdogGuard &) = delete;

 private:
  Watchdog *watchdog_;
};

}  // namespace pvn::cli

#endif
