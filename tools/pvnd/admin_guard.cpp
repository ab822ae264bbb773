/*
 * Counts wrong administration keys per address in a map guarded by one mutex. failure counts a
 * wrong key and sets the lockout, locked_for reads it, and success erases the entry. When a new
 * peer would be added to a full map, forget_old trims the map to stay within kMaxPeers.
 */
#include "tools/pvnd/admin_guard.h"

#include <algorithm>

namespace pvn::pvnd {

AdminGuard::Clock::duration AdminGuard::locked_for(const std::string &peer, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = peers_.find(peer);
  if (found == peers_.end() || found->second.until <= now) return Clock::duration::zero();
  return found->second.until - now;
}

AdminGuard::Clock::duration AdminGuard::failure(const std::string &peer, Clock::time_point now,
                                                unsigned &failures) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    if (peers_.size() >= kMaxPeers) forget_old(now);
    found = peers_.emplace(peer, Peer{}).first;
  } else if (now - found->second.last >= kForget) {
    found->second = Peer{};
  }
  Peer &p = found->second;
  p.last = now;
  failures = ++p.failures;
  if (p.failures <= kFreeFailures) return Clock::duration::zero();
  // Example: the 6th wrong key gives 0 doublings and a 1 s lockout, the 8th gives 4 s, and the
  // 15th would give 512 s but is capped at 300 s. The cap of 16 keeps the shift well inside an
  // unsigned.
  const unsigned doublings = std::min(p.failures - kFreeFailures - 1, 16u);
  const Clock::duration lockout = std::min<Clock::duration>(kFirstLockout * (1u << doublings), kMostLockout);
  p.until = now + lockout;
  return lockout;
}

void AdminGuard::success(const std::string &peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  peers_.erase(peer);
}

void AdminGuard::forget_old(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    // The first pass drops only peers that are both idle for kForget and no longer locked out.
    it = now - it->second.last >= kForget && it->second.until <= now ? peers_.erase(it) : std::next(it);
  }
  // Still full: the peer wrong least recently goes.
  if (peers_.size() >= kMaxPeers) {
    // The map holds at least kMaxPeers entries here, so min_element finds one to erase.
    peers_.erase(std::min_element(peers_.begin(), peers_.end(),
                                  [](const auto &a, const auto &b) { return a.second.last < b.second.last; }));
  }
}

}  // namespace pvn::pvnd
