// A directory of message files for one test, removed afterwards.
#ifndef PVN_TESTS_TEXT_TEMP_DIR_H
#define PVN_TESTS_TEXT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_env.h"

namespace pvn::testing {

class TempDir {
 public:
  TempDir() {
    path_ = pvn::test_env::make_temp_dir("pvn-text-");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return (std::filesystem::path(path_) / name).string(); }
  // Writes content (bytes as given) into the file name of this directory.
  std::string write(const std::string &name, const std::string &content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
    return file(name);
  }
  void remove(const std::string &name) const { std::filesystem::remove(file(name)); }

 private:
  std::string path_;
};

}  // namespace pvn::testing

#endif
