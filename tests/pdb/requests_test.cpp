// Requests on a node record: lookup, read, write, write with identity,
// add and delete block, save and reload.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "tests/pdb/pdb_test_util.h"
#include "tests/pdb/record.h"
#include "tests/pdb/record_run.h"

namespace pvn::pdb {
namespace {

using test::Record;
using test::run;

// The built-in administration key, the same one Record::set_file uses when no key is given. The
// tests below use it for adding, deleting, saving, reloading, administration fields and locked
// blocks.
constexpr uint32_t kAdmin = kDefaultAdminKey;

// Declared here so that the tests defined above it, such as RepeatedLargeReadsFollowEveryChange
// and StalePdbsnIsAnswered1762AndChangesNothing, can create blocks. The key defaults to kAdmin, so
// callers pass another key only to test a refusal.
uint16_t add_block(Engine &e, const char *tag, uint8_t type, int16_t ipn, uint32_t key = kAdmin);

// Each test gets its own Engine loaded from the demo database, so writes, adds and deletes in one
// test never reach another.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against an engine that failed
    // to load. The loader's message is printed with the failure.
    LoadResult loaded = engine_.load_file(test::demo_path());
    ASSERT_EQ(loaded.status, kOk) << loaded.message;
  }

  // Looks every item up and lays the data buffer out.
  void lookup(Record &r) {
    // The lookup fills each item's address, including SIZE, and its error. layout must follow the
    // lookup because it sums those sizes to size the zeroed data buffer.
    ASSERT_EQ(run(engine_, r, PVN_REQ_LOOKUP), kOk);
    r.layout();
  }

  Engine engine_;
};

// A single lookup call answers kOk as a whole even when items fail. Each item's verdict lands in
// its own error slot, in the order the items were added.
TEST_F(Requests, LookupResolvesEveryItemInOneCall) {
  Record r(10);
  r.add("FT101", "F_CV");
  // Lower-case tag and field names resolve, so matching ignores case.
  r.add("lt101", "e_cv");
  r.add("NOPE", "F_CV");
  r.add("FT101", "F_NOPE");
  // The tag is 31 characters and kNameSize is 33, so the add copies all of it. It reaches the
  // engine whole, and the engine refuses it as kTagTooLong.
  r.add(std::string(31, 'A').c_str(), "F_CV");
  r.add("", "F_CV");
  // A tag with an empty field resolves to the block itself. The FID is kBlockFid and the SIZE is 0
  // (checked below), so the item takes no room in the data buffer.
  r.add("FT101", "");
  r.add("MSG1", "A_CV");
  ASSERT_EQ(run(engine_, r, PVN_REQ_LOOKUP), kOk);
  // A lookup stamps the record with the engine's current PDBSN. Later reads and writes compare the
  // record's PDBSN with the engine's.
  EXPECT_EQ(r.pdbsn(), engine_.pdbsn());
  const uint16_t errors[] = {kOk, kOk, kUnresolved, kUnknownField, kTagTooLong, kUnresolved, kOk, kOk};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.error(i), errors[i]) << i;
  EXPECT_EQ(r.address(0).MACH, kMachFloat);
  EXPECT_EQ(r.address(0).TYPE, 1);
  EXPECT_EQ(r.address(0).SIZE, 4);
  EXPECT_EQ(r.address(1).MACH, kMachDouble);
  EXPECT_EQ(r.address(1).SIZE, 8);
  EXPECT_EQ(r.address(2).TYPE, 0);  // unresolved
  EXPECT_EQ(r.address(6).FID, kBlockFid);
  EXPECT_EQ(r.address(6).SIZE, 0);
  EXPECT_EQ(r.address(7).MACH, kMachText);
  EXPECT_EQ(r.address(7).TYPE, 8);
  // A_CV of MSG1 is an 80-byte text field. That is ten times the width of the 8-byte E_CV, so text
  // items dominate the buffer layout.
  EXPECT_EQ(r.address(7).SIZE, 80);
}

// After lookup the buffer holds each item at the sum of the earlier items' SIZE. For example, F_CV
// takes bytes 0–3 and E_CV starts at the unresolved item's SIZE after that.
TEST_F(Requests, ReadFillsEachItemAtItsOffset) {
  Record r(10);
  const int f = r.add("SP101", "F_CV");
  const int bad = r.add("NOPE", "F_CV");
  const int e = r.add("SP101", "E_CV");
  const int l = r.add("CNT101", "L_CV");
  const int a = r.add("SP101", "A_CV");
  const int d = r.add("FT101", "A_DESC");
  const int s = r.add("FT101", "B_SCAN");
  const int t = r.add("BATCHID", "A_CV");
  lookup(r);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.error(bad), kUnresolved);
  // SP101 holds 75, and the read gives it in the form each field asks for: a float, a double, and
  // the text "75".
  EXPECT_EQ(r.get<float>(f), 75.0f);
  EXPECT_EQ(r.get<double>(e), 75.0);
  EXPECT_EQ(r.get<int64_t>(l), 42);
  EXPECT_EQ(r.text(a), "75");
  EXPECT_EQ(r.text(d), "Feed flow");
  // B_SCAN is one byte, read here as a raw value rather than through get.
  EXPECT_EQ(*r.value(s), 1);
  EXPECT_EQ(r.text(t), "B-0042");
  for (int i : {f, e, l, a, d, s, t}) EXPECT_EQ(r.error(i), kOk) << i;
  // The asynchronous read fills the same buffer with the same values as the plain read.
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ_ASYNC), kOk);
  EXPECT_EQ(r.get<float>(f), 75.0f);
}

