// Adding and deleting blocks as the transport sees it: the tag rules, the
// existence test, "A_FIND", the add and delete requests, off scan, and the
// repair of the block chain.
#include <cstring>
#include <string>

#include "tests/database/admin_fixture.h"
#include "tests/support/test_text.h"

namespace pvn::test {
namespace {

using Lines = std::vector<std::string>;

// Every test starts with each B_SCAN read answering 0, so an off-scan poll sees the flag down at
// once and stops after one read. The helpers build the expected trace. In a trace line the leading
// number is the request kind: 1 lookup, 2 read, 3 write, 5 delete and 6 add, followed by the
// tag.field items.
class Blocks : public Admin {
 protected:
  void SetUp() override {
    Admin::SetUp();
    scripted::set_default_value("B_SCAN", {0});
  }
  // "A_FIND": where a new block goes (IPN, FID, INDEX, SIZE).
  static std::vector<uint8_t> find_reply(int16_t ipn, int16_t size) {
    // Eight bytes, with IPN in the first two and SIZE in the last two, while FID and INDEX stay
    // zero. find_reply(12, 1836) places the new block at IPN 12 with 1836 bytes, and both numbers
    // are expected back in the add request.
    std::vector<uint8_t> out(8, 0);
    std::memcpy(&out[0], &ipn, 2);
    std::memcpy(&out[6], &size, 2);
    return out;
  }
  // The five requests of an off-scan whose flag drops on the first poll: the scan state's lookup
  // and read, the B_SCAN lookup, the write, and one read.
  static Lines offscan(const std::string &tag) {
    return {"1 .A_SACST", "2 .A_SACST", "1 " + tag + ".B_SCAN", "3 " + tag + ".B_SCAN",
            "2 " + tag + ".B_SCAN"};
  }
  static Lines join(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Gives the first request sent with this code, or null. A case can then ask whether an add went
  // out at all.
  static const scripted::Request *find(const std::vector<scripted::Request> &sent, uint8_t code) {
    for (const auto &r : sent)
      if (r.code == code) return &r;
    return nullptr;
  }
};

TEST_F(Blocks, TagNameRules) {
  const std::string letter = std::string("PUMP") + test_text::kLetterBeyondAscii;
  const std::string no_letter = std::string("AB") + test_text::kByteThatIsNoLetter;
  // The tag is judged before any request is sent. A wrong form gives 1205 and more than 30 bytes
  // gives 1227. Text between apostrophes is not checked, as long as the apostrophes close.
  struct Case {
    const char *tag;
    uint16_t rule;  // 0: accepted, the add goes out
  } cases[] = {
      {"", 1205},
      {"12", 1205},
      {"1.5", 1205},
      {"1.", 1205},
      {"A.B", 1205},
      {"'A.B'", 0},       // a quoted run is not examined
      {"X'.: *'Y", 0},
      {"'AB", 1205},      // an apostrophe left open
      {"AB'", 1205},
      {"123A", 0},
      {"_AB", 1205},      // the first character
      {"-AB", 1205},
      {"A_B", 0},         // the language library's name letters
      {"A B", 1205},
      {"AB-!<>#%$&/\\|[]", 0},
      {letter.c_str(), 0},   // a letter beyond ASCII
      {no_letter.c_str(), 1205},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCD", 0},     // 30 bytes
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", 1227},  // 31
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN", 1227},  // 40, cut to 32
      {"123456789012345678901234567890123", 1205},  // a number before its length
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tag);
    // This clears the requests so that the check below sees only this case's requests.
    scripted::clear_requests();
    EXPECT_EQ(pvn_add_block_no_tagname_lookup("N1", c.tag, 3), c.rule);
    // An add request is sent exactly when the tag passes, and never for a rejected one.
    EXPECT_EQ(find(scripted::requests(), PVN_REQ_ADD_BLOCK) != nullptr, c.rule == 0);
  }
}

TEST_F(Blocks, AddFindsAPlaceAddsUpperCasedAndUnlocks) {
  scripted::set_default_value("A_FIND", find_reply(12, 1836));
  // The tag lookup failing with PVN_E_NOT_LOOKED_UP is what lets the add go on. A lookup that
  // succeeds ends it with PVN_E_BLOCK_EXISTS.
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));  // the tag is free
  EXPECT_EQ(pvn_add_block("N1", "pump1", 3), 0);
  // The tag goes out upper-cased. The add request carries the A_FIND field, and the unlock is the
  // lookup and write of A_UNLOC.
  EXPECT_EQ(trace(), (Lines{"1 PUMP1.", "1 .A_FIND", "2 .A_FIND", "6 PUMP1.A_FIND",
                            "1 PUMP1.A_UNLOC", "3 PUMP1.A_UNLOC"}));
  auto sent = scripted::requests();
  EXPECT_EQ(sent[1].items[0].address.TYPE, 3);  // the type goes out with "A_FIND"
  // Request 3 is the add: its address joins the caller's type with the IPN and SIZE from the
  // A_FIND reply.
  const DbAddress &added = sent[3].items[0].address;
  EXPECT_EQ(added.TYPE, 3);
  EXPECT_EQ(added.IPN, 12);
  EXPECT_EQ(added.SIZE, 1836);
  // Every request of an add uses the admin key.
  for (const auto &r : sent) EXPECT_EQ(r.key, kAdminKey);
  // Request 5 is the unlock write, which carries an eight-byte empty text.
  EXPECT_EQ(sent[5].data, scripted::text_of("", 8));
}

