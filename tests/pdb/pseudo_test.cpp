// Pseudo-fields, used the way block administration, dictionary queries and
// enumeration use them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "tests/pdb/pdb_test_util.h"
#include "tests/pdb/record.h"

namespace pvn::pdb {
namespace {

using test::Record;

// Key that the block administration requests are sent with, in place of another key that some of
// them refuse.
constexpr uint32_t kAdmin = kDefaultAdminKey;

// One item's outcome: its status, the address it resolved to, and the raw bytes read. text() stops
// at the first NUL or at the end of bytes, whichever comes first. u16 copies two bytes in host
// order with memcpy, so an odd offset is fine.
struct Reply {
  uint16_t error = 0;
  DbAddress address{};
  std::vector<uint8_t> bytes;
  std::string text() const {
    return std::string(reinterpret_cast<const char *>(bytes.data()),
                       strnlen(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
  }
  uint16_t u16(std::size_t at) const {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  }
};

// Each test gets an Engine with the demo loaded. The helpers wrap single-item Records: lookup
// turns names into an address, and read and write act on that address. get, put and put_text chain
// the two steps and stop at a failed lookup, handing back its status.
class Pseudo : public ::testing::Test {
 public:
  void SetUp() override { load(engine_); }

  // Static so that it, like the other helpers, works on any Engine and not only on the fixture's
  // own.
  static void load(Engine &e) {
    const LoadResult r = e.load_file(test::demo_path());
    ASSERT_EQ(r.status, kOk) << r.message;
  }

  // Looks an item up; a given address is handed over as the library does
  // for items defined with one. size, when not 0, replaces SIZE afterwards.
  static Reply lookup(Engine &e, const char *tag, const char *field, const DbAddress *at = nullptr,
                      uint64_t session = 0) {
    Record r(1);
    r.add(tag, field, at);
    r.node()->request = PVN_REQ_LOOKUP;
    // The session ties per-caller state such as an L_FILTER pattern to this request. 0 is the
    // default when a test does not care.
    RequestContext c;
    c.session = session;
    EXPECT_EQ(localdb::handle_record(e, r.node(), c), kOk);
    // A lookup only resolves the item, so the reply carries no bytes.
    return Reply{r.error(0), r.address(0), {}};
  }

  static Reply read(Engine &e, const DbAddress &a, uint64_t session = 0) {
    Record r(1);
    r.add("", "", &a);
    // layout() must come before the request so that the record has a value buffer of a.SIZE bytes
    // to read into.
    r.layout();
    r.node()->request = PVN_REQ_READ;
    RequestContext c;
    c.session = session;
    EXPECT_EQ(localdb::handle_record(e, r.node(), c), kOk);
    Reply reply{r.error(0), a, {}};
    // Exactly a.SIZE bytes are copied, so a must carry the size from a lookup or a size the caller
    // chose.
    reply.bytes.assign(r.value(0), r.value(0) + a.SIZE);
    return reply;
  }

  static uint16_t write(Engine &e, const DbAddress &a, const void *bytes, uint32_t key,
                        uint64_t session = 0) {
    Record r(1);
    r.add("", "", &a);
    r.layout();
    // Copies a.SIZE bytes from the caller, so bytes must hold at least that many.
    std::memcpy(r.value(0), bytes, static_cast<std::size_t>(a.SIZE));
    r.set_key(key);
    r.node()->request = PVN_REQ_WRITE;
    RequestContext c;
    c.session = session;
    // The request as a whole must succeed; the returned item status is what each test checks.
    EXPECT_EQ(localdb::handle_record(e, r.node(), c), kOk);
    return r.error(0);
  }

  // Looks up tag.field and reads it.
  static Reply get(Engine &e, const char *tag, const char *field, uint64_t session = 0) {
    const Reply l = lookup(e, tag, field, nullptr, session);
    if (l.error != kOk) return l;
    return read(e, l.address, session);
  }

  static uint16_t put(Engine &e, const char *tag, const char *field, const void *bytes, uint32_t key,
                      uint64_t session = 0) {
    const Reply l = lookup(e, tag, field, nullptr, session);
    if (l.error != kOk) return l.error;
    return write(e, l.address, bytes, key, session);
  }

  static uint16_t put_text(Engine &e, const char *tag, const char *field, const std::string &text,
                           uint32_t key, uint64_t session = 0) {
    const Reply l = lookup(e, tag, field, nullptr, session);
    if (l.error != kOk) return l.error;
    // The text is cut to the field's SIZE, and anything shorter is zero-filled. A text as long as
    // the field is stored with no NUL.
    std::vector<char> bytes(static_cast<std::size_t>(l.address.SIZE), 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
    return write(e, l.address, bytes.data(), key, session);
  }

  Engine engine_;
};

// A_FIND is looked up with an address whose only set field is TYPE 5 and returns 8 bytes. Copying
// them over the address from its third byte on sets IPN to the next free entry. A block added at
// that address starts locked: another key's value write fails as kLocked, and A_UNLOC needs the
// admin key.
TEST_F(Pseudo, AddBlockThroughFindThenUnlock) {
  DbAddress working{0, 5, 0, 0, 0, 0};  // only TYPE set: analog register
  const Reply find = lookup(engine_, "", "A_FIND", &working);
  ASSERT_EQ(find.error, kOk);
  EXPECT_EQ(find.address.SIZE, 8);
  const Reply where = read(engine_, find.address);
  ASSERT_EQ(where.error, kOk);
  // The 8 bytes go from byte 2 of the address onward, so the first two bytes of working, including
  // TYPE, stay as they were.
  std::memcpy(reinterpret_cast<uint8_t *>(&working) + 2, where.bytes.data(), 8);
  EXPECT_EQ(working.IPN, 7);  // the demo has seven analog registers at 0 to 6

  Record add(1);
  add.add("NEWREG", "A_FIND", &working);
  add.set_key(kAdmin);
  add.node()->request = PVN_REQ_ADD_BLOCK;
  ASSERT_EQ(localdb::handle_record(engine_, add.node()), kOk);
  EXPECT_EQ(get(engine_, "NEWREG", "A_LOCK").text(), "LOCKED");

  const float v = 3.0f;
  EXPECT_EQ(put(engine_, "NEWREG", "F_CV", &v, 0xFFFF), kLocked);
  EXPECT_EQ(put_text(engine_, "NEWREG", "A_UNLOC", "", 0xFFFF), kKeyRefused);
  ASSERT_EQ(put_text(engine_, "NEWREG", "A_UNLOC", "", kAdmin), kOk);
  EXPECT_EQ(get(engine_, "NEWREG", "A_LOCK").text(), "");
  EXPECT_EQ(put(engine_, "NEWREG", "F_CV", &v, 0xFFFF), kOk);
  // The new block stays at the entry A_FIND found.
  EXPECT_EQ(lookup(engine_, "NEWREG", "").address.IPN, 7);

  // A type that does not exist has no place to find.
  DbAddress unknown{0, 99, 0, 0, 0, 0};
  EXPECT_EQ(lookup(engine_, "", "A_FIND", &unknown).error, kUnknownType);
}

// A_LOCK needs the admin key and an empty text. "me" is refused, and locking twice gives kLocked.
// While the block is locked, B_SINIT still takes the admin key, but B_SCAN with another key is
// refused and so is deleting the block. Unlocking allows scan writes again.
TEST_F(Pseudo, LockScanAndScanInit) {
  const uint8_t off = 0, on = 1;
  ASSERT_EQ(put(engine_, "FV101", "B_SCAN", &off, 0x76381D20), kOk);  // any key takes a block off scan
  EXPECT_EQ(get(engine_, "FV101", "B_SCAN").bytes[0], 0);
  EXPECT_EQ(put_text(engine_, "FV101", "A_LOCK", "", 0xFFFF), kKeyRefused);
  EXPECT_EQ(put_text(engine_, "FV101", "A_LOCK", "me", kAdmin), kBadValue);
  ASSERT_EQ(put_text(engine_, "FV101", "A_LOCK", "", kAdmin), kOk);
  EXPECT_EQ(put_text(engine_, "FV101", "A_LOCK", "", kAdmin), kLocked);  // locked already
  ASSERT_EQ(put(engine_, "FV101", "B_SINIT", &on, kAdmin), kOk);
  EXPECT_EQ(get(engine_, "FV101", "B_SINIT").bytes[0], 1);
  EXPECT_EQ(put(engine_, "FV101", "B_SCAN", &on, 0xFFFF), kLocked);
  // Deleting is not one of the helpers, so the record is built here. Its outcome is
  // handle_record's own return value, not an item status.
  const Reply del = [&] {
    Record r(1);
    r.add("FV101", "B_SCAN");
    r.set_key(kAdmin);
    r.node()->request = PVN_REQ_DELETE_BLOCK;
    return Reply{localdb::handle_record(engine_, r.node()), {}, {}};
  }();
  EXPECT_EQ(del.error, kLocked);
  ASSERT_EQ(put_text(engine_, "FV101", "A_UNLOC", "", kAdmin), kOk);
  EXPECT_EQ(put(engine_, "FV101", "B_SCAN", &on, 0xFFFF), kOk);
}

// A_SACST is 6 bytes: five characters and a NUL, so "RUN" is padded to "RUN  ". Writing it needs
// the admin key and accepts only run or stop in any case, stored upper case. It resolves both with
// an empty tag and with SYSTEM.
TEST_F(Pseudo, ScanStateReadsRunOrStop) {
  const Reply run = get(engine_, "", "A_SACST");
  ASSERT_EQ(run.error, kOk);
  EXPECT_EQ(run.address.SIZE, 6);
  EXPECT_EQ(run.text(), "RUN  ");
  EXPECT_EQ(put_text(engine_, "", "A_SACST", "STOP", 0xFFFF), kKeyRefused);
  EXPECT_EQ(put_text(engine_, "", "A_SACST", "HALT", kAdmin), kBadValue);
  ASSERT_EQ(put_text(engine_, "", "A_SACST", "stop ", kAdmin), kOk);
  EXPECT_EQ(get(engine_, "SYSTEM", "A_SACST").text(), "STOP ");
}

// A_DBNAM is 260 bytes and holds the path the database was loaded from.
TEST_F(Pseudo, DatabaseNameIsTheFile) {
  const Reply name = get(engine_, "", "A_DBNAM");
  ASSERT_EQ(name.error, kOk);
  EXPECT_EQ(name.address.SIZE, 260);
  EXPECT_EQ(name.text(), test::demo_path());
}

// With an empty tag, the block's address passed in selects the block. SP101 fits in one 1024-byte
// segment, so B_NSEGZ and B_NSEGS both read 1, and INDEX 1 is past the end. The legacy B_BLOCK
// returns all 1836 bytes of the block, and its first 1024 bytes equal segment 0.
TEST_F(Pseudo, BlockImageInSegments) {
  const Reply block = lookup(engine_, "SP101", "");
  ASSERT_EQ(block.error, kOk);
  const Reply count = lookup(engine_, "", "B_NSEGZ", &block.address);
  ASSERT_EQ(count.error, kOk);
  EXPECT_EQ(count.address.SIZE, 2);
  EXPECT_EQ(read(engine_, count.address).u16(0), 1);
  EXPECT_EQ(get(engine_, "SP101", "B_NSEGS").u16(0), 1);
  Reply seg = lookup(engine_, "", "B_SEG", &block.address);
  ASSERT_EQ(seg.error, kOk);
  EXPECT_EQ(seg.address.SIZE, 1024);
  const Reply image = read(engine_, seg.address);
  ASSERT_EQ(image.error, kOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.bytes.data())), "SP101");  // A_TAG first
  DbAddress beyond = seg.address;
  beyond.INDEX = 1;
  EXPECT_EQ(read(engine_, beyond).error, kBadSegment);
  // The legacy whole-block image starts with the same bytes.
  const Reply legacy = get(engine_, "SP101", "B_BLOCK");
  ASSERT_EQ(legacy.error, kOk);
  ASSERT_EQ(legacy.bytes.size(), 1836u);
  EXPECT_EQ(std::memcmp(legacy.bytes.data(), image.bytes.data(), 1024), 0);

  // Copy SP101's image onto SP102: values and description move, the tag
  // and the chain links stay.
  const Reply target = lookup(engine_, "SP102", "");
  const Reply part = lookup(engine_, "", "B_PART", &target.address);
  // Writing a segment needs an open image: B_PART is set to 1 with the admin key, the segments are
  // written, and B_PART is set back to 0, which applies them.
  Reply seg2 = lookup(engine_, "", "B_SEG", &target.address);
  const uint8_t open = 1, close = 0;
  EXPECT_EQ(write(engine_, seg2.address, image.bytes.data(), kAdmin), kImageNotOpen);
  EXPECT_EQ(write(engine_, part.address, &open, 0xFFFF), kKeyRefused);
  ASSERT_EQ(write(engine_, part.address, &open, kAdmin), kOk);
  EXPECT_EQ(read(engine_, part.address).bytes[0], 1);
  ASSERT_EQ(write(engine_, seg2.address, image.bytes.data(), kAdmin), kOk);
  ASSERT_EQ(write(engine_, part.address, &close, kAdmin), kOk);
  EXPECT_EQ(get(engine_, "SP102", "A_DESC").text(), "Feed flow set point");
  EXPECT_EQ(get(engine_, "SP102", "A_TAG").text(), "SP102");
  EXPECT_EQ(get(engine_, "SP102", "A_CV").text(), "75");
  float f;
  std::memcpy(&f, get(engine_, "SP102", "F_CV").bytes.data(), 4);
  EXPECT_EQ(f, 75.0f);
}

// The segment write itself is accepted, and the image is checked only when B_PART is closed. That
// check fails as kBadValue, the description stays as it was, and the image is no longer open.
TEST_F(Pseudo, ABadImageChangesNothing) {
  const Reply block = lookup(engine_, "MSG1", "");
  const Reply seg = lookup(engine_, "", "B_SEG", &block.address);
  std::vector<uint8_t> image = read(engine_, seg.address).bytes;
  // Overwrite the description with bytes and no NUL.
  std::memset(image.data() + 31, 'x', 40);
  const Reply part = lookup(engine_, "", "B_PART", &block.address);
  const uint8_t open = 1, close = 0;
  ASSERT_EQ(write(engine_, part.address, &open, kAdmin), kOk);
  ASSERT_EQ(write(engine_, seg.address, image.data(), kAdmin), kOk);
  EXPECT_EQ(write(engine_, part.address, &close, kAdmin), kBadValue);
  EXPECT_EQ(get(engine_, "MSG1", "A_DESC").text(), "Operator message");
  EXPECT_EQ(read(engine_, part.address).bytes[0], 0);  // the write ended
  // The legacy image write checks the same way.
  std::vector<uint8_t> legacy(1836, 0);
  // Only the first 1024 bytes are filled, so the legacy image carries the same unterminated
  // description and must fail the same check.
  std::memcpy(legacy.data(), image.data(), 1024);
  EXPECT_EQ(put(engine_, "MSG1", "B_BLOCK", legacy.data(), kAdmin), kBadValue);
  // The NUL written at offset 31 + 8 ends the new description, so the 'x' bytes after it no longer
  // matter.
  std::memcpy(legacy.data() + 31, "New text", 9);
  EXPECT_EQ(put(engine_, "MSG1", "B_BLOCK", legacy.data(), 0xFFFF), kKeyRefused);
  ASSERT_EQ(put(engine_, "MSG1", "B_BLOCK", legacy.data(), kAdmin), kOk);
  EXPECT_EQ(get(engine_, "MSG1", "A_DESC").text(), "New text");
}

// The block size is 138 + 1000 = 1138, which takes two 1024-byte segments. The 900 'x' bytes sit
// at block bytes 138 to 1037. Segment 1 starts at block byte 1024, so its bytes 0 to 13 are 'x'
// and byte 14 (138 + 900 - 1024) is the NUL.
TEST_F(Pseudo, LargeBlocksHaveSeveralSegments) {
  const std::string note(900, 'x');
  ASSERT_EQ(engine_.load_text("[types.BIG]\nnumber = 30\nfields = [\"A_NOTE:1000\"]\n"
                              "[[block]]\ntag = \"B1\"\ntype = \"BIG\"\nA_NOTE = \"" + note + "\"\n",
                              "big.pdb")
                .status,
            kOk);
  EXPECT_EQ(get(engine_, "B1", "B_NSEGZ").u16(0), 2);
  const Reply block = lookup(engine_, "B1", "");
  Reply seg = lookup(engine_, "", "B_SEG", &block.address);
  seg.address.INDEX = 1;
  const Reply second = read(engine_, seg.address);
  ASSERT_EQ(second.error, kOk);
  // A_NOTE starts at byte 138 (after the common fields) and runs past 1024.
  EXPECT_EQ(second.bytes[0], 'x');
  EXPECT_EQ(second.bytes[138 + 899 - 1024], 'x');
  EXPECT_EQ(second.bytes[138 + 900 - 1024], 0);
  // B_SIZES holds one u16 per type number, so type 30 is at byte 60.
  EXPECT_EQ(get(engine_, "SYSTEM", "B_SIZES").u16(2 * 30), 1138);
}

// B_NAMEZ gives 4 bytes of name per type number, so AI (type 1) is at byte 4 and CALC (type 7) at
// byte 28. B_ENTRS, B_SIZES and B_USED give one u16 per type number. Type 100 has no table, so its
// entry count is 0.
TEST_F(Pseudo, DictionaryTablesOfSystem) {
  const Reply names = get(engine_, "SYSTEM", "B_NAMEZ");
  ASSERT_EQ(names.error, kOk);
  ASSERT_EQ(names.bytes.size(), 600u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(names.bytes.data()) + 4, 2), "AI");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(names.bytes.data()) + 28, 4), "CALC");
  EXPECT_EQ(names.bytes[0], 0);  // type 0 is reserved
  EXPECT_EQ(get(engine_, "", "B_NAMES").bytes, names.bytes);  // also without the tag
  const Reply entries = get(engine_, "SYSTEM", "B_ENTRS");
  const Reply sizes = get(engine_, "SYSTEM", "B_SIZES");
  const Reply used = get(engine_, "SYSTEM", "B_USED");
  ASSERT_EQ(entries.bytes.size(), 300u);
  EXPECT_EQ(entries.u16(2), 1000);
  EXPECT_EQ(entries.u16(2 * 100), 0);
  const uint16_t ai_size = engine_.inspect([](const Database &db) { return db.type(1)->block_size; });
  EXPECT_EQ(sizes.u16(2), ai_size);
  EXPECT_EQ(used.u16(2), 6);   // six analog inputs
  EXPECT_EQ(used.u16(16), 3);  // three text blocks
  const Reply pdbsn = get(engine_, "SYSTEM", "B_PDBSN");
  uint32_t v;
  std::memcpy(&v, pdbsn.bytes.data(), 4);
  EXPECT_EQ(v, engine_.pdbsn());