// A write answers kOk as a whole. Each item succeeds or fails on its own, and one item's failure
// does not stop the items after it.
TEST_F(Requests, WriteAppliesEachValidItemAndKeepsTheFormsInStep) {
  Record w(10);
  const int f = w.add("SP101", "F_CV");
  const int a = w.add("SP102", "A_CV");
  const int l = w.add("CNT101", "L_CV");
  const int tag = w.add("SP101", "A_TAG");
  const int prev = w.add("FIC101", "A_PREV");
  const int bad = w.add("SP102", "A_CV");
  const int desc = w.add("MSG1", "A_DESC");
  const int nan = w.add("FT101", "E_CV");
  lookup(w);
  w.set<float>(f, 12.5f);
  // Text written to a numeric field is parsed with its surrounding spaces ignored. The read-back
  // below gives 3.25 as a float and 3 through the integer form.
  w.set_text(a, " 3.25 ");
  w.set<int64_t>(l, int64_t{1} << 60);
  w.set_text(tag, "X");
  // A_TAG and A_PREV are refused with kReadOnly; the write has to go through A_NEXT instead (see
  // ChainLinksStayConsistent).
  w.set_text(prev, "X");
  // Item 5 hits the same field that item 1 already set. Its text does not parse, so it gets
  // kNotANumber, and SP102 keeps the 3.25 that item 1 wrote.
  w.set_text(bad, "abc");
  w.set_text(desc, "Shift message");
  // A NaN is refused like unparsable text. FT101's E_CV stays at 60, as the read-back confirms.
  w.set<double>(nan, std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(run(engine_, w, PVN_REQ_WRITE), kOk);
  const uint16_t errors[] = {kOk, kOk, kOk, kReadOnly, kReadOnly, kNotANumber, kOk, kNotANumber};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w.error(i), errors[i]) << i;

  // Reading the written values through different fields shows that one write updates every form.
  // SP101's F_CV write of 12.5 reads back as the double 12.5 and the text "12.5".
  Record r(10);
  const int re = r.add("SP101", "E_CV");
  const int ra = r.add("SP101", "A_CV");
  const int rl = r.add("SP102", "L_CV");
  const int rf = r.add("SP102", "F_CV");
  const int rc = r.add("CNT101", "L_CV");
  const int rd = r.add("MSG1", "A_DESC");
  const int rv = r.add("FT101", "E_CV");
  lookup(r);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.get<double>(re), 12.5);
  EXPECT_EQ(r.text(ra), "12.5");
  EXPECT_EQ(r.get<int64_t>(rl), 3);
  EXPECT_EQ(r.get<float>(rf), 3.25f);
  EXPECT_EQ(r.get<int64_t>(rc), int64_t{1} << 60);  // the integer form keeps every bit
  EXPECT_EQ(r.text(rd), "Shift message");
  EXPECT_EQ(r.get<double>(rv), 60.0);  // the NaN changed nothing
}

// Large reads repeated with the same addresses keep where each value lies;
// what they return must follow every change all the same.
TEST_F(Requests, RepeatedLargeReadsFollowEveryChange) {
  // Items alternate between SP102 and SP101: even indices are SP102, odd indices are SP101. So
  // item 0 reads SP102 (2.5) and item 1 reads SP101, which each pass rewrites.
  Record r(80);
  for (int i = 0; i < 70; ++i) r.add(i % 2 ? "SP101" : "SP102", "F_CV");
  // An empty tag with A_SACST names a value that belongs to no block. It reads as the padded text
  // "RUN  ".
  const int state = r.add("", "A_SACST");
  const int text = r.add("BATCHID", "A_CV");
  const int bad = r.add("NOPE", "F_CV");
  const int dbl = r.add("CNT101", "E_CV");
  // Shrinking this float item's SIZE from 4 to 2 gives kSizeMismatch on every pass. layout has to
  // run again so the buffer matches the new sizes.
  const int wrong = r.add("CNT101", "F_CV");
  lookup(r);
  r.address(wrong).SIZE = 2;
  r.layout();
  auto read = [&] { ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk); };
  auto write_sp101 = [&](float v) {
    Record w(1);
    w.add("SP101", "F_CV");
    lookup(w);
    w.set<float>(0, v);
    ASSERT_EQ(run(engine_, w, PVN_REQ_WRITE), kOk);
  };
  // Each pass writes a new SP101 value before reading, so any layout or values kept from the
  // previous pass would show up here as a stale float.
  for (int pass = 0; pass < 3; ++pass) {
    write_sp101(10.0f + pass);
    read();
    EXPECT_EQ(r.get<float>(1), 10.0f + pass) << pass;
    EXPECT_EQ(r.get<float>(0), 2.5f);
    EXPECT_EQ(r.text(state), "RUN  ");
    EXPECT_EQ(r.text(text), "B-0042");
    EXPECT_EQ(r.error(bad), kUnresolved);
    EXPECT_EQ(r.get<double>(dbl), 42.0);
    EXPECT_EQ(r.error(wrong), kSizeMismatch);
  }
  // An address changed between reads.
  r.address(0) = r.address(dbl);
  r.address(0).SIZE = 4;
  r.address(0).MACH = kMachFloat;
  r.address(0).FID = r.address(1).FID;
  read();
  EXPECT_EQ(r.get<float>(0), 42.0f);
  // Blocks added (storage may move) and the scan state changed.
  for (int i = 0; i < 40; ++i) {
    // Forty blocks of type 5 with IPN -1, which lets the engine pick the entries. This changes the
    // engine's PDBSN and may move storage under the cached read.
    ASSERT_EQ(add_block(engine_, ("MORE" + std::to_string(i)).c_str(), 5, -1), kOk);
  }
  Record stop(1);
  stop.add("", "A_SACST");
  lookup(stop);
  stop.set_text(0, "STOP");
  // Changing the scan state is an administration write, so it needs the administration key rather
  // than the key the record starts with.
  stop.set_key(kAdmin);
  ASSERT_EQ(run(engine_, stop, PVN_REQ_WRITE), kOk);
  write_sp101(99.0f);
  // The adds changed the engine's PDBSN. Clearing the record's PDBSN skips the stale check, which
  // would otherwise refuse the read with kStalePdbsn.
  r.set_pdbsn(0);
  read();
  EXPECT_EQ(r.get<float>(1), 99.0f);
  EXPECT_EQ(r.get<float>(2), 2.5f);
  EXPECT_EQ(r.text(state), "STOP ");
  // A data buffer that no longer holds the items is refused.
  r.node()->fms.bufsize = 10;
  EXPECT_EQ(run(engine_, r, PVN_REQ_READ), kBadArgument);
}

// Each item is first looked up correctly and then altered, so the engine must check every address
// against the field it names. It does this per item, on both write and read.
TEST_F(Requests, ItemsThatDisagreeWithTheirFieldAreRefused) {
  Record r(8);
  const int size = r.add("SP101", "F_CV");
  const int mach = r.add("SP101", "E_CV");
  const int text = r.add("MSG1", "A_DESC");
  const int gone = r.add("SP101", "F_CV");
  const int fid = r.add("SP101", "F_CV");
  lookup(r);
  // SP101's F_CV is a 4-byte float; claiming 8 bytes gives kSizeMismatch. layout runs afterwards,
  // so the buffer grows to match.
  r.address(size).SIZE = 8;
  // E_CV is a double, so claiming the int64 form gives kTypeMismatch.
  r.address(mach).MACH = kMachInt64;
  r.address(gone).IPN = 999;
  r.address(fid).FID = 4000;
  r.layout();
  std::memset(r.value(text), 'x', 40);  // no terminating NUL
  ASSERT_EQ(run(engine_, r, PVN_REQ_WRITE), kOk);
  EXPECT_EQ(r.error(size), kSizeMismatch);
  EXPECT_EQ(r.error(mach), kTypeMismatch);
  EXPECT_EQ(r.error(text), kBadValue);
  EXPECT_EQ(r.error(gone), kNoBlockAtNumber);
  EXPECT_EQ(r.error(fid), kUnknownField);
  // The read repeats the address errors. The text item is left out because its overlong content
  // matters only when it is written.
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.error(size), kSizeMismatch);
  EXPECT_EQ(r.error(mach), kTypeMismatch);
  EXPECT_EQ(r.error(gone), kNoBlockAtNumber);
}

