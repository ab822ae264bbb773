// The scripted transport honours the record contract that the library's
// unit tests rely on. The plugins are loaded the way the library loads a
// transport: by path, from PVN_LOCALDB / PVN_REMOTEDB.
#include "tests/support/scripted_transport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/transport.h"

namespace scripted = pvn::scripted;
using namespace std::chrono_literals;

namespace {

// Loads one transport shared library from the path in an environment variable. When dlopen fails,
// every pointer stays null, and SetUp's assertion on submit stops the test with dlerror's text.
struct Plugin {
  void *handle = nullptr;
  db_submit_fn submit = nullptr;
  db_wait_fn wait = nullptr;
  void *identity = nullptr;

  explicit Plugin(const char *env) {
    // Both plugins export the same symbol names; RTLD_LOCAL keeps each one's symbols reachable
    // only through its own handle.
    handle = dlopen(std::getenv(env), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    submit = reinterpret_cast<db_submit_fn>(dlsym(handle, "db_submit"));
    wait = reinterpret_cast<db_wait_fn>(dlsym(handle, "db_wait"));
    // Kept untyped because the local and remote identity entry points differ in signature; the
    // test casts it at the call.
    identity = dlsym(handle, "db_submit_identity");
  }
  ~Plugin() {
    if (handle != nullptr) dlclose(handle);
  }
};

// A SCADA node record with item arrays, laid out as the library lays it out.
struct Node {
  static constexpr int kCapacity = 4;
  ScadaNode record{};
  // Zero bytes that unused tag and field slots point at, so every pointer in the arrays is valid
  // and reads as an empty string.
  char empty[33] = {};
  std::string tags[kCapacity];
  std::string fields[kCapacity];
  // These point into this object's own strings, so the record is valid only while this Node lives
  // at this address.
  char *tag_ptrs[kCapacity];
  char *field_ptrs[kCapacity];
  DbAddress addresses[kCapacity] = {};
  uint16_t errors[kCapacity] = {};
  std::vector<uint8_t> data;

  // items may hold at most kCapacity entries; the rest of the slots stay free.
  explicit Node(const char *name, std::vector<std::pair<std::string, std::string>> items) {
    std::strncpy(record.name, name, 8);
    record.capacity = kCapacity;
    record.kind = PVN_KIND_SCADA;
    record.local = 1;
    for (int i = 0; i < kCapacity; ++i) {
      tag_ptrs[i] = field_ptrs[i] = empty;
      // Every slot starts with error 1750, so a test can tell which slots the transport wrote: one
      // still at 1750 was left untouched.
      errors[i] = 1750;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      tags[i] = items[i].first;
      fields[i] = items[i].second;
      tag_ptrs[i] = tags[i].data();
      field_ptrs[i] = fields[i].data();
    }
    // A test may raise fms.count above the item count to include free slots, as the lookup test
    // does with 3 items and a count of 4.
    record.in_use = static_cast<uint16_t>(items.size());
    record.fms.count = static_cast<int16_t>(items.size());
    record.fms.tag_names = tag_ptrs;
    record.fms.field_names = field_ptrs;
    record.fms.addresses = addresses;
    record.fms.errors = errors;
    // The record-level and item-level error pointers share one array.
    record.errors = errors;
    record.fms.key = 65535;
  }
  // The data buffer by the items' SIZE fields, as a read prepares it.
  void prepare() {
    uint32_t size = 0;
    for (int i = 0; i < record.fms.count; ++i) size += static_cast<uint32_t>(addresses[i].SIZE);
    data.assign(size, 0xEE);
    record.fms.data = data.data();
    record.fms.bufsize = size;
  }
  void send(const Plugin &plugin, uint8_t code) {
    record.request = code;
    // done is cleared before submitting, so done() reflects only this request's completion.
    record.done = 0;
    plugin.submit(&record);
  }
  uint8_t done() const { return pvn::transport::is_done(&record) ? 1 : 0; }
};

class ScriptedTransport : public ::testing::Test {
 protected:
  // The scripted transport is plugged in once for the suite. reset on both sides of each test
  // keeps answers, holds and recorded requests from leaking between tests.
  static void SetUpTestSuite() { scripted::plug_in(); }
  void SetUp() override {
    scripted::reset();
    ASSERT_NE(local_.submit, nullptr) << dlerror();
    ASSERT_NE(remote_.submit, nullptr) << dlerror();
  }
  void TearDown() override { scripted::reset(); }

