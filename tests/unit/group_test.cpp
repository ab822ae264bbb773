// Groups, slots, item handles and the group-level queries, without any
// request reaching a transport.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "tests/support/guarded.h"
#include "platform/nodehost.h"
#include "tests/support/test_nodes.h"

namespace {

using pvn::test::Guarded;

// Each test starts from a fresh node list holding N1, N2, N3 and ABCDEFGH, and TearDown deletes
// whatever group_ holds, so a test that deletes its group early must either assign a new one or
// set group_ to nullptr first.
class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    pvn::test_nodes::reset();
    // ABCDEFGH is registered so that a node name of exactly eight bytes can be defined and checked
    // against the limit tests below.
    for (const char *n : {"N1", "N2", "N3", "ABCDEFGH"}) pvn::test_nodes::add_node(n, true);
  }
  // Tests that never create a group leave group_ null, and pvn_delete_group(nullptr) is accepted,
  // as NullArgumentsNeverCrash checks.
  void TearDown() override { pvn_delete_group(group_); }
  Group *group_ = nullptr;
};

// A handle carries the slot in its high 16 bits and the item index in its low 16 bits: 0x00020005
// is slot 2, item 5, and a handle for slot 0 equals its item index.
uint16_t slot(uint32_t handle) { return static_cast<uint16_t>(handle >> 16); }
uint16_t item(uint32_t handle) { return static_cast<uint16_t>(handle & 0xFFFF); }

TEST_F(Groups, ZeroSlotGroupGrowsOnFirstDefinition) {
  // Zero slots give a group that reports no nodes until the first definition creates slot 0.
  group_ = pvn_define_group(0, 0);
  ASSERT_NE(group_, nullptr);
  EXPECT_EQ(pvn_query_max_nodes(group_), 0);
  uint32_t h = pvn_define_ntf(group_, "N1", "FT101", "F_CV", nullptr);
  ASSERT_NE(h, PVN_NO_HANDLE);
  EXPECT_EQ(slot(h), 0);
  EXPECT_EQ(pvn_query_max_nodes(group_), 1);
}

TEST_F(Groups, EachNewNodeTakesTheNextSlot) {
  // The group starts with one slot, but three different nodes still get slots 0, 1 and 2 in the
  // order they are defined; pvn_query_count counts items, one per node here.
  group_ = pvn_define_group(1, 0);
  EXPECT_EQ(slot(pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr)), 0);
  EXPECT_EQ(slot(pvn_define_ntf(group_, "N2", "A", "F_CV", nullptr)), 1);
  EXPECT_EQ(slot(pvn_define_ntf(group_, "N3", "A", "F_CV", nullptr)), 2);
  EXPECT_EQ(pvn_query_max_nodes(group_), 3);
  EXPECT_EQ(pvn_query_count(group_), 3);
}

TEST_F(Groups, NodeNamesMatchWithoutRegardToCase) {
  group_ = pvn_define_group(2, 0);
  // "n1" and "N1" land in the same slot, so B becomes item 1 there because A already holds item 0;
  // the slot keeps the first spelling, "n1".
  uint32_t a = pvn_define_ntf(group_, "n1", "A", "F_CV", nullptr);
  uint32_t b = pvn_define_ntf(group_, "N1", "B", "F_CV", nullptr);
  EXPECT_EQ(slot(a), slot(b));
  EXPECT_EQ(item(b), 1);
  // The PDBSN functions compare exactly: the node is "n1", not "N1".
  uint32_t pdbsn = 77;
  // Fails with 1 because the stored node is "n1"; pdbsn is left for the next call to set.
  EXPECT_EQ(pvn_query_one_pdbsn(group_, "N1", &pdbsn), 1);
  // Succeeds and writes 0 over the 77, since nothing has set this node's PDBSN yet.
  EXPECT_EQ(pvn_query_one_pdbsn(group_, "n1", &pdbsn), 0);
  EXPECT_EQ(pdbsn, 0u);
}