// The whole request is refused as malformed, and no item error is set. A null node gives
// kBadArgument.
TEST_F(Requests, MalformedRecordsAreRefusedWithoutChange) {
  EXPECT_EQ(localdb::handle_record(engine_, nullptr), kBadArgument);
  Record r(4);
  r.add("SP101", "F_CV");
  lookup(r);
  r.node()->fms.count = 5;  // more than the capacity
  EXPECT_EQ(run(engine_, r, PVN_REQ_READ), kBadArgument);
  // A negative count is refused just as a count above the capacity is.
  r.node()->fms.count = -1;
  EXPECT_EQ(run(engine_, r, PVN_REQ_READ), kBadArgument);
  r.node()->fms.count = 1;
  r.node()->fms.bufsize = 3;  // smaller than the items
  EXPECT_EQ(run(engine_, r, PVN_REQ_WRITE), kBadArgument);
  // layout resets bufsize to the 4 bytes the single item needs, so the next refusal can come only
  // from the negative SIZE.
  r.layout();
  r.address(0).SIZE = -4;
  EXPECT_EQ(run(engine_, r, PVN_REQ_READ), kBadArgument);
  r.address(0).SIZE = 4;
  // A null address array is refused rather than followed.
  r.node()->fms.addresses = nullptr;
  EXPECT_EQ(run(engine_, r, PVN_REQ_READ), kBadArgument);
  // A code that is none of the requests answers kBadRequest, which is distinct from kBadArgument
  // for a malformed record.
  EXPECT_EQ(run(engine_, r, 77), kBadRequest);
}

TEST_F(Requests, StalePdbsnIsAnswered1762AndChangesNothing) {
  Record r(2);
  const int sp = r.add("SP101", "F_CV");
  lookup(r);
  const uint32_t before = r.pdbsn();
  Record add(1);
  // Adding a block needs only a tag and an address carrying MACH, TYPE 5, IPN -1 and kBlockFid.
  add.add("NEWTAG", "", nullptr);
  add.address(0) = DbAddress{kMachBytes, 5, -1, kBlockFid, 0, 0};
  add.set_key(kAdmin);
  ASSERT_EQ(run(engine_, add, PVN_REQ_ADD_BLOCK), kOk);
  // Adding a block gives the database a new PDBSN, and the add's own record is stamped with it.
  EXPECT_NE(engine_.pdbsn(), before);
  EXPECT_EQ(add.pdbsn(), engine_.pdbsn());

  // A marker value placed in the buffer shows whether a refused read writes anything back.
  r.set<float>(sp, 1.0f);
  EXPECT_EQ(run(engine_, r, PVN_REQ_WRITE), kStalePdbsn);
  EXPECT_EQ(run(engine_, r, PVN_REQ_READ), kStalePdbsn);
  EXPECT_EQ(r.get<float>(sp), 1.0f);  // the data buffer was not touched
  r.set_pdbsn(0);                     // no PDBSN: no check
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.get<float>(sp), 75.0f);
  // A fresh lookup brings the record's PDBSN up to date, so checked reads are accepted again.
  lookup(r);
  EXPECT_EQ(r.pdbsn(), engine_.pdbsn());
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
}

// Item 0 of an add names the new tag and carries TYPE and IPN.
uint16_t add_block(Engine &e, const char *tag, uint8_t type, int16_t ipn, uint32_t key) {
  // Record::add fills the address with zeros, so the address is set afterwards to carry TYPE and
  // IPN. An IPN of -1 lets the engine choose the entry.
  Record r(1);
  r.add(tag, "A_FIND");
  r.address(0) = DbAddress{kMachBytes, type, ipn, kBlockFid, 0, 0};
  r.set_key(key);
  return run(e, r, PVN_REQ_ADD_BLOCK);
}

// Only the tag selects the block to delete; the field just gives the item something to resolve.
uint16_t delete_block(Engine &e, const char *tag, uint32_t key = kAdmin) {
  Record r(1);
  r.add(tag, "B_SCAN");
  r.set_key(key);
  return run(e, r, PVN_REQ_DELETE_BLOCK);
}

// The engine sets read_plan on the node during a read, and 0 means the record has no plan.
uint32_t plan_of(Record &r) { return r.node()->read_plan; }

