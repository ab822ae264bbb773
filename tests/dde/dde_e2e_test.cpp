// The library's DDE engine against pvn-dde-demo, and on its own where no
// server is needed. Each test runs in a process of its own (ctest), with a
// configuration whose single-item read waits 300 ms and whose start offer
// answers No.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "tests/support/guarded.h"
#include "platform/ddeml.h"
#include "tests/dde/demo_server.h"
#include "tests/text/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using pvn::testing::DemoServer;
using pvn::test::Guarded;

constexpr const char *kApp = "=DDETEST";

// Each test gets a private runtime directory for the DDE layer's sockets and a fresh group.
// Members are destroyed in reverse order, so demo_ stops its server before dir_ removes the
// directory.
class Dde : public ::testing::Test {
 protected:
  // XDG_RUNTIME_DIR must point at the private directory before anything touches DDE, because
  // RawPeer in the layer tests shows the sockets live under it as <dir>/pvn-dde/<service>.dde.
  // Mode 0700 matters because DirectoryOthersCanEnterIsRefused shows that a directory others can
  // enter is refused.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    // A non-zero instance handle must be set before any definition.
    // DefinitionBeforeTheInstanceHandleFails shows that with 0, pvn_define_ntf returns
    // PVN_NO_HANDLE.
    pvn_set_hInstance(1);
    group_ = pvn_define_group(4, 0);
  }
  void TearDown() override {
    // Tests may delete group_ and make a new one, so TearDown deletes whichever group it holds at
    // the end.
    if (group_ != nullptr) pvn_delete_group(group_);
  }
  // The returned handle's high 16 bits pick the record for the application and topic, and its low
  // 16 bits pick the slot in that record. The second distinct app/topic pair gets record 1, so its
  // first item is 0x10000.
  uint32_t define(const char *item, const char *app = kApp, const char *topic = "PLANT") {
    return pvn_define_ntf(group_, app, topic, item, nullptr);
  }
  // Pumps until pred holds, at most about three seconds.
  template <typename Pred>
  bool pump_until(Pred pred) {
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (;;) {
      // The predicate is checked before the first pump, so a condition that already holds costs no
      // wait. After that it is checked after each 20 ms pump until the deadline.
      if (pred()) return true;
      if (Clock::now() >= end) return false;
      DdePumpMessages(20);
    }
  }
  // Definitions take the application with a leading '=', and the queries report it without one
  // (DDETEST). Skipping the first character registers the demo under that same bare name.
  bool serve() { return demo_.start(kApp + 1); }

  pvn::testing::TempDir dir_;
  DemoServer demo_;
  Group *group_ = nullptr;
};

TEST_F(Dde, DefinitionsShareRecordsAndSlotsByNameWithoutCase) {
  const uint32_t flow = define("FLOW");
  ASSERT_NE(flow, PVN_NO_HANDLE);
  // Application, topic and item all match without case, so this returns the same handle and counts
  // a second use instead of taking a new slot.
  EXPECT_EQ(define("flow", "=ddetest", "plant"), flow);  // use count 2
  const uint32_t other = define("X", kApp, "OTHER");
  // A new topic makes a second record, so the handle's high half is 1.
  EXPECT_EQ(other >> 16, 1u);
  pvn_delete_ntf(group_, flow);
  // After one delete the item is still defined, so it reports the error of an item not yet looked
  // up.
  EXPECT_EQ(pvn_get_error(group_, flow), PVN_E_NOT_LOOKED_UP);
  char node[16], tag[81], field[81];
  pvn_query_ntf(group_, flow, node, tag, field, nullptr);
  EXPECT_STREQ(field, "FLOW");  // one definition still holds it
  // The second delete drops the last use and empties the slot. The field then reads back empty,
  // while the node still names the record's application.
  pvn_delete_ntf(group_, flow);
  pvn_query_ntf(group_, flow, node, tag, field, nullptr);
  EXPECT_STREQ(field, "");
  EXPECT_STREQ(node, "DDETEST");
  // The freed slot is taken again; the high-water count stays.
  const uint32_t a = define("A"), b = define("B");
  // The deletes above freed slot 0, so A takes slot 0 and B takes slot 1. Deleting A lets C take
  // slot 0 again.
  EXPECT_EQ(a & 0xFFFF, 0u);
  EXPECT_EQ(b & 0xFFFF, 1u);
  pvn_delete_ntf(group_, a);
  EXPECT_EQ(define("C") & 0xFFFF, 0u);
}