TEST_F(Groups, SlotOfANodeWithoutItemsIsReused) {
  // Once A is deleted, slot 0 has no items left, so N2 takes slot 0 instead of adding slot 1, and
  // the slot's node name becomes N2.
  group_ = pvn_define_group(1, 0);
  uint32_t a = pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  pvn_delete_ntf(group_, a);
  uint32_t b = pvn_define_ntf(group_, "N2", "A", "F_CV", nullptr);
  EXPECT_EQ(slot(b), 0);
  EXPECT_EQ(pvn_query_max_nodes(group_), 1);
  char node[9];
  pvn_query_ntf(group_, b, node, nullptr, nullptr, nullptr);
  EXPECT_STREQ(node, "N2");
}

TEST_F(Groups, BadSlotGivesTheFailureValueOfEachCall) {
  group_ = pvn_define_group(1, 0);
  pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  const uint32_t bad = 1u << 16;  // slot index equal to the slot count
  float f = 1.0f;
  char text[8] = "x";
  // With one slot, slot index 1 is out of range: status calls give PVN_E_BAD_ARGUMENT, while the
  // size and change queries give 0.
  EXPECT_EQ(pvn_read1(group_, bad), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_write1(group_, bad), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_get_error(group_, bad), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_set_error(group_, bad, 5), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_get_float(group_, bad, &f), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_set_float(group_, bad, &f), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_get_ascii(group_, bad, text, sizeof text), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_tag_stat(group_, bad), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_query_item_size(group_, bad), 0);
  EXPECT_EQ(pvn_value_changed(group_, bad), 0);
  char node[9] = "zz", tag[31] = "zz", field[20] = "zz";
  // Even for a bad handle the outputs are overwritten with empty strings, not left as "zz".
  pvn_query_ntf(group_, bad, node, tag, field, nullptr);
  EXPECT_STREQ(node, "");
  EXPECT_STREQ(tag, "");
  EXPECT_STREQ(field, "");
  pvn_delete_ntf(group_, bad);  // nothing happens
  EXPECT_EQ(pvn_query_count(group_), 1);
}

TEST_F(Groups, NullArgumentsNeverCrash) {
  // No call is given a group: status calls return PVN_E_BAD_ARGUMENT, the PDBSN calls return 1,
  // the counting queries return 0 and the void calls simply return.
  float f = 0;
  uint32_t pdbsn = 0;
  EXPECT_EQ(pvn_define_ntf(nullptr, "N1", "A", "F_CV", nullptr), PVN_NO_HANDLE);
  EXPECT_EQ(pvn_query_count(nullptr), 0);
  EXPECT_EQ(pvn_query_max_nodes(nullptr), 0);
  EXPECT_EQ(pvn_query_wait(nullptr), 0);
  EXPECT_EQ(pvn_query_wait_async(nullptr), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_is_data_valid(nullptr), 0);
  EXPECT_EQ(pvn_set_refresh(nullptr, 0, 1), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_get_float(nullptr, 0, &f), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_query_one_pdbsn(nullptr, "N1", &pdbsn), 1);
  EXPECT_EQ(pvn_set_one_pdbsn(nullptr, "N1", 1), 1);
  EXPECT_EQ(pvn_set_pdbsn(nullptr, &pdbsn, "N1", 1), 1);
  pvn_set_key(nullptr, 1);
  pvn_lookup(nullptr);
  pvn_read(nullptr);
  pvn_write(nullptr);
  pvn_wait(nullptr);
  pvn_read_async(nullptr);
  pvn_delete_group(nullptr);
  pvn_delete_group_async(nullptr);

  group_ = pvn_define_group(1, 0);
  // A null node is refused, while a null tag and field are taken as empty names and still give a
  // handle.
  EXPECT_EQ(pvn_define_ntf(group_, nullptr, "A", "F_CV", nullptr), PVN_NO_HANDLE);
  uint32_t h = pvn_define_ntf(group_, "N1", nullptr, nullptr, nullptr);
  ASSERT_NE(h, PVN_NO_HANDLE);  // null names are empty names
  EXPECT_EQ(pvn_get_float(group_, h, nullptr), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_set_float(group_, h, nullptr), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_get_ascii(group_, h, nullptr, 10), PVN_E_BAD_ARGUMENT);
  char text[4];
  // A length of zero leaves no room for the terminator, so it is refused like a null buffer.
  EXPECT_EQ(pvn_get_ascii(group_, h, text, 0), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_query_one_pdbsn(group_, "N1", nullptr), 1);
  pvn_query_pdbsn(group_, nullptr, nullptr);
}

