// Block administration from several threads at once against one embedded
// database: adds that race for the same free entry, the unlock that ends
// every add, a listing that runs while blocks come and go, and a refused
// delete that must leave the block as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "tests/e2e/demo_copies.h"

namespace {

namespace fs = std::filesystem;

class ConcurrentAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = pvn::test::make_demo_copies("pvn-e2e-concurrent", {"plant.pdb"},
                                       "[node]\nname = \"CONC\"\n"
                                       "[nodes.CONC]\nlocal = true\ndatabase = \"plant.pdb\"\n"
                                       "");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};

fs::path ConcurrentAdmin::dir_;

constexpr int kThreads = 4;
constexpr int kBlocksPerThread = 30;

std::string tag_of(int thread, int i) { return "RACE" + std::to_string(thread) + "-" + std::to_string(i); }

TEST_F(ConcurrentAdmin, RacingAddsAllSucceedAndLeaveNoBlockLocked) {
  const uint16_t ai = pvn_type_to_index("CONC", "AI");
  ASSERT_GT(ai, 0);
  std::vector<std::vector<uint16_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        results[t].push_back(pvn_add_block("CONC", tag_of(t, i).c_str(), static_cast<uint8_t>(ai)));
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kBlocksPerThread; ++i) EXPECT_EQ(results[t][i], 0) << tag_of(t, i);
  }
  // Every block was unlocked by its add: a write without the key goes in.
  const float value = 1.5f;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kBlocksPerThread; ++i) {
      EXPECT_EQ(pvn_set_one_float("CONC", tag_of(t, i).c_str(), "F_CV", &value, 0), 0) << tag_of(t, i);
    }
  }
}

TEST_F(ConcurrentAdmin, ListingSurvivesBlocksAddedMeanwhile) {
  const uint16_t ai = pvn_type_to_index("CONC", "AI");
  ASSERT_GT(ai, 0);
  std::atomic<bool> adding{true};
  std::thread adder([&] {
    for (int i = 0; i < kBlocksPerThread; ++i) {
      pvn_add_block("CONC", ("LIST-" + std::to_string(i)).c_str(), static_cast<uint8_t>(ai));
    }
    adding = false;
  });
  int listings = 0;
  std::vector<uint16_t> bad;
  while (adding || listings < 3) {
    EnumContext context{};
    char tags[5 * PVN_TAG_SLOT];
    for (int piece = 0; piece < 1000; ++piece) {
      uint16_t count = 0;
      const uint16_t status = pvn_enum_all_tags("CONC", static_cast<uint8_t>(ai), "", tags, 5, &count,
                                                &context);
      if (status == PVN_E_LIST_END) break;
      if (status != 0) {
        bad.push_back(status);
        break;
      }
    }
    ++listings;
  }
  adder.join();
  EXPECT_TRUE(bad.empty()) << "first failing status " << bad.front();
}

// A site that sets its own administration key: the library and the engine
// take it from the same setting, so administration works, and a caller
// that sends the built-in key is refused.
class SiteKey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = pvn::test::make_demo_copies("pvn-e2e-sitekey", {"keyed.pdb"},
                                       "[node]\nname = \"KEYED\"\n"
                                       "[nodes.KEYED]\nlocal = true\ndatabase = \"keyed.pdb\"\n"
                                       "[pdb]\nadmin_key = 0x1234ABCD\n");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};

fs::path SiteKey::dir_;

TEST_F(SiteKey, AdministrationUsesTheConfiguredKeyOnBothSides) {
  const uint16_t ai = pvn_type_to_index("KEYED", "AI");
  ASSERT_GT(ai, 0);
  ASSERT_EQ(pvn_add_block("KEYED", "SITE1", static_cast<uint8_t>(ai)), 0);
  EXPECT_EQ(pvn_one_time_write("KEYED", "SITE1", "A_LOCK", "", 0, 0x06176D69u), 1775);
  EXPECT_EQ(pvn_one_time_write("KEYED", "SITE1", "A_LOCK", "", 0, 0x1234ABCDu), 0);
  // A delete the node refuses (the block is locked) leaves it on scan.
  uint8_t flag = 0;
  ASSERT_EQ(pvn_get_one_binary("KEYED", "SITE1", "B_SCAN", &flag), 0);
  ASSERT_EQ(flag, 1);
  EXPECT_NE(pvn_delete_block("KEYED", "SITE1", 0), 0);
  ASSERT_EQ(pvn_get_one_binary("KEYED", "SITE1", "B_SCAN", &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(pvn_one_time_write("KEYED", "SITE1", "A_UNLOC", "", 0, 0x1234ABCDu), 0);
  EXPECT_EQ(pvn_delete_block("KEYED", "SITE1", 0), 0);
}

}  // namespace