  // A_CDHDR carries the pdbsn at byte 2, followed from byte 20 by one 26-byte record per type
  // number. A record holds the table size at +0, the blocks in use at +2, the block size at +8 and
  // the name from +10.
  const Reply header = get(engine_, "SYSTEM", "A_CDHDR");
  ASSERT_EQ(header.error, kOk);
  ASSERT_EQ(header.bytes.size(), 1058u);
  std::memcpy(&v, header.bytes.data() + 2, 4);
  EXPECT_EQ(v, engine_.pdbsn());
  EXPECT_EQ(header.u16(20 + 26 * 1), 1000);      // AI entries
  EXPECT_EQ(header.u16(20 + 26 * 1 + 2), 6);     // in use
  EXPECT_EQ(header.u16(20 + 26 * 1 + 8), ai_size);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(header.bytes.data()) + 20 + 26 * 7 + 10), "CALC");

  EXPECT_EQ(lookup(engine_, "SYSTEM", "B_NOPE").error, kUnknownField);
  // SYSTEM with no field resolves as a tag.
  EXPECT_EQ(lookup(engine_, "SYSTEM", "").error, kOk);  // a tag that is taken
}

// L_TAGS reads in pieces. IPN is the cursor, and SIZE = 6 + 31 * n asks for n names. The reply
// starts with the next cursor at byte 0, the end flag at 2 and the count at 4, followed by 31-byte
// name slots. The six analog inputs arrive as 4 then 2. A read past the end returns nothing and
// keeps the cursor. A SIZE of 40 leaves 34 bytes, which is not a multiple of 31.
TEST_F(Pseudo, ListsOfTagsInPiecesWithAFilterPerSession) {
  const DbAddress ai{0, 1, 0, 0, 0, 0};
  const Reply list = lookup(engine_, "", "L_TAGS", &ai);
  ASSERT_EQ(list.error, kOk);
  auto piece = [&](uint16_t cursor, int n, uint64_t session = 0) {
    DbAddress a = list.address;
    a.IPN = static_cast<int16_t>(cursor);
    a.SIZE = static_cast<int16_t>(31 * n + 6);
    return read(engine_, a, session);
  };
  auto name = [](const Reply &r, int k) {
    return std::string(reinterpret_cast<const char *>(r.bytes.data()) + 6 + 31 * k);
  };
  const Reply first = piece(0, 4);
  ASSERT_EQ(first.error, kOk);
  EXPECT_EQ(first.u16(4), 4);
  EXPECT_EQ(first.u16(2), 0);  // more follows
  EXPECT_EQ(name(first, 0), "FT101");
  EXPECT_EQ(name(first, 1), "LT101");
  const Reply second = piece(first.u16(0), 4);
  ASSERT_EQ(second.error, kOk);
  EXPECT_EQ(second.u16(4), 2);
  EXPECT_EQ(second.u16(2), 1);  // the end
  EXPECT_EQ(name(second, 1), "AT101");
  const Reply past = piece(second.u16(0), 4);
  ASSERT_EQ(past.error, kOk);
  EXPECT_EQ(past.u16(4), 0);  // nothing more: no names, the cursor stays, the end flag
  EXPECT_EQ(past.u16(0), second.u16(0));
  EXPECT_EQ(past.u16(2), 1);
  DbAddress odd = list.address;
  odd.SIZE = 40;
  EXPECT_EQ(read(engine_, odd).error, kSizeMismatch);

  // The filter belongs to the session that wrote it. Session 7's "f*" keeps FT101 and FT102, while
  // session 8 still sees all six. An all-zero pattern clears the filter. The write goes through
  // with key 0.
  const DbAddress filter_at{0, 1, 0, 0, 0, 0};
  const Reply filter = lookup(engine_, "", "L_FILTER", &filter_at, 7);
  ASSERT_EQ(filter.error, kOk);
  std::vector<char> pattern(static_cast<std::size_t>(filter.address.SIZE), 0);
  std::memcpy(pattern.data(), "f*", 2);
  ASSERT_EQ(write(engine_, filter.address, pattern.data(), 0, 7), kOk);
  const Reply filtered = piece(0, 10, 7);
  ASSERT_EQ(filtered.error, kOk);
  EXPECT_EQ(filtered.u16(4), 2);
  EXPECT_EQ(name(filtered, 0), "FT101");
  EXPECT_EQ(name(filtered, 1), "FT102");
  EXPECT_EQ(piece(0, 10, 8).u16(4), 6);  // another session lists everything
  std::memset(pattern.data(), 0, pattern.size());
  ASSERT_EQ(write(engine_, filter.address, pattern.data(), 0, 7), kOk);
  EXPECT_EQ(piece(0, 10, 7).u16(4), 6);

  // A type with no table cannot be listed.
  const DbAddress none{0, 120, 0, 0, 0, 0};
  EXPECT_EQ(lookup(engine_, "", "L_TAGS", &none).error, kUnresolved);
}

