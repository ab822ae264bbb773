// Lookup, read and write requests as the transport sees them, and what
// the caller sees when they complete.
#include <cstring>
#include <thread>

#include "tests/unit/unit_fixture.h"
#include "tests/support/test_nodes.h"

namespace pvn::test {
namespace {

using Codes = std::vector<uint8_t>;
using scripted::Answer;

// Requests adds nothing to Scripted; the tests use its group_, define, lookup_and_read and codes
// helpers.
class Requests : public Scripted {};

TEST_F(Requests, LookupSendsTheWholeItemListWithKey) {
  define("N1", "FT101", "F_CV");
  define("N1", "LT101", "F_CV");
  // The key is set before the lookup and travels in the request.
  pvn_set_key(group_, 0x1234);
  pvn_lookup(group_);
  pvn_wait(group_);
  auto r = scripted::last_request();
  EXPECT_EQ(r.code, PVN_REQ_LOOKUP);
  EXPECT_EQ(r.key, 0x1234u);
  // The request's PDBSN is zero even though the group never set one: each lookup starts from 0.
  EXPECT_EQ(r.pdbsn, 0u);  // cleared before every lookup
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].tag, "FT101");
  EXPECT_EQ(r.items[1].tag, "LT101");
  EXPECT_EQ(r.items[1].field, "F_CV");
  EXPECT_EQ(pvn_get_error(group_, 0), 0);
  DbAddress a;
  pvn_query_ntf(group_, 1, nullptr, nullptr, nullptr, &a);
  // After the lookup, item 1 holds the address and size that the transport answered, and N1's
  // PDBSN is 1.
  EXPECT_EQ(a.IPN, 2);  // the transport's address
  EXPECT_EQ(a.SIZE, 4);
  uint32_t pdbsn = 0;
  EXPECT_EQ(pvn_query_one_pdbsn(group_, "N1", &pdbsn), 0);
  EXPECT_EQ(pdbsn, 1u);
  EXPECT_EQ(pvn_is_data_valid(group_), 0);  // a lookup holds no values
}

TEST_F(Requests, LocalByteChoosesTheTransportOfEachNode) {
  define("N1", "A", "F_CV");
  define("R1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  ASSERT_EQ(scripted::requests_for("N1").size(), 1u);
  ASSERT_EQ(scripted::requests_for("R1").size(), 1u);
  // N1 is local and R1 is remote, so each node's request goes through its own transport.
  EXPECT_EQ(scripted::requests_for("N1")[0].transport, scripted::Transport::kLocal);
  EXPECT_EQ(scripted::requests_for("R1")[0].transport, scripted::Transport::kRemote);
  // The services now report N1 as remote: the next request goes there.
  pvn::test_nodes::set_local("N1", false);
  // Each request asks the node services again, so after N1 is made remote its next lookup goes
  // through the remote transport.
  pvn_lookup(group_);
  pvn_wait(group_);
  EXPECT_EQ(scripted::requests_for("N1")[1].transport, scripted::Transport::kRemote);
}

TEST_F(Requests, ReadWithoutLookupLooksUpFirstAndFillsValues) {
  scripted::set_default_value("F_CV", scripted::bytes_of(2.5f));
  uint32_t h = define("N1", "FT101", "F_CV");
  // A read on a group that was never looked up first sends a lookup, then the read that delivers
  // the default 2.5.
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_LOOKUP, PVN_REQ_READ}));
  float v = 0;
  EXPECT_EQ(pvn_get_float(group_, h, &v), 0);
  EXPECT_EQ(v, 2.5f);
  EXPECT_EQ(pvn_is_data_valid(group_), 1);
}

