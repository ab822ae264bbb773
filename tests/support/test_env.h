#pragma once

// The process's environment as tests set it, on POSIX and on Windows (where
// the C runtime keeps the variables that the library's DLLs read).

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace pvn::test_env {

inline int set(const char *name, const char *value, int overwrite = 1) {
#ifdef _WIN32
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
#else
  return ::setenv(name, value, overwrite);
#endif
}

inline int unset(const char *name) {
#ifdef _WIN32
  return _putenv_s(name, "");  // an empty value removes the variable
#else
  return ::unsetenv(name);
#endif
}

inline long pid() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

// Variables set for a scope and given back their earlier values (or
// removed) when it ends.
class Scoped {
 public:
  Scoped() = default;
  Scoped(const Scoped &) = delete;
  Scoped &operator=(const Scoped &) = delete;
  ~Scoped() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.first) {
        test_env::set(it->first.c_str(), it->second.second.c_str());
      } else {
        test_env::unset(it->first.c_str());
      }
    }
  }
  void set(const std::string &name, const std::string &value) {
    save(name);
    test_env::set(name.c_str(), value.c_str());
  }
  void unset(const std::string &name) {
    save(name);
    test_env::unset(name.c_str());
  }

 private:
  void save(const std::string &name) {
    const char *now = std::getenv(name.c_str());
    saved_.push_back({name, {now != nullptr, now != nullptr ? now : ""}});
  }
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// A new directory under the system's temporary folder, named prefix and a
// random suffix; empty when none could be made.
inline std::string make_temp_dir(const std::string &prefix) {
#ifdef _WIN32
  std::random_device seed;
  std::mt19937_64 next(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(next() % 1000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
  }
  return {};
#else
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
#endif
}

}  // namespace pvn::test_env
