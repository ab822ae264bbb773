// The names rule: one folding for the library and every service.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "common/name_fold.h"
#include "core/names.h"
#include "services/config/config.h"
#include "services/pdb/database.h"
#include "services/pdb/values.h"
#include "tests/support/test_text.h"

namespace pvn {
namespace {

// Runs each test in a locale and restores the one before.
class InLocale : public ::testing::Test {
 protected:
  void use(const char *locale) {
    saved_ = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
  }
  void TearDown() override {
    if (!saved_.empty()) std::setlocale(LC_CTYPE, saved_.c_str());
  }

 private:
  std::string saved_;
};

using NamesRule = InLocale;

struct FoldCase {
  const char *name;
  const char *folded;
};

#ifdef _WIN32
// Windows: the C runtime's single-byte code pages.
TEST_F(NamesRule, FoldsToCapitalsInTheCodePage) {
  use(".1252");
  const FoldCase cases[] = {
      {"tic101", "TIC101"},
      {"p\xFCmpe", "P\xDCMPE"},       // u with diaeresis
      {"abc\xE9", "ABC\xC9"},         // an ASCII run, then a character beyond it
      {"stra\xDF" "e", "STRA\xDF" "E"},  // sharp s has no capital: kept
      {"", ""},
  };
  for (const FoldCase &c : cases) {
    EXPECT_EQ(names::folded(c.name), c.folded) << c.name;
  }
}
#else
TEST_F(NamesRule, FoldsToCapitalsOfTheSameLengthInUtf8) {
  use("C.UTF-8");
  const FoldCase cases[] = {
      {"tic101", "TIC101"},
      {"Tic-1.F_cv", "TIC-1.F_CV"},
      {"pümpe", "PÜMPE"},             // 2-byte letter, 2-byte capital
      {"abcé", "ABCÉ"},               // an ASCII run, then a character beyond it
      {"ǆx", "ǄX"},                   // the digraph's capital; x after it still folds
      {"straße", "STRAßE"},           // no capital of the same length: kept
      {"ı", "ı"},                     // dotless i: its capital I is 1 byte
      {"ſ", "ſ"},                     // long s: its capital S is 1 byte
      {"ⱥ", "ⱥ"},                     // 3 bytes, capital Ⱥ is 2 bytes
      {"a\xff" "b", "A\xff" "B"},     // a byte that forms no character stays
      {"\xc3", "\xc3"},               // a character cut short stays
      {"", ""},
  };
  for (const FoldCase &c : cases) {
    EXPECT_EQ(names::folded(c.name), c.folded) << c.name;
  }
}
#endif

// Every byte, at every place of names long enough to be folded 8 bytes at
// a time and byte by byte.
TEST_F(NamesRule, EveryByteFoldsAloneAtEveryPlace) {
  use("C");
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char capital = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    for (std::size_t length = 1; length <= 20; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string name(length, 'q'), expected(length, 'Q');
        name[at] = c;
        expected[at] = capital;
        ASSERT_EQ(names::folded(name), expected) << b << " at " << at << " of " << length;
      }
    }
  }
}

TEST_F(NamesRule, PlainLocaleFoldsAsciiOnly) {
  use("C");
  EXPECT_EQ(names::folded("tic101"), "TIC101");
  EXPECT_EQ(names::folded("pümpe"), "PüMPE");
  EXPECT_FALSE(names::equal("pümpe", "PÜMPE"));
  EXPECT_TRUE(names::equal("pümpe", "PüMPE"));
}

// Equality is exactly "same folded bytes", however the names are built.
TEST_F(NamesRule, EqualIsSameFoldedForm) {
  use(test_text::kMultibyteLocale);
  const std::vector<std::string> names = {"tic101", "TIC101", "Tic101", "tic10", "tic1011", "pümpe",
                                          "PÜMPE", "PüMPE", "ǆ", "ǅ", "Ǆ", "ı", "I", "i", "ſ", "s",
                                          "S", "\xe2\x84\xaa", "k", "K", "a\xff", "A\xff", "a\xfe",
                                          "é", "e\xcc\x81", ""};
  for (const std::string &a : names) {
    for (const std::string &b : names) {
      const bool same = names::folded(a) == names::folded(b);
      EXPECT_EQ(names::equal(a, b), same) << a << " / " << b;
      EXPECT_EQ(names_equal_nocase(a.c_str(), b.c_str()), same) << a << " / " << b;
    }
  }
  EXPECT_FALSE(names_equal_nocase(nullptr, "A"));
  EXPECT_FALSE(names_equal_nocase("A", nullptr));
}

#ifndef _WIN32
// The configuration and the database engine answer by the same rule as
// the library, also beyond ASCII (names in UTF-8).
TEST_F(NamesRule, ServicesFindNamesByTheSameRule) {
  use("C.UTF-8");
  config::Config config;
  config.nodes.push_back(config::NodeConfig{});
  config.nodes.back().name = "PLÄNT";
  EXPECT_NE(config.find_node("pläNt"), nullptr);
  EXPECT_EQ(config.find_node("plant"), nullptr);

  pdb::Database db;
  std::string stored;
  ASSERT_EQ(pdb::check_tag("Pümpe-1", stored), 0);
  EXPECT_EQ(stored, "PÜMPE-1");
  ASSERT_TRUE(db.add_block(*db.type(1), db.free_ipn(*db.type(1)), stored));
  for (const char *tag : {"PÜMPE-1", "pümpe-1", "pÜmpe-1"}) {
    EXPECT_TRUE(db.find_tag(tag)) << tag;
    EXPECT_TRUE(names_equal_nocase(tag, stored.c_str())) << tag;
  }
  EXPECT_FALSE(db.find_tag("PUMPE-1"));
}
#endif

}  // namespace
}  // namespace pvn