TEST_F(Requests, RequestsOfAllNodesAreStartedBeforeAnyCompletes) {
  uint32_t a = define("N1", "A", "F_CV");
  define("N2", "A", "F_CV");
  define("R1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::clear_requests();
  // Three answers are held, so pvn_read returns after starting all three requests and none has
  // finished yet.
  scripted::hold_next({}, 3);
  pvn_read(group_);
  EXPECT_EQ(scripted::request_count(), 3u);
  EXPECT_EQ(scripted::pending(), 3u);
  // 1 means requests are still outstanding; the item has no earlier data, so its error is
  // PVN_E_OUTSTANDING instead of a stale value.
  EXPECT_EQ(pvn_query_wait(group_), 1);
  EXPECT_EQ(pvn_tag_stat(group_, a), PVN_E_SCADA_BUSY);
  EXPECT_EQ(pvn_get_error(group_, a), PVN_E_OUTSTANDING);  // no earlier data
  scripted::release_all();
  // Once the answers are released, this call completes the finished nodes and clears the busy
  // state.
  EXPECT_EQ(pvn_query_wait(group_), 0);  // completes the finished nodes
  EXPECT_EQ(pvn_tag_stat(group_, a), 0);
  EXPECT_EQ(pvn_get_error(group_, a), 0);
}

TEST_F(Requests, WaitBlocksUntilTheTransportCompletes) {
  uint32_t h = define("N1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  // The answer arrives 50 ms later; pvn_wait must block until then, and zero timeouts shows it did
  // not give up early.
  scripted::answer("N1", Answer().value(0, 7.0f).after(std::chrono::milliseconds(50)));
  pvn_read(group_);
  pvn_wait(group_);
  float v = 0;
  EXPECT_EQ(pvn_get_float(group_, h, &v), 0);
  EXPECT_EQ(v, 7.0f);
  EXPECT_EQ(scripted::timeouts(), 0u);
}

TEST_F(Requests, ChangeDetectionComparesWithTheValuesBeforeTheLatestRead) {
  uint32_t a = define("N1", "A", "F_CV");
  uint32_t b = define("N1", "B", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::answer("N1", Answer().value(0, 1.0f).value(1, 2.0f));
  pvn_read(group_);
  pvn_wait(group_);
  // First read: every item counts as changed.
  EXPECT_EQ(pvn_value_changed(group_, a), 1);  // first data: everything changed
  EXPECT_EQ(pvn_value_changed(group_, b), 1);
  scripted::answer("N1", Answer().value(0, 1.0f).value(1, 3.0f));
  pvn_read(group_);
  pvn_wait(group_);
  // Second read: only B changed, from 2 to 3.
  EXPECT_EQ(pvn_value_changed(group_, a), 0);
  EXPECT_EQ(pvn_value_changed(group_, b), 1);
  scripted::answer("N1", Answer().value(0, 1.0f).value(1, 3.0f).error(0, 1721));
  pvn_read(group_);
  pvn_wait(group_);
  // Third read: A's value is the same, but its error went from 0 to 1721, which counts as a
  // change; pvn_get_float then returns that error instead of 0.
  EXPECT_EQ(pvn_value_changed(group_, a), 1);  // its error changed
  EXPECT_EQ(pvn_value_changed(group_, b), 0);
  EXPECT_EQ(pvn_get_error(group_, a), 1721);
  float v;
  EXPECT_EQ(pvn_get_float(group_, a, &v), 1721);
}

TEST_F(Requests, ReadAnswered1762IsRepeatedAfterANewLookup) {
  uint32_t h = define("N1", "A", "F_CV");
  lookup_and_read();
  scripted::clear_requests();
  // The answers are used in order: the read gets PVN_E_LOOKUP_AGAIN, the lookup that follows gets
  // PDBSN 9, and the repeated read gets 4.5.
  scripted::answer("N1", Answer().with_status(PVN_E_LOOKUP_AGAIN));
  scripted::answer("N1", Answer().with_pdbsn(9));
  scripted::answer("N1", Answer().value(0, 4.5f));
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_READ, PVN_REQ_LOOKUP, PVN_REQ_READ}));
  float v = 0;
  EXPECT_EQ(pvn_get_float(group_, h, &v), 0);
  EXPECT_EQ(v, 4.5f);
  // After the new lookup the next read counts as first data, so the item reports a change even if
  // its value had been the same.
  EXPECT_EQ(pvn_value_changed(group_, h), 1);  // counts as first data again
  uint32_t pdbsn = 0;
  pvn_query_one_pdbsn(group_, "N1", &pdbsn);
  EXPECT_EQ(pdbsn, 9u);
}

