// A buffer of a given size followed by guard bytes, for tests that check
// a call writes no more than the size it was given.
#ifndef PVN_TESTS_SUPPORT_GUARDED_H
#define PVN_TESTS_SUPPORT_GUARDED_H

#include <cstddef>
#include <vector>

namespace pvn::test {

class Guarded {
 public:
  explicit Guarded(std::size_t size) : size_(size), bytes_(size + kGuard, kMark) {}
  char *data() { return bytes_.data(); }
  // Whether every guard byte after the buffer is as it was.
  bool guard_intact() const {
    for (std::size_t i = size_; i < bytes_.size(); ++i)
      if (bytes_[i] != kMark) return false;
    return true;
  }

 private:
  static constexpr std::size_t kGuard = 16;
  static constexpr char kMark = 0x5A;
  std::size_t size_;
  std::vector<char> bytes_;
};

}  // namespace pvn::test

#endif
