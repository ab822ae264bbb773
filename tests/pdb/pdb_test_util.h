// Helpers of the engine tests: the shipped demo database, a file's bytes,
// and a temporary directory that is removed with its contents.
#ifndef PVN_TESTS_PDB_PDB_TEST_UTIL_H
#define PVN_TESTS_PDB_PDB_TEST_UTIL_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_env.h"

namespace pvn::pdb::test {

inline std::string demo_path() { return std::string(PVN_SOURCE_DIR) + "/data/demo.pdb"; }

inline std::string file_contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    path_ = pvn::test_env::make_temp_dir("pvn-pdb-");
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pvn::pdb::test

#endif
