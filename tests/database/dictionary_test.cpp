// Dictionary queries: the pseudo-fields of "SYSTEM" and of a block as the
// transport sees them, the fall-backs to the legacy header, and buffers
// that are too small.
#include <cstring>

#include "tests/database/admin_fixture.h"

namespace pvn::test {
namespace {

// A legacy dictionary header: PDBSN at 2, 40 records of 26 bytes from 20.
std::vector<uint8_t> legacy_header(uint32_t pdbsn) {
  // The 20 header bytes plus 40 records of 26 bytes would need 1060, so 1058 cuts two bytes off
  // record 39, which starts at 1034. Its name at 1044 still fits. In each record the entries sit
  // at 0, used at 2, size at 8 and the name at 10.
  std::vector<uint8_t> h(1058, 0);
  std::memcpy(&h[2], &pdbsn, 4);
  auto record = [&h](int k, uint16_t entries, uint16_t used, uint16_t size, const char *name) {
    uint8_t *r = &h[20 + 26 * k];
    std::memcpy(r, &entries, 2);
    std::memcpy(r + 2, &used, 2);
    std::memcpy(r + 8, &size, 2);
    std::memcpy(r + 10, name, std::strlen(name));
  };
  record(1, 100, 5, 1836, "AI");
  record(2, 50, 0, 2048, "DIGITAL");  // only 4 bytes of a long name count
  record(39, 7, 3, 1024, "LAST");     // the record the header cuts short
  return h;
}

std::vector<uint8_t> name_table(std::initializer_list<std::pair<int, const char *>> names) {
  // 600 bytes hold four bytes per type for 150 types. Type k's name starts at 4k, and a
  // four-letter name has no terminator of its own.
  std::vector<uint8_t> t(600, 0);
  for (const auto &[k, n] : names) std::memcpy(&t[4 * k], n, std::strlen(n));
  return t;
}

class Dictionary : public Admin {};

TEST_F(Dictionary, NamesComeFromTheNewPseudoFieldOfSystem) {
  scripted::set_default_value("B_NAMEZ", name_table({{1, "AI"}, {149, "ZZZZ"}}));
  std::vector<char> names(700, 'x');
  // The 700-byte buffer is larger than the 600-byte table, and only the table's bytes are filled
  // from the reply.
  EXPECT_EQ(pvn_read_blk_names("N1", names.data(), 700), 0);
  EXPECT_EQ(trace(), (std::vector<std::string>{"1 SYSTEM.B_NAMEZ", "2 SYSTEM.B_NAMEZ"}));
  // Type 1's name lies at offset 4, and the zero after it ends the string.
  EXPECT_STREQ(&names[4], "AI");
  // Type 149, the last, sits at 4 × 149 = 596.
  EXPECT_EQ(std::string(&names[596], 4), "ZZZZ");
  EXPECT_EQ(names[650], '\0');  // the whole buffer was cleared first
}

TEST_F(Dictionary, BufferBelowItsMinimumGives1206AndStaysUntouched) {
  struct Case {
    const char *name;
    // Captureless lambdas convert to this plain function pointer, so one loop can drive all four
    // reads.
    uint16_t (*call)(void *, int16_t);
    int16_t minimum;
  } cases[] = {
      {"names", [](void *b, int16_t s) { return pvn_read_blk_names("N1", static_cast<char *>(b), s); }, 600},
      {"entries", [](void *b, int16_t s) { return pvn_read_blk_entries("N1", static_cast<uint16_t *>(b), s); }, 300},
      {"sizes", [](void *b, int16_t s) { return pvn_read_blk_sizes("N1", static_cast<uint16_t *>(b), s); }, 300},
      {"used", [](void *b, int16_t s) { return pvn_read_blk_used("N1", static_cast<uint16_t *>(b), s); }, 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(600, 0xAB);
    // Every size below the minimum is refused with no request sent and the buffer unchanged: one
    // less than the minimum, negative, and zero. The names need 600 bytes, and each table needs
    // 300 (150 two-byte counts).
    for (int16_t size : {int16_t(c.minimum - 1), int16_t{-1}, int16_t{0}}) {
      scripted::clear_requests();
      EXPECT_EQ(c.call(buffer.data(), size), PVN_E_BUFFER_TOO_SMALL);
      EXPECT_EQ(scripted::request_count(), 0u);
      EXPECT_EQ(buffer, std::vector<uint8_t>(600, 0xAB));
    }
    // At exactly the minimum the query goes ahead with its lookup and read.
    EXPECT_EQ(c.call(buffer.data(), c.minimum), 0);
    EXPECT_EQ(scripted::request_count(), 2u);
  }
}

TEST_F(Dictionary, NamesFallBackFromNamezToNamesToTheLegacyHeader) {
  scripted::set_default_value("A_CDHDR", legacy_header(77));
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));  // SYSTEM.B_NAMEZ
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));  // .B_NAMEZ
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO2));  // SYSTEM.B_NAMES
  std::vector<char> names(600, 'x');
  EXPECT_EQ(pvn_read_blk_names("N1", names.data(), 600), 0);
  // SYSTEM not being looked up leads to a retry with the empty tag. Each refused step sends only
  // its lookup, and only the legacy header is read.
  EXPECT_EQ(trace(), (std::vector<std::string>{"1 SYSTEM.B_NAMEZ", "1 .B_NAMEZ",
                                                "1 SYSTEM.B_NAMES", "1 SYSTEM.A_CDHDR",
                                                "2 SYSTEM.A_CDHDR"}));
  EXPECT_STREQ(&names[4], "AI");
  // DIGITAL keeps only its first four bytes, in type 2's slot at 8.
  EXPECT_EQ(std::string(&names[8], 4), "DIGI");
  // Record 39 lands at 4 × 39 = 156. Its name survives the cut header.
  EXPECT_EQ(std::string(&names[156], 4), "LAST");
  EXPECT_EQ(names[160], '\0');  // types 40 to 149 stay as initialised
  EXPECT_EQ(names[599], '\0');
}

