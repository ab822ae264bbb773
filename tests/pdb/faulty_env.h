// An Env that fails one step of the engine's next save, the way disks and
// file systems fail: part of the content written and then an error (a
// short write), nothing written for want of space, a flush to disk that
// fails, a rename that fails. Every other step, and every save once the
// fault has been taken, goes to the standard Env.
#ifndef PVN_TESTS_PDB_FAULTY_ENV_H
#define PVN_TESTS_PDB_FAULTY_ENV_H

#include <cerrno>
#include <functional>
#include <string_view>

#include "services/pdb/env.h"

namespace pvn::pdb::test {

enum class Fault { kNone, kShortWrite, kDiskFull, kFailedSync, kFailedRename };

class FaultyEnv : public Env {
 public:
  // The next save meets fault (once).
  void arm(Fault fault) { armed_ = fault; }
  // How many faults were taken.
  int taken() const { return taken_; }

  bool write(std::string_view content, const std::function<bool(std::string_view)> &write_part) override {
    if (take(Fault::kShortWrite)) {
      (void)write_part(content.substr(0, content.size() / 2));
      errno = EIO;
      return false;
    }
    if (take(Fault::kDiskFull)) {
      errno = ENOSPC;
      return false;
    }
    return write_part(content);
  }
  bool sync(const std::function<bool()> &flush) override {
    if (take(Fault::kFailedSync)) {
      errno = EIO;
      return false;
    }
    return flush();
  }
  bool rename(const std::function<bool()> &move) override {
    if (take(Fault::kFailedRename)) {
      errno = EXDEV;
      return false;
    }
    return move();
  }

 private:
  bool take(Fault fault) {
    if (armed_ != fault) return false;
    armed_ = Fault::kNone;
    ++taken_;
    return true;
  }

  Fault armed_ = Fault::kNone;
  int taken_ = 0;
};

}  // namespace pvn::pdb::test

#endif