TEST_F(Requests, Repeated1762EndsAfterOneRepetition) {
  uint32_t h = define("N1", "A", "F_CV");
  lookup_and_read();
  scripted::clear_requests();
  // Four PVN_E_LOOKUP_AGAIN answers are queued but only two are used: the read's and the lookup's,
  // which ends the repetition and leaves the status on the item.
  for (int i = 0; i < 4; ++i) scripted::answer("N1", Answer().with_status(PVN_E_LOOKUP_AGAIN));
  pvn_read(group_);
  pvn_wait(group_);
  // read (1762), lookup (1762 ends the repetition).
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_READ, PVN_REQ_LOOKUP}));
  EXPECT_EQ(pvn_get_error(group_, h), PVN_E_LOOKUP_AGAIN);
}

TEST_F(Requests, StampChangeForcesANewLookup) {
  uint32_t h = define("N1", "A", "F_CV");
  lookup_and_read();
  // A new stamp on the local node makes this read report PVN_E_STAMP_CHANGED, and the next read
  // begins with a lookup.
  scripted::set_stamp("N1", 424242);
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, h), PVN_E_STAMP_CHANGED);
  scripted::clear_requests();
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_LOOKUP, PVN_REQ_READ}));
  EXPECT_EQ(pvn_get_error(group_, h), 0);
}

TEST_F(Requests, StampOfARemoteNodeIsNotWatched) {
  uint32_t h = define("R1", "A", "F_CV");
  lookup_and_read();
  // For the remote node R1 a changed stamp goes unnoticed and the read succeeds.
  scripted::set_stamp("R1", 5);
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, h), 0);
}

TEST_F(Requests, LostConnectionReportsTheNodeStatusForEveryItem) {
  uint32_t a = define("N1", "A", "F_CV");
  uint32_t b = define("N1", "B", "F_CV");
  lookup_and_read();
  // A node-level status is copied to every item of that node, and the getters return it too.
  scripted::answer("N1", Answer().with_status(1601));
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, a), 1601);
  EXPECT_EQ(pvn_get_error(group_, b), 1601);
  float v;
  EXPECT_EQ(pvn_get_float(group_, a, &v), 1601);
  // The next read uses the default answer: the error clears and every item reports a change, as it
  // does for first data.
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, a), 0);
  EXPECT_EQ(pvn_value_changed(group_, a), 1);  // every item reports a change
  EXPECT_EQ(pvn_value_changed(group_, b), 1);
}

TEST_F(Requests, UnresolvableNodeSendsNothingAndReportsTheResolution) {
  uint32_t h = define("N1", "A", "F_CV");
  // N1 can no longer be resolved, so nothing is sent and the item carries the resolution error
  // NODEHOST_E_UNKNOWN_NODE.
  pvn::test_nodes::remove_node("N1");
  pvn_lookup(group_);
  pvn_wait(group_);
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(scripted::request_count(), 0u);
  EXPECT_EQ(pvn_get_error(group_, h), NODEHOST_E_UNKNOWN_NODE);
}

