// One-time reads, writes and lookups as the transport sees them: each call
// builds its own group, so every test checks the whole request sequence.
#include <cstring>
#include <limits>
#include <string>

#include "tests/unit/unit_fixture.h"
#include "tests/support/test_nodes.h"

namespace pvn::test {
namespace {

using Codes = std::vector<uint8_t>;
using scripted::address_of;
using scripted::Answer;
using scripted::bytes_of;

// The fixture gives the scripted transport a default address and value for five fields, so any
// lookup or read without a queued answer succeeds with known data. Each test calls the one-time
// API and then checks scripted::requests() for the request codes, keys, items and data that went
// out. A plain one-time call sends a lookup followed by a read or write. The VSP calls send only
// the read or write, using the caller's address and PDBSN. Answers queued with scripted::answer
// replace the defaults for that node's next requests.
class OneTime : public Scripted {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    // The last argument of address_of is the item's SIZE: 4 for the float, 8 for the double and
    // int64, 12 for the text and 3 for the raw bytes. The lookup test shows the second argument is
    // TYPE and the third is IPN.
    scripted::set_default_address("F_CV", address_of(PVN_MACH_FLOAT, 3, 0, 10, 4));
    scripted::set_default_address("E_CV", address_of(PVN_MACH_DOUBLE, 3, 0, 11, 8));
    scripted::set_default_address("L_CNT", address_of(PVN_MACH_INT64, 3, 0, 12, 8));
    scripted::set_default_address("A_DESC", address_of(PVN_MACH_TEXT, 3, 0, 13, 12));
    scripted::set_default_address("B_RAW", address_of(PVN_MACH_TEXT, 3, 0, 14, 3));
    scripted::set_default_value("F_CV", bytes_of(2.5f));
    scripted::set_default_value("E_CV", bytes_of(-7.25));
    scripted::set_default_value("L_CNT", bytes_of(int64_t{1} << 40));
    // The 0xFF byte is there to show the text cleaning, where the read below expects it to come
    // back as '?'.
    scripted::set_default_value("A_DESC", scripted::text_of("PUMP \xFF", 12));
    // Only three bytes, so the binary read of B_RAW into a four-byte buffer must leave the fourth
    // byte alone.
    scripted::set_default_value("B_RAW", std::vector<uint8_t>{1, 2, 3});
  }
};

// Every read looks the item up and reads it; the value is the getter's.
TEST_F(OneTime, ReadLooksUpReadsAndTakesTheValueOfItsType) {
  float f = 0;
  EXPECT_EQ(pvn_get_one_float("N1", "FT101", "F_CV", &f), 0);
  EXPECT_EQ(f, 2.5f);
  auto sent = scripted::requests();
  // Even a single read is two requests, because the item has to be looked up before it can be
  // read.
  EXPECT_EQ(codes(sent), (Codes{PVN_REQ_LOOKUP, PVN_REQ_READ}));
  ASSERT_EQ(sent[0].items.size(), 1u);
  EXPECT_EQ(sent[0].items[0].tag, "FT101");
  EXPECT_EQ(sent[0].items[0].field, "F_CV");
  // A read has no key, so its lookup goes out with 0xFFFF, the same value a write sends when it is
  // given key 0.
  EXPECT_EQ(sent[0].key, 0xFFFFu);

  double e = 0;
  EXPECT_EQ(pvn_get_one_double("N1", "FT101", "E_CV", &e), 0);
  EXPECT_EQ(e, -7.25);
  int64_t l = 0;
  EXPECT_EQ(pvn_get_one_long("N1", "FT101", "L_CNT", &l), 0);
  EXPECT_EQ(l, int64_t{1} << 40);
  // A text passes the language library's cleaning: a stray byte becomes '?'.
  char text[256];
  EXPECT_EQ(pvn_get_one_ascii("N1", "FT101", "A_DESC", text), 0);
  EXPECT_STREQ(text, "PUMP ?");
  uint8_t raw[4] = {9, 9, 9, 9};
  // The type is named by the string "binary" here, and the node R1 makes the call go over the
  // remote transport, as checked below.
  EXPECT_EQ(pvn_one_time_read("R1", "X", "B_RAW", raw, "binary"), 0);
  EXPECT_EQ(raw[2], 3);
  EXPECT_EQ(raw[3], 9);  // SIZE bytes only
  EXPECT_EQ(scripted::last_request().transport, scripted::Transport::kRemote);
}

TEST_F(OneTime, GetOneBinaryTakesItsGetterFromTheFieldName) {
  // Each case gives the status and the number of requests expected for a field name passed to
  // pvn_get_one_binary.
  struct Case {
    const char *field;
    uint16_t status;
    size_t requests;
  } cases[] = {
      {"F_CV", 0, 2}, {"f_cv", 0, 2}, {"A_DESC", 0, 2}, {"B_RAW", 0, 2}, {"X_CV", 100, 0},
      {"", 100, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.field);
    scripted::clear_requests();
    uint8_t dest[256] = {};
    // The getter is chosen from the field name, and the case of the name does not matter. An
    // unknown name such as X_CV, or an empty one, fails with 100 before any request is sent.
    EXPECT_EQ(pvn_get_one_binary("N1", "T", c.field, dest), c.status);
    EXPECT_EQ(scripted::request_count(), c.requests);
  }
  uint8_t dest[256] = {};
  ASSERT_EQ(pvn_get_one_binary("N1", "T", "F_CV", dest), 0);
  float f;
  // For a float field the first four bytes of the destination hold the value.
  std::memcpy(&f, dest, 4);
  EXPECT_EQ(f, 2.5f);
  ASSERT_EQ(pvn_get_one_binary("N1", "T", "A_DESC", dest), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(dest), "PUMP ?");
}

TEST_F(OneTime, ReadOfAnUnknownTagGivesItsErrorAndLeavesTheDestination) {
  // Two error answers are queued, one for each of the call's requests.
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));
  float f = 42.0f;
  EXPECT_EQ(pvn_get_one_float("N1", "NOSUCH", "F_CV", &f), PVN_E_NOT_LOOKED_UP);
  // On an error the float keeps its earlier value of 42, so nothing was copied into it.
  EXPECT_EQ(f, 42.0f);
  char text[256] = "untouched";
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));
  EXPECT_EQ(pvn_get_one_ascii("N1", "NOSUCH", "A_DESC", text), PVN_E_NOT_LOOKED_UP);
  EXPECT_STREQ(text, "untouched");
}

