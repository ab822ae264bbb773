// Tag, field and node listings: what the library asks the node for, piece
// by piece, and what the caller receives.
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/unit_fixture.h"
#include "tests/support/test_nodes.h"

namespace pvn::test {
namespace {

using scripted::Answer;

// A list reply: two cursor words, the entry count, then the names.
std::vector<uint8_t> reply(int16_t next_ipn, int16_t next_index, const std::vector<std::string> &names,
                           size_t slot) {
  // The 6-byte header is followed by one zero-filled slot of slot bytes per name, with words in
  // host byte order. Thirty names in 31-byte slots give 6 + 930 = 936 bytes.
  std::vector<uint8_t> out(6 + names.size() * slot, 0);
  uint16_t n = static_cast<uint16_t>(names.size());
  std::memcpy(out.data(), &next_ipn, 2);
  std::memcpy(out.data() + 2, &next_index, 2);
  std::memcpy(out.data() + 4, &n, 2);
  for (size_t i = 0; i < names.size(); ++i)
    std::memcpy(out.data() + 6 + i * slot, names[i].data(), names[i].size());
  return out;
}

// numbered("T", 30, 30) gives T30 through T59.
std::vector<std::string> numbered(const char *prefix, int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// The reply bytes become the value of item 0 in the read's answer.
Answer read_reply(std::vector<uint8_t> bytes) {
  Answer a;
  a.values[0] = std::move(bytes);
  return a;
}

class Enumeration : public Scripted {};

TEST_F(Enumeration, TagsArriveInPiecesUntilAShortOne) {
  scripted::set_default_address("L_TAGS", scripted::address_of(0, 3, 7, 901, 0, 5));
  scripted::answer("N1", Answer());  // the list item resolves
  scripted::answer("N1", read_reply(reply(30, 1, numbered("T", 0, 30), 31)));
  scripted::answer("N1", read_reply(reply(60, 2, numbered("T", 30, 30), 31)));
  // Pieces of 30, 30 and 10 names are scripted. The short third piece ends the listing at 70 even
  // though there is room for 100.
  scripted::answer("N1", read_reply(reply(70, 3, numbered("T", 60, 10), 31)));
  // The buffer is filled with 'x' and count starts at 99, so both must be overwritten.
  std::vector<char> tags(100 * 31, 'x');
  uint16_t count = 99;
  EnumContext context{};
  EXPECT_EQ(pvn_enum_all_tags("N1", 3, "", tags.data(), 100, &count, &context),
            PVN_E_LIST_END);
  EXPECT_EQ(count, 70);
  EXPECT_STREQ(&tags[0], "T0");
  EXPECT_STREQ(&tags[69 * 31], "T69");
  auto sent = scripted::requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].code, PVN_REQ_LOOKUP);
  EXPECT_EQ(sent[0].items.at(0).field, "L_TAGS");
  EXPECT_EQ(sent[0].items.at(0).address.TYPE, 3);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(sent[i].code, PVN_REQ_READ);
    // Every read asks for 936 bytes, room for 30 names of 31 bytes after the header.
    EXPECT_EQ(sent[i].items.at(0).address.SIZE, 31 * 30 + 6);
    EXPECT_EQ(sent[i].items.at(0).address.FID, 901);  // the resolved address
  }
  // The second read carries the first reply's cursor words, 30 and 1, as IPN and INDEX.
  EXPECT_EQ(sent[2].items[0].address.IPN, 30);  // the cursor words travel back
  EXPECT_EQ(sent[2].items[0].address.INDEX, 1);
  // The context remembers that the listing is continuing and the last reply's IPN of 70.
  EXPECT_EQ(context.continuing, 1);
  EXPECT_EQ(context.list.IPN, 70);

  // The same context continues without a new lookup and ends again.
  scripted::clear_requests();
  // An empty piece after one read from IPN 70 ends the continued listing with a count of 0.
  scripted::answer("N1", read_reply(reply(70, 3, {}, 31)));
  EXPECT_EQ(pvn_enum_all_tags("N1", 3, "", tags.data(), 100, &count, &context),
            PVN_E_LIST_END);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(scripted::request_count(), 1u);
  EXPECT_EQ(scripted::last_request().code, PVN_REQ_READ);
  EXPECT_EQ(scripted::last_request().items.at(0).address.IPN, 70);
}