// A record read again through its read plan gives what a read of the same
// items without a plan gives, whatever changed in between: values, an
// item's address, a block deleted or added.
TEST_F(Requests, AReadPlanGivesWhatAReadWithoutOneGives) {
  // The ten kinds include an unresolved tag and a field of SYSTEM. With 80 items, each kind
  // appears eight times, at indices k, k+10, and so on.
  const std::pair<const char *, const char *> kinds[] = {
      {"SP101", "F_CV"},  {"SP101", "E_CV"},  {"CNT101", "L_CV"}, {"SP101", "A_CV"},  {"FT101", "A_DESC"},
      {"FT101", "B_SCAN"}, {"BATCHID", "A_CV"}, {"NOPE", "F_CV"},   {"FIC101", "F_CV"}, {"SYSTEM", "A_NODE"}};
  constexpr int kItems = 80;
  // The two records hold the same items. Before each read, fresh has its plan cleared so the
  // engine reads it from scratch, while planned keeps whatever plan the engine gave it.
  Record planned(kItems), fresh(kItems);
  for (int i = 0; i < kItems; ++i) {
    const auto &[tag, field] = kinds[i % std::size(kinds)];
    planned.add(tag, field);
    fresh.add(tag, field);
  }
  lookup(planned);
  lookup(fresh);
  // Compares the two records item by item: the error, then the bytes over the item's SIZE.
  const auto same = [&](const char *step) {
    SCOPED_TRACE(step);
    fresh.node()->read_plan = 0;  // no plan
    ASSERT_EQ(run(engine_, fresh, PVN_REQ_READ), kOk);
    ASSERT_EQ(run(engine_, planned, PVN_REQ_READ), kOk);
    for (int i = 0; i < kItems; ++i) {
      EXPECT_EQ(planned.error(i), fresh.error(i)) << i;
      EXPECT_EQ(std::memcmp(planned.value(i), fresh.value(i), static_cast<uint16_t>(fresh.address(i).SIZE)), 0) << i;
    }
  };
  same("first read");
  const uint32_t plan = plan_of(planned);
  // The first read gave planned a plan, and the second read reuses it without replacing it.
  ASSERT_NE(plan, 0u);
  same("through the plan");
  EXPECT_EQ(plan_of(planned), plan);

  Record w(2);
  const int f = w.add("SP101", "F_CV");
  const int d = w.add("FT101", "A_DESC");
  lookup(w);
  w.set<float>(f, 12.5f);
  w.set_text(d, "Changed");
  ASSERT_EQ(run(engine_, w, PVN_REQ_WRITE), kOk);
  // Writing values does not invalidate the plan. The planned read returns 12.5 through the same
  // plan.
  same("values written");
  EXPECT_EQ(planned.get<float>(0), 12.5f);
  EXPECT_EQ(plan_of(planned), plan);

  planned.address(0) = planned.address(8);  // FIC101.F_CV where SP101.F_CV was
  fresh.address(0) = fresh.address(8);
  same("an item's address changed");
  EXPECT_EQ(planned.get<float>(0), planned.get<float>(8));

  // Reads that give no PDBSN are not refused as stale: the plan must see
  // the change itself.
  planned.set_pdbsn(0);
  fresh.set_pdbsn(0);
  ASSERT_EQ(delete_block(engine_, "CNT101"), kOk);
  same("a block deleted");
  // Item 2 is CNT101's L_CV. Once CNT101 is deleted, the planned read reports an error for it,
  // just as the read without a plan does.
  EXPECT_NE(planned.error(2), kOk);

  // The new block has the same type as FIC101, now item 0's block, so the table behind item 0
  // changes under the plan.
  ASSERT_EQ(add_block(engine_, "NEW1", planned.address(0).TYPE, -1), kOk);
  same("a block added");
}

// Beyond the number of plans the engine keeps, the plan read least
// recently is forgotten, not the one made first.
TEST_F(Requests, TheReadPlanForgottenIsTheOneReadLeastRecently) {
  // Builds 64 F_CV items of one tag and reads them once, which leaves a plan with the engine. The
  // record is returned on the heap.
  const auto record = [this](const char *tag) {
    auto r = std::make_unique<Record>(64);
    for (int i = 0; i < 64; ++i) r->add(tag, "F_CV");
    lookup(*r);
    EXPECT_EQ(run(engine_, *r, PVN_REQ_READ), kOk);
    return r;
  };
  const auto kept = record("SP101");
  const uint32_t plan = plan_of(*kept);
  ASSERT_NE(plan, 0u);
  const auto once = record("FT101");
  const uint32_t once_plan = plan_of(*once);
  // Each iteration makes one more plan from a short-lived FIC101 record. Reading kept after each
  // one makes it the most recently read plan every time, so it is never the one evicted.
  for (std::size_t i = 0; i < Engine::kReadPlans; ++i) {
    record("FIC101");
    ASSERT_EQ(run(engine_, *kept, PVN_REQ_READ), kOk);
    ASSERT_EQ(plan_of(*kept), plan) << "after " << i + 1 << " other plans";
  }
  // The plan read once, long ago, was forgotten: its record gets another.
  ASSERT_EQ(run(engine_, *once, PVN_REQ_READ), kOk);
  // once's plan was the least recently read, so it was dropped. Reading once again gives a new
  // plan number and still a correct result.
  EXPECT_NE(plan_of(*once), once_plan);
  EXPECT_EQ(once->error(0), kOk);
}

// The cases run in order on one engine, so later cases see earlier adds. HINT1 is added before
// NEW1, and NEW1 is first added only by the last case.
TEST_F(Requests, AddBlockChecksKeyTagTypeAndEntry) {
  const struct {
    const char *tag;
    uint8_t type;
    int16_t ipn;
    uint32_t key;
    uint16_t status;
  } cases[] = {
      {"NEW1", 1, -1, 0xFFFF, kKeyRefused},
      {"", 1, -1, kAdmin, kTagRules},
      {"A\x01", 1, -1, kAdmin, kTagRules},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", 1, -1, kAdmin, kTagTooLong},
      {"system", 1, -1, kAdmin, kBlockExists},
      {"ft101", 1, -1, kAdmin, kBlockExists},
      {"NEW1", 99, -1, kAdmin, kUnknownType},
      {"HINT1", 1, 0, kAdmin, kOk},  // FT101 is there: a free entry is taken
      {"NEW1", 1, 5000, kAdmin, kEntryTaken},
      {"NEW1", 1, -2, kAdmin, kEntryTaken},
      {"new1", 1, 20, kAdmin, kOk},
  };
  // Each case prints its tag on failure, because the refusal codes repeat across cases.
  for (const auto &c : cases) {
    EXPECT_EQ(add_block(engine_, c.tag, c.type, c.ipn, c.key), c.status) << c.tag;
  }
  Record r(3);
  const int cv = r.add("NEW1", "F_CV");
  const int tag = r.add("NEW1", "A_TAG");
  const int hint = r.add("HINT1", "F_CV");
  lookup(r);
  // NEW1 took entry 20, the entry it asked for. HINT1 asked for entry 0, which FT101 holds, and
  // was given another entry.
  EXPECT_EQ(r.address(cv).IPN, 20);
  EXPECT_EQ(r.error(hint), kOk);
  EXPECT_NE(r.address(hint).IPN, 0);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  // The last case added the block as "new1", and A_TAG reads "NEW1", so tags are stored in upper
  // case.
  EXPECT_EQ(r.text(tag), "NEW1");
  // A new block starts locked: only the administration key writes it.
  r.set<float>(cv, 5.0f);
  // The record still carries the key it was built with, 0xFFFF, so the new block's F_CV is refused
  // with kLocked until kAdmin is set.
  ASSERT_EQ(run(engine_, r, PVN_REQ_WRITE), kOk);
  EXPECT_EQ(r.error(cv), kLocked);
  r.set_key(kAdmin);
  ASSERT_EQ(run(engine_, r, PVN_REQ_WRITE), kOk);
  EXPECT_EQ(r.error(cv), kOk);
}