TEST_F(Dictionary, CountTablesFallBackToTheLegacyHeader) {
  scripted::set_default_value("A_CDHDR", legacy_header(77));
  struct Case {
    const char *field;
    uint16_t (*call)(uint16_t *);
    uint16_t type1, type39, untouched;
  } cases[] = {
      {"B_ENTRS", [](uint16_t *b) { return pvn_read_blk_entries("N1", b, 300); }, 100, 7, 0xFFFF},
      {"B_SIZES", [](uint16_t *b) { return pvn_read_blk_sizes("N1", b, 300); }, 1836, 1024, 0},
      {"B_USED", [](uint16_t *b) { return pvn_read_blk_used("N1", b, 300); }, 5, 3, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.field);
    scripted::clear_requests();
    // An unknown pseudo-field on SYSTEM goes straight to the header, with no retry using the empty
    // tag.
    scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO));
    std::vector<uint16_t> table(150, 0x5555);
    EXPECT_EQ(c.call(table.data()), 0);
    EXPECT_EQ(trace(), (std::vector<std::string>{"1 SYSTEM." + std::string(c.field),
                                                  "1 SYSTEM.A_CDHDR", "2 SYSTEM.A_CDHDR"}));
    EXPECT_EQ(table[1], c.type1);
    EXPECT_EQ(table[39], c.type39);
    // For types past the 40 header records, B_ENTRS gives 0xFFFF and the other two tables give 0.
    // None keep the 0x5555 set here.
    EXPECT_EQ(table[40], c.untouched);
    EXPECT_EQ(table[149], c.untouched);
  }
}

TEST_F(Dictionary, FailingHeaderReadIsReturned) {
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO));
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO2));
  uint16_t table[150];
  EXPECT_EQ(pvn_read_blk_used("N1", table, 300), PVN_E_UNKNOWN_PSEUDO2);
  // The table starts uninitialised, so a 0 here shows it was cleared even though the header read
  // failed.
  EXPECT_EQ(table[0], 0);
}