TEST_F(OneTime, ReadOfTheWrongTypeGives1314) {
  float f = 1.0f;
  // E_CV is a double, so the float getter refuses it and leaves f as it was.
  EXPECT_EQ(pvn_get_one_float("N1", "T", "E_CV", &f), PVN_E_TYPE_MISMATCH);
  EXPECT_EQ(f, 1.0f);
}

TEST_F(OneTime, NodeFailureIsTheStatus) {
  pvn::test_nodes::remove_node("N1");
  float f = 1.0f;
  // The status 1604 comes from the missing node, and no request reaches the transport.
  EXPECT_EQ(pvn_get_one_float("N1", "T", "F_CV", &f), 1604);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(scripted::request_count(), 0u);
}

// The setters of the write type codes, the key rule and the item's error.
TEST_F(OneTime, WriteLooksUpAndWritesTheOneItemWithItsKey) {
  const float f = 4.5f;
  const double e = 1e10;
  const int64_t l = -3;
  const uint8_t raw[3] = {7, 8, 9};
  struct Case {
    const char *name;
    // Every setter is wrapped in this one signature, so a single loop can drive all five of them.
    uint16_t (*call)(const void *value, uint32_t key);
    const void *value;
    const char *field;
    uint32_t key;
    uint32_t sent_key;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"float", [](const void *v, uint32_t k) {
         return pvn_set_one_float("N1", "T", "F_CV", static_cast<const float *>(v), k);
       }, &f, "F_CV", 0, 0xFFFF, bytes_of(f)},
      {"double", [](const void *v, uint32_t k) {
         return pvn_set_one_double("N1", "T", "E_CV", static_cast<const double *>(v), k);
       }, &e, "E_CV", 0x1234, 0x1234, bytes_of(e)},
      {"long", [](const void *v, uint32_t k) {
         return pvn_set_one_long("N1", "T", "L_CNT", static_cast<const int64_t *>(v), k);
       }, &l, "L_CNT", 0, 0xFFFF, bytes_of(l)},
      {"binary", [](const void *v, uint32_t k) {
         return pvn_set_one_binary("N1", "T", "B_RAW", v, k);
       }, raw, "B_RAW", 0x06176D69, 0x06176D69, {7, 8, 9}},
      {"ascii", [](const void *v, uint32_t k) {
         return pvn_set_one_ascii("N1", "T", "A_DESC", static_cast<const char *>(v), k);
       }, "A LONG DESCRIPTION", "A_DESC", 0, 0xFFFF, scripted::text_of("A LONG DESC", 12)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted::clear_requests();
    // A key of 0 is sent as 0xFFFF on both the lookup and the write, while a non-zero key such as
    // 0x1234 goes out unchanged.
    EXPECT_EQ(c.call(c.value, c.key), 0);
    auto sent = scripted::requests();
    ASSERT_EQ(codes(sent), (Codes{PVN_REQ_LOOKUP, PVN_REQ_WRITE}));
    EXPECT_EQ(sent[0].key, c.sent_key);
    EXPECT_EQ(sent[1].key, c.sent_key);
    ASSERT_EQ(sent[1].items.size(), 1u);
    EXPECT_EQ(sent[1].items[0].field, c.field);
    // The ascii case writes an 18-character text into a 12-byte item, so text_of builds the
    // expected bytes cut to 12.
    EXPECT_EQ(sent[1].data, c.bytes);
  }
}

