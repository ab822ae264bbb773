/*
 * Runs an expiry action on its own thread when an armed deadline passes with no disarm before it.
 * arm and disarm change the shared state under the mutex and wake run through the condition
 * variable, which reads the state again after every wake. The first arm starts the thread, and the
 * destructor sets ending_, wakes it and joins it.
 */
#include "tools/pvn/watchdog.h"

namespace pvn::cli {

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::arm(double seconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    seconds_ = seconds;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void Watchdog::disarm() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }
  changed_.notify_all();
}

void Watchdog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    if (!armed_) {
      changed_.wait(lock);
      continue;
    }
    // A notify from arm, disarm or the destructor, or a spurious wake, restarts the loop so the
    // state is read again; only a timeout goes on.
    if (changed_.wait_until(lock, deadline_) == std::cv_status::no_timeout) continue;
    // A timeout can be reported after a new arm moved the deadline later, so the clock is checked
    // against the deadline again.
    if (!armed_ || ending_ || std::chrono::steady_clock::now() < deadline_) continue;
    armed_ = false;
    const double seconds = seconds_;
    // The action runs with the lock released, so it may call arm or disarm without deadlock;
    // armed_ was cleared first, so it runs once for this arm.
    lock.unlock();
    on_expiry_(seconds);
    lock.lock();
  }
}

}  // namespace pvn::cli