TEST_F(Dictionary, ReplyLargerThanTheBufferGives1206) {
  // The node says its table is 400 bytes; the caller's buffer holds 300.
  scripted::set_default_address("B_ENTRS", address_of(PVN_MACH_TEXT, 255, 0, 8202, 400));
  std::vector<uint16_t> table(200, 0x1111);
  EXPECT_EQ(pvn_read_blk_entries("N1", table.data(), 300), PVN_E_BUFFER_TOO_SMALL);
  // Before the refusal, the 300 bytes the caller allowed were filled with 0xFFFF. The entry at
  // 150, beyond them, is untouched.
  EXPECT_EQ(table[0], 0xFFFF);
  EXPECT_EQ(table[150], 0x1111);
}

TEST_F(Dictionary, PdbsnFromItsPseudoFieldOrFromTheHeader) {
  scripted::set_default_value("B_PDBSN", bytes_of(uint32_t{4242}));
  uint32_t pdbsn = 0;
  // 4242 comes straight from SYSTEM.B_PDBSN.
  EXPECT_EQ(pvn_read_actual_pdbsn("N1", &pdbsn), 0);
  EXPECT_EQ(pdbsn, 4242u);

  scripted::clear_requests();
  scripted::set_default_value("A_CDHDR", legacy_header(77));
  // With B_PDBSN unknown, the PDBSN is read from bytes 2 to 5 of the header.
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO2));
  EXPECT_EQ(pvn_read_actual_pdbsn("N1", &pdbsn), 0);
  EXPECT_EQ(pdbsn, 77u);
  EXPECT_EQ(trace().back(), "2 SYSTEM.A_CDHDR");

  // SYSTEM not resolvable: asked again with the empty tag.
  scripted::clear_requests();
  // PVN_E_NOT_LOOKED_UP on SYSTEM leads to a retry with the empty tag, which reads the default
  // 4242.
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));
  EXPECT_EQ(pvn_read_actual_pdbsn("N1", &pdbsn), 0);
  EXPECT_EQ(pdbsn, 4242u);
  EXPECT_EQ(trace(), (std::vector<std::string>{"1 SYSTEM.B_PDBSN", "1 .B_PDBSN", "2 .B_PDBSN"}));
}

TEST_F(Dictionary, SizeOfABlockFromItsSegmentCount) {
  const DbAddress block = address_of(PVN_MACH_TEXT, 3, 7, 0, 0);
  scripted::set_default_address("B_NSEGZ", address_of(PVN_MACH_TEXT, 3, 7, 8210, 0));
  scripted::set_default_value("B_NSEGZ", bytes_of(int16_t{2}));
  uint32_t size = 0;
  EXPECT_EQ(pvn_read_sizeof_block("N1", &block, &size), 0);
  // The block's size is its segment count times 1024: 2 × 1024 = 2048.
  EXPECT_EQ(size, 2048u);
  auto sent = scripted::requests();
  ASSERT_EQ(codes(sent), (Codes{PVN_REQ_LOOKUP, PVN_REQ_READ}));
  EXPECT_EQ(sent[0].items[0].address.IPN, 7);  // the block's address went out
  // The lookup carries the block's address with an empty tag, not a name.
  EXPECT_EQ(sent[0].items[0].tag, "");
  EXPECT_EQ(sent[1].items[0].address.SIZE, 2);  // the node left it 0

  scripted::set_default_value("B_NSEGS", bytes_of(int16_t{3}));
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO));
  EXPECT_EQ(pvn_read_sizeof_block("N1", &block, &size), 0);
  // With B_NSEGZ unknown, B_NSEGS is asked for instead: 3 × 1024 = 3072.
  EXPECT_EQ(size, 3072u);

  scripted::clear_requests();
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO));
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO2));
  EXPECT_EQ(pvn_read_sizeof_block("N1", &block, &size), 0);
  // When neither field is known, 1836 is returned and nothing is read, so the trace holds only the
  // two lookups.
  EXPECT_EQ(size, 1836u);
  EXPECT_EQ(trace(), (std::vector<std::string>{"1 .B_NSEGZ", "1 .B_NSEGS"}));

  size = 5;
  // Any other error is returned as it is, and the caller's size is left unchanged.
  scripted::answer("N1", Answer().error(0, 1709));
  EXPECT_EQ(pvn_read_sizeof_block("N1", &block, &size), 1709);
  EXPECT_EQ(size, 5u);
}