// L_FLDS uses 20-byte name slots after the same 6-byte header. Room for 45 names takes all 15 of
// type 8 in one read, so the end flag is already set, and reading on from the returned cursor
// gives nothing.
TEST_F(Pseudo, ListOfFieldsEndsWithTheBlockPseudoFields) {
  const DbAddress tx{0, 8, 0, 0, 0, 0};
  const Reply list = lookup(engine_, "", "L_FLDS", &tx);
  ASSERT_EQ(list.error, kOk);
  DbAddress a = list.address;
  a.SIZE = 20 * 45 + 6;
  const Reply all = read(engine_, a);
  ASSERT_EQ(all.error, kOk);
  ASSERT_EQ(all.u16(4), 7 + 8);  // six common fields, A_CV, eight pseudo-fields
  EXPECT_EQ(all.u16(2), 1);
  auto name = [&](int k) { return std::string(reinterpret_cast<const char *>(all.bytes.data()) + 6 + 20 * k); };
  EXPECT_EQ(name(0), "A_TAG");
  EXPECT_EQ(name(6), "A_CV");
  EXPECT_EQ(name(7), "A_LOCK");
  EXPECT_EQ(name(14), "B_PART");
  a.IPN = all.u16(0);
  const Reply past = read(engine_, a);
  ASSERT_EQ(past.error, kOk);
  EXPECT_EQ(past.u16(4), 0);
  EXPECT_EQ(past.u16(0), all.u16(0));
}

