// A DDE application created while this machine's start-up flag is set is
// write-protected. Runs with a configuration whose own node has the flag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "include/pvn.h"
#include "platform/ddeml.h"
#include "tests/dde/demo_server.h"
#include "tests/text/temp_dir.h"

namespace {

TEST(DdeStartupFlag, WritesToTheApplicationAreRefused) {
  pvn::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  pvn::testing::DemoServer demo;
  ASSERT_TRUE(demo.start("PROT"));
  pvn_set_hInstance(1);
  Group *group = pvn_define_group(1, 0);
  const uint32_t note = pvn_define_ntf(group, "=PROT", "PLANT", "NOTE", nullptr);
  pvn_lookup(group);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (pvn_get_error(group, note) != 0 && std::chrono::steady_clock::now() < end)
    DdePumpMessages(20);
  ASSERT_EQ(pvn_get_error(group, note), 0);
  EXPECT_EQ(pvn_set_ascii(group, note, "x"), PVN_E_WRITE_PROTECTED);
  EXPECT_EQ(pvn_write1(group, note), PVN_E_WRITE_PROTECTED);
  EXPECT_EQ(pvn_get_error(group, note), PVN_E_WRITE_PROTECTED);
  pvn_set_error(group, note, 0);
  pvn_write(group);
  EXPECT_EQ(pvn_get_error(group, note), PVN_E_WRITE_PROTECTED);  // now the record's status
  pvn_delete_group(group);
}

}  // namespace