TEST_F(Blocks, AddStopsAtTheFirstFailure) {
  struct Case {
    const char *name;
    std::vector<Answer> answers;
    uint16_t status;
    Lines sent;
  } cases[] = {
      {"tag exists", {Answer()}, PVN_E_BLOCK_EXISTS, {"1 PUMP1."}},
      {"node down", {Answer().with_status(1601)}, 1601, {"1 PUMP1."}},
      {"table full",
       {Answer().error(0, 1750), Answer(), Answer().error(0, 1777)},
       1777,
       {"1 PUMP1.", "1 .A_FIND", "2 .A_FIND"}},
      {"add refused",
       {Answer().error(0, 1750), Answer(), Answer(), Answer().error(0, 1791)},
       1791,
       {"1 PUMP1.", "1 .A_FIND", "2 .A_FIND", "6 PUMP1.A_FIND"}},
      {"unlock refused",  // the block stays added
       {Answer().error(0, 1750), Answer(), Answer(), Answer(), Answer(), Answer().error(0, 1775)},
       1775,
       {"1 PUMP1.", "1 .A_FIND", "2 .A_FIND", "6 PUMP1.A_FIND", "1 PUMP1.A_UNLOC",
        "3 PUMP1.A_UNLOC"}},
  };
  // Each case queues one answer per request, up to and including the failing one. The status
  // returned is that answer's error or status.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted::clear_requests();
    for (const auto &a : c.answers) scripted::answer("N1", a);
    EXPECT_EQ(pvn_add_block("N1", "PUMP1", 3), c.status);
    EXPECT_EQ(trace(), c.sent);
    // No queued answer is left over, so the add sent neither fewer nor more requests than the case
    // lists.
    EXPECT_EQ(scripted::unused_answers(), 0u);
  }
}