TEST_F(Requests, FindingAnEntryOfAnUnknownTypeAnswers1774ToLookupAndRead) {
  // The library's add: "A_FIND" with the TYPE to add is looked up and then
  // read whatever the lookup gave; the read's error is what it reports.
  for (const uint8_t type : {0, 255, 99, 149}) {
    // Each type is carried in an address given to add, with an empty tag and A_FIND. The lookup
    // returns kUnknownType, the read then reports the same error, and a direct add is refused with
    // it too.
    Record r(1);
    DbAddress a{};
    a.TYPE = type;
    r.add("", "A_FIND", &a);
    lookup(r);
    EXPECT_EQ(r.error(0), kUnknownType) << int{type};
    ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
    EXPECT_EQ(r.error(0), kUnknownType) << int{type};
    EXPECT_EQ(add_block(engine_, "NEW1", type, -1), kUnknownType) << int{type};
  }
  // A zeroed address is still unresolved.
  Record r(1);
  // No lookup runs here, so the address stays zeroed. TYPE 0 means unresolved, and the read
  // reports kUnresolved rather than kUnknownType.
  r.add("", "");
  r.layout();
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.error(0), kUnresolved);
}

TEST_F(Requests, AddFailsWhenTheTableIsFull) {
  // Replaces the demo database with one whose only table has a single entry, already taken by T1.
  // The add of type 8 is expected to answer kTableFull.
  ASSERT_EQ(engine_.load_text("[types.TX]\nentries = 1\n[[block]]\ntag = \"T1\"\ntype = \"TX\"\n", "t.pdb").status,
            kOk);
  EXPECT_EQ(add_block(engine_, "T2", 8, -1), kTableFull);
}

// A delete checks the key first, then the tag. The tag matches regardless of case, and a
// successful delete changes the PDBSN.
TEST_F(Requests, DeleteBlockClearsTheChainAroundIt) {
  const uint32_t before = engine_.pdbsn();
  EXPECT_EQ(delete_block(engine_, "FIC101", 0xFFFF), kKeyRefused);
  EXPECT_EQ(delete_block(engine_, "NOPE"), kUnresolved);
  ASSERT_EQ(delete_block(engine_, "fic101"), kOk);
  EXPECT_NE(engine_.pdbsn(), before);
  Record r(4);
  const int gone = r.add("FIC101", "F_CV");
  // The delete clears links on both sides of FIC101: FT101's A_NEXT and FV101's A_PREV both read
  // back empty.
  const int next = r.add("FT101", "A_NEXT");
  const int prev = r.add("FV101", "A_PREV");
  lookup(r);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.error(gone), kUnresolved);
  EXPECT_EQ(r.text(next), "");
  EXPECT_EQ(r.text(prev), "");
  // Deleting by address (no tag).
  Record by_address(1);
  by_address.add("", "");
  by_address.set_key(kAdmin);
  {
    // find lives only long enough to resolve FV101, and only its address is copied out.
    Record find(1);
    find.add("FV101", "");
    lookup(find);
    by_address.address(0) = find.address(0);
  }
  ASSERT_EQ(run(engine_, by_address, PVN_REQ_DELETE_BLOCK), kOk);
  Record check(1);
  check.add("FV101", "");
  lookup(check);
  EXPECT_EQ(check.error(0), kUnresolved);
}

TEST_F(Requests, ChainLinksStayConsistent) {
  Record r(3);
  const int next = r.add("SP101", "A_NEXT");
  lookup(r);
  // Reuses r for every attempt. The key is set before each write, and the item's own error is
  // returned while the request as a whole answers kOk.
  auto link = [&](const char *tag, uint32_t key) {
    r.set_key(key);
    r.set_text(next, tag);
    EXPECT_EQ(run(engine_, r, PVN_REQ_WRITE), kOk);
    return r.error(next);
  };
  auto prev_of = [&](const char *tag) {
    Record p(1);
    p.add(tag, "A_PREV");
    lookup(p);
    EXPECT_EQ(run(engine_, p, PVN_REQ_READ), kOk);
    return p.text(0);
  };
  // The key the record was built with is refused; changing a link needs the administration key.
  EXPECT_EQ(link("SP102", 0xFFFF), kKeyRefused);
  // A link to an unknown tag, or a link from a block to itself, is refused with kBadLink.
  EXPECT_EQ(link("NOPE", kAdmin), kBadLink);
  EXPECT_EQ(link("SP101", kAdmin), kBadLink);  // itself
  EXPECT_EQ(link("FIC101", kAdmin), kBadLink); // follows FT101 already
  // A lower-case target is accepted, and the target's A_PREV then names SP101.
  EXPECT_EQ(link("sp102", kAdmin), kOk);
  EXPECT_EQ(prev_of("SP102"), "SP101");
  EXPECT_EQ(link("CNT101", kAdmin), kOk);  // moving the link frees SP102
  EXPECT_EQ(prev_of("SP102"), "");
  EXPECT_EQ(prev_of("CNT101"), "SP101");
  {
    Record c(1);  // CNT101 -> SP101 would close the chain
    c.add("CNT101", "A_NEXT");
    lookup(c);
    c.set_key(kAdmin);
    c.set_text(0, "SP101");
    ASSERT_EQ(run(engine_, c, PVN_REQ_WRITE), kOk);
    EXPECT_EQ(c.error(0), kBadLink);
  }
  // Empty text unlinks, which also clears the former target's A_PREV.
  EXPECT_EQ(link("", kAdmin), kOk);
  EXPECT_EQ(prev_of("CNT101"), "");
}

