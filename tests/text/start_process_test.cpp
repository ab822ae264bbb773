// Starting a DDE server program: only a bare file name of the configured
// directory runs, without a shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/osext.h"
#include "tests/text/temp_dir.h"

namespace {

TEST(StartProcess, RunsOnlyBareNamesOfTheConfiguredDirectory) {
  pvn::testing::TempDir dir;
  std::filesystem::create_directory(dir.file("apps"));
  std::filesystem::create_symlink("/usr/bin/touch", dir.file("apps/TOUCHER"));
  dir.write("pvn.toml", "[dde]\napplications = \"apps\"\n");
  ::setenv("PVN_CONFIG", dir.file("pvn.toml").c_str(), 1);

  uint32_t process = 7;
  const std::string made = dir.file("made");
  // The name as the start offer gives it: ".exe" and a blank.
  EXPECT_EQ(osext_start_process(&process, "TOUCHER.exe ", made.c_str(), 2), 0);
  EXPECT_EQ(process, 0u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(made) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(made));

  for (const char *bad : {"../apps/TOUCHER", "apps/TOUCHER", ".TOUCHER", "TOUCHER;true", "", "NOSUCH.exe "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(osext_start_process(&process, bad, made.c_str(), 2), 1);
  }
  EXPECT_EQ(osext_start_process(&process, nullptr, "", 2), 1);
}

}  // namespace
