// A directory of message files for one test, removed afterwards.
#ifndef PVN_TESTS_TEXT_TEMP_DIR_H
#define PVN_TESTS_TEXT_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pvn::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pvn-text-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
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