// The identity check runs before any item is written, and each item is audited with the user the
// check returned. The check here accepts only one credential and refuses all others with its own
// status.
TEST_F(Requests, WriteWithIdentityIsCheckedBeforeAnythingIsWrittenAndAudited) {
  Record r(2);
  r.add("SP101", "F_CV");
  r.add("SP101", "A_DESC");
  lookup(r);
  std::vector<AuditEntry> audit;
  engine_.set_audit([&](const AuditEntry &entry) {
    audit.push_back(entry);
    return true;
  });
  engine_.set_identity_check([](const Identity &identity, std::string &user) {
    if (identity.credential != "GOODONE") return uint16_t{7301};
    user = "OPER1";
    return uint16_t{kOk};
  });
  RequestContext who;
  who.with_identity = true;
  who.identity.credential = "GOODONE";
  r.set<float>(0, 9.0f);
  r.set_text(1, "by OPER1");
  ASSERT_EQ(run(engine_, r, PVN_REQ_WRITE_IDENTITY, who), kOk);
  // The engine remembers the credential of the last write made with an identity.
  EXPECT_EQ(engine_.last_identity(), "GOODONE");
  // One audit entry per item, in item order, each naming the tag, the field, the user the check
  // returned and the outcome.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].user, "OPER1");
  EXPECT_EQ(audit[0].tag, "SP101");
  EXPECT_EQ(audit[0].field, "F_CV");
  EXPECT_EQ(audit[1].field, "A_DESC");
  EXPECT_EQ(audit[0].outcome, kOk);

  // Refused: the check's status, no item written, and still audited.
  audit.clear();
  who.identity.credential = "BADONE";
  // When the check refuses, the audit entries carry the user name that came with the request,
  // since the check set none.
  who.identity.user = "MALLORY";
  r.set<float>(0, 10.0f);
  // The request's status is the check's own refusal code, passed through unchanged.
  EXPECT_EQ(run(engine_, r, PVN_REQ_WRITE_IDENTITY, who), 7301);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].user, "MALLORY");
  EXPECT_EQ(audit[0].outcome, 7301);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  // The refused write left SP101 at the 9.0 written by the accepted one.
  EXPECT_EQ(r.get<float>(0), 9.0f);
}

// Every item is offered to the audit before anything is written. A refused entry stops the whole
// write with kNotAudited.
TEST_F(Requests, WriteWithIdentityThatCannotBeAuditedIsRefusedBeforeAnythingIsWritten) {
  Record r(2);
  r.add("SP101", "F_CV");
  r.add("SP101", "A_DESC");
  lookup(r);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  const float before = r.get<float>(0);
  engine_.set_identity_check([](const Identity &, std::string &user) {
    user = "OPER1";
    return uint16_t{kOk};
  });
  // The trail takes the first entry and fails on the second.
  int offered = 0;
  // The hook accepts the first entry and returns false from the second call on.
  engine_.set_audit([&](const AuditEntry &) { return ++offered < 2; });
  RequestContext who;
  who.with_identity = true;
  who.identity.credential = "GOODONE";
  r.set<float>(0, before + 1.0f);
  r.set_text(1, "unaudited");
  EXPECT_EQ(run(engine_, r, PVN_REQ_WRITE_IDENTITY, who), kNotAudited);
  EXPECT_EQ(offered, 2);  // every item offered, none written
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.get<float>(0), before);

  // An item the write then refuses gets an entry of its own with its error.
  std::vector<AuditEntry> audit;
  engine_.set_audit([&](const AuditEntry &entry) {
    audit.push_back(entry);
    return true;
  });
  Record bad(1);
  bad.add("SP101", "F_CV");
  lookup(bad);
  // SIZE 8 for a 4-byte float, with layout redone so the buffer matches.
  bad.address(0).SIZE = 8;  // not the field's size
  bad.layout();
  EXPECT_EQ(run(engine_, bad, PVN_REQ_WRITE_IDENTITY, who), kOk);
  EXPECT_EQ(bad.error(0), kSizeMismatch);
  // The first entry is the offer made before the write, with outcome kOk. The second entry carries
  // the size error the write then found.
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].outcome, kOk);
  EXPECT_EQ(audit[1].outcome, kSizeMismatch);
}

// An engine with no identity check refuses every identity with kIdentityRefused. The value stays
// unchanged in each case.
TEST_F(Requests, AnEngineWhoseHostInstalledNoCheckRefusesEveryIdentity) {
  // The check belongs to whoever hosts the engine; without one, no
  // identity is ever taken, whatever comes with it.
  Record r(1);
  r.add("SP101", "F_CV");
  lookup(r);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  const float before = r.get<float>(0);
  Identity full;
  full.credential = "GOODONE";
  full.user = "OPER1";
  full.has_password = true;
  Identity credential_only;
  credential_only.credential = "GOODONE";
  // Three identities: an empty one, one with a credential only, and one with a credential, a user
  // and a password.
  for (const Identity &identity : {Identity{}, credential_only, full}) {
    SCOPED_TRACE(identity.credential + "/" + identity.user);
  RequestContext who;
  who.with_identity = true;
    who.identity = identity;
  r.set<float>(0, before + 1.0f);
  EXPECT_EQ(run(engine_, r, PVN_REQ_WRITE_IDENTITY, who), kIdentityRefused);
  ASSERT_EQ(run(engine_, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.get<float>(0), before);
  }
}

// EngineOptions::identity_areas makes blocks whose B_AREA is 7 writable only through a write with
// identity.
TEST(SecurityAreas, BlocksOfAnIdentityAreaTakeWritesWithIdentityOnly) {
  EngineOptions options;
  options.identity_areas = {7};
  Engine engine(options);
  ASSERT_EQ(engine.load_text("[types.VLV]\nnumber = 20\nentries = 4\nfields = [\"B_AREA:1\", \"F_POS\"]\n"
                             "[[block]]\ntag = \"SAFE1\"\ntype = \"VLV\"\nB_AREA = 7\n"
                             "[[block]]\ntag = \"OPEN1\"\ntype = \"VLV\"\nB_AREA = 2\n",
                             "areas.pdb")
                .status,
            kOk);
  // This check accepts any identity, so the test shows the area rule rather than the check.
  engine.set_identity_check([](const Identity &, std::string &user) {
    user = "OPER1";
    return uint16_t{kOk};
  });
  Record r(3);
  r.add("SAFE1", "F_POS");
  r.add("OPEN1", "F_POS");
  r.add("SAFE1", "B_AREA");
  ASSERT_EQ(run(engine, r, PVN_REQ_LOOKUP), kOk);
  r.layout();
  r.set<float>(0, 50.0f);
  r.set<float>(1, 50.0f);
  // Tries to move SAFE1 out of area 7 by writing its B_AREA.
  r.set<uint8_t>(2, 2);
  // A plain write: the area's block is refused, the other written, and
  // the area itself is the administration's to change.
  ASSERT_EQ(run(engine, r, PVN_REQ_WRITE), kOk);
  EXPECT_EQ(r.error(0), kIdentityRequired);
  EXPECT_EQ(r.error(1), kOk);
  EXPECT_EQ(r.error(2), kIdentityRequired);
  RequestContext who;
  who.with_identity = true;
  who.identity.credential = "GOODONE";
  // With an identity, SAFE1's F_POS is written. B_AREA still needs the administration key, and the
  // record's default key is refused, so SAFE1 stays in area 7.
  ASSERT_EQ(run(engine, r, PVN_REQ_WRITE_IDENTITY, who), kOk);
  EXPECT_EQ(r.error(0), kOk);
  EXPECT_EQ(r.error(2), kKeyRefused);
  ASSERT_EQ(run(engine, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.get<float>(0), 50.0f);
  EXPECT_EQ(r.get<uint8_t>(2), 7);
}

// Each test copies the demo database into a temporary directory and points
// EngineOptions::directory at it. plant.pdb is the engine's own file, and file names in requests
// resolve within that directory.
class SaveReload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(test::demo_path(), dir_.path() + "/plant.pdb");
    EngineOptions options;
    options.directory = dir_.path();
    engine_ = std::make_unique<Engine>(options);
    ASSERT_EQ(engine_->load_file(dir_.path() + "/plant.pdb").status, kOk);
  }

  // set_file overwrites the FMS list with the file type and name, so the record carries no items.
  // The session tells apart callers of the reload phases.
  uint16_t file_request(uint8_t request, const std::string &name, const char *type = "PDB",
                        uint64_t session = 1) {
    Record r(1);
    r.set_file(type, name);
    r.node()->request = request;
    RequestContext context;
    context.session = session;
    return localdb::handle_record(*engine_, r.node(), context);
  }

  uint16_t reload(const std::string &name) {
    // A reload is three requests in order: 9 begins it, then 8, then 10. The first status other
    // than kOk stops the sequence and is returned.
    if (uint16_t s = file_request(9, name); s != kOk) return s;
    if (uint16_t s = file_request(8, name); s != kOk) return s;
    return file_request(10, name);
  }

  float read_float(const char *tag) {
    Record r(1);
    r.add(tag, "F_CV");
    EXPECT_EQ(run(*engine_, r, PVN_REQ_LOOKUP), kOk);
    r.layout();
    EXPECT_EQ(run(*engine_, r, PVN_REQ_READ), kOk);
    // -1 stands for a failed read, such as a tag the reloaded database no longer has.
    return r.error(0) == kOk ? r.get<float>(0) : -1.0f;
  }

  void write_float(const char *tag, float v) { test::write_float(*engine_, tag, v); }

  // dir_ is declared before engine_, so the engine is destroyed before the temporary directory.
  test::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SaveReload, SavedDatabaseReloadsWithItsValuesAndANewPdbsn) {
  int stamps = 0;
  // The hook counts completed reloads; exactly one must run.
  engine_->set_reload_hook([&] { ++stamps; });
  write_float("SP101", 33.5f);
  // Request 7 writes copy.pdb, holding 33.5. The later write of 1.0 and the EXTRA block exist only
  // in memory.
  ASSERT_EQ(file_request(7, "copy.pdb"), kOk);
  write_float("SP101", 1.0f);
  ASSERT_EQ(add_block(*engine_, "EXTRA", 5, -1), kOk);
  const uint32_t before = engine_->pdbsn();
  ASSERT_EQ(reload("copy.pdb"), kOk);
  EXPECT_EQ(read_float("SP101"), 33.5f);
  EXPECT_EQ(read_float("EXTRA"), -1.0f);  // added after the save
  EXPECT_NE(engine_->pdbsn(), before);
  EXPECT_EQ(stamps, 1);
}

