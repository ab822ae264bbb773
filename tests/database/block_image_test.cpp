// Whole block images as the transport sees them: the segment count, one
// request per 1024-byte segment, the "B_PART" bracket of a write, the
// legacy "B_BLOCK", and buffers that do not fit the image.
#include <cstring>

#include "tests/database/admin_fixture.h"

namespace pvn::test {
namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Bytes per segment; each segment request moves exactly this many.
constexpr size_t kSeg = 1024;

class BlockImage : public Admin {
 protected:
  void SetUp() override {
    Admin::SetUp();
    // Both count items answer 3 by default, so an unscripted block has a 3072-byte image.
    scripted::set_default_value("B_NSEGZ", bytes_of(int16_t{3}));
    scripted::set_default_value("B_NSEGS", bytes_of(int16_t{3}));
  }
  // Queues n empty answers for node N1, taken in order by the next n requests.
  static void defaults(int n) {
    for (int i = 0; i < n; ++i) scripted::answer("N1", Answer());
  }
  // An answer whose first value is one full segment of a single byte, so each segment's place in
  // the buffer shows which answer landed there.
  static Answer segment(uint8_t fill) {
    Answer a;
    a.values[0] = Bytes(kSeg, fill);
    return a;
  }
  // Answers for a read of a 3-segment block named by its tag.
  static void script_read() {
    defaults(4);  // tag lookup, count lookup and read, segment lookup
    for (uint8_t k = 0; k < 3; ++k) scripted::answer("N1", segment(0x10 + k));
  }
  static Bytes image(size_t segments) {
    Bytes out(segments * kSeg);
    // Each byte mixes its segment index with its position mod 7: byte 1025 is 1 + 0x20 + 3 = 0x24.
    // A segment sent from the wrong offset therefore shows in the comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i / kSeg + 0x20 + i % 7);
    return out;
  }
  // Code 1 lookups precede the code 2 reads on the same item; the tag lookup has no field, and the
  // pseudo-field items have no tag.
  const Lines kReadByTag = {"1 FT101.", "1 .B_NSEGZ", "2 .B_NSEGZ", "1 .B_SEG",
                            "2 .B_SEG", "2 .B_SEG", "2 .B_SEG"};
};

TEST_F(BlockImage, ReadTakesEachSegmentIntoItsPlace) {
  script_read();
  // 16 spare bytes of 0xEE show that the read stops at the end of the 3072-byte image.
  Bytes buffer(3 * kSeg + 16, 0xEE);
  EXPECT_EQ(pvn_read_block("N1", "ft101", nullptr, buffer.data(), buffer.size()), 0);
  EXPECT_EQ(trace(), kReadByTag);
  auto sent = scripted::requests();
  EXPECT_EQ(sent[1].items[0].address.IPN, 7);  // the count item carries the block's address
  for (int k = 0; k < 3; ++k) {
    // Requests 4 to 6 are the segment reads, one per segment, each with its index and a size of
    // 1024.
    const DbAddress &a = sent[4 + k].items[0].address;
    EXPECT_EQ(a.INDEX, k);
    EXPECT_EQ(a.SIZE, 1024);
    EXPECT_EQ(buffer[k * kSeg], 0x10 + k);
    EXPECT_EQ(buffer[k * kSeg + kSeg - 1], 0x10 + k);
  }
  EXPECT_EQ(buffer[3 * kSeg], 0xEE);  // beyond the image: untouched
}

TEST_F(BlockImage, GivenAddressSkipsTheTagLookupAndReadsTheSameImage) {
  script_read();
  Bytes by_tag(3 * kSeg);
  ASSERT_EQ(pvn_read_block("N1", "FT101", nullptr, by_tag.data(), by_tag.size()), 0);
  scripted::clear_requests();
  // Only three empty answers are needed now: without the tag lookup, just the count lookup, the
  // count read and the segment lookup remain.
  defaults(3);
  for (uint8_t k = 0; k < 3; ++k) scripted::answer("N1", segment(0x10 + k));
  const DbAddress block = address_of(PVN_MACH_TEXT, 3, 7, 0, 0);
  Bytes by_address(3 * kSeg);
  EXPECT_EQ(pvn_read_block("N1", nullptr, &block, by_address.data(), by_address.size()), 0);
  // The same trace as the read by tag, minus its first line.
  EXPECT_EQ(trace(), Lines(kReadByTag.begin() + 1, kReadByTag.end()));
  EXPECT_EQ(by_address, by_tag);
}

TEST_F(BlockImage, WriteOpensSendsEverySegmentAndCloses) {
  Bytes img = image(3);
  EXPECT_EQ(pvn_write_block("N1", "FT101", nullptr, img.data(), img.size()), 0);
  // After the count, B_SEG and B_PART are looked up, B_PART is written open, the three segments
  // are written, and B_PART is written closed.
  EXPECT_EQ(trace(), (Lines{"1 FT101.", "1 .B_NSEGZ", "2 .B_NSEGZ", "1 FT101.B_SEG",
                            "1 FT101.B_PART", "3 FT101.B_PART", "3 FT101.B_SEG",
                            "3 FT101.B_SEG", "3 FT101.B_SEG", "3 FT101.B_PART"}));
  auto sent = scripted::requests();
  // From request 3 on, every lookup and write carries the admin key.
  for (size_t i = 3; i < sent.size(); ++i) EXPECT_EQ(sent[i].key, kAdminKey) << i;
  // A value of 1 opens the part, and 0 in the last request closes it.
  EXPECT_EQ(sent[5].data, Bytes{1});
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(sent[6 + k].items[0].address.INDEX, k);
    EXPECT_EQ(sent[6 + k].data, Bytes(img.begin() + k * kSeg, img.begin() + (k + 1) * kSeg));
  }
  EXPECT_EQ(sent[9].data, Bytes{0});
}