TEST_F(Groups, ItemTableGrowsBySteps) {
  // 41 items in one slot make the item table grow; each address carries IPN = i so every item can
  // be recognized after the growth.
  group_ = pvn_define_group(1, 0);
  uint32_t h = 0;
  for (int i = 0; i < 41; ++i) {
    std::string tag = "T" + std::to_string(i);
    DbAddress a = {PVN_MACH_FLOAT, 3, static_cast<int16_t>(i), 7, 0, 4};
    h = pvn_define_ntf(group_, "N1", tag.c_str(), "F_CV", &a);
    ASSERT_EQ(item(h), i);
  }
  // The first items keep their names and addresses across the growth.
  for (int i : {0, 39, 40}) {
    char tag[31], field[20];
    DbAddress a;
    // Slot 0, so the handle is just i: item 40 is handle 40.
    pvn_query_ntf(group_, static_cast<uint32_t>(i), nullptr, tag, field, &a);
    EXPECT_EQ(std::string(tag), "T" + std::to_string(i));
    EXPECT_STREQ(field, "F_CV");
    EXPECT_EQ(a.IPN, i);
    EXPECT_EQ(pvn_query_item_size(group_, static_cast<uint32_t>(i)), 4);
  }
  EXPECT_EQ(pvn_query_count(group_), 41);
}

TEST_F(Groups, ReleasedEntryIsReusedLowestFirst) {
  // Items 0 to 3 all have tag T; deleting 2 and then 1 frees both entries.
  group_ = pvn_define_group(1, 0);
  uint32_t h[4];
  for (int i = 0; i < 4; ++i) h[i] = pvn_define_ntf(group_, "N1", "T", "F_CV", nullptr);
  pvn_delete_ntf(group_, h[2]);
  pvn_delete_ntf(group_, h[1]);
  char tag[31] = "x", field[20] = "x";
  DbAddress a;
  // The 0xAB fill shows that querying a released entry writes a zeroed address instead of leaving
  // the buffer as it was.
  std::memset(&a, 0xAB, sizeof a);
  pvn_query_ntf(group_, h[1], nullptr, tag, field, &a);
  EXPECT_STREQ(tag, "");
  EXPECT_STREQ(field, "");
  EXPECT_EQ(a.TYPE, 0);
  EXPECT_EQ(a.SIZE, 0);
  // The lowest free entry is reused first, whatever the order of release: 1, then 2, and only then
  // the next new entry, 4.
  EXPECT_EQ(item(pvn_define_ntf(group_, "N1", "U", "F_CV", nullptr)), 1);
  EXPECT_EQ(item(pvn_define_ntf(group_, "N1", "V", "F_CV", nullptr)), 2);
  EXPECT_EQ(item(pvn_define_ntf(group_, "N1", "W", "F_CV", nullptr)), 4);
}