// Reads made stale by other callers' structure changes (1762) are looked
// up and read again until one gets through; a node that stays stale is
// asked a bounded number of times, and then the caller is told to try
// again (2314).
TEST_F(Dictionary, StaleReadsAreLookedUpAgainThenTryAgain) {
  scripted::set_default_value("B_NAMEZ", name_table({{1, "AI"}}));
  const Answer stale = Answer().with_status(PVN_E_LOOKUP_AGAIN);
  // lookup, read (1762), its own lookup and read (1762): the query's
  // second round gets through.
  scripted::answer("N1", Answer());
  scripted::answer("N1", stale);
  scripted::answer("N1", Answer());
  scripted::answer("N1", stale);
  // "AI" stands in slot 1 of the table that the third round read.
  EXPECT_EQ(pvn_type_to_index("N1", "AI"), 1);
  EXPECT_EQ(trace(), (std::vector<std::string>{"1 SYSTEM.B_NAMEZ", "2 SYSTEM.B_NAMEZ", "1 SYSTEM.B_NAMEZ",
                                                "2 SYSTEM.B_NAMEZ", "1 SYSTEM.B_NAMEZ", "2 SYSTEM.B_NAMEZ"}));
  scripted::clear_requests();
  for (int i = 0; i < 1000; ++i) scripted::answer("N1", stale);
  uint16_t used[150];
  EXPECT_EQ(pvn_read_blk_used("N1", used, sizeof used), PVN_E_TRY_AGAIN);
  // A node that stays stale is asked at least four times but stops well short of the 1000 queued
  // answers.
  const size_t asked = scripted::request_count();
  EXPECT_GE(asked, 4u);
  EXPECT_LT(asked, 1000u);
}

TEST_F(Dictionary, TypeToIndexFindsTheNameWithoutRegardToCase) {
  scripted::set_default_value("B_NAMEZ", name_table({{0, "SYS"}, {1, "AI"}, {2, "DI"}, {9, "TOT"}}));
  EXPECT_EQ(pvn_type_to_index("N1", "di"), 2);
  EXPECT_EQ(pvn_type_to_index("N1", "TOT"), 9);
  EXPECT_EQ(pvn_type_to_index("N1", "SYS"), 0);
  // A match in slot 0, a missing name and a failed read all give 0.
  EXPECT_EQ(pvn_type_to_index("N1", "NONE"), 0);
  scripted::answer("N1", Answer().with_status(1601));
  EXPECT_EQ(pvn_type_to_index("N1", "DI"), 0);
}

TEST_F(Dictionary, BufsizAddsTheSizesOfTheFirstCountAddresses) {
  DbAddress addresses[4] = {address_of(4, 1, 1, 1, 4), address_of(0, 1, 1, 1, -2),
                            address_of(5, 1, 1, 1, 8), address_of(5, 1, 1, 1, 100)};
  FmsList list{};
  list.addresses = addresses;
  list.count = 3;
  // The sum covers only the first count addresses. The second adds nothing and the fourth is past
  // count, so the result is 4 + 8 = 12.
  pvn_bufsiz(&list);
  EXPECT_EQ(list.bufsize, 12u);
  list.count = -1;
  // A negative count gives a size of 0.
  pvn_bufsiz(&list);
  EXPECT_EQ(list.bufsize, 0u);
  // A null list is accepted and changes nothing.
  pvn_bufsiz(nullptr);
}

TEST_F(Dictionary, NullArgumentsGive100) {
  uint16_t table[150];
  uint32_t value;
  const DbAddress block{};
  EXPECT_EQ(pvn_read_blk_names(nullptr, reinterpret_cast<char *>(table), 300), 100);
  EXPECT_EQ(pvn_read_blk_entries("N1", nullptr, 300), 100);
  EXPECT_EQ(pvn_read_actual_pdbsn("N1", nullptr), 100);
  EXPECT_EQ(pvn_read_sizeof_block("N1", nullptr, &value), 100);
  EXPECT_EQ(pvn_read_sizeof_block("N1", &block, nullptr), 100);
  // pvn_type_to_index gives 0 for a null name, not 100.
  EXPECT_EQ(pvn_type_to_index("N1", nullptr), 0);
  // No call with a null argument sends a request.
  EXPECT_EQ(scripted::request_count(), 0u);
}

}  // namespace
}  // namespace pvn::test
