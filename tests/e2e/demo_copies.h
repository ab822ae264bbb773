// A temporary folder with copies of the demo database and a configuration
// that names them, made the process's configuration (PVN_CONFIG) with the
// local transport named by path. The shipped database is never touched.
#ifndef PVN_TESTS_E2E_DEMO_COPIES_H
#define PVN_TESTS_E2E_DEMO_COPIES_H


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "platform/nodehost.h"
#include "tests/support/test_env.h"
#include "tests/support/test_nodes.h"

namespace pvn::test {

// Made in a suite's SetUpTestSuite, removed in its TearDownTestSuite.
inline std::filesystem::path make_demo_copies(const std::string &name,
                                              std::initializer_list<const char *> files,
                                              const std::string &config) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(pvn::test_env::pid()));
  fs::create_directories(dir);
  for (const char *file : files)
    fs::copy_file(PVN_DEMO_DATABASE, dir / file, fs::copy_options::overwrite_existing);
  std::ofstream(dir / "pvn.toml") << config;
  pvn::test_env::set("PVN_CONFIG", (dir / "pvn.toml").string().c_str(), 1);
  pvn::test_env::set("PVN_LOCALDB", PVN_LOCAL_TRANSPORT, 1);
  pvn::test_nodes::reset();
  return dir;
}

}  // namespace pvn::test

#endif