// Enumeration by number: an address without names is resolved back to them.
TEST_F(Pseudo, AddressesResolveBackToNames) {
  // DbAddress is used here as {?, TYPE, IPN, field number, ?, SIZE}, with names left empty, and
  // the lookup fills the names in. AI has 1000 entries, so IPN 1000 is past the table
  // (kUnresolved), while IPN 10 of type 2 is inside it but empty. Type 8 has fields 0 to 6, so 7
  // is past them. Pseudo-fields are numbered from 8192, and 8200 is past the eight of them.
  Record r(8);
  const DbAddress tag0{0, 1, 0, 0, 0, 0};
  const DbAddress tag_gap{0, 2, 10, 0, 0, 0};
  const DbAddress tag_end{0, 1, 1000, 0, 0, 0};
  const DbAddress field3{0, 8, 0, 3, 0, 1};
  const DbAddress field_end{0, 8, 0, 7, 0, 1};
  const DbAddress special{0, 8, 0, 8192, 0, 1};
  const DbAddress special_end{0, 8, 0, 8200, 0, 1};
  for (const DbAddress *a : {&tag0, &tag_gap, &tag_end, &field3, &field_end, &special, &special_end}) {
    r.add("", "", a);
  }
  r.node()->request = PVN_REQ_LOOKUP;
  ASSERT_EQ(localdb::handle_record(engine_, r.node()), kOk);
  EXPECT_EQ(r.error(0), kOk);
  EXPECT_EQ(r.tag(0), "FT101");
  EXPECT_EQ(r.address(0).IPN, 0);
  EXPECT_EQ(r.error(1), kNoBlockAtNumber);
  EXPECT_EQ(r.error(2), kUnresolved);  // past the end of the table
  EXPECT_EQ(r.error(3), kOk);
  EXPECT_EQ(r.field(3), "F_SCANT");
  EXPECT_EQ(r.address(3).SIZE, 4);
  EXPECT_EQ(r.error(4), kNoFieldAtNumber);
  EXPECT_EQ(r.error(5), kOk);
  EXPECT_EQ(r.field(5), "A_LOCK");
  EXPECT_EQ(r.error(6), kNoFieldAtNumber);

  // A list address with its cursor resolves to itself (a listing that
  // continues after its PDBSN went stale).
  Record again(1);
  // Field number 8257 resolves as L_TAGS, keeping the cursor IPN 3 and SIZE 130 (6 + 31 * 4), so
  // an old cursor can be looked up again and the listing resumed.
  const DbAddress cursor{kMachBytes, 1, 3, 8257, 0, 130};
  again.add("", "", &cursor);
  again.node()->request = PVN_REQ_LOOKUP;
  ASSERT_EQ(localdb::handle_record(engine_, again.node()), kOk);
  EXPECT_EQ(again.error(0), kOk);
  EXPECT_EQ(again.field(0), "L_TAGS");
  EXPECT_EQ(again.address(0).IPN, 3);
  EXPECT_EQ(again.address(0).SIZE, 130);
}