TEST_F(Dde, CurrentValueFieldIsAskedForAsItsTextForm) {
  char topic[31], field[20];
  // The F_CV part is asked for as A_CV and what follows it is dropped, so N1.T1.F_CV.X becomes
  // N1.T1.A_CV.
  const uint32_t h = define("N1.T1.F_CV.X");
  pvn_query_ntf(group_, h, nullptr, topic, field, nullptr);
  EXPECT_STREQ(field, "N1.T1.A_CV");
  const std::string long_item = std::string(86, 'Q') + ".F_CV";  // 91 bytes: as given
  const uint32_t l = define(long_item.c_str());
  pvn_query_ntf(group_, l, nullptr, topic, field, nullptr);
  // The name is kept unchanged, so the 20-byte field buffer holds its first 19 bytes plus the
  // terminator.
  EXPECT_EQ(std::string(field), long_item.substr(0, 19));
}

TEST_F(Dde, FortyFirstItemGrowsTheRecord) {
  // The 41 items take slots 0 to 40 of one record. The record starts with 40 slots (see
  // DumpPrintsTheApplicationBlock), and the dump checked below shows the 41st item grew it to 80.
  for (int i = 0; i < 41; ++i) {
    const std::string item = "I" + std::to_string(i);
    EXPECT_EQ(define(item.c_str()) & 0xFFFF, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(pvn_query_count(group_), 41);
  ::testing::internal::CaptureStderr();
  pvn_dump(group_);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("  80 ATIs are allocated for this appl; 41 are currently in use \r\n"), std::string::npos)
      << out;
}

TEST_F(Dde, ItemsNotLookedUpAnswerTheirErrorAndKeepDestinations) {
  const uint32_t h = define("FLOW");
  float f = 7.0f;
  int64_t l = 7;
  char text[8] = "x";
  EXPECT_EQ(pvn_get_float(group_, h, &f), PVN_E_NOT_LOOKED_UP);
  EXPECT_EQ(pvn_get_int64(group_, h, &l), PVN_E_NOT_LOOKED_UP);
  EXPECT_EQ(pvn_get_ascii(group_, h, text, sizeof text), PVN_E_NOT_LOOKED_UP);
  // When the item is not looked up, the number destinations keep their values, but the text
  // destination is emptied, so "x" becomes "".
  EXPECT_EQ(f, 7.0f);
  EXPECT_EQ(l, 7);
  EXPECT_STREQ(text, "");
  // Nothing to send yet, and never busy.
  EXPECT_EQ(pvn_write1(group_, h), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_value_changed(group_, h), 1);
  EXPECT_EQ(pvn_tag_stat(group_, h), 0);
  EXPECT_EQ(pvn_query_wait(group_), 0);
}

TEST_F(Dde, DefinitionBeforeTheInstanceHandleFails) {
  // With no instance handle, the definition fails outright instead of leaving an item that cannot
  // be looked up.
  pvn_set_hInstance(0);
  EXPECT_EQ(define("FLOW"), PVN_NO_HANDLE);
  pvn_set_hInstance(1);
  EXPECT_NE(define("FLOW"), PVN_NO_HANDLE);
  // The last record's group goes, and the instance with it; the next
  // definition makes a new one that works.
  pvn_delete_group(group_);
  group_ = pvn_define_group(1, 0);
  const uint32_t again = define("FLOW");
  ASSERT_NE(again, PVN_NO_HANDLE);
  char node[16], topic[81], item[81];
  pvn_query_ntf(group_, again, node, topic, item, nullptr);
  EXPECT_STREQ(node, "DDETEST");
  EXPECT_STREQ(item, "FLOW");
}

TEST_F(Dde, StartOfferIsMadeOncePerRecord) {
  const uint32_t h = define("FLOW", "=NOSUCH");
  ::testing::internal::CaptureStderr();
  // The configuration answers No, so the first lookup prints the offer for the unreachable NOSUCH
  // and the item stays not looked up. The second lookup of the same record prints nothing more, as
  // the count of messages in stderr shows.
  pvn_lookup(group_);
  pvn_lookup(group_);
  const std::string out = ::testing::internal::GetCapturedStderr();
  size_t boxes = 0;
  for (size_t at = out.find("NOSUCH is not running"); at != std::string::npos;
       at = out.find("NOSUCH is not running", at + 1))
    ++boxes;
  EXPECT_EQ(boxes, 1u) << out;
  EXPECT_EQ(pvn_get_error(group_, h), PVN_E_NOT_LOOKED_UP);
}

TEST_F(Dde, AdviseDataArrivesOnlyWhileMessagesArePumped) {
  ASSERT_TRUE(serve());
  const uint32_t flow = define("FLOW"), level = define("level");
  // This lookup leaves DDE items untouched, so FLOW still reports that it is not looked up.
  pvn_mwrite_lookup(group_);  // SCADA nodes only
  EXPECT_EQ(pvn_get_error(group_, flow), PVN_E_NOT_LOOKED_UP);
  pvn_lookup(group_);
  // pvn_lookup connects and starts the advise loop but returns before any data arrives. The item
  // shows the advise status until a value is stored.
  EXPECT_EQ(pvn_get_error(group_, flow), PVN_E_DDE_ADVISE);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pvn_get_error(group_, flow), PVN_E_DDE_ADVISE);  // no pump, nothing stored
  // Values are stored only from inside DdePumpMessages, so both items reach 0 only while pumping.
  ASSERT_TRUE(pump_until([&] {
    return pvn_get_error(group_, flow) == 0 && pvn_get_error(group_, level) == 0;
  }));
  float v = 0;
  EXPECT_EQ(pvn_get_float(group_, flow, &v), 0);
  EXPECT_GT(v, 100.0f);
  // A later change arrives through the advise loop.
  double first = 0, now = 0;
  // Only pumps happen between the reads, so a value different from this baseline can only have
  // come through the advise loop.
  ASSERT_EQ(pvn_get_double(group_, level, &first), 0);
  ASSERT_TRUE(pump_until([&] {
    pvn_get_double(group_, level, &now);
    return now != first;
  }));
}

