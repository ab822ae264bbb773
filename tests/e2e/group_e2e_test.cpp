// The group engine against the embedded process database: the demo plant
// copied into a temporary directory, served by the local transport.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "platform/nodehost.h"
#include "tests/e2e/demo_copies.h"

namespace {

namespace fs = std::filesystem;

class Embedded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // E2ER has its own copy so that its reload test works on a separate database.
    dir_ = pvn::test::make_demo_copies("pvn-e2e", {"plant.pdb", "reload.pdb"},
                                       "[node]\nname = \"E2E\"\n"
                                       "[nodes.E2E]\nlocal = true\ndatabase = \"plant.pdb\"\n"
                                       "[nodes.E2ER]\nlocal = true\ndatabase = \"reload.pdb\"\n");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void TearDown() override { pvn_delete_group(group_); }

  uint32_t define(const char *ntf_node, const char *tag, const char *field) {
    // The group is made on the first define and removed in TearDown.
    if (group_ == nullptr) group_ = pvn_define_group(1, 0);
    uint32_t h = pvn_define_ntf(group_, ntf_node, tag, field, nullptr);
    // An unknown tag or field still gets a handle. Its error shows only after a lookup or a read.
    EXPECT_NE(h, PVN_NO_HANDLE);
    return h;
  }
  // Waiting makes results available before the getters run.
  void read() {
    pvn_read(group_);
    pvn_wait(group_);
  }
  std::string text(uint32_t h) {
    char buffer[64] = "?";
    EXPECT_EQ(pvn_get_ascii(group_, h, buffer, sizeof buffer), 0);
    return buffer;
  }

  static fs::path dir_;
  Group *group_ = nullptr;
};

fs::path Embedded::dir_;

TEST_F(Embedded, LooksUpAndReadsTheDemoPlant) {
  uint32_t flow = define("E2E", "FT101", "F_CV");
  uint32_t level = define("E2E", "LT101", "F_CV");
  uint32_t desc = define("E2E", "FT101", "A_DESC");
  uint32_t unknown = define("E2E", "NOSUCH", "F_CV");
  uint32_t bad_field = define("E2E", "FT101", "F_NOSUCH");
  pvn_lookup(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, flow), 0);
  EXPECT_NE(pvn_get_error(group_, unknown), 0);
  EXPECT_NE(pvn_get_error(group_, bad_field), 0);
  // F_CV is 4 bytes, read as a float. Asking for it as a double gives PVN_E_TYPE_MISMATCH.
  EXPECT_EQ(pvn_query_item_size(group_, flow), 4);
  read();
  float f = -1, l = -1;
  EXPECT_EQ(pvn_get_float(group_, flow, &f), 0);
  EXPECT_EQ(pvn_get_float(group_, level, &l), 0);
  EXPECT_GE(f, 0.0f);
  EXPECT_LE(f, 120.0f);
  EXPECT_GE(l, 0.0f);
  EXPECT_LE(l, 5.0f);
  EXPECT_EQ(text(desc), "Feed flow");
  EXPECT_EQ(pvn_is_data_valid(group_), 1);
  double d;
  EXPECT_EQ(pvn_get_double(group_, flow, &d), PVN_E_TYPE_MISMATCH);
}

TEST_F(Embedded, WrittenValuesAreReadBackAndMarkedChanged) {
  uint32_t desc = define("E2E", "FV101", "A_DESC");
  uint32_t high = define("E2E", "FV101", "F_HILIM");
  read();
  // Two reads, so the changed flag compares the second with the first.
  read();
  EXPECT_EQ(pvn_value_changed(group_, desc), 0);  // nothing moved between reads
  EXPECT_EQ(pvn_value_changed(group_, high), 0);
  float limit = 87.5f;
  ASSERT_EQ(pvn_set_float(group_, high, &limit), 0);
  ASSERT_EQ(pvn_set_ascii(group_, desc, "Feed valve, new trim"), 0);
  pvn_write(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, high), 0);
  EXPECT_EQ(pvn_get_error(group_, desc), 0);
  // From a write until the next read completes, every item counts as changed.
  EXPECT_EQ(pvn_value_changed(group_, desc), 1);

  // A separate group shows the write reached the database, not just this group's buffer.
  Group *other = pvn_define_group(1, 0);
  uint32_t h2 = pvn_define_ntf(other, "E2E", "FV101", "F_HILIM", nullptr);
  pvn_read(other);
  pvn_wait(other);
  float seen = 0;
  EXPECT_EQ(pvn_get_float(other, h2, &seen), 0);
  EXPECT_EQ(seen, 87.5f);
  pvn_delete_group(other);

  read();
  EXPECT_EQ(text(desc), "Feed valve, new trim");
  EXPECT_EQ(pvn_value_changed(group_, desc), 0);  // the same as written
}