TEST_F(Blocks, FindReplyLargerThanAnAddressIsRefused) {
  // Eight bytes fit from IPN to the end of an address.
  scripted::set_default_address("A_FIND", address_of(PVN_MACH_TEXT, 3, 0, 8220, 10));
  // The A_FIND read still goes out, but its ten-byte reply is refused before any add is sent.
  EXPECT_EQ(pvn_add_block_no_tagname_lookup("N1", "PUMP1", 3), PVN_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(trace(), (Lines{"1 .A_FIND", "2 .A_FIND"}));
}

TEST_F(Blocks, AddWithoutTagLookupLeavesTheExistingTagToTheNode) {
  scripted::answer("N1", Answer());
  scripted::answer("N1", Answer());
  // With no tag lookup, an existing tag shows up only as the node's error on the add itself.
  scripted::answer("N1", Answer().error(0, PVN_E_BLOCK_EXISTS));
  EXPECT_EQ(pvn_add_block_no_tagname_lookup("N1", "PUMP1", 3), PVN_E_BLOCK_EXISTS);
  EXPECT_EQ(trace(), (Lines{"1 .A_FIND", "2 .A_FIND", "6 PUMP1.A_FIND"}));
}

TEST_F(Blocks, DeleteWithoutRelinkTakesOffScanAndDeletes) {
  EXPECT_EQ(pvn_delete_block("N1", "pump1", 0), 0);
  // Requests 0 and 1 read the block's scan flag before the off-scan. Requests 2 to 6 are the
  // off-scan, and request 7 is the delete.
  EXPECT_EQ(trace(), join(join({"1 PUMP1.B_SCAN", "2 PUMP1.B_SCAN"}, offscan("PUMP1")),
                          {"5 PUMP1.B_SCAN"}));
  auto sent = scripted::requests();
  EXPECT_EQ(sent[0].key, kAdminKey);
  // The off-scan write has a key of its own, not the admin key used around it.
  EXPECT_EQ(sent[5].key, 0x76381D20u);  // the off-scan write
  EXPECT_EQ(sent[7].key, kAdminKey);    // the delete
}

TEST_F(Blocks, DeleteWithRelinkGivesThePreviousBlockTheNextOne) {
  scripted::set_default_value("A_NEXT", scripted::text_of("NEXT3", 31));
  scripted::set_default_value("A_PREV", scripted::text_of("prev1", 31));
  // A relink flag of 1 makes the delete also read A_NEXT and A_PREV. It then points the previous
  // block at the next one.
  EXPECT_EQ(pvn_delete_block("N1", "MID2", 1), 0);
  // The previous block is taken off scan, locked and given B_SINIT, just as pvn_block_lock does.
  // Its name is used as read, in lower case.
  Lines lock_prev = join(offscan("prev1"), {"1 prev1.A_LOCK", "3 prev1.A_LOCK",
                                            "1 prev1.B_SINIT", "3 prev1.B_SINIT"});
  Lines expected = join({"1 MID2.B_SCAN", "2 MID2.B_SCAN"}, offscan("MID2"));
  // B_SCAN, A_NEXT and A_PREV go in one request each for the lookup, the read and the delete.
  expected = join(expected, {"1 MID2.B_SCAN MID2.A_NEXT MID2.A_PREV",
                             "2 MID2.B_SCAN MID2.A_NEXT MID2.A_PREV",
                             "5 MID2.B_SCAN MID2.A_NEXT MID2.A_PREV"});
  expected = join(join(expected, lock_prev), {"1 prev1.A_NEXT", "3 prev1.A_NEXT",
                                              "1 prev1.A_UNLOC", "3 prev1.A_UNLOC"});
  EXPECT_EQ(trace(), expected);
  auto sent = scripted::requests();
  // Counting back from the end, the unlock's write and lookup come last, so the third-last request
  // is the A_NEXT write. It carries the deleted block's A_NEXT, all 31 bytes.
  EXPECT_EQ(sent[sent.size() - 3].data, scripted::text_of("NEXT3", 31));
  EXPECT_EQ(sent[sent.size() - 3].key, kAdminKey);
}

TEST_F(Blocks, NoRepairForTheFirstBlockOrABlockThatIsItsOwnPredecessor) {
  for (const char *previous : {"", "mid2"}) {
    SCOPED_TRACE(previous);
    scripted::clear_requests();
    // An empty A_PREV marks the first block of the chain. "mid2" names the block itself, compared
    // without regard to case.
    scripted::set_default_value("A_PREV", scripted::text_of(previous, 31));
    EXPECT_EQ(pvn_delete_block("N1", "MID2", 1), 0);
    // The delete is the last request, so no block is locked or relinked.
    EXPECT_EQ(trace().back(), "5 MID2.B_SCAN MID2.A_NEXT MID2.A_PREV");
  }
}

TEST_F(Blocks, DeleteStopsAtTheFirstFailure) {
  struct Case {
    const char *name;
    std::vector<Answer> answers;
    uint16_t status;
    size_t requests;
  } cases[] = {
      {"no such block", {Answer().error(0, PVN_E_NOT_LOOKED_UP)}, PVN_E_NOT_LOOKED_UP, 1},
      {"off scan refused",
       {Answer(), Answer(), Answer(), Answer(), Answer(), Answer().error(0, 1775)}, 1775, 6},
      {"delete refused",
       {Answer(), Answer(), Answer(), Answer(), Answer(), Answer(), Answer(), Answer().error(0, 1776)},
       1776, 8},
  };
  // The count includes the failing request. Six ends at the off-scan write and eight at the
  // delete, after the poll read.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted::clear_requests();
    for (const auto &a : c.answers) scripted::answer("N1", a);
    EXPECT_EQ(pvn_delete_block("N1", "MID2", 0), c.status);
    EXPECT_EQ(scripted::request_count(), c.requests);
  }
}

