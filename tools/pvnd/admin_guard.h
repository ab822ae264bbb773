// Wrong administration keys, counted per peer address. A peer may be
// wrong a few times; after that each further wrong key shuts it out of
// administration for a time that doubles, up to a bound, so that guessing
// the 32-bit key takes years instead of hours. A right key forgives the
// peer. Time is given by the caller, so that tests need no clock.
#ifndef PVN_TOOLS_PVND_ADMIN_GUARD_H
#define PVN_TOOLS_PVND_ADMIN_GUARD_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace pvn::pvnd {

class AdminGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Wrong keys a peer may give before it is shut out.
  static constexpr unsigned kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstLockout{1};
  static constexpr std::chrono::seconds kMostLockout{300};
  // A peer not wrong for this long starts over; peers tracked at most.
  static constexpr std::chrono::hours kForget{1};
  static constexpr std::size_t kMaxPeers = 4096;

  // While the peer is shut out: how long it still is (else zero).
  Clock::duration locked_for(const std::string &peer, Clock::time_point now);

  // A wrong key from the peer. Returns the lockout it now has (zero while
  // it has wrong keys to spare), and the count of wrong keys so far.
  Clock::duration failure(const std::string &peer, Clock::time_point now, unsigned &failures);

  // A right key: the peer starts over.
  void success(const std::string &peer);

 private:
  struct Peer {
    unsigned failures = 0;
    Clock::time_point last{};
    Clock::time_point until{};
  };
  void forget_old(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Peer> peers_;
};

}  // namespace pvn::pvnd

#endif