TEST_F(OneTime, WriteGivesTheItemsErrorAfterTheWrite) {
  const float f = 1.0f;
  scripted::answer("N1", Answer());
  // The empty answer lets the lookup succeed, and 1772 is the error of the write's item, which
  // becomes the call's result.
  scripted::answer("N1", Answer().error(0, 1772));
  EXPECT_EQ(pvn_set_one_float("N1", "T", "F_CV", &f, 0), 1772);
  // A value the setter refuses is not sent.
  scripted::clear_requests();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN is refused after the lookup has gone out but before any write, so only PVN_REQ_LOOKUP
  // is recorded.
  EXPECT_EQ(pvn_set_one_float("N1", "T", "F_CV", &nan, 0), PVN_E_NOT_A_NUMBER);
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_LOOKUP}));
}

TEST_F(OneTime, WriteOfAnItemWithoutSizeSendsOneByte) {
  // This item's SIZE is 0.
  scripted::set_default_address("B_FLAG", address_of(PVN_MACH_TEXT, 3, 0, 20, 0));
  const uint8_t one = 1;
  // Type code 4 with a single byte. The write then sends that byte with SIZE set to 1.
  EXPECT_EQ(pvn_one_time_write("N1", "T", "B_FLAG", &one, 4, 0x06176D69), 0);
  auto w = scripted::last_request();
  EXPECT_EQ(w.code, PVN_REQ_WRITE);
  EXPECT_EQ(w.items[0].address.SIZE, 1);
  EXPECT_EQ(w.data, (std::vector<uint8_t>{1}));
}