TEST_F(BlockImage, BufferThatDoesNotFitTheImageMovesNoSegment) {
  struct Case {
    const char *name;
    bool write;
    size_t size;
  } cases[] = {
      {"read 3071", false, 3 * kSeg - 1},
      {"write 3071", true, 3 * kSeg - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted::clear_requests();
    // 3071 bytes is one short of 3 * 1024. The call fails after reading the count and before any
    // segment, so the buffer keeps its 0xEE.
    Bytes buffer(c.size, 0xEE);
    uint16_t status = c.write ? pvn_write_block("N1", "FT101", nullptr, buffer.data(), c.size)
                              : pvn_read_block("N1", "FT101", nullptr, buffer.data(), c.size);
    EXPECT_EQ(status, PVN_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(trace(), (Lines{"1 FT101.", "1 .B_NSEGZ", "2 .B_NSEGZ"}));
    EXPECT_EQ(buffer, Bytes(c.size, 0xEE));
  }
}

TEST_F(BlockImage, WriteFromALargerBufferSendsOnlyTheImage) {
  // A caller that reads into a generous buffer writes the same buffer back.
  Bytes buffer = image(4);
  EXPECT_EQ(pvn_write_block("N1", "FT101", nullptr, buffer.data(), buffer.size()), 0);
  auto sent = scripted::requests();
  // Ten requests, as for a 3072-byte buffer: the count decides how much is sent, not the buffer
  // size.
  ASSERT_EQ(sent.size(), 10u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(sent[6 + k].items[0].address.INDEX, k);
    EXPECT_EQ(sent[6 + k].data, Bytes(buffer.begin() + k * kSeg, buffer.begin() + (k + 1) * kSeg));
  }
  EXPECT_EQ(sent[9].data, Bytes{0});  // closed after segment 2: nothing of the fourth kilobyte
}

TEST_F(BlockImage, CountOfZeroOrBelowNamesNoImage) {
  for (int16_t count : {int16_t{0}, int16_t{-1}}) {
    SCOPED_TRACE(count);
    // A count of 0 or below gives PVN_E_BUFFER_TOO_SMALL even with a 4096-byte buffer.
    scripted::set_default_value("B_NSEGZ", bytes_of(count));
    Bytes buffer(4 * kSeg);
    EXPECT_EQ(pvn_read_block("N1", "FT101", nullptr, buffer.data(), buffer.size()),
              PVN_E_BUFFER_TOO_SMALL);
  }
}

TEST_F(BlockImage, CountWithoutSizeIsReadAsTwoBytes) {
  // The count's address has SIZE 0, yet the count is read with SIZE 2, the width of an int16.
  scripted::set_default_address("B_NSEGZ", address_of(PVN_MACH_TEXT, 3, 7, 8210, 0));
  Bytes buffer(3 * kSeg);
  EXPECT_EQ(pvn_read_block("N1", "FT101", nullptr, buffer.data(), buffer.size()), 0);
  EXPECT_EQ(scripted::requests()[2].items[0].address.SIZE, 2);
}

TEST_F(BlockImage, SegmentCountFallsBackToNsegsAndThenToTheLegacyBlock) {
  struct Case {
    const char *name;
    uint16_t nsegz, nsegs;
    bool write;
    size_t size;
    uint16_t status;
    Lines after_count;
  } cases[] = {
      {"nsegz unresolved", 1750, 0, false, 3 * kSeg, 0,
       {"1 .B_NSEGS", "2 .B_NSEGS", "1 .B_SEG", "2 .B_SEG", "2 .B_SEG", "2 .B_SEG"}},
      {"nsegs unresolved", 1207, 1750, false, 3 * kSeg, 1750, {"1 .B_NSEGS"}},
      {"legacy read 1835", 1207, 1208, false, 1835, 1206, {"1 .B_NSEGS"}},
      {"legacy read", 1208, 1207, false, 1836, 0,
       {"1 .B_NSEGS", "1 FT101.B_BLOCK", "2 FT101.B_BLOCK"}},
      {"legacy write 1835", 1207, 1208, true, 1835, 1206, {"1 .B_NSEGS"}},
      {"legacy write", 1207, 1208, true, 1836, 0,
       {"1 .B_NSEGS", "1 FT101.B_BLOCK", "3 FT101.B_BLOCK"}},
      {"legacy write 1837", 1207, 1208, true, 1837, 0,
       {"1 .B_NSEGS", "1 FT101.B_BLOCK", "3 FT101.B_BLOCK"}},
  };
  // Each row scripts the status of the B_NSEGZ and B_NSEGS lookups and lists the requests that
  // follow the first count lookup. The rows show which status moves on to B_NSEGS, which goes to
  // the legacy B_BLOCK of 1836 bytes, and which ends the call. A legacy buffer of 1835 bytes ends
  // with 1206 before any B_BLOCK request, while a buffer of 1837 bytes writes only the first 1836.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted::clear_requests();
    // One empty answer serves the tag lookup; the two error answers go to the two count lookups.
    defaults(1);
    scripted::answer("N1", Answer().error(0, c.nsegz));
    scripted::answer("N1", Answer().error(0, c.nsegs));
    Bytes buffer(c.size, 0x42);
    uint16_t status = c.write ? pvn_write_block("N1", "FT101", nullptr, buffer.data(), c.size)
                              : pvn_read_block("N1", "FT101", nullptr, buffer.data(), c.size);
    EXPECT_EQ(status, c.status);
    Lines expected = {"1 FT101.", "1 .B_NSEGZ"};
    expected.insert(expected.end(), c.after_count.begin(), c.after_count.end());
    EXPECT_EQ(trace(), expected);
    if (c.write && c.status == 0) {
      // The block's 1836 bytes, from the front of the buffer.
      EXPECT_EQ(scripted::last_request().data, Bytes(buffer.begin(), buffer.begin() + 1836));
      EXPECT_EQ(scripted::last_request().key, kAdminKey);
    }
  }
}

TEST_F(BlockImage, LegacyBlockLargerThanTheBufferIsNotWritten) {
  // The node's "B_BLOCK" is larger than the caller's buffer: the library
  // would read past the buffer's end.
  scripted::set_default_address("B_BLOCK", address_of(PVN_MACH_TEXT, 3, 7, 8214, 2000));
  // One answer for the tag lookup, then the statuses that lead to the legacy path in the table
  // above.
  defaults(1);
  scripted::answer("N1", Answer().error(0, 1207));
  scripted::answer("N1", Answer().error(0, 1208));
  Bytes buffer(1900, 0x42);
  // The size check comes after the B_BLOCK lookup, which gives the 2000-byte size, and before any
  // write.
  EXPECT_EQ(pvn_write_block("N1", "FT101", nullptr, buffer.data(), buffer.size()), PVN_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(trace(), (Lines{"1 FT101.", "1 .B_NSEGZ", "1 .B_NSEGS", "1 FT101.B_BLOCK"}));
}

TEST_F(BlockImage, LegacyBlockNamedByAddressIsReadThroughTheAddress) {
  scripted::answer("N1", Answer().error(0, 1207));
  scripted::answer("N1", Answer().error(0, 1208));
  const DbAddress block = address_of(PVN_MACH_TEXT, 3, 9, 0, 0);
  Bytes buffer(1836);
  EXPECT_EQ(pvn_read_block("N1", nullptr, &block, buffer.data(), buffer.size()), 0);
  // No tag is looked up, so requests 0 and 1 are the two count lookups and request 2 is the
  // B_BLOCK lookup, carrying IPN 9 from the given address.
  auto r = scripted::requests()[2];
  EXPECT_EQ(items_of(r), Lines{".B_BLOCK"});
  EXPECT_EQ(r.items[0].address.IPN, 9);
}

TEST_F(BlockImage, FailedSegmentReadKeepsTheSegmentsBeforeIt) {
  defaults(4);
  scripted::answer("N1", segment(0x10));
  // The read of segment 1 fails with 1781, which the call returns.
  scripted::answer("N1", Answer().error(0, 1781));
  Bytes buffer(3 * kSeg, 0xEE);
  EXPECT_EQ(pvn_read_block("N1", "FT101", nullptr, buffer.data(), buffer.size()), 1781);
  EXPECT_EQ(buffer[0], 0x10);
  EXPECT_EQ(buffer[kSeg], 0xEE);
  // Four setup requests plus segments 0 and 1; segment 2 is never asked for.
  EXPECT_EQ(scripted::request_count(), 6u);
}

TEST_F(BlockImage, ReadRepeatedAfterANewLookupStillReadsItsSegment) {
  defaults(4);
  scripted::answer("N1", segment(0x10));
  scripted::answer("N1", Answer().with_status(PVN_E_LOOKUP_AGAIN));  // segment 1
  scripted::answer("N1", Answer());                                  // the new lookup
  scripted::answer("N1", segment(0x99));  // the repeated read: the node's address, INDEX 0
  scripted::answer("N1", segment(0x11));  // segment 1 again
  scripted::answer("N1", segment(0x12));
  Bytes buffer(3 * kSeg);
  EXPECT_EQ(pvn_read_block("N1", "FT101", nullptr, buffer.data(), buffer.size()), 0);
  auto sent = scripted::requests();
  // Ten requests: the first four, segment 0, the refused segment 1, the new lookup, the repeated
  // read, segment 1 again and segment 2.
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[8].items[0].address.INDEX, 1);
  // Segment 1 holds 0x11 from its second read, not 0x99 from the repeated read.
  EXPECT_EQ(buffer[kSeg], 0x11);
  EXPECT_EQ(buffer[2 * kSeg], 0x12);
}

TEST_F(BlockImage, WriteStopsAtAFailedStepAndLeavesThePartOpen) {
  struct Case {
    const char *name;
    int answers_before;
    uint16_t error;
    Lines tail;
  } cases[] = {
      {"part unknown", 4, 1750, {"1 FT101.B_PART"}},
      {"open refused", 5, 1775, {"3 FT101.B_PART"}},
      {"segment 1 refused", 7, 1782, {"3 FT101.B_SEG", "3 FT101.B_SEG"}},
      {"close refused", 9, 1780, {"3 FT101.B_PART"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scripted::clear_requests();
    // The empty answers let the write get this far, and the next request gets the error.
    defaults(c.answers_before);
    scripted::answer("N1", Answer().error(0, c.error));
    Bytes img = image(3);
    EXPECT_EQ(pvn_write_block("N1", "FT101", nullptr, img.data(), img.size()), c.error);
    Lines t = trace();
    ASSERT_GE(t.size(), c.tail.size());
    EXPECT_EQ(Lines(t.end() - static_cast<long>(c.tail.size()), t.end()), c.tail);
    // The write ends at the failing request, one request past the empty answers, so no B_PART
    // close follows a failure.
    EXPECT_EQ(t.size(), static_cast<size_t>(c.answers_before) + 1);
  }
}

TEST_F(BlockImage, NullArgumentsGive100) {
  Bytes buffer(4 * kSeg);
  // A null node, a null tag with no address, or a null buffer each return 100 before any request
  // is sent.
  EXPECT_EQ(pvn_read_block(nullptr, "T", nullptr, buffer.data(), 4096), 100);
  EXPECT_EQ(pvn_read_block("N1", nullptr, nullptr, buffer.data(), 4096), 100);
  EXPECT_EQ(pvn_read_block("N1", "T", nullptr, nullptr, 4096), 100);
  EXPECT_EQ(pvn_write_block("N1", nullptr, nullptr, buffer.data(), 4096), 100);
  EXPECT_EQ(scripted::request_count(), 0u);
}

}  // namespace
}  // namespace pvn::test