TEST_F(Dde, NamesTheLayerCannotCarryGiveAStatus) {
  ASSERT_TRUE(serve());
  const std::string too_long(300, 'I');
  // The control byte and the 300-byte name cannot become string handles in the layer, so each of
  // these items gets PVN_E_BAD_ARGUMENT of its own.
  const uint32_t control = define("BAD\x01"), longer = define(too_long.c_str());
  const uint32_t no_topic = define("FLOW", kApp, "TOPIC\x02");
  const uint32_t long_app = define("FLOW", ("=" + std::string(40, 'A')).c_str());
  pvn_lookup(group_);
  EXPECT_EQ(pvn_get_error(group_, control), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_get_error(group_, longer), PVN_E_BAD_ARGUMENT);
  // An unusable topic or an over-long application name stops the record's connection. Those items
  // keep the not-looked-up error instead of getting a status of their own.
  EXPECT_EQ(pvn_get_error(group_, no_topic), PVN_E_NOT_LOOKED_UP);
  EXPECT_EQ(pvn_get_error(group_, long_app), PVN_E_NOT_LOOKED_UP);
  // The item never got a handle, so a single read of it finds no data.
  EXPECT_EQ(pvn_read1(group_, control), PVN_E_DDE_NO_DATA);
}

TEST_F(Dde, ServerEndingTheConversationIsSeenAndTheNextLookupReconnects) {
  ASSERT_TRUE(serve());
  const uint32_t flow = define("FLOW"), note = define("NOTE");
  pvn_lookup(group_);
  // NOTE's value confirms the conversation is up before the server is killed.
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, note) == 0; }));
  // SIGKILL ends the server without its orderly exit, so the end of the conversation is seen only
  // through the pump.
  demo_.kill_hard();
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, flow) == PVN_E_DDE_ADVISE; }));
  EXPECT_EQ(pvn_get_error(group_, note), PVN_E_DDE_ADVISE);  // the record's status
  ASSERT_TRUE(serve());
  pvn_lookup(group_);
  // The next lookup connects again and restarts advise, so NOTE is back at the advise status until
  // its value returns through the pump.
  EXPECT_EQ(pvn_get_error(group_, note), PVN_E_DDE_ADVISE);  // advise started again
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, note) == 0; }));
  char text[32];
  EXPECT_EQ(pvn_get_ascii(group_, note, text, sizeof text), 0);
  EXPECT_STREQ(text, "demo");
}

TEST_F(Dde, ServerEndingTheConversationSetsEveryItemBackToNotLookedUp) {
  ASSERT_TRUE(serve());
  const uint32_t flow = define("FLOW");
  pvn_lookup(group_);
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, flow) == 0; }));
  // stop() sends SIGTERM first, which lets the demo end the conversation itself.
  demo_.stop();
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, flow) != 0; }));
  // The status masks the item; the item's own error is back at 1750.
  EXPECT_EQ(pvn_get_error(group_, flow), PVN_E_DDE_ADVISE);
  ::testing::internal::CaptureStderr();
  pvn_dump(group_);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The dump shows the record's master error. FLOW's row shows the item's own error with an empty
  // value.
  EXPECT_NE(out.find("Master error for this appl is 1212"), std::string::npos) << out;
  EXPECT_NE(out.find("   1750      \r\n"), std::string::npos) << out;
}