TEST_F(OneTime, BadArgumentsGive100AndSendNothing) {
  float f = 0;
  char text[256];
  const uint32_t pdbsn = 1;
  // Type codes 3 and 7 are refused, as are a null value and the unknown or null type strings "Q"
  // and nullptr.
  EXPECT_EQ(pvn_one_time_write("N1", "T", "F_CV", &f, 3, 0), 100);
  EXPECT_EQ(pvn_one_time_write("N1", "T", "F_CV", &f, 7, 0), 100);
  EXPECT_EQ(pvn_one_time_write("N1", "T", "F_CV", nullptr, 1, 0), 100);
  EXPECT_EQ(pvn_one_time_read("N1", "T", "F_CV", &f, "Q"), 100);
  EXPECT_EQ(pvn_one_time_read("N1", "T", "F_CV", &f, nullptr), 100);
  EXPECT_EQ(pvn_one_time_read("N1", "T", "F_CV", nullptr, "F"), 100);
  EXPECT_EQ(pvn_one_time_read(nullptr, "T", "F_CV", &f, "F"), 100);
  EXPECT_EQ(pvn_get_one_float("N1", nullptr, "F_CV", &f), 100);
  EXPECT_EQ(pvn_get_one_binary("N1", "T", nullptr, &f), 100);
  EXPECT_EQ(pvn_set_one_ascii("N1", "T", "A_DESC", nullptr, 0), 100);
  // A lookup needs either a tag or an address, and here both are null.
  EXPECT_EQ(pvn_one_time_lookup("N1", nullptr, nullptr, text, nullptr), 100);
  // The VSP calls also refuse an empty or null node, a null PDBSN and the unknown type "Z".
  EXPECT_EQ(pvn_one_time_VSP_read("", "T", "F_CV", &f, "F", nullptr, &pdbsn), 100);
  EXPECT_EQ(pvn_one_time_VSP_read(nullptr, "T", "F_CV", &f, "F", nullptr, &pdbsn), 100);
  EXPECT_EQ(pvn_one_time_VSP_read("N1", "T", "F_CV", &f, "F", nullptr, nullptr), 100);
  EXPECT_EQ(pvn_one_time_VSP_write("", "T", "F_CV", &f, "F", 0, nullptr, &pdbsn), 100);
  EXPECT_EQ(pvn_one_time_VSP_write("N1", "T", "F_CV", &f, "Z", 0, nullptr, &pdbsn), 100);
  // None of the refused calls sent any request.
  EXPECT_EQ(scripted::request_count(), 0u);
}

// A command is a DDE execute: a SCADA node gets the lookup and nothing
// else, so the item never has an answer (2302).
TEST_F(OneTime, CommandWriteToAScadaNodeSendsNothingAndHandsOverItsGroup) {
  // The key carries the address of this handle, and the call fills in its group and handle.
  CommandHandle command{nullptr, PVN_NO_HANDLE};
  EXPECT_EQ(pvn_one_time_write("N1", "T", "A_DESC", "START", 2,
                               reinterpret_cast<uintptr_t>(&command)),
            PVN_E_OUTSTANDING);
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_LOOKUP}));
  EXPECT_EQ(scripted::requests()[0].key, 0xFFFFu);  // the address is no key
  ASSERT_NE(command.group, nullptr);
  // The group is handed over with handle 0 and one item, so the caller owns it and deletes it.
  EXPECT_EQ(command.handle, 0u);
  EXPECT_EQ(pvn_query_count(command.group), 1);
  pvn_delete_group(command.group);
  // Without a command handle the group goes with the call (no leak).
  EXPECT_EQ(pvn_one_time_write("N1", "T", "A_DESC", "START", 2, 0), PVN_E_OUTSTANDING);
}

TEST_F(OneTime, LookupReturnsAddressAndPdbsn) {
  // The answer gives IPN 17 and PDBSN 4711, and both are checked on the caller's side.
  scripted::answer("N1", Answer().address(0, address_of(PVN_MACH_FLOAT, 3, 17, 10, 4))
                             .with_pdbsn(4711));
  DbAddress a{};
  uint32_t pdbsn = 0;
  char tag[31] = "FT101";
  char field[20] = "F_CV";
  EXPECT_EQ(pvn_one_time_lookup("N1", &a, tag, field, &pdbsn), 0);
  EXPECT_EQ(a.IPN, 17);
  EXPECT_EQ(a.SIZE, 4);
  EXPECT_EQ(pdbsn, 4711u);
  EXPECT_STREQ(tag, "FT101");
  // The names were given: the caller's address did not go out with them.
  EXPECT_EQ(scripted::last_request().items[0].address.TYPE, 0);

  // An unknown tag: its error, and nothing is copied back.
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP).with_pdbsn(9));
  // Setting pdbsn to 1 shows the error path leaves it alone, and a.IPN still holds the 17 from the
  // first lookup.
  pdbsn = 1;
  EXPECT_EQ(pvn_one_time_lookup("N1", &a, tag, field, &pdbsn), PVN_E_NOT_LOOKED_UP);
  EXPECT_EQ(pdbsn, 1u);
  EXPECT_EQ(a.IPN, 17);
}