  Plugin local_{"PVN_LOCALDB"};
  Plugin remote_{"PVN_REMOTEDB"};
};

TEST_F(ScriptedTransport, DefaultLookupResolvesNamedItemsAndRecordsTheRequest) {
  Node node("demo", {{"T1", "F_CV"}, {"T2", "A_DESC"}, {"", "A_DBNAM"}});
  // Slot 3 still points at the empty strings; the test expects the transport to leave it alone.
  node.record.fms.count = 4;  // entry 3 is free
  node.record.fms.pdbsn = 0;
  node.record.fms.key = 12345;
  // With no scripted answer, the defaults apply: pdbsn 0 gets 42, F_CV resolves to a 4-byte float,
  // and IPN follows the item's position from 1.
  scripted::set_default_pdbsn(42);
  // Registered as "a_desc" while the item's field is "A_DESC", so the test expects field names to
  // match regardless of case.
  scripted::set_default_address("a_desc", scripted::address_of(PVN_MACH_TEXT, 2, 0, 7, 40));
  node.send(local_, PVN_REQ_LOOKUP);

  EXPECT_EQ(node.done(), 1);
  EXPECT_EQ(static_cast<uint16_t>(node.record.status), 0);
  EXPECT_EQ(static_cast<uint32_t>(node.record.fms.pdbsn), 42u);
  EXPECT_EQ(node.addresses[0].MACH, PVN_MACH_FLOAT);
  EXPECT_EQ(node.addresses[0].TYPE, 1);
  EXPECT_EQ(node.addresses[0].IPN, 1);
  EXPECT_EQ(node.addresses[0].SIZE, 4);
  EXPECT_EQ(node.addresses[1].MACH, PVN_MACH_TEXT);
  EXPECT_EQ(node.addresses[1].IPN, 2);
  EXPECT_EQ(node.addresses[1].FID, 7);
  EXPECT_EQ(node.addresses[1].SIZE, 40);
  EXPECT_EQ(node.addresses[2].IPN, 3);
  EXPECT_EQ(node.errors[2], 0);
  EXPECT_EQ(node.addresses[3].TYPE, 0);  // free entry untouched
  EXPECT_EQ(node.errors[3], 1750);

  // The request is captured as submitted, so item 0 still shows the preset 1750, not the answer's
  // value.
  const scripted::Request r = scripted::last_request();
  EXPECT_EQ(r.transport, scripted::Transport::kLocal);
  EXPECT_EQ(r.code, PVN_REQ_LOOKUP);
  EXPECT_EQ(r.node, "demo");
  EXPECT_EQ(r.key, 12345u);
  EXPECT_EQ(r.local, 1);
  EXPECT_EQ(r.count, 4);
  ASSERT_EQ(r.items.size(), 4u);
  EXPECT_EQ(r.items[1].tag, "T2");
  EXPECT_EQ(r.items[1].field, "A_DESC");
  EXPECT_EQ(r.items[0].error, 1750);  // as sent, before the answer
  EXPECT_FALSE(r.has_data);
  EXPECT_EQ(r.identity_args, 0);
}

TEST_F(ScriptedTransport, ScriptedAnswersPerNodeBeforeTheCommonQueue) {
  Node a("A", {{"T", "F_CV"}, {"U", "F_CV"}});
  Node b("B", {{"T", "F_CV"}});
  // The unnamed answer goes to a common queue. The answer for "b" matches node "B" and is used
  // first, even though node B's request came after it was queued.
  scripted::answer(scripted::Answer().with_status(1601));
  scripted::answer("b", scripted::Answer().error(0, 1720).with_pdbsn(9).with_limit(4096));
  b.send(local_, PVN_REQ_LOOKUP);
  a.send(remote_, PVN_REQ_LOOKUP);
  EXPECT_EQ(static_cast<uint16_t>(b.record.status), 0);
  EXPECT_EQ(b.errors[0], 1720);
  EXPECT_EQ(b.addresses[0].TYPE, 0);  // an item error leaves it unresolved
  EXPECT_EQ(static_cast<uint32_t>(b.record.fms.pdbsn), 9u);
  EXPECT_EQ(static_cast<uint32_t>(b.record.limit), 4096u);
  EXPECT_EQ(static_cast<uint16_t>(a.record.status), 1601);
  // A non-zero status answer writes its status but leaves item errors and addresses at their
  // preset values.
  EXPECT_EQ(a.errors[0], 1750);  // a failed answer writes only its own parts
  EXPECT_EQ(a.addresses[0].TYPE, 0);
  EXPECT_EQ(scripted::unused_answers(), 0u);
  EXPECT_EQ(scripted::requests_for("A").at(0).transport, scripted::Transport::kRemote);
  EXPECT_EQ(scripted::request_count(), 2u);
}

TEST_F(ScriptedTransport, ReadWritesValuesAtTheItemsOffsets) {
  Node node("N", {{"T1", "F_CV"}, {"T2", "A_DESC"}, {"T3", "E_X"}});
  node.addresses[0] = scripted::address_of(PVN_MACH_FLOAT, 1, 1, 1, 4);
  node.addresses[1] = scripted::address_of(PVN_MACH_TEXT, 1, 2, 2, 8);
  node.addresses[2] = scripted::address_of(PVN_MACH_DOUBLE, 1, 3, 3, 8);
  node.prepare();
  // No scripted value is given for item 2, so the default registered for field E_X supplies 2.5.
  scripted::set_default_value("E_X", scripted::bytes_of(2.5));
  // Item 1 takes both its text and error 7: an item error here does not stop the value from being
  // written.
  scripted::answer(scripted::Answer().value(0, 1.5f).text(1, "hello", 8).error(1, 7));
  node.send(local_, PVN_REQ_READ);

  float f;
  double d;
  std::memcpy(&f, node.data.data(), 4);
  std::memcpy(&d, node.data.data() + 12, 8);
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(node.data.data() + 4)), "hello");
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(node.errors[0], 0);
  EXPECT_EQ(node.errors[1], 7);
  EXPECT_EQ(scripted::last_request().data, std::vector<uint8_t>(20, 0xEE));