TEST_F(Enumeration, PieceMarkedAsTheEndKeepsTheCursor) {
  scripted::answer("N1", Answer());
  scripted::answer("N1", read_reply(reply(30, 4, numbered("T", 0, 30), 31)));
  // The second read fails with PVN_E_LIST_END. The count stays at the first piece's 30, and the
  // cursor keeps that piece's words, 30 and 4.
  scripted::answer("N1", Answer().error(0, PVN_E_LIST_END));
  std::vector<char> tags(60 * 31);
  uint16_t count = 0;
  EnumContext context{};
  EXPECT_EQ(pvn_enum_all_tags("N1", 3, "", tags.data(), 60, &count, &context), PVN_E_LIST_END);
  EXPECT_EQ(count, 30);
  EXPECT_EQ(context.list.IPN, 30);  // not the words of a reply never delivered
  EXPECT_EQ(context.list.INDEX, 4);
  EXPECT_EQ(context.continuing, 1);
}

TEST_F(Enumeration, FilterIsSetBeforeThePiecesAndResetAfterAFailure) {
  scripted::set_default_address("L_FILTER", scripted::address_of(0, 3, 0, 902, 20));
  scripted::answer("N1", Answer());            // L_TAGS
  scripted::answer("N1", Answer());            // L_TAGS + L_FILTER
  scripted::answer("N1", Answer());            // write of the pattern
  scripted::answer("N1", Answer().with_status(1601));  // the piece fails
  std::vector<char> tags(10 * 31);
  uint16_t count = 0;
  EnumContext context{};
  // The pattern is written before any piece is read. When the piece fails with 1601, an empty
  // pattern is written and the listing stops continuing.
  EXPECT_EQ(pvn_enum_all_tags("N1", 3, "FT*", tags.data(), 10, &count, &context), 1601);
  EXPECT_EQ(context.continuing, 0);
  std::vector<std::string> written;
  for (const auto &r : scripted::requests())
    if (r.code == PVN_REQ_WRITE) written.push_back(reinterpret_cast<const char *>(r.data.data()));
  EXPECT_EQ(written, (std::vector<std::string>{"FT*", ""}));
}

TEST_F(Enumeration, NodeWithoutListFieldIsListedByNumber) {
  std::vector<char> tags(10 * 31);
  uint16_t ipns[10] = {};
  uint16_t count = 0;
  EnumContext context{};
  // The list item's lookup fails, so tags are examined by number instead (mode 1), ten numbers per
  // request with type 4.
  scripted::answer("N1", Answer().error(0, PVN_E_LIST_NUMBER_END));  // L_TAGS unknown
  // Numbers 0..9: 0 and 1 hold blocks, 2 is empty, 3 is past the table.
  scripted::answer("N1", Answer().error(2, PVN_E_NO_SUCH_ENTRY).error(3, PVN_E_NOT_LOOKED_UP));
  EXPECT_EQ(pvn_enum_all_tags("N1", 4, nullptr, tags.data(), 10, &count, &context),
            PVN_E_LIST_END);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(context.mode, 1);
  EXPECT_EQ(context.list.IPN, 4);  // the ending number counts as examined
  auto numbers = scripted::last_request();
  ASSERT_EQ(numbers.items.size(), 10u);
  EXPECT_EQ(numbers.items[5].address.IPN, 5);
  EXPECT_EQ(numbers.items[5].address.TYPE, 4);

  uint16_t cursor = 0;
  // The cursor starts at 0. Number 1 is skipped and number 2 ends the listing, so IPN 0 is listed
  // and the cursor moves on to 3.
  scripted::answer("N1", Answer().error(1, PVN_E_NO_SUCH_ENTRY).error(2, PVN_E_NOT_LOOKED_UP));
  EXPECT_EQ(pvn_enum_tags("N1", tags.data(), ipns, 4, &cursor, 5, &count), PVN_E_LIST_END);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ipns[0], 0);
  EXPECT_EQ(cursor, 3);
}

TEST_F(Enumeration, FieldsByNumberRunFromZeroThenFromTheSpecialRange) {
  std::vector<char> fields(100 * 20);
  uint16_t count = 0;
  EnumContext context{};
  // L_FLDS is unknown, so fields are tried by number: 45 one-byte fields from FID 0 per request.
  scripted::answer("N1", Answer().error(0, PVN_E_UNKNOWN_PSEUDO));  // L_FLDS unknown
  scripted::answer("N1", Answer().error(5, PVN_E_LIST_NUMBER_END));
  // The first range ends at number 5, and the range from 8192 ends at its third entry. That gives
  // 5 + 2 = 7 fields, the cursor left at 8194 and a return of 0.
  scripted::answer("N1", Answer().error(2, PVN_E_LIST_NUMBER_END));
  EXPECT_EQ(pvn_enum_all_fields("N1", 3, fields.data(), 100, &count, &context), 0);
  EXPECT_EQ(count, 7);
  auto sent = scripted::requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].items.size(), 45u);
  EXPECT_EQ(sent[1].items[3].address.FID, 3);
  EXPECT_EQ(sent[1].items[3].address.SIZE, 1);
  EXPECT_EQ(sent[2].items[0].address.FID, 8192);
  EXPECT_EQ(context.list.FID, 8194);
}