TEST_F(SaveReload, TheOwnFileStaysTheConfiguredOneAfterAReloadOfAnother) {
  // Saves a backup and keeps its bytes, so the later save under an empty name can be shown not to
  // touch it.
  ASSERT_EQ(file_request(7, "backup.pdb"), kOk);
  std::string backup;
  ASSERT_EQ(read_file(dir_.path() + "/backup.pdb", backup), kOk);
  ASSERT_EQ(reload("backup.pdb"), kOk);
  // Reloading backup.pdb leaves the database's own file as plant.pdb.
  EXPECT_EQ(engine_->inspect([](const Database &db) { return db.file; }), dir_.path() + "/plant.pdb");
  // An empty name saves over the node's own file, not over the backup.
  write_float("SP101", 7.0f);
  ASSERT_EQ(file_request(7, ""), kOk);
  std::string after;
  ASSERT_EQ(read_file(dir_.path() + "/backup.pdb", after), kOk);
  EXPECT_EQ(after, backup);
  // An empty name reloads the own file, which holds the 7.0 just saved. Reloading it by name gives
  // the same result.
  ASSERT_EQ(reload(""), kOk);
  EXPECT_EQ(read_float("SP101"), 7.0f);
  ASSERT_EQ(reload("plant.pdb"), kOk);
  EXPECT_EQ(read_float("SP101"), 7.0f);
}

TEST_F(SaveReload, PathsOutsideTheDirectoryAndOtherFileTypesAreRefused) {
  // Parent steps, absolute paths and names that climb out through a subdirectory are all refused,
  // for both saving and reloading. No file appears beside the directory.
  for (const char *name : {"../escape.pdb", "/tmp/escape.pdb", "sub/../../escape.pdb"}) {
    EXPECT_EQ(file_request(7, name), kPathRefused) << name;
    EXPECT_EQ(reload(name), kPathRefused) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_.path()).parent_path() / "escape.pdb"));
  // Only the PDB file type is taken.
  EXPECT_EQ(file_request(7, "x.pdb", "CSV"), kBadFileType);
  EXPECT_EQ(reload("missing.pdb"), kFileUnreadable);
  // An engine with no configured directory refuses every file name.
  Engine no_directory;
  Record r(1);
  r.set_file("PDB", "x.pdb");
  r.node()->request = PVN_REQ_SAVE;
  EXPECT_EQ(localdb::handle_record(no_directory, r.node()), kPathRefused);
}

TEST_F(SaveReload, AFailedReloadLeavesTheDatabaseAsItWas) {
  {
    // F_NOPE on the file's fourth line is an unknown field. The logged message locates it as
    // bad.pdb:4:1.
    std::ofstream bad(dir_.path() + "/bad.pdb");
    bad << "[[block]]\ntag = \"X\"\ntype = \"AI\"\nF_NOPE = 1\n";
  }
  std::string logged;
  engine_->set_log([&](const std::string &m) { logged = m; });
  write_float("SP101", 5.0f);
  const uint32_t before = engine_->pdbsn();
  EXPECT_EQ(reload("bad.pdb"), kFileMalformed);
  EXPECT_NE(logged.find("bad.pdb:4:1:"), std::string::npos) << logged;
  EXPECT_EQ(engine_->last_message(), logged);
  // A failed reload keeps the old PDBSN and values.
  EXPECT_EQ(engine_->pdbsn(), before);
  EXPECT_EQ(read_float("SP101"), 5.0f);
  // The reload ended: its last phase has nothing to put in place.
  EXPECT_EQ(file_request(10, ""), kNoReload);
}