TEST_F(Dde, SingleItemReadOfAnItemThatNeverAnswersGivesNoData) {
  ASSERT_TRUE(serve());
  const uint32_t slow = define("SLOW"), setpoint = define("SETPOINT");
  const auto start = Clock::now();
  // The demo never answers SLOW, so the single read gives up after the configured wait with no
  // data. The three-second bound checks that the read does not hang.
  EXPECT_EQ(pvn_read1(group_, slow), PVN_E_DDE_NO_DATA);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // A read of an item that answers stores its value, and the demo's SETPOINT is 50.
  EXPECT_EQ(pvn_read1(group_, setpoint), 0);
  double v = 0;
  EXPECT_EQ(pvn_get_double(group_, setpoint, &v), 0);
  EXPECT_EQ(v, 50.0);
}

TEST_F(Dde, PokedTextComesBackThroughTheAdviseLoop) {
  ASSERT_TRUE(serve());
  const uint32_t note = define("NOTE");
  pvn_lookup(group_);
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, note) == 0; }));
  // A shorter text keeps the item's 5-byte buffer, which held "demo" and its terminator.
  ASSERT_EQ(pvn_set_ascii(group_, note, "hi"), 0);
  EXPECT_EQ(pvn_query_item_size(group_, note), 5u);  // "demo" and its zero: no shrinking
  // pvn_write pokes every item, and pvn_write1 pokes only this one. The poked text shows up only
  // once the server's answer is read back.
  pvn_write(group_);
  ASSERT_EQ(pvn_set_ascii(group_, note, "a longer note"), 0);
  EXPECT_EQ(pvn_write1(group_, note), 0);
  char text[64] = "";
  ASSERT_TRUE(pump_until([&] {
    // read1 fetches the server's current value on each round, so the text seen is what the server
    // now holds.
    pvn_read1(group_, note);
    pvn_get_ascii(group_, note, text, sizeof text);
    return std::string(text) == "a longer note";
  }));
  // A text that comes back with a line end is cut there.
  ASSERT_EQ(pvn_set_ascii(group_, note, "12.5\r\n"), 0);
  EXPECT_EQ(pvn_write1(group_, note), 0);
  ASSERT_TRUE(pump_until([&] {
    pvn_get_ascii(group_, note, text, sizeof text);
    return std::string(text) == "12.5";
  })) << text;
}

// A DDE server of the test's own, on the test's thread: its items answer
// the bytes given for them, and it keeps the bytes of each item's last
// poke exactly as they arrived.
class RecordingServer {
 public:
  // These members are static because callback is a plain function with no object. As a result only
  // one RecordingServer can work at a time, and each constructor clears what the last one left.
  static std::map<std::string, std::string> values;  // item: the bytes a request gets
  // callback fills this map on XTYP_POKE. Tests wait on it with pump_until, since the callback
  // runs only while messages are pumped on this thread.
  static std::map<std::string, std::string> poked;   // item: the bytes of its last poke

  // If initialization fails, the constructor returns early and serving() stays false. topic_ keeps
  // the PLANT handle so callback can compare topics by handle.
  explicit RecordingServer(const char *service) {
    values.clear();
    poked.clear();
    if (DdeInitializeA(&instance_, callback, APPCLASS_STANDARD, 0) != 0) return;
    topic_ = DdeCreateStringHandleA(instance_, "PLANT", 0);
    // The service's string handle is made inline and registered, and serving() reports whether
    // registration succeeded.
    serving_ = DdeNameService(instance_, DdeCreateStringHandleA(instance_, service, 0), 0, DNS_REGISTER) != 0;
  }
  ~RecordingServer() { DdeUninitialize(instance_); }
  bool serving() const { return serving_; }

 private:
  // 256 bytes holds any name the layer makes a handle for, since the layer's string-handle test
  // shows a 256-byte name gets none.
  static std::string item_of(HSZ item) {
    char name[256] = "";
    DdeQueryStringA(instance_, item, name, sizeof name, 0);
    return name;
  }
  static HDDEDATA callback(uint32_t type, uint32_t, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA data, uintptr_t,
                           uintptr_t) {
    switch (type) {
      // Only the PLANT topic is accepted; any other topic refuses the connection.
      case XTYP_CONNECT: return hsz1 == topic_ ? 1 : 0;
      case XTYP_ADVSTART: return 1;
      case XTYP_REQUEST:
      case XTYP_ADVREQ: {
        const auto found = values.find(item_of(hsz2));
        // Unknown items answer 0, which the client sees as no data.
        if (found == values.end()) return 0;
        // Exactly the stored bytes are sent with no terminator added, so "12345" arrives five
        // bytes long.
        return DdeCreateDataHandle(instance_, reinterpret_cast<const uint8_t *>(found->second.data()),
                                   static_cast<uint32_t>(found->second.size()), 0, hsz2, CF_TEXT, 0);
      }
      case XTYP_POKE: {
        // The first call, with no buffer, returns the data's size; the second copies that many
        // bytes. Zeros inside and at the end of the data are kept.
        std::string bytes(DdeGetData(data, nullptr, 0, 0), '\0');
        DdeGetData(data, reinterpret_cast<uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0);
        poked[item_of(hsz2)] = bytes;
        return DDE_FACK;
      }
      default: return 0;
    }
  }
  static uint32_t instance_;
  static HSZ topic_;
  bool serving_ = false;
};
// These are out-of-class definitions of the static members, all empty or 0 until a server is
// constructed.
std::map<std::string, std::string> RecordingServer::values, RecordingServer::poked;
uint32_t RecordingServer::instance_ = 0;
HSZ RecordingServer::topic_ = 0;