// A node name longer than 8 bytes is refused by every call that takes one:
// cut, it would reach another node ("ABCDEFGHZZZ" is not "ABCDEFGH").
TEST_F(Groups, NodeNamesLongerThanEightBytesAreRefusedNotCut) {
  group_ = pvn_define_group(1, 0);
  // Nine bytes are refused with no handle, while the eight-byte lowercase name is accepted and
  // kept as spelled.
  EXPECT_EQ(pvn_define_ntf(group_, "ABCDEFGHZ", "A", "F_CV", nullptr), PVN_NO_HANDLE);
  const uint32_t eight = pvn_define_ntf(group_, "abcdefgh", "A", "F_CV", nullptr);
  ASSERT_NE(eight, PVN_NO_HANDLE);
  char node[9];
  pvn_query_ntf(group_, eight, node, nullptr, nullptr, nullptr);
  EXPECT_STREQ(node, "abcdefgh");

  const char *const longer = "ABCDEFGHZZZ";
  float f = 0;
  char text[300] = {};
  uint16_t u16[8] = {};
  uint32_t pdbsn = 0;
  uint16_t cursor = 0, count = 0;
  // Each call runs once while the table is built, and its name goes into the failure message of
  // the check below.
  const struct {
    const char *call;
    uint16_t status;
  } cases[] = {
      {"pvn_get_one_float", pvn_get_one_float(longer, "FT101", "F_CV", &f)},
      {"pvn_set_one_float", pvn_set_one_float(longer, "FT101", "F_CV", &f, 0)},
      {"pvn_one_time_read", pvn_one_time_read(longer, "FT101", "A_DESC", text, "A")},
      {"pvn_save_database", pvn_save_database(longer, "x.pdb")},
      {"pvn_reload_database", pvn_reload_database(longer, "x.pdb")},
      {"pvn_get_pdb_name", pvn_get_pdb_name(longer, text, sizeof text)},
      {"pvn_add_block", pvn_add_block(longer, "NEW1", 1)},
      {"pvn_delete_block", pvn_delete_block(longer, "FT101", 0)},
      {"pvn_block_lock", pvn_block_lock(longer, "FT101")},
      {"pvn_read_blk_entries", pvn_read_blk_entries(longer, u16, 8)},
      {"pvn_read_actual_pdbsn", pvn_read_actual_pdbsn(longer, &pdbsn)},
      {"pvn_query_one_pdbsn", pvn_query_one_pdbsn(group_, longer, &pdbsn)},
      {"pvn_enum_tags", pvn_enum_tags(longer, text, nullptr, 1, &cursor, 1, &count)},
  };
  // pvn_type_to_index returns an index instead of a status, so it signals the refusal with 0.
  for (const auto &c : cases) EXPECT_EQ(c.status, PVN_E_NODE_NAME_TOO_LONG) << c.call;
  EXPECT_EQ(pvn_type_to_index(longer, "AI"), 0);
  // The check of the name comes after each call's own checks of its
  // arguments: a NULL node still gets what the call gives for it.
  EXPECT_EQ(pvn_query_one_pdbsn(group_, nullptr, &pdbsn), 1);
  EXPECT_EQ(pvn_set_one_pdbsn(group_, nullptr, 0), 1);
  EnumContext context{};
  // count starts at 7 so the check shows that the call reset it to 0 even while refusing the null
  // node.
  count = 7;
  EXPECT_EQ(pvn_enum_all_tags(nullptr, 1, "", text, 1, &count, &context), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(count, 0);
}

// Names up to and beyond their limits come back within the header's
// buffer sizes: node 9, tag 31, field 20, address 10; the PDBSN listing
// 9 bytes and one PDBSN per slot.
TEST_F(Groups, QueriesWriteNoMoreThanTheHeaderSays) {
  struct Case {
    std::string tag, field, tag_out, field_out;
  };
  // Each case defines a tag and field that either fit, sit exactly at the limit (30 and 19
  // characters plus a terminator) or go over by one or by many; the output is cut to 30 and 19
  // characters.
  const Case cases[] = {
      {"T", "F_CV", "T", "F_CV"},
      {std::string(30, 'T'), std::string(19, 'F'), std::string(30, 'T'), std::string(19, 'F')},
      {std::string(31, 'T'), std::string(20, 'F'), std::string(30, 'T'), std::string(19, 'F')},
      {std::string(80, 'T'), std::string(60, 'F'), std::string(30, 'T'), std::string(19, 'F')},
  };
  group_ = pvn_define_group(0, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag + "." + c.field);
    const uint32_t h = pvn_define_ntf(group_, "ABCDEFGH", c.tag.c_str(), c.field.c_str(), nullptr);
    ASSERT_NE(h, PVN_NO_HANDLE);
    // guard_intact reports whether the bytes just past each buffer of the requested size were left
    // as they were.
    Guarded node(9), tag(31), field(20), address(sizeof(DbAddress));
    pvn_query_ntf(group_, h, node.data(), tag.data(), field.data(),
                  reinterpret_cast<DbAddress *>(address.data()));
    EXPECT_TRUE(node.guard_intact());
    EXPECT_TRUE(tag.guard_intact());
    EXPECT_TRUE(field.guard_intact());
    EXPECT_TRUE(address.guard_intact());
    EXPECT_STREQ(node.data(), "ABCDEFGH");
    EXPECT_EQ(std::string(tag.data()), c.tag_out);
    EXPECT_EQ(std::string(field.data()), c.field_out);
  }
  // A second node makes two slots, so the listing needs 18 name bytes and two uint32 values, with
  // N1 beginning at offset 9.
  pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  const size_t slots = static_cast<size_t>(pvn_query_max_nodes(group_));
  ASSERT_EQ(slots, 2u);
  Guarded names(9 * slots), pdbsns(sizeof(uint32_t) * slots);
  pvn_query_pdbsn(group_, reinterpret_cast<uint32_t *>(pdbsns.data()), names.data());
  EXPECT_TRUE(names.guard_intact());
  EXPECT_TRUE(pdbsns.guard_intact());
  EXPECT_STREQ(names.data(), "ABCDEFGH");
  EXPECT_STREQ(names.data() + 9, "N1");
  Guarded one(sizeof(uint32_t));
  // N1 has never been looked up, so the call succeeds with 0 and writes exactly one uint32.
  EXPECT_EQ(pvn_query_one_pdbsn(group_, "N1", reinterpret_cast<uint32_t *>(one.data())), 0);
  EXPECT_TRUE(one.guard_intact());
}