TEST_F(SaveReload, ReloadPhasesMustComeInOrderAndPerSession) {
  // Phases 8 and 10 need a reload that phase 9 began.
  EXPECT_EQ(file_request(8, "plant.pdb"), kNoReload);
  EXPECT_EQ(file_request(10, "plant.pdb"), kNoReload);
  ASSERT_EQ(file_request(9, "plant.pdb", "PDB", 1), kOk);
  EXPECT_EQ(file_request(8, "plant.pdb", "PDB", 2), kNoReload);  // another caller
  ASSERT_EQ(file_request(8, "plant.pdb", "PDB", 1), kOk);
  EXPECT_EQ(file_request(10, "plant.pdb", "PDB", 2), kNoReload);
  // Only the session that began the reload can finish it.
  EXPECT_EQ(file_request(10, "plant.pdb", "PDB", 1), kOk);
}

}  // namespace
}  // namespace pvn::pdb

namespace pvn::pdb {
namespace {

// Every change of the database or its file asks the same question of the
// key, whichever request carries it; the node server can withhold
// administration from a caller whatever its key.
TEST(Administration, EveryChangeIsCheckedTheSameWay) {
  // Six kinds of change, each tried with four key-and-context pairs. Every combination has its own
  // directory and engine, so no change carries over to the next.
  enum Change { kAdd, kDelete, kAdminField, kLockedBlock, kSave, kReload };
  constexpr uint32_t kWrong = 0x12345678;
  // A refusal status that the caller's context brings in; the engine must return it in place of
  // kKeyRefused.
  constexpr uint16_t kWithheld = kAdminOff;
  const struct {
    uint32_t key;
    uint16_t refusal;  // the caller's context
    bool allowed;
  } keys[] = {
      {kAdmin, 0, true},
      {kWrong, 0, false},
      {kDefaultGroupKey, 0, false},
      {kAdmin, kWithheld, false},
  };
  for (const Change change : {kAdd, kDelete, kAdminField, kLockedBlock, kSave, kReload}) {
    for (const auto &k : keys) {
      test::TempDir dir;
      std::filesystem::copy_file(test::demo_path(), dir.path() + "/plant.pdb");
      EngineOptions options;
      options.directory = dir.path();
      Engine engine(options);
      ASSERT_EQ(engine.load_file(dir.path() + "/plant.pdb").status, kOk);
      // The LOCKED block exists only for the locked-block case; it is added with kAdmin before
      // each combination.
      ASSERT_EQ(add_block(engine, "LOCKED", 1, -1), kOk);  // a new block starts locked

      // The Request is built directly with one item, bypassing Record and the local shell, so
      // every change reaches Engine::handle in the same form.
      char tag[Record::kNameSize] = {}, field[Record::kNameSize] = {};
      char *tags[] = {tag}, *fields[] = {field};
      DbAddress address{};
      uint16_t error = 0;
      uint8_t data[8] = {};
      Request r;
      r.key = k.key;
      r.count = 1;
      r.tags = tags;
      r.fields = fields;
      r.addresses = &address;
      r.errors = &error;
      // Resolves the item through a Record lookup and copies its address. The item then gets an
      // 8-byte zeroed buffer with bufsize set to the field's SIZE.
      auto resolve = [&](const char *t, const char *f) {
        Record look(1);
        look.add(t, f);
        ASSERT_EQ(run(engine, look, PVN_REQ_LOOKUP), kOk);
        address = look.address(0);
        r.data = data;
        r.bufsize = static_cast<uint32_t>(address.SIZE);
      };
      switch (change) {
        case kAdd:
          r.code = PVN_REQ_ADD_BLOCK;
          std::strcpy(tag, "NEW1");
          std::strcpy(field, "A_FIND");
          address = DbAddress{kMachBytes, 1, -1, kBlockFid, 0, 0};
          break;
        case kDelete:
          r.code = PVN_REQ_DELETE_BLOCK;
          std::strcpy(tag, "FT101");
          std::strcpy(field, "B_SCAN");
          break;
        case kAdminField:
          r.code = PVN_REQ_WRITE;
          resolve("FT101", "A_LOCK");
          break;
        case kLockedBlock:
          r.code = PVN_REQ_WRITE;
          resolve("LOCKED", "F_CV");
          break;
        case kSave:
          // Saving and reloading start from an empty Request, so only the code, key and file
          // parameters reach the engine.
          r = Request{};
          r.code = PVN_REQ_SAVE;
          r.key = k.key;
          r.file_type = "PDB";
          r.file_name = "copy.pdb";
          break;
        case kReload:
          r = Request{};
          r.code = 9;  // a reload begins
          r.key = k.key;
          r.file_type = "PDB";
          break;
      }
      RequestContext context;
      context.admin_refusal = k.refusal;
      const uint16_t status = engine.handle(r, context);
      // A write reports per item, so its outcome is the item error; the other changes report
      // through the request status.
      const uint16_t outcome = r.code == PVN_REQ_WRITE ? error : status;
      const std::string what = "change " + std::to_string(change) + ", key " + std::to_string(k.key) +
                               ", refusal " + std::to_string(k.refusal);
      if (k.allowed) {
        EXPECT_EQ(outcome, kOk) << what;
        EXPECT_TRUE(r.admin_granted) << what;
      } else {
        // A locked block always gives kLocked. Otherwise a refusal from the context wins over
        // kKeyRefused.
        const uint16_t expected = change == kLockedBlock ? uint16_t{kLocked}
                                  : k.refusal != 0       ? k.refusal
                                                         : uint16_t{kKeyRefused};
        EXPECT_EQ(outcome, expected) << what;
        EXPECT_FALSE(r.admin_granted) << what;
      }
      // Adding, deleting, saving and reloading ask for administration
      // whatever the key; a write asks with any key but the default one.
      const bool asks = (change != kAdminField && change != kLockedBlock) || k.key != kDefaultGroupKey;
      // admin_refused is set only when the key was refused and the context withheld nothing;
      // admin_withheld marks the context's refusal.
      EXPECT_EQ(r.admin_refused, k.refusal == 0 && !k.allowed && asks) << what;
      EXPECT_EQ(r.admin_withheld, k.refusal != 0 && asks) << what;
      // copy.pdb exists only after an allowed save. A refused save writes nothing, and no other
      // change creates the file.
      EXPECT_EQ(std::filesystem::exists(dir.path() + "/copy.pdb"), change == kSave && k.allowed) << what;
    }
  }
}

}  // namespace
}  // namespace pvn::pdb