// A poke carries the item's whole value: a text the server sent without a
// terminating zero, the bytes of the binary setter up to the last, and a
// text set shorter than its buffer with the buffer after it.
TEST_F(Dde, PokesCarryEveryByteOfTheValue) {
  RecordingServer server("RAWPOKE");
  ASSERT_TRUE(server.serving());
  // BYTES has no terminator, so its item is 5 bytes; TEXT includes its zero, so its item is 11
  // bytes.
  RecordingServer::values = {{"BYTES", "12345"}, {"TEXT", std::string("0123456789\0", 11)}};
  const uint32_t bytes = define("BYTES", "=RAWPOKE"), text = define("TEXT", "=RAWPOKE");
  pvn_lookup(group_);
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, bytes) == 0 && pvn_get_error(group_, text) == 0; }));
  ASSERT_EQ(pvn_query_item_size(group_, bytes), 5u);
  ASSERT_EQ(pvn_query_item_size(group_, text), 11u);
  auto &poked = RecordingServer::poked;

  // Writing an unchanged item pokes its 5 bytes exactly as they were received.
  EXPECT_EQ(pvn_write1(group_, bytes), 0);
  ASSERT_TRUE(pump_until([&] { return poked.count("BYTES") == 1; }));
  EXPECT_EQ(poked["BYTES"], "12345");

  poked.clear();
  // The binary setter copies the item's size, 5 bytes, from the literal. The literal's sixth byte,
  // its zero, is not sent.
  ASSERT_EQ(pvn_set_binary(group_, bytes, "ABCDE"), 0);
  ASSERT_EQ(pvn_set_ascii(group_, text, "hi"), 0);
  pvn_write(group_);
  // pvn_write pokes both changed items in one call, and pumping delivers both pokes to the
  // recorder.
  ASSERT_TRUE(pump_until([&] { return poked.size() == 2; }));
  EXPECT_EQ(poked["BYTES"], "ABCDE");
  // The text poke still carries all 11 bytes of the buffer: "hi", its zero, and then the untouched
  // rest, which is not checked.
  ASSERT_EQ(poked["TEXT"].size(), 11u);
  EXPECT_EQ(poked["TEXT"].substr(0, 3), std::string("hi\0", 3));
}

// A DDE item's topic and item come back in the tag and field buffers of
// the sizes the header gives (31 and 20 bytes), cut to fit; the
// application's name in the 9 bytes of a node name.
TEST_F(Dde, QueriesWriteNoMoreThanTheHeaderSays) {
  struct Case {
    std::string app, topic, item, node_out, topic_out, item_out;
  };
  // The rows fit exactly, then are cut to 30 and 19 bytes. The last row also cuts a 20-letter
  // application to 8 letters in the 9-byte node.
  const Case cases[] = {
      {kApp, "PLANT", "FLOW", "DDETEST", "PLANT", "FLOW"},
      {kApp, std::string(30, 'T'), std::string(19, 'I'), "DDETEST", std::string(30, 'T'), std::string(19, 'I')},
      {kApp, std::string(60, 'T'), std::string(31, 'I'), "DDETEST", std::string(30, 'T'), std::string(19, 'I')},
      {"=" + std::string(20, 'A'), std::string(80, 'T'), std::string(80, 'I'), std::string(8, 'A'),
       std::string(30, 'T'), std::string(19, 'I')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.app + ":" + c.topic + "." + c.item);
    // Each case gets a fresh group, so its definition is the only one and the name query reports
    // its application.
    pvn_delete_group(group_);
    group_ = pvn_define_group(0, 0);
    const uint32_t h = pvn_define_ntf(group_, c.app.c_str(), c.topic.c_str(), c.item.c_str(), nullptr);
    ASSERT_NE(h, PVN_NO_HANDLE);
    // Guarded buffers of exactly these sizes detect any byte written past their end.
    Guarded node(9), tag(31), field(20), address(sizeof(DbAddress));
    pvn_query_ntf(group_, h, node.data(), tag.data(), field.data(),
                  reinterpret_cast<DbAddress *>(address.data()));
    EXPECT_TRUE(node.guard_intact());
    EXPECT_TRUE(tag.guard_intact());
    EXPECT_TRUE(field.guard_intact());
    EXPECT_TRUE(address.guard_intact());
    EXPECT_EQ(std::string(node.data()), c.node_out);
    EXPECT_EQ(std::string(tag.data()), c.topic_out);
    EXPECT_EQ(std::string(field.data()), c.item_out);
    Guarded names(9), pdbsns(sizeof(uint32_t));
    // pvn_query_pdbsn writes the record's name into a buffer of the same 9-byte node size.
    pvn_query_pdbsn(group_, reinterpret_cast<uint32_t *>(pdbsns.data()), names.data());
    EXPECT_TRUE(names.guard_intact());
    EXPECT_TRUE(pdbsns.guard_intact());
    EXPECT_EQ(std::string(names.data()), c.node_out);
  }
}