TEST_F(Requests, NodeWithoutItemsSendsNothing) {
  uint32_t h = define("N1", "A", "F_CV");
  // Once its only item is deleted the slot has nothing to ask for: neither the lookup nor the read
  // sends a request, and read1 on the old handle is refused.
  pvn_delete_ntf(group_, h);
  pvn_lookup(group_);
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(pvn_read1(group_, h), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(scripted::request_count(), 0u);
}

TEST_F(Requests, ZeroPdbsnForcesALookupBeforeTheNextRead) {
  define("N1", "A", "F_CV");
  lookup_and_read();
  scripted::clear_requests();
  // A PDBSN of 0 makes the next read begin with a lookup.
  EXPECT_EQ(pvn_set_one_pdbsn(group_, "N1", 0), 0);
  pvn_read(group_);
  pvn_wait(group_);
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_LOOKUP, PVN_REQ_READ}));
}

TEST_F(Requests, LookupWaitsForAnOutstandingRead) {
  define("N1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  // The read is held and released 30 ms later; pvn_lookup waits for it, so the lookup is third in
  // order and nothing times out.
  scripted::hold_next("N1");
  pvn_read(group_);
  scripted::release_after(std::chrono::milliseconds(30), "N1");
  pvn_lookup(group_);  // completes the read first
  pvn_wait(group_);
  EXPECT_EQ(codes(scripted::requests()), (Codes{PVN_REQ_LOOKUP, PVN_REQ_READ, PVN_REQ_LOOKUP}));
  EXPECT_EQ(scripted::timeouts(), 0u);
}

TEST_F(Requests, Read1ReadsEveryItemOfTheNode) {
  uint32_t a = define("N1", "A", "F_CV");
  uint32_t b = define("N1", "B", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::answer("N1", Answer().value(0, 1.0f).value(1, 2.0f));
  // read1 reads the whole node, so B's value arrives too and the request carries both items.
  EXPECT_EQ(pvn_read1(group_, a), 0);
  float v = 0;
  EXPECT_EQ(pvn_get_float(group_, b, &v), 0);
  EXPECT_EQ(v, 2.0f);
  EXPECT_EQ(scripted::last_request().items.size(), 2u);
}

TEST_F(Requests, WriteSendsTheDataBufferAndNeedsValues) {
  uint32_t a = define("N1", "A", "F_CV");
  uint32_t b = define("N1", "B", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::clear_requests();
  // After a lookup alone there is no data buffer, so a write sends nothing.
  pvn_write(group_);  // no data buffer: nothing is sent
  pvn_wait(group_);
  EXPECT_EQ(scripted::request_count(), 0u);
  float f = 6.25f;
  // Setting B creates the node's buffer of two floats, 8 bytes, with A left at zero.
  EXPECT_EQ(pvn_set_float(group_, b, &f), 0);
  pvn_write(group_);
  pvn_wait(group_);
  auto r = scripted::last_request();
  EXPECT_EQ(r.code, PVN_REQ_WRITE);
  ASSERT_EQ(r.data.size(), 8u);
  float sent[2];
  std::memcpy(sent, r.data.data(), 8);
  EXPECT_EQ(sent[0], 0.0f);  // a zeroed buffer for the value never set
  EXPECT_EQ(sent[1], 6.25f);
  EXPECT_EQ(pvn_get_error(group_, a), 0);
}

TEST_F(Requests, WriteBeforeLookupIsRefused) {
  DbAddress address = scripted::address_of(PVN_MACH_FLOAT, 1, 1, 1, 4);
  uint32_t a = define("N1", "A", "F_CV", &address);
  // B has no address, so N1 still needs a lookup: setting A is refused, and write1 on A finds no
  // data buffer.
  define("N1", "B", "F_CV");  // needs a lookup
  EXPECT_EQ(pvn_write1(group_, a), PVN_E_NO_MEMORY);  // no data yet
  float f = 1;
  EXPECT_EQ(pvn_set_float(group_, a, &f), PVN_E_NOT_LOOKED_UP);
  EXPECT_EQ(scripted::request_count(), 0u);
}

TEST_F(Requests, Write1WritesOneItemThroughATemporaryNode) {
  uint32_t a = define("N1", "A", "F_CV");
  uint32_t b = define("N1", "B", "F_CV");
  uint32_t c = define("N1", "C", "F_CV");
  // The first answer serves the lookup and the second the read, which leaves error 17 on C.
  scripted::answer("N1", Answer());
  scripted::answer("N1", Answer().value(0, 1.0f).value(1, 2.0f).value(2, 3.0f).error(2, 17));
  lookup_and_read();
  float f = 9.5f;
  ASSERT_EQ(pvn_set_float(group_, b, &f), 0);
  scripted::clear_requests();
  // The temporary node holds only B, so the error answered for its item 0 lands on B while A and C
  // keep their values and errors.
  scripted::answer("N1", Answer().error(0, 1723));
  EXPECT_EQ(pvn_write1(group_, b), 1723);
  auto r = scripted::last_request();
  EXPECT_EQ(r.code, PVN_REQ_WRITE);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].tag, "B");
  ASSERT_EQ(r.data.size(), 4u);
  float sent;
  std::memcpy(&sent, r.data.data(), 4);
  EXPECT_EQ(sent, 9.5f);
  EXPECT_EQ(pvn_get_error(group_, b), 1723);
  EXPECT_EQ(pvn_get_error(group_, a), 0);  // the others are untouched
  EXPECT_EQ(pvn_get_error(group_, c), 17);
  float v;
  EXPECT_EQ(pvn_get_float(group_, a, &v), 0);
  EXPECT_EQ(v, 1.0f);
}

TEST_F(Requests, IdentityWriteCarriesTheIdentityToEachTransport) {
  uint32_t a = define("N1", "A", "F_CV");
  uint32_t b = define("R1", "A", "F_CV");
  lookup_and_read();
  float f = 1;
  pvn_set_float(group_, a, &f);
  pvn_set_float(group_, b, &f);
  scripted::clear_requests();
  // Addresses: on a 64-bit build each value keeps its high half.
  const uintptr_t high = sizeof(uintptr_t) > 4 ? static_cast<uintptr_t>(uint64_t{0x5A5A} << 32) : 0;
  pvn_uwrite(group_, high + 11, high + 22, high + 33);
  pvn_wait(group_);
  auto local = scripted::requests_for("N1").at(0);
  auto remote = scripted::requests_for("R1").at(0);
  EXPECT_EQ(local.code, PVN_REQ_WRITE_IDENTITY);
  // The local transport gets one identity argument and the remote transport gets all three.
  EXPECT_EQ(local.identity_args, 1);
  EXPECT_EQ(local.identity[0], high + 11);
  EXPECT_EQ(remote.identity_args, 3);
  EXPECT_EQ(remote.identity[0], high + 11);
  EXPECT_EQ(remote.identity[1], high + 22);
  EXPECT_EQ(remote.identity[2], high + 33);
}

TEST_F(Requests, RefreshReadReachesLocalNodesOnly) {
  define("N1", "A", "F_CV");
  define("R1", "A", "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  scripted::clear_requests();
  // The refresh code reaches only the local node; R1 gets a plain read with refresh 0.
  pvn_read_htc_refresh_4oem(group_, 0x0105);
  pvn_wait(group_);
  EXPECT_EQ(scripted::requests_for("N1").at(0).refresh, 0x0105);
  EXPECT_EQ(scripted::requests_for("R1").at(0).refresh, 0);
  EXPECT_EQ(scripted::requests_for("R1").at(0).code, PVN_REQ_READ);
}

TEST_F(Requests, ItemsFollowTheTableWhenItGrows) {
  for (int i = 0; i < 41; ++i) define("N1", ("T" + std::to_string(i)).c_str(), "F_CV");
  pvn_lookup(group_);
  pvn_wait(group_);
  // r.record points at the transport's record, so deletions made later can still be seen through
  // it; 41 items give a capacity of 80.
  auto r = scripted::last_request();
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(int{r.record->capacity}, 80);
  EXPECT_EQ(r.count, 41);
  EXPECT_EQ(r.items[40].tag, "T40");
  // Releasing the highest item lowers the count past free entries below it.
  pvn_delete_ntf(group_, 39);
  pvn_delete_ntf(group_, 38);
  EXPECT_EQ(int{r.record->fms.count}, 41);  // a lower item leaves it
  pvn_delete_ntf(group_, 40);
  EXPECT_EQ(int{r.record->fms.count}, 38);
}

TEST_F(Requests, TextValuesAreCutWithoutSplittingAndPadded) {
  // The text field is 20 bytes; text_of pads the description to that size, and the getter returns
  // it without the padding.
  scripted::set_default_address("A_DESC", scripted::address_of(PVN_MACH_TEXT, 1, 0, 2, 20));
  scripted::set_default_value("A_DESC", scripted::text_of("Feed flow to R1", 20));
  uint32_t h = define("N1", "FT101", "A_DESC");
  lookup_and_read();
  char text[5];
  // A 5-byte buffer holds the 4 characters "Feed" and a terminator.
  EXPECT_EQ(pvn_get_ascii(group_, h, text, 5), 0);
  EXPECT_STREQ(text, "Feed");
  char whole[64];
  EXPECT_EQ(pvn_get_ascii(group_, h, whole, sizeof whole), 0);
  EXPECT_STREQ(whole, "Feed flow to R1");
  // The longer text is stored as SIZE - 1 = 19 characters.
  EXPECT_EQ(pvn_set_ascii(group_, h, "A much longer description than fits"), 0);
  EXPECT_EQ(pvn_get_ascii(group_, h, whole, sizeof whole), 0);
  EXPECT_STREQ(whole, "A much longer descr");  // SIZE - 1 bytes
  float f;
  EXPECT_EQ(pvn_get_float(group_, h, &f), PVN_E_TYPE_MISMATCH);
}

TEST_F(Requests, TypedGettersCheckTheMachineType) {
  scripted::set_default_address("E_CV", scripted::address_of(PVN_MACH_DOUBLE, 1, 0, 3, 8));
  scripted::set_default_address("L_CV", scripted::address_of(PVN_MACH_INT64, 1, 0, 4, 8));
  scripted::set_default_value("E_CV", scripted::bytes_of(3.25));
  scripted::set_default_value("L_CV", scripted::bytes_of(int64_t{-5}));
  uint32_t d = define("N1", "A", "E_CV");
  uint32_t l = define("N1", "A", "L_CV");
  lookup_and_read();
  float f = 42.0f;
  // A getter of the wrong type returns PVN_E_TYPE_MISMATCH and leaves its output as it was; the
  // raw-bytes getter copies the 8 bytes of the double.
  EXPECT_EQ(pvn_get_float(group_, d, &f), PVN_E_TYPE_MISMATCH);
  EXPECT_EQ(f, 42.0f);  // untouched
  double dv = 0;
  EXPECT_EQ(pvn_get_double(group_, d, &dv), 0);
  EXPECT_EQ(dv, 3.25);
  uint8_t raw[8];
  EXPECT_EQ(pvn_get_binary(group_, d, raw), 0);
  EXPECT_EQ(std::memcmp(raw, &dv, 8), 0);
  int64_t iv = 0;
  EXPECT_EQ(pvn_get_int64(group_, l, &iv), 0);
  EXPECT_EQ(iv, -5);
  EXPECT_EQ(pvn_get_int64(group_, d, &iv), PVN_E_TYPE_MISMATCH);
  // pvn_set_error stores 555 on the item, and pvn_get_error then returns it.
  EXPECT_EQ(pvn_set_error(group_, l, 555), 0);
  EXPECT_EQ(pvn_get_error(group_, l), 555);
}

}  // namespace
}  // namespace pvn::test