TEST_F(Enumeration, ArgumentsThatEndAListingAtOnce) {
  std::vector<char> tags(31);
  uint16_t count = 5;
  EnumContext context{};
  // Type 150 ends at once, type 0 gives PVN_E_UNKNOWN_PSEUDO2, and room for 0 gives 0. A missing
  // count, buffer, node or IPN array is refused.
  EXPECT_EQ(pvn_enum_all_tags("N1", 150, "", tags.data(), 1, &count, &context), PVN_E_LIST_END);
  EXPECT_EQ(pvn_enum_all_tags("N1", 0, "", tags.data(), 1, &count, &context),
            PVN_E_UNKNOWN_PSEUDO2);
  EXPECT_EQ(pvn_enum_all_tags("N1", 3, "", tags.data(), 0, &count, &context), 0);
  EXPECT_EQ(pvn_enum_all_tags("N1", 3, "", tags.data(), 1, nullptr, &context),
            PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_enum_all_tags("N1", 3, "", nullptr, 1, &count, &context), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_enum_all_fields(nullptr, 3, tags.data(), 1, &count, &context),
            PVN_E_BAD_ARGUMENT);
  uint16_t cursor = 0;
  EXPECT_EQ(pvn_enum_tags("N1", tags.data(), nullptr, 0, &cursor, 1, &count),
            PVN_E_BAD_ARGUMENT);
  // Every call was decided before any request was sent, and the last one left the count at 0.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(scripted::request_count(), 0u);
}

class NodeListing : public Scripted {
 protected:
  void SetUp() override {
    Scripted::SetUp();
    pvn::test_nodes::reset();  // the demo: own node DEMO, nothing else
    // Three nodes that are not local are added after the own node.
    for (const char *n : {"A1", "B2", "C3"}) pvn::test_nodes::add_node(n, false);
  }
};

TEST_F(NodeListing, OwnNodeIsAppendedWhenThereIsRoom) {
  char names[10 * 9];
  uint16_t cursor = 0, count = 0;
  // Names sit in 9-byte slots, so DEMO, the fourth, starts at 3 × 9 = 27. The call returns
  // PVN_E_BAD_ARGUMENT here even though four names are delivered.
  EXPECT_EQ(pvn_enum_scada_nodes(names, &cursor, 10, &count), PVN_E_BAD_ARGUMENT);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(names, "A1");
  EXPECT_STREQ(names + 27, "DEMO");
  EXPECT_EQ(cursor, 4);  // 0 went to the services as 1
}

TEST_F(NodeListing, FullPieceLeavesTheOwnNodeOut) {
  NodeEntry entries[3];
  uint16_t cursor = 0, count = 0;
  // A piece filled by A1, B2 and C3 returns 0 and leaves DEMO out.
  EXPECT_EQ(pvn_enum_all_scada_nodes(entries, &cursor, 3, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(entries[2].names[0], "C3");
  // The next piece delivers nothing: the own node alone, three times.
  EXPECT_EQ(pvn_enum_all_scada_nodes(entries, &cursor, 3, &count), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(entries[0].names[0], "DEMO");
  EXPECT_STREQ(entries[0].names[2], "DEMO");
  uint16_t zero = 0;
  // Room for zero names is refused.
  EXPECT_EQ(pvn_enum_scada_nodes(reinterpret_cast<char *>(entries), &cursor, 0, &zero),
            PVN_E_BAD_ARGUMENT);
}

TEST_F(NodeListing, ServicesFailureIsPassedOn) {
  // The services' configuration error is passed out and the count set to 0. reset() restores the
  // demo nodes for later tests.
  pvn::test_nodes::break_configuration();
  char names[9 * 4];
  uint16_t cursor = 1, count = 7;
  EXPECT_EQ(pvn_enum_scada_nodes(names, &cursor, 4, &count), NODEHOST_E_CONFIG);
  EXPECT_EQ(count, 0);
  pvn::test_nodes::reset();
}

}  // namespace
}  // namespace pvn::test