TEST_F(Embedded, StalePdbsnIsAnswered1762AndReadAgain) {
  uint32_t flow = define("E2E", "FT101", "A_DESC");
  read();
  uint32_t pdbsn = 0;
  ASSERT_EQ(pvn_query_one_pdbsn(group_, "E2E", &pdbsn), 0);
  ASSERT_NE(pdbsn, 0u);
  // A serial 1000 beyond the current one makes the next read meet a stale PDBSN. That read looks
  // the names up again and reads, so it ends with no error.
  pvn_set_one_pdbsn(group_, "E2E", pdbsn + 1000);  // a database that no longer is
  read();
  EXPECT_EQ(pvn_get_error(group_, flow), 0);
  EXPECT_EQ(text(flow), "Feed flow");
  uint32_t after = 0;
  pvn_query_one_pdbsn(group_, "E2E", &after);
  EXPECT_EQ(after, pdbsn);  // the lookup brought the current one
}

TEST_F(Embedded, ReloadIsPickedUpByAGroupThatReadsOn) {
  uint32_t h = define("E2ER", "LT101", "A_DESC");
  read();
  ASSERT_EQ(pvn_get_error(group_, h), 0);
  uint32_t before = 0;
  pvn_query_one_pdbsn(group_, "E2ER", &before);
  // The reload gives E2ER a new PDBSN, which the following read must pick up.
  ASSERT_EQ(pvn_reload_database("E2ER", "reload.pdb"), 0);
  // The stale PDBSN is answered 1762: looked up again and read once more.
  read();
  EXPECT_EQ(pvn_get_error(group_, h), 0);
  EXPECT_EQ(text(h), "Tank T-101 level");
  uint32_t after = 0;
  pvn_query_one_pdbsn(group_, "E2ER", &after);
  EXPECT_NE(after, before);
}

// A reload changes the node stamp that the engine owns. Items whose names
// are looked up again see it as a stale PDBSN (1762, looked up again
// within the read); items held by their address alone see the stamp.
TEST_F(Embedded, ReloadChangesTheStampThatEveryClientSees) {
  uint32_t named = define("E2E", "LT101", "A_DESC");
  pvn_lookup(group_);
  pvn_wait(group_);
  DbAddress address{};
  // A nonzero TYPE shows the lookup resolved the address that the held group is then given.
  pvn_query_ntf(group_, named, nullptr, nullptr, nullptr, &address);
  ASSERT_NE(address.TYPE, 0);
  Group *held = pvn_define_group(1, 0);
  const uint32_t h = pvn_define_ntf(held, "E2E", "LT101", "A_DESC", &address);
  pvn_read(held);
  pvn_wait(held);
  ASSERT_EQ(pvn_get_error(held, h), 0);

  ASSERT_EQ(pvn_reload_database("E2E", ""), 0);
  pvn_read(held);
  pvn_wait(held);
  // The held group reads by address without a lookup, so the first read after the reload reports
  // the changed stamp. The second read succeeds.
  EXPECT_EQ(pvn_get_error(held, h), PVN_E_STAMP_CHANGED);
  pvn_read(held);  // looks the names up first
  pvn_wait(held);
  char value[64] = "";
  EXPECT_EQ(pvn_get_error(held, h), 0);
  EXPECT_EQ(pvn_get_ascii(held, h, value, sizeof value), 0);
  EXPECT_STREQ(value, "Tank T-101 level");
  pvn_delete_group(held);

  read();  // the named group: 1762, looked up again, read
  EXPECT_EQ(pvn_get_error(group_, named), 0);
  EXPECT_EQ(text(named), "Tank T-101 level");
}

TEST_F(Embedded, SaveOutsideTheDatabaseDirectoryIsRefused) {
  EXPECT_NE(pvn_save_database("E2E", "../escape.pdb"), 0);
  EXPECT_NE(pvn_save_database("E2E", "/tmp/escape.pdb"), 0);
  // Neither refused path may leave a file behind. A plain name is saved inside the directory.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.pdb"));
  EXPECT_EQ(pvn_save_database("E2E", "copy.pdb"), 0);
  EXPECT_TRUE(fs::exists(dir_ / "copy.pdb"));
}

TEST_F(Embedded, GroupsOnSeveralThreadsShareTheNode) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own group and its own slot in failures, so the threads share the node
    // and nothing else.
    threads.emplace_back([t, &failures] {
      Group *g = pvn_define_group(1, 0);
      uint32_t a = pvn_define_ntf(g, "E2E", "FT101", "F_CV", nullptr);
      uint32_t b = pvn_define_ntf(g, "E2E", "LT101", "A_DESC", nullptr);
      for (int i = 0; i < 50; ++i) {
        pvn_read(g);
        pvn_wait(g);
        float f;
        char text[41];
        if (pvn_get_float(g, a, &f) != 0 || pvn_get_ascii(g, b, text, sizeof text) != 0)
          ++failures[t];
      }
      pvn_delete_group(g);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