TEST_F(OneTime, LookupByAddressSendsTheAddressWithTheOpenNames) {
  DbAddress a = address_of(PVN_MACH_FLOAT, 3, 17, 10, 4);
  // An empty tag makes the lookup go by the caller's address, which is sent along with the field
  // name.
  char tag[31] = "";
  char field[20] = "F_CV";
  scripted::answer("N1", Answer().address(0, a));
  EXPECT_EQ(pvn_one_time_lookup("N1", &a, tag, field, nullptr), 0);
  auto r = scripted::last_request();
  EXPECT_EQ(r.code, PVN_REQ_LOOKUP);
  EXPECT_EQ(r.items[0].address.IPN, 17);
  EXPECT_EQ(r.items[0].address.TYPE, 3);
  EXPECT_EQ(r.items[0].field, "F_CV");
}

TEST_F(OneTime, VspReadSendsOnlyTheReadWithTheCallersAddressAndPdbsn) {
  DbAddress a = address_of(PVN_MACH_FLOAT, 3, 17, 10, 4);
  const uint32_t pdbsn = 321;
  scripted::answer("N1", Answer().value(0, 6.5f));
  float f = 0;
  // Lower-case "f" is accepted here and "F" further down, so the case of the type letter does not
  // matter.
  EXPECT_EQ(pvn_one_time_VSP_read("N1", "FT101", "F_CV", &f, "f", &a, &pdbsn), 0);
  EXPECT_EQ(f, 6.5f);
  auto sent = scripted::requests();
  ASSERT_EQ(codes(sent), (Codes{PVN_REQ_READ}));
  // The caller's PDBSN and address go out unchanged, and no lookup comes before the read.
  EXPECT_EQ(sent[0].pdbsn, 321u);
  EXPECT_EQ(sent[0].items[0].address.IPN, 17);
  // A stale PDBSN: the node's status is the result.
  scripted::answer("N1", Answer().with_status(1601));
  // The status of the whole answer, 1601, becomes the call's result.
  EXPECT_EQ(pvn_one_time_VSP_read("N1", "FT101", "F_CV", &f, "F", &a, &pdbsn), 1601);
}

TEST_F(OneTime, VspWriteSendsOnlyTheWriteWithKeyAddressAndPdbsn) {
  DbAddress a = address_of(PVN_MACH_DOUBLE, 3, 17, 11, 8);
  const uint32_t pdbsn = 321;
  const double e = 0.125;
  EXPECT_EQ(pvn_one_time_VSP_write("N1", "FT101", "E_CV", &e, "E", 0x55, &a, &pdbsn), 0);
  auto sent = scripted::requests();
  ASSERT_EQ(codes(sent), (Codes{PVN_REQ_WRITE}));
  // The key 0x55 is sent as given, and the data is the double's raw bytes.
  EXPECT_EQ(sent[0].key, 0x55u);
  EXPECT_EQ(sent[0].pdbsn, 321u);
  EXPECT_EQ(sent[0].items[0].address.IPN, 17);
  EXPECT_EQ(sent[0].data, bytes_of(e));
  scripted::answer("N1", Answer().error(0, 1762));
  // The item's error 1762 becomes the result of the write.
  EXPECT_EQ(pvn_one_time_VSP_write("N1", "FT101", "E_CV", &e, "E", 0, &a, &pdbsn), 1762);
  // The wrong setter for the item: nothing sent.
  scripted::clear_requests();
  const float f = 1.0f;
  // The caller's address marks the item as a double, so the float setter is refused before any
  // request is built.
  EXPECT_EQ(pvn_one_time_VSP_write("N1", "FT101", "E_CV", &f, "F", 0, &a, &pdbsn),
            PVN_E_TYPE_MISMATCH);
  EXPECT_EQ(scripted::request_count(), 0u);
}

}  // namespace
}  // namespace pvn::test