// The bytes of an item, into a buffer of the item's size: an "F_" item
// gives its number as a 32-bit float, whatever the length of its text;
// any other item its text.
TEST_F(Dde, BinaryValuesFitTheItemSize) {
  RecordingServer server("BINSIZE");
  ASSERT_TRUE(server.serving());
  struct Case {
    const char *item;
    std::string sent;
    uint16_t size;
    float number;  // for an "F_" item
  };
  // The 1-byte and 2-byte texts of F_ONE and F_TWO give 4-byte items, room for the float. F_LONG's
  // 6-byte text keeps size 6, and A_ONE keeps its single byte.
  const Case cases[] = {
      {"F_ONE", "7", 4, 7.0f},
      {"F_TWO", std::string("8\0", 2), 4, 8.0f},
      {"F_LONG", "1234.5", 6, 1234.5f},
      {"A_ONE", "x", 1, 0},
  };
  for (const Case &c : cases) RecordingServer::values[c.item] = c.sent;
  std::vector<uint32_t> handles;
  for (const Case &c : cases) handles.push_back(define(c.item, "=BINSIZE"));
  pvn_lookup(group_);
  ASSERT_TRUE(pump_until([&] {
    for (uint32_t h : handles)
      if (pvn_get_error(group_, h) != 0) return false;
    return true;
  }));
  for (size_t i = 0; i < handles.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.item);
    ASSERT_EQ(pvn_query_item_size(group_, handles[i]), c.size);
    Guarded bytes(c.size);
    // The guard just after the item's size shows that get_binary writes no more than that size.
    ASSERT_EQ(pvn_get_binary(group_, handles[i], bytes.data()), 0);
    EXPECT_TRUE(bytes.guard_intact());
    if (c.item[0] == 'F') {
      float f;
      // The float sits in the first four bytes, also for F_LONG's six.
      std::memcpy(&f, bytes.data(), sizeof f);
      EXPECT_EQ(f, c.number);
    } else {
      EXPECT_EQ(std::string(bytes.data(), c.size), c.sent);
    }
  }
}

// A value that arrives replaces the whole text before it, also when it
// is shorter and comes without a terminating zero.
TEST_F(Dde, ArrivingValueReplacesTheWholeText) {
  RecordingServer server("SHORTER");
  ASSERT_TRUE(server.serving());
  RecordingServer::values = {{"TEXT", "12345"}};
  const uint32_t h = define("TEXT", "=SHORTER");
  pvn_lookup(group_);
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, h) == 0; }));
  char text[16] = "";
  ASSERT_EQ(pvn_get_ascii(group_, h, text, sizeof text), 0);
  ASSERT_STREQ(text, "12345");
  // Each shorter value is checked against the longer 12345 stored before it, and 12345 is restored
  // after each one. A text that only overwrote the start, such as 92345, would therefore fail.
  for (const std::string next : {"9", "678"}) {
    SCOPED_TRACE(next);
    RecordingServer::values["TEXT"] = next;
    ASSERT_TRUE(pump_until([&] {
      // read1 asks the server for its current value. The data carries no terminator, yet the
      // stored text must still end where the data ends.
      pvn_read1(group_, h);
      pvn_get_ascii(group_, h, text, sizeof text);
      return std::string(text) != "12345";
    })) << text;
    EXPECT_EQ(std::string(text), next);
    RecordingServer::values["TEXT"] = "12345";
    ASSERT_TRUE(pump_until([&] {
      pvn_read1(group_, h);
      pvn_get_ascii(group_, h, text, sizeof text);
      return std::string(text) == "12345";
    }));
  }
}

