// The engine's environment: every file operation it makes goes through an
// Env, as a storage engine's does. The standard one is the platform's
// (platform/files.h); a test wraps it to fail a step of a save (a short
// write, a full disk, a flush or a rename that fails) and checks that
// nothing is lost. EngineOptions::env chooses one (null: the standard).
#ifndef PVN_SERVICES_PDB_ENV_H
#define PVN_SERVICES_PDB_ENV_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace pvn::pdb {

class Env : public os::ReplaceSteps {
 public:
  // Reads the regular file at path whole (os::read_regular_file).
  virtual os::ReadResult read_file(const std::string &path, uint64_t limit, std::string &out,
                                   std::string *why, uint64_t *found_size, os::FileStamp *stamp) {
    return os::read_regular_file(path, limit, out, why, found_size, stamp);
  }
  // The version of the file at path (os::file_stamp).
  virtual bool file_stamp(const std::string &path, os::FileStamp &stamp) { return os::file_stamp(path, stamp); }
  // Replaces the file at path (os::replace_file), its steps that reach the
  // disk taken by this Env (os::ReplaceSteps).
  virtual os::ReplaceResult replace_file(const std::string &path, std::string_view content,
                                         std::string_view temp_mark, const os::FileStamp *expected,
                                         os::FileStamp *written, std::string &why) {
    return os::replace_file(path, content, temp_mark, expected, written, why, this);
  }

  // The platform's, for every engine that is given none.
  static Env &standard();
};

}  // namespace pvn::pdb

#endif