// A delete that the node refuses puts a block that was on scan back on
// scan: a wrong key or a locked block changes nothing.
TEST_F(Blocks, RefusedDeleteLeavesTheBlockOnScan) {
  scripted::answer("N1", Answer());                        // the lookup
  scripted::answer("N1", Answer().value(0, uint8_t{1}));   // on scan
  for (int i = 0; i < 5; ++i) scripted::answer("N1", Answer());  // off scan, confirmed
  scripted::answer("N1", Answer().error(0, 1775));         // the delete
  EXPECT_EQ(pvn_delete_block("N1", "MID2", 0), 1775);
  const Lines sent = trace();
  ASSERT_FALSE(sent.empty());
  // Once the delete is refused, the final request writes the value 1, read at the start, back into
  // B_SCAN.
  EXPECT_EQ(sent.back(), "3 MID2.B_SCAN");
  EXPECT_EQ(scripted::requests().back().data, std::vector<uint8_t>{1});
}

TEST_F(Blocks, FailedLockOfThePreviousBlockEndsTheRepair) {
  scripted::set_default_value("A_PREV", scripted::text_of("PREV1", 31));
  // Ten answers: the scan flag (2), the off-scan (5), and the lookup, read and delete of MID2 (3).
  for (int i = 0; i < 10; ++i) scripted::answer("N1", Answer());  // up to the delete
  scripted::answer("N1", Answer());  // PREV1's scan state
  scripted::answer("N1", Answer());
  scripted::answer("N1", Answer().error(0, PVN_E_NOT_LOOKED_UP));  // PREV1.B_SCAN
  // The error from the previous block's off-scan is returned even though MID2 is already deleted.
  // No lock, A_NEXT write or unlock follows.
  EXPECT_EQ(pvn_delete_block("N1", "MID2", 1), PVN_E_NOT_LOOKED_UP);
  EXPECT_EQ(trace().back(), "1 PREV1.B_SCAN");
}

TEST_F(Blocks, NullNamesGive100) {
  EXPECT_EQ(pvn_add_block(nullptr, "A", 3), 100);
  EXPECT_EQ(pvn_add_block("N1", nullptr, 3), 100);
  EXPECT_EQ(pvn_add_block_no_tagname_lookup("N1", nullptr, 3), 100);
  EXPECT_EQ(pvn_delete_block("N1", nullptr, 1), 100);
  // A null node or tag gives 100 before any request is sent.
  EXPECT_EQ(scripted::request_count(), 0u);
}

}  // namespace
}  // namespace pvn::test