TEST_F(Groups, NameStringsAreCountedTwicePerItem) {
  // Each item adds two to the atom count: two items add 4, deleting one takes 2 away, and deleting
  // the group brings the count back to before.
  int16_t before = pvn_query_atom_count();
  group_ = pvn_define_group(1, 0);
  uint32_t a = pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  pvn_define_ntf(group_, "N1", "B", "F_CV", nullptr);
  EXPECT_EQ(pvn_query_atom_count(), before + 4);
  pvn_delete_ntf(group_, a);
  EXPECT_EQ(pvn_query_atom_count(), before + 2);
  pvn_delete_group(group_);
  // Already deleted, so TearDown must not delete it again.
  group_ = nullptr;
  EXPECT_EQ(pvn_query_atom_count(), before);
}

TEST_F(Groups, PdbsnsAreSetAndQueriedByExactName) {
  group_ = pvn_define_group(0, 0);
  pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  pvn_define_ntf(group_, "N2", "A", "F_CV", nullptr);
  const uint32_t values[2] = {11, 22};
  // Two 9-byte entries: "N1" padded with zero bytes to 9, then "N2" at offset 9, with the
  // literal's terminator as byte 18.
  const char names[18] = "N1\0\0\0\0\0\0\0N2";
  // n equals the slot count of 2, so both PDBSNs are stored in slot order and the call returns 0.
  EXPECT_EQ(pvn_set_pdbsn(group_, values, names, 2), 0);
  EXPECT_EQ(pvn_set_pdbsn(group_, values, names, 1), 1);  // n differs from the slot count
  uint32_t got[2] = {};
  char got_names[18];
  pvn_query_pdbsn(group_, got, got_names);
  EXPECT_EQ(got[0], 11u);
  EXPECT_EQ(got[1], 22u);
  EXPECT_STREQ(got_names, "N1");
  EXPECT_STREQ(got_names + 9, "N2");
  EXPECT_EQ(pvn_set_one_pdbsn(group_, "N2", 33), 0);
  // PDBSN names are matched exactly, so "n2" fails with 1 even though the slot was defined as
  // "N2".
  EXPECT_EQ(pvn_set_one_pdbsn(group_, "n2", 33), 1);
  uint32_t one = 0;
  EXPECT_EQ(pvn_query_one_pdbsn(group_, "N2", &one), 0);
  EXPECT_EQ(one, 33u);
}

