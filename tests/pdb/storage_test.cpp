// Block types, field dictionaries and block storage.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "services/pdb/database.h"
#include "services/pdb/status.h"
#include "services/pdb/values.h"

namespace pvn::pdb {
namespace {

// Types 1 to 8 must resolve both by number and by name to the same BlockType, carry the common
// fields and fit kMaxBlockSize. Numbers 0 and 150 have no type.
TEST(Dictionary, StandardTypesHaveTheirNumbersAndCommonFields) {
  Database db;
  const std::pair<int, const char *> expected[] = {{1, "AI"}, {2, "AO"}, {3, "DI"},   {4, "DO"},
                                                   {5, "AR"}, {6, "DR"}, {7, "CALC"}, {8, "TX"}};
  for (const auto &[number, name] : expected) {
    const BlockType *t = db.type(number);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->name_view(), name);
    EXPECT_EQ(db.type_by_name(name), t);
    for (const char *field : {"A_TAG", "A_DESC", "B_SCAN", "F_SCANT", "A_NEXT", "A_PREV"}) {
      EXPECT_GE(t->find_field(field), 0) << name << " " << field;
    }
    EXPECT_LE(t->block_size, kMaxBlockSize);
  }
  EXPECT_EQ(db.type(0), nullptr);
  EXPECT_EQ(db.type(150), nullptr);
}

// A field's leading letter fixes its machine type: F float 4, E double 8, L int64 8, B one byte. A
// fields are text, here 20 bytes for A_CV and 31 for A_TAG.
TEST(Dictionary, FieldsHaveTheMachineTypeOfTheirLetter) {
  Database db;
  const BlockType &ai = *db.type(1);
  const std::pair<const char *, std::pair<uint8_t, uint16_t>> cases[] = {
      {"F_CV", {kMachFloat, 4}}, {"E_CV", {kMachDouble, 8}}, {"L_CV", {kMachInt64, 8}},
      {"A_CV", {kMachText, 20}}, {"B_SCAN", {kMachBytes, 1}}, {"A_TAG", {kMachText, 31}}};
  for (const auto &[name, expect] : cases) {
    const int16_t fid = ai.find_field(name);
    ASSERT_GE(fid, 0) << name;
    EXPECT_EQ(ai.fields[fid].mach, expect.first) << name;
    EXPECT_EQ(ai.fields[fid].size, expect.second) << name;
  }
  EXPECT_EQ(ai.find_field("F_NOPE"), -1);
}

// add_field returns an empty string on success and a message otherwise. Fixed-size letters take
// size 0, while text needs an explicit size.
TEST(Dictionary, BuilderRefusesBadFields) {
  TypeBuilder b(20, "PUMP", Behaviour::kNone, false);
  EXPECT_EQ(b.add_field("F_SPEED", 0), "");
  EXPECT_EQ(b.add_field("A_MODE", 12), "");
  EXPECT_NE(b.add_field("F_SPEED", 0), "");     // twice
  EXPECT_NE(b.add_field("X_ODD", 4), "");       // unknown letter
  EXPECT_NE(b.add_field("A_NOSIZE", 0), "");    // text needs a size
  EXPECT_NE(b.add_field("E_WIDE", 4), "");      // doubles are 8 bytes
  EXPECT_NE(b.add_field("B_SINIT", 1), "");     // a pseudo-field name
  EXPECT_NE(b.add_field("A_THISNAMEISFARTOOLONG", 4), "");
  EXPECT_NE(b.add_field("B_HUGE", 1800), "");   // beyond the block size limit
}

// One set_block_value updates every form of the value: 12.5 reads as 12.5 double and float, 13 as
// int64, and "12.5" as text.
TEST(Values, FormsOfOneValueAgree) {
  Database db;
  BlockType &ai = *db.type(1);
  BlockRef b = db.add_block(ai, 0, "FT1");
  ASSERT_EQ(set_block_value(ai, b.data, 12.5), kOk);
  EXPECT_DOUBLE_EQ(field_number(b.data, ai.fields[ai.find_field("E_CV")]), 12.5);
  EXPECT_FLOAT_EQ(static_cast<float>(field_number(b.data, ai.fields[ai.find_field("F_CV")])),
                  12.5f);
  EXPECT_EQ(field_int64(b.data, ai.fields[ai.find_field("L_CV")]), 13);
  EXPECT_EQ(field_text(b.data, ai.fields[ai.find_field("A_CV")]), "12.5");
  // A value beyond a float changes nothing.
  EXPECT_EQ(set_block_value(ai, b.data, 1e300), kNotANumber);
  EXPECT_DOUBLE_EQ(block_value(ai, b.data), 12.5);
}

// Any nonzero value stored in a digital block reads back as 1, here 0.3.
TEST(Values, DigitalValuesAreZeroOrOne) {
  Database db;
  BlockType &di = *db.type(3);
  BlockRef b = db.add_block(di, 0, "XS1");
  ASSERT_EQ(set_block_value(di, b.data, 0.3), kOk);
  EXPECT_EQ(block_value(di, b.data), 1.0);
}

// check_tag writes the upper-case form into upper. Thirty characters pass and 31 are too long. A
// tab or a 0xFF byte breaks the rules, "system" counts as an existing block, and a quoted tag with
// a space is accepted.
TEST(Values, TagChecks) {
  std::string upper;
  EXPECT_EQ(check_tag("ft101", upper), kOk);
  EXPECT_EQ(upper, "FT101");
  EXPECT_EQ(check_tag("", upper), kTagRules);
  EXPECT_EQ(check_tag(std::string(30, 'A'), upper), kOk);
  EXPECT_EQ(check_tag(std::string(31, 'A'), upper), kTagTooLong);
  EXPECT_EQ(check_tag("A\tB", upper), kTagRules);
  EXPECT_EQ(check_tag("A\xff", upper), kTagRules);
  EXPECT_EQ(check_tag("system", upper), kBlockExists);
  EXPECT_EQ(check_tag("'A B'", upper), kOk);
}

// Tags match regardless of case, and a 40-character tag simply is not found. With IPNs 0 and 5
// taken, free_ipn gives the lowest gap, 1. block_at finds a block by type number and IPN.
TEST(Storage, BlocksAreFoundByTagWithoutRegardToCase) {
  Database db;
  BlockType &ai = *db.type(1);
  db.add_block(ai, 0, "FT101");
  db.add_block(ai, 5, "LT101");
  EXPECT_EQ(db.find_tag("ft101").ipn, 0);
  EXPECT_EQ(db.find_tag("Lt101").ipn, 5);
  EXPECT_FALSE(db.find_tag("PT101"));
  EXPECT_FALSE(db.find_tag(std::string(40, 'A')));
  EXPECT_EQ(db.free_ipn(ai), 1);
  EXPECT_EQ(db.block_at(1, 5).tag(), "LT101");
  EXPECT_FALSE(db.block_at(1, 4));
  EXPECT_FALSE(db.block_at(2, 0));
}

// Deleting R1 must not move the remaining blocks to other IPNs or lose their values, and its IPN 1
// becomes the first free one.
TEST(Storage, DeleteKeepsTheOtherBlocksAndTheirValues) {
  Database db;
  BlockType &ar = *db.type(5);
  for (int i = 0; i < 4; ++i) {
    BlockRef b = db.add_block(ar, static_cast<int16_t>(i), "R" + std::to_string(i));
    set_block_value(ar, b.data, i * 10.0);
  }
  db.delete_block(db.find_tag("R1"));
  EXPECT_FALSE(db.find_tag("R1"));
  EXPECT_EQ(ar.used(), 3);
  for (int i : {0, 2, 3}) {
    BlockRef b = db.find_tag("R" + std::to_string(i));
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b.ipn, i);
    EXPECT_DOUBLE_EQ(block_value(ar, b.data), i * 10.0);
  }
  EXPECT_EQ(db.free_ipn(ar), 1);
  db.delete_block(db.find_tag("R3"));
  // With R1 and R3 gone the highest used IPN is 2, so the table keeps slots 0..2.
  EXPECT_EQ(ar.slot_of_ipn.size(), 3u);  // the table shrinks to the highest used IPN
}