TEST_F(Dde, TextValuesConvertThroughTheLanguageLibrary) {
  ASSERT_TRUE(serve());
  const uint32_t note = define("NOTE"), f_item = define("F_X");
  pvn_lookup(group_);
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, note) == 0; }));
  struct Case {
    const char *text;
    uint16_t float_status;
    float f;
    int64_t l;
  };
  // "42abc" is not a float but gives 42 as an integer from its leading digits. Letters and the
  // empty text give 0 with status 0, and leading spaces are skipped.
  const Case cases[] = {
      {"12.5", 0, 12.5f, 12},
      {"42abc", PVN_E_NOT_A_NUMBER, 0, 42},
      {"letters", PVN_E_NOT_A_NUMBER, 0, 0},
      {"", PVN_E_NOT_A_NUMBER, 0, 0},
      {"  -7", 0, -7.0f, -7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(pvn_set_ascii(group_, note, c.text), 0);
    float f = 0;
    int64_t l = 99;
    EXPECT_EQ(pvn_get_float(group_, note, &f), c.float_status);
    if (c.float_status == 0) {
      EXPECT_EQ(f, c.f);
    }
    // The integer getter returns status 0 in every row, also where the float getter refuses the
    // text.
    EXPECT_EQ(pvn_get_int64(group_, note, &l), 0);
    EXPECT_EQ(l, c.l);
  }
  char five[5];
  ASSERT_EQ(pvn_set_ascii(group_, note, "abcde"), 0);
  // The 5-byte destination takes four characters and the terminator.
  EXPECT_EQ(pvn_get_ascii(group_, note, five, sizeof five), 0);
  EXPECT_STREQ(five, "abcd");

  // A number setter formats into the text buffer it finds: a 40-byte
  // buffer becomes a 10-byte text of width 8 with 6 decimals.
  ASSERT_EQ(pvn_set_ascii(group_, note, std::string(39, 'x').c_str()), 0);
  const float value = 1.5f;
  EXPECT_EQ(pvn_set_float(group_, note, &value), 0);
  EXPECT_EQ(pvn_query_item_size(group_, note), 10u);
  char text[64];
  EXPECT_EQ(pvn_get_ascii(group_, note, text, sizeof text), 0);
  EXPECT_STREQ(text, "1.500000");
  // A double takes at most 16 bytes: width 15, 13 decimals (12 below 0).
  ASSERT_EQ(pvn_set_ascii(group_, note, std::string(39, 'x').c_str()), 0);
  const double negative = -2.5;
  EXPECT_EQ(pvn_set_double(group_, note, &negative), 0);
  EXPECT_EQ(pvn_query_item_size(group_, note), 16u);
  EXPECT_EQ(pvn_get_ascii(group_, note, text, sizeof text), 0);
  EXPECT_STREQ(text, "-2.500000000000");
  // An item without text takes no number.
  EXPECT_EQ(pvn_set_float(group_, f_item, &value), PVN_E_BAD_ARGUMENT);
  // Bytes of an "F_" item are its number as a float.
  pvn_set_error(group_, f_item, 0);
  ASSERT_EQ(pvn_set_ascii(group_, f_item, "2.25"), 0);
  float bytes = 0;
  // get_binary gives F_X's text "2.25" as a 4-byte float.
  EXPECT_EQ(pvn_get_binary(group_, f_item, &bytes), 0);
  EXPECT_EQ(bytes, 2.25f);
}

TEST_F(Dde, CommandsAreAcceptedOrRefusedThroughThePump) {
  ASSERT_TRUE(serve());
  struct Case {
    const char *command;
    uint16_t outcome;
  };
  for (const Case &c : {Case{"[RESET]", 0}, Case{"[EXPLODE]", PVN_E_BAD_ARGUMENT}}) {
    SCOPED_TRACE(c.command);
    CommandHandle command{};
    // The call returns 0 at once and fills command with the group that carries it, before the
    // server has answered.
    EXPECT_EQ(pvn_one_time_write(kApp, "PLANT", "CMD", c.command, 2,
                                 reinterpret_cast<uintptr_t>(&command)), 0);
    ASSERT_NE(command.group, nullptr);
    uint16_t status = 999;
    EXPECT_EQ(pvn_command_complete(&command, &status), 0);  // nothing pumped yet
    // Completion arrives through the pump: the call then returns 1 and sets status to the outcome,
    // with [EXPLODE] refused as PVN_E_BAD_ARGUMENT.
    ASSERT_TRUE(pump_until([&] { return pvn_command_complete(&command, &status) == 1; }));
    EXPECT_EQ(status, c.outcome);
    // Completing also releases the handle, leaving its group null.
    EXPECT_EQ(command.group, nullptr);
  }
}