TEST_F(Groups, RefreshCodesAreValidated) {
  group_ = pvn_define_group(1, 0);
  pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  struct Case {
    uint8_t unit, count;
    uint16_t status;
  };
  // Pairs of unit and count: unit 0 takes 0 and 99 but not 100, unit 1 refuses 0 and takes 59,
  // unit 2 refuses 60, unit 3 takes 24 but not 25, and units 4 and 255 are refused; every refusal
  // gives 1742.
  const Case cases[] = {{0, 0, 0},    {0, 99, 0},   {0, 100, 1742}, {1, 0, 1742},
                        {1, 59, 0},   {2, 60, 1742}, {3, 24, 0},    {3, 25, 1742},
                        {4, 1, 1742}, {255, 1, 1742}};
  for (const Case &c : cases)
    EXPECT_EQ(pvn_set_refresh(group_, c.unit, c.count), c.status)
        << int(c.unit) << "/" << int(c.count);
}

TEST_F(Groups, DataValidityOfGroupsWithoutData) {
  group_ = pvn_define_group(2, 0);
  // Two empty slots: an empty slot never holds valid data.
  EXPECT_EQ(pvn_is_data_valid(group_), 0);
  pvn_delete_group(group_);
  group_ = pvn_define_group(0, 0);
  EXPECT_EQ(pvn_is_data_valid(group_), 1);
  uint32_t h = pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  // An item that has never been read makes the group invalid.
  EXPECT_EQ(pvn_is_data_valid(group_), 0);
  pvn_delete_ntf(group_, h);  // a node without items counts as valid
  EXPECT_EQ(pvn_is_data_valid(group_), 1);
}

TEST_F(Groups, SettersNeedAnAddressAndTheRightType) {
  group_ = pvn_define_group(1, 0);
  uint32_t unresolved = pvn_define_ntf(group_, "N1", "A", "F_CV", nullptr);
  float f = 1.5f;
  // An item defined without an address has nothing to write into, so the setter reports
  // PVN_E_NOT_LOOKED_UP.
  EXPECT_EQ(pvn_set_float(group_, unresolved, &f), PVN_E_NOT_LOOKED_UP);
  pvn_delete_group(group_);

  group_ = pvn_define_group(1, 0);
  // Addresses given at definition let the setters work without any lookup.
  DbAddress fa = {PVN_MACH_FLOAT, 1, 1, 1, 0, 4};
  DbAddress da = {PVN_MACH_DOUBLE, 1, 1, 2, 0, 8};
  uint32_t hf = pvn_define_ntf(group_, "N1", "A", "F_CV", &fa);
  uint32_t hd = pvn_define_ntf(group_, "N1", "A", "E_CV", &da);
  // NaN, both infinities and the subnormal 1e-40f are all refused; 1e-310 is the subnormal case
  // for double.
  const float bad_floats[] = {NAN, INFINITY, -INFINITY, 1e-40f};
  for (float b : bad_floats) EXPECT_EQ(pvn_set_float(group_, hf, &b), PVN_E_NOT_A_NUMBER) << b;
  const double bad_doubles[] = {NAN, INFINITY, 1e-310};
  for (double b : bad_doubles)
    EXPECT_EQ(pvn_set_double(group_, hd, &b), PVN_E_NOT_A_NUMBER) << b;
  float zero = 0.0f, minus_zero = -0.0f;
  // Zero and negative zero are accepted, so the subnormal check leaves zero alone.
  EXPECT_EQ(pvn_set_float(group_, hf, &zero), 0);
  EXPECT_EQ(pvn_set_float(group_, hf, &minus_zero), 0);
  // The float setter on the double item and the int64 setter on the float item both give
  // PVN_E_TYPE_MISMATCH.
  EXPECT_EQ(pvn_set_float(group_, hd, &f), PVN_E_TYPE_MISMATCH);
  int64_t i = 5;
  EXPECT_EQ(pvn_set_int64(group_, hf, &i), PVN_E_TYPE_MISMATCH);
  uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The raw-bytes setter has no type to check, so it writes 8 bytes into the double item.
  EXPECT_EQ(pvn_set_binary(group_, hd, raw), 0);
}

}  // namespace