// The tag index under many adds and deletes agrees with a plain map.
TEST(Storage, TagIndexSurvivesChurn) {
  Database db;
  BlockType &tx = *db.type(8);
  // Raising entries to kMaxEntries gives room for up to 3000 live tags at once.
  tx.entries = kMaxEntries;
  std::map<std::string, int16_t> model;
  // A fixed seed makes the add and delete sequence the same on every run.
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    const std::string tag = "T" + std::to_string(rng() % 3000);
    auto it = model.find(tag);
    if (it == model.end()) {
      const int16_t ipn = db.free_ipn(tx);
      db.add_block(tx, ipn, tag);
      model[tag] = ipn;
    } else {
      db.delete_block(db.find_tag(tag));
      model.erase(it);
    }
  }
  EXPECT_EQ(db.block_count(), model.size());
  for (const auto &[tag, ipn] : model) {
    const BlockRef b = db.find_tag(tag);
    ASSERT_TRUE(b) << tag;
    EXPECT_EQ(b.ipn, ipn);
  }
  // Every possible tag is checked, so deleted tags must also be absent from the index.
  for (int i = 0; i < 3000; ++i) {
    const std::string tag = "T" + std::to_string(i);
    EXPECT_EQ(static_cast<bool>(db.find_tag(tag)), model.count(tag) == 1) << tag;
  }
}

}  // namespace
}  // namespace pvn::pdb