// A node is legacy either through the engine option or through pseudo_fields = "legacy" in its
// file. It answers the older pseudo-fields and refuses the segment, dictionary-table and list ones
// with the statuses checked here. Pseudo-field numbers stop at 8195 (B_BLOCK), so 8196 is no
// field.
TEST(PseudoLegacy, LegacyNodeAnswersOnlyTheLegacyPseudoFields) {
  for (const bool by_file : {false, true}) {
    EngineOptions options;
    options.legacy = !by_file;
    Engine e(options);
    if (by_file) {
      ASSERT_EQ(e.load_text("[database]\npseudo_fields = \"legacy\"\n[[block]]\ntag = \"FT101\"\ntype = \"AI\"\n",
                            "legacy.pdb")
                    .status,
                kOk);
    } else {
      ASSERT_EQ(e.load_file(test::demo_path()).status, kOk);
    }
    // Both ways of asking for legacy mode must give the same node state.
    EXPECT_TRUE(e.legacy());
    const DbAddress ai{0, 1, 0, 0, 0, 0};
    const std::pair<const char *, uint16_t> newer[] = {
        {"B_NSEGZ", 1208}, {"B_NSEGS", 1208}, {"B_SEG", 1208}, {"B_PART", 1208}};
    for (const auto &[field, status] : newer) {
      EXPECT_EQ(Pseudo::lookup(e, "FT101", field).error, status) << field;
    }
    for (const char *field : {"B_NAMEZ", "B_NAMES", "B_ENTRS", "B_SIZES", "B_USED", "B_PDBSN"}) {
      EXPECT_EQ(Pseudo::lookup(e, "SYSTEM", field).error, 1208) << field;
    }
    for (const char *field : {"L_TAGS", "L_FLDS", "L_FILTER"}) {
      EXPECT_EQ(Pseudo::lookup(e, "", field, &ai).error, 1207) << field;
    }
    for (const char *field : {"A_LOCK", "A_UNLOC", "B_SINIT", "B_BLOCK", "B_SCAN", "A_NEXT", "A_PREV"}) {
      EXPECT_EQ(Pseudo::lookup(e, "FT101", field).error, kOk) << field;
    }
    EXPECT_EQ(Pseudo::lookup(e, "", "A_FIND", &ai).error, kOk);
    EXPECT_EQ(Pseudo::get(e, "SYSTEM", "A_CDHDR").error, kOk);
    EXPECT_EQ(Pseudo::get(e, "", "A_SACST").error, kOk);
    // Listing fields by number ends where the newer pseudo-fields begin.
    Record r(2);
    const DbAddress last_legacy{0, 1, 0, 8195, 0, 1};
    const DbAddress first_newer{0, 1, 0, 8196, 0, 1};
    r.add("", "", &last_legacy);
    r.add("", "", &first_newer);
    r.node()->request = PVN_REQ_LOOKUP;
    ASSERT_EQ(localdb::handle_record(e, r.node()), kOk);
    EXPECT_EQ(r.error(0), kOk);
    EXPECT_EQ(r.field(0), "B_BLOCK");
    EXPECT_EQ(r.error(1), kNoFieldAtNumber);
  }
}

}  // namespace
}  // namespace pvn::pdb
