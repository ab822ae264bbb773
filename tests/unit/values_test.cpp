// Setters and writes as the caller sees them: what a PDBSN of 0 refuses,
// and the text setter's answer for an item that holds an error.
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/unit_fixture.h"

namespace pvn::test {
namespace {

using scripted::Answer;

class Values : public Scripted {};

// A PDBSN of 0 means the names must be resolved again: until a lookup,
// no write leaves the library, whichever call stored the 0.
TEST_F(Values, WriteAfterAZeroPdbsnWaitsForALookup) {
  struct Case {
    const char *name;
    uint16_t (*store)(Group *group, uint32_t pdbsn);
  };
  const Case cases[] = {
      {"pvn_set_pdbsn",
       [](Group *group, uint32_t pdbsn) {
         const char names[9] = "N1";
         return pvn_set_pdbsn(group, &pdbsn, names, 1);
       }},
      {"pvn_set_one_pdbsn",
       [](Group *group, uint32_t pdbsn) { return pvn_set_one_pdbsn(group, "N1", pdbsn); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pvn_delete_group(group_);
    scripted::reset();
    group_ = pvn_define_group(1, 0);
    const uint32_t h = define("N1", "FT101", "F_CV");
    lookup_and_read();
    float f = 3.5f;
    ASSERT_EQ(pvn_set_float(group_, h, &f), 0);

    // A PDBSN other than 0 travels with the write.
    ASSERT_EQ(c.store(group_, 77), 0);
    scripted::clear_requests();
    EXPECT_EQ(pvn_write1(group_, h), 0);
    ASSERT_EQ(scripted::request_count(), 1u);
    EXPECT_EQ(scripted::last_request().pdbsn, 77u);

    ASSERT_EQ(c.store(group_, 0), 0);
    scripted::clear_requests();
    EXPECT_EQ(pvn_write1(group_, h), PVN_E_NOT_LOOKED_UP);
    pvn_write(group_);
    pvn_wait(group_);
    pvn_uwrite(group_, 1, 2, 3);
    pvn_wait(group_);
    EXPECT_EQ(pvn_set_float(group_, h, &f), PVN_E_NOT_LOOKED_UP);
    EXPECT_EQ(scripted::request_count(), 0u);

    // A lookup resolves the names again (and discards the values held).
    pvn_lookup(group_);
    pvn_wait(group_);
    ASSERT_EQ(pvn_set_float(group_, h, &f), 0);
    EXPECT_EQ(pvn_write1(group_, h), 0);
    EXPECT_EQ(scripted::last_request().code, PVN_REQ_WRITE);
  }
}

TEST_F(Values, TextSetterGivesTheItemsOwnErrorAndStoresNothing) {
  scripted::set_default_address("A_DESC", scripted::address_of(PVN_MACH_TEXT, 1, 0, 2, 20));
  scripted::set_default_value("A_DESC", scripted::text_of("as read", 20));
  const uint32_t items[] = {define("N1", "A", "A_DESC"), define("N1", "B", "A_DESC"),
                            define("N1", "C", "A_DESC")};
  const uint16_t errors[] = {0, 1723, 1207};  // each item's own, from the read
  scripted::answer("N1", Answer());
  scripted::answer("N1", Answer().error(1, errors[1]).error(2, errors[2]));
  lookup_and_read();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pvn_set_ascii(group_, items[i], "changed"), errors[i]) << i;
  }
  // The refused texts were not stored: the write sends what was read.
  scripted::clear_requests();
  pvn_write(group_);
  pvn_wait(group_);
  const std::vector<uint8_t> sent = scripted::last_request().data;
  ASSERT_EQ(sent.size(), 60u);
  EXPECT_STREQ(reinterpret_cast<const char *>(sent.data()), "changed");
  EXPECT_STREQ(reinterpret_cast<const char *>(sent.data() + 20), "as read");
  EXPECT_STREQ(reinterpret_cast<const char *>(sent.data() + 40), "as read");
  // Once the item's error is cleared, its text is taken.
  ASSERT_EQ(pvn_set_error(group_, items[1], 0), 0);
  EXPECT_EQ(pvn_set_ascii(group_, items[1], "changed"), 0);
}

// An item the node could not resolve answers its own error from the text
// setter and stores nothing from the binary one, whether or not another
// item of its node holds bytes in the data buffer.
TEST_F(Values, UnresolvedItemAnswersTheSameAloneOrBesideAnother) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside a resolved item" : "alone");
    pvn_delete_group(group_);
    group_ = pvn_define_group(1, 0);
    const uint32_t h = define("N1", "NOPE", "A_DESC");
    if (beside) define("N1", "FT101", "F_CV");
    scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP).address(0, DbAddress{}));
    pvn_lookup(group_);
    pvn_wait(group_);
    ASSERT_EQ(pvn_get_error(group_, h), PVN_E_NOT_LOOKED_UP);
    EXPECT_EQ(pvn_set_ascii(group_, h, "text"), PVN_E_NOT_LOOKED_UP);
    const uint8_t raw[4] = {1, 2, 3, 4};
    EXPECT_EQ(pvn_set_binary(group_, h, raw), 0);
  }
}

}  // namespace
}  // namespace pvn::test