  // A read that fails keeps the data as it was.
  scripted::answer(scripted::Answer().with_status(1601));
  // This failing read leaves the earlier 1.5 in place.
  node.send(local_, PVN_REQ_READ_ASYNC);
  EXPECT_EQ(static_cast<uint16_t>(node.record.status), 1601);
  std::memcpy(&f, node.data.data(), 4);
  EXPECT_EQ(f, 1.5f);
}

TEST_F(ScriptedTransport, HeldRequestCompletesOnRelease) {
  Node node("HELD", {{"T", "F_CV"}});
  // The hold names "held" and the node is "HELD"; release("Held") later also matches, so both hold
  // and release ignore case.
  scripted::hold_next("held");
  node.send(local_, PVN_REQ_LOOKUP);
  // A held request returns from submit with status 2302 and done still 0 until it is released.
  EXPECT_EQ(static_cast<uint16_t>(node.record.status), 2302);
  EXPECT_EQ(node.done(), 0);
  EXPECT_EQ(scripted::pending(), 1u);

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    local_.wait(&node.record);
    returned = true;
  });
  // Gives the waiter time to block in wait before the test checks that it has not returned.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);  // still held
  EXPECT_EQ(scripted::release("OTHER"), 0u);
  EXPECT_EQ(scripted::release("Held"), 1u);
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(node.done(), 1);
  EXPECT_EQ(static_cast<uint16_t>(node.record.status), 0);
  EXPECT_EQ(node.addresses[0].TYPE, 1);
  EXPECT_EQ(scripted::pending(), 0u);

  // The hold was for one request only.
  node.send(local_, PVN_REQ_READ);
  EXPECT_EQ(node.done(), 1);
}