TEST_F(Dde, CommandToAnApplicationThatCannotBeReachedNeverCompletes) {
  CommandHandle command{};
  // The unreachable application gives PVN_E_NOT_LOOKED_UP, yet the handle still gets a group,
  // which pvn_kill_command must release.
  EXPECT_EQ(pvn_one_time_write("=NOSUCH", "PLANT", "CMD", "[RESET]", 2,
                               reinterpret_cast<uintptr_t>(&command)), PVN_E_NOT_LOOKED_UP);
  ASSERT_NE(command.group, nullptr);
  uint16_t status = 999;
  DdePumpMessages(50);
  // Pumping brings nothing, so the command stays incomplete and status keeps 999.
  EXPECT_EQ(pvn_command_complete(&command, &status), 0);
  EXPECT_EQ(status, 999);
  // A handle whose high half names record 5, past any record of the group, is reported incomplete
  // as well.
  CommandHandle beyond{command.group, 5u << 16};
  EXPECT_EQ(pvn_command_complete(&beyond, &status), 0);
  pvn_kill_command(&command);
  EXPECT_EQ(command.group, nullptr);
}

TEST_F(Dde, OneTimeAccessReadsAndPokes) {
  ASSERT_TRUE(serve());
  double v = 0;
  // The one-time read fetches SETPOINT's value, 50, with no group of the caller's.
  EXPECT_EQ(pvn_get_one_double(kApp, "PLANT", "SETPOINT", &v), 0);
  EXPECT_EQ(v, 50.0);
  // A poke of a new item: the item was never looked up.
  EXPECT_EQ(pvn_set_one_ascii(kApp, "PLANT", "SETPOINT", "61.5", 0), PVN_E_NOT_LOOKED_UP);
  const float f = 1;
  // The float setter refuses the new item. The text poke above still reaches the server, as the
  // loop below sees SETPOINT become 61.5.
  EXPECT_EQ(pvn_set_one_float(kApp, "PLANT", "SETPOINT", &f, 0), PVN_E_BAD_ARGUMENT);
  const auto end = Clock::now() + std::chrono::seconds(3);
  // Each round pumps and reads again, for at most three seconds.
  do {
    DdePumpMessages(20);
    pvn_get_one_double(kApp, "PLANT", "SETPOINT", &v);
  } while (v != 61.5 && Clock::now() < end);
  EXPECT_EQ(v, 61.5);
}

TEST_F(Dde, DumpPrintsTheApplicationBlock) {
  ASSERT_TRUE(serve());
  // A fresh group makes the record order known.
  pvn_delete_group(group_);
  group_ = pvn_define_group(4, 0);
  // X makes record 0 for OTHER, so DDETEST's items are in record 1. Their handles are 0x10000
  // onward, printed in hex as 10000, 10001 and 10002.
  define("X", "=OTHER", "T");  // slot 0
  const uint32_t note = define("NOTE"), slow = define("SLOW");
  pvn_lookup(group_);
  ASSERT_TRUE(pump_until([&] { return pvn_get_error(group_, note) == 0; }));
  // SETPOINT is defined after the lookup, which sets need_lookup back to 1. Its error is set so
  // the dump shows 1750 and no value.
  const uint32_t late = define("SETPOINT");  // not looked up: no value shown
  pvn_set_error(group_, late, PVN_E_NOT_LOOKED_UP);
  ::testing::internal::CaptureStderr();
  pvn_dump(group_);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The dump shows 40 slots with 3 in use, because X sits in the other record. NOTE shows its
  // 5-byte "demo". SLOW, which the demo never answers, shows size 0 and 1212.
  const std::string block =
      "  -----------------------------------------------\r\n"
      "  Dumping DDE application [DDETEST] \r\n"
      "  need_lookup = 1 \r\n"
      "  data_valid = 1 \r\n"
      "  40 ATIs are allocated for this appl; 3 are currently in use \r\n"
      "  Master error for this appl is 0\r\n"
      "  The ATIs for this APPL are listed below:\r\n"
      "  HANDLE  Topic         Item    Size    Error    Value\r\n"
      "  10000    PLANT       NOTE      5       0      demo\r\n"
      "  10001    PLANT       SLOW      0    1212      \r\n"
      "  10002    PLANT   SETPOINT      0    1750      \r\n";
  EXPECT_NE(out.find(block), std::string::npos) << out;
  (void)slow;
}

}  // namespace
