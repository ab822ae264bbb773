// Block administration from several threads at once against one embedded
// database: adds that race for the same free entry, the unlock that ends
// every add, a listing that runs while blocks come and go, and a refused
// delete that must leave the block as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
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

// While other threads add blocks, every type lookup finds the type, and
// every dictionary query and listing either answers or says "try again"
// (2314); a filtered listing of several pieces lists only tags that match
// and never one twice.
TEST_F(ConcurrentAdmin, LookupsAndListingsDuringAddsAnswerOrSayTryAgain) {
  const uint16_t ai = pvn_type_to_index("CONC", "AI");
  ASSERT_GT(ai, 0);
  std::mutex mutex;
  std::vector<std::string> wrong;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    wrong.push_back(std::move(what));
  };
  // Each adder adds and deletes blocks of a type of its own, under names of
  // their own each round; every add and delete changes the node's PDBSN.
  // With scan processing stopped a delete takes no block off scan.
  const uint16_t types[] = {ai, pvn_type_to_index("CONC", "AO"), pvn_type_to_index("CONC", "DI")};
  ASSERT_GT(types[1], 0);
  ASSERT_GT(types[2], 0);
  ASSERT_EQ(pvn_one_time_write("CONC", "", "A_SACST", "STOP", 0, 0x06176D69u), 0);
  constexpr int kRounds = 30;
  constexpr int kAdds = 60;
  std::atomic<int> adding{3};
  std::atomic<bool> go{false};
  std::vector<std::thread> adders;
  for (int t = 0; t < 3; ++t) {
    adders.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        auto tag = [&](int i) {
          return "BUSY" + std::to_string(t) + "-" + std::to_string(round) + "-" + std::to_string(i);
        };
        for (int i = 0; i < kAdds; ++i) {
          if (const uint16_t s = pvn_add_block("CONC", tag(i).c_str(), static_cast<uint8_t>(types[t])); s != 0) {
            note("add " + tag(i) + ": " + std::to_string(s));
          }
        }
        for (int i = 0; i < kAdds; ++i) {
          if (const uint16_t s = pvn_delete_block("CONC", tag(i).c_str(), 0); s != 0) {
            note("delete " + tag(i) + ": " + std::to_string(s));
          }
        }
      }
      --adding;
    });
  }
  auto allowed = [](uint16_t status) { return status == 0 || status == PVN_E_TRY_AGAIN; };
  std::atomic<int> rounds{0};
  std::thread tables([&] {
    go = true;
    while (adding > 0 || rounds < 10) {
      if (const uint16_t index = pvn_type_to_index("CONC", "AI"); index != ai) {
        note("type_to_index gave " + std::to_string(index));
      }
      char names[600];
      if (const uint16_t s = pvn_read_blk_names("CONC", names, sizeof names); !allowed(s)) {
        note("names: " + std::to_string(s));
      }
      uint16_t used[150];
      if (const uint16_t s = pvn_read_blk_used("CONC", used, sizeof used); !allowed(s)) {
        note("used: " + std::to_string(s));
      }
      ++rounds;
    }
  });
  int listings = 0;
  while (!go) std::this_thread::yield();
  while (adding > 0 || listings < 3) {
    EnumContext context{};
    char tags[100 * PVN_TAG_SLOT];
    std::set<std::string> seen;
    for (int call = 0; call < 100; ++call) {
      uint16_t count = 0;
      const uint16_t status =
          pvn_enum_all_tags("CONC", static_cast<uint8_t>(ai), "BUSY*", tags, 100, &count, &context);
      for (uint16_t i = 0; i < count; ++i) {
        const std::string tag(&tags[i * PVN_TAG_SLOT]);
        if (tag.rfind("BUSY", 0) != 0) note("unfiltered tag " + tag);
        if (!seen.insert(tag).second) note("listed twice: " + tag);
      }
      if (status == PVN_E_LIST_END) break;
      if (!allowed(status)) {
        note("listing: " + std::to_string(status));
        break;
      }
    }
    ++listings;
  }
  for (std::thread &t : adders) t.join();
  tables.join();
  EXPECT_EQ(pvn_one_time_write("CONC", "", "A_SACST", "RUN", 0, 0x06176D69u), 0);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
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