TEST_F(ScriptedTransport, DelayedAndLaterReleasedCompletionsWakeTheWaiter) {
  Node node("D", {{"T", "F_CV"}});
  // The answer completes 30 ms after submit, so done is 0 right after send and wait must block
  // until then.
  scripted::answer(scripted::Answer().with_status(5).after(30ms));
  node.send(remote_, PVN_REQ_LOOKUP);
  EXPECT_EQ(node.done(), 0);
  remote_.wait(&node.record);
  EXPECT_EQ(node.done(), 1);
  EXPECT_EQ(static_cast<uint16_t>(node.record.status), 5);

  scripted::answer(scripted::Answer().held());
  node.send(remote_, PVN_REQ_LOOKUP);
  // Releases the held request 30 ms later from the transport side, which wakes the waiter.
  scripted::release_after(30ms);
  remote_.wait(&node.record);
  EXPECT_EQ(node.done(), 1);
  EXPECT_EQ(static_cast<uint16_t>(node.record.status), 0);
  EXPECT_EQ(scripted::wait_count(), 2u);
  EXPECT_EQ(scripted::timeouts(), 0u);

  // A wait with nothing outstanding returns at once.
  remote_.wait(&node.record);
  EXPECT_EQ(scripted::wait_count(), 3u);
}

TEST_F(ScriptedTransport, UnreleasedWaitTimesOutLoudly) {
  Node node("T", {{"T", "F_CV"}});
  // A held request that is never released makes wait return after 20 ms. The record comes back
  // marked done, and the timeout is counted.
  scripted::set_wait_timeout(20ms);
  scripted::hold_next();
  node.send(local_, PVN_REQ_LOOKUP);
  local_.wait(&node.record);
  EXPECT_EQ(node.done(), 1);
  EXPECT_EQ(scripted::timeouts(), 1u);
}

TEST_F(ScriptedTransport, ResetCompletesOutstandingRequests) {
  Node node("R", {{"T", "F_CV"}});
  scripted::hold_next("R");
  node.send(local_, PVN_REQ_LOOKUP);
  // reset completes outstanding held requests as well as clearing the recorded requests.
  scripted::reset();
  EXPECT_EQ(node.done(), 1);
  EXPECT_EQ(scripted::pending(), 0u);
  EXPECT_EQ(scripted::request_count(), 0u);
}

TEST_F(ScriptedTransport, IdentityArgumentsByTransport) {
  Node node("W", {{"T", "F_CV"}});
  node.addresses[0] = scripted::address_of(PVN_MACH_FLOAT, 1, 1, 1, 4);
  node.prepare();
  // The identity entry points take only the record and identity values, so the request code is set
  // on the record beforehand.
  node.record.request = PVN_REQ_WRITE_IDENTITY;
  // The local form takes one identity argument; the remote form below takes three.
  reinterpret_cast<db_submit_identity_local_fn>(local_.identity)(&node.record, 11);
  EXPECT_EQ(scripted::last_request().identity_args, 1);
  EXPECT_EQ(scripted::last_request().identity[0], 11u);
  EXPECT_EQ(node.errors[0], 0);
  reinterpret_cast<db_submit_identity_remote_fn>(remote_.identity)(&node.record, 21, 22, 23);
  const scripted::Request r = scripted::last_request();
  EXPECT_EQ(r.transport, scripted::Transport::kRemote);
  EXPECT_EQ(r.identity_args, 3);
  EXPECT_EQ(r.identity[1], 22u);
  EXPECT_EQ(r.identity[2], 23u);
}

TEST_F(ScriptedTransport, SaveRecordsTheParameterBlockOnly) {
  ScadaNode record{};
  std::strcpy(record.name, "S");
  // The SAVE parameter block sits where fms starts: a 4-byte file type (with its terminator) and
  // then the file name from byte 4.
  auto *block = reinterpret_cast<uint8_t *>(&record) + offsetof(ScadaNode, fms);
  std::memcpy(block, "PDB", 4);
  std::strcpy(reinterpret_cast<char *>(block + 4), "/tmp/x.pdb");
  record.request = PVN_REQ_SAVE;
  scripted::answer(scripted::Answer().with_status(331));
  local_.submit(&record);
  EXPECT_EQ(static_cast<uint16_t>(record.status), 331);
  EXPECT_EQ(record.done, 1);
  const scripted::Request r = scripted::last_request();
  EXPECT_EQ(r.code, PVN_REQ_SAVE);
  EXPECT_EQ(r.file_type(), "PDB");
  EXPECT_EQ(r.file_name(), "/tmp/x.pdb");
  EXPECT_TRUE(r.items.empty());
}

TEST_F(ScriptedTransport, NullRecordsAreIgnored) {
  // A null record is neither recorded nor waited on.
  local_.submit(nullptr);
  local_.wait(nullptr);
  EXPECT_EQ(scripted::request_count(), 0u);
}

}  // namespace
