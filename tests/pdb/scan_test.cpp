// The scan, stepped by hand: simulated inputs, chains, scan times, blocks
// off scan, locked blocks and the node's scan state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "services/pdb/values.h"
#include "tests/pdb/pdb_test_util.h"
#include "tests/pdb/record.h"

namespace pvn::pdb {
namespace {

using namespace std::chrono_literals;
using test::Record;

// Each test gets a fresh Engine loaded from the demo database in SetUp, and moves scan time only
// through explicit scan_step calls, so values depend on the summed step lengths alone.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine_.load_file(test::demo_path()).status, kOk); }

  // Reads a tag's E_CV in two requests on one record: a LOOKUP first, then layout(), then a READ.
  // Failed expectations are recorded but the double in entry 0 is still returned, so a bad tag
  // shows up as a failure plus whatever that slot holds.
  double value(const char *tag) {
    Record r(1);
    r.add(tag, "E_CV");
    r.node()->request = PVN_REQ_LOOKUP;
    EXPECT_EQ(localdb::handle_record(engine_, r.node()), kOk);
    r.layout();
    r.node()->request = PVN_REQ_READ;
    EXPECT_EQ(localdb::handle_record(engine_, r.node()), kOk);
    EXPECT_EQ(r.error(0), kOk) << tag;
    return r.get<double>(0);
  }

  // Copies exactly the looked-up field's SIZE bytes from bytes, so the caller's buffer must be at
  // least that long. The request itself must succeed, while the per-entry error is returned so
  // callers can assert on refusals.
  uint16_t write_bytes(const char *tag, const char *field, const void *bytes, uint32_t key) {
    Record r(1);
    r.add(tag, field);
    r.node()->request = PVN_REQ_LOOKUP;
    EXPECT_EQ(localdb::handle_record(engine_, r.node()), kOk);
    r.layout();
    std::memcpy(r.value(0), bytes, static_cast<std::size_t>(r.address(0).SIZE));
    r.set_key(key);
    r.node()->request = PVN_REQ_WRITE;
    EXPECT_EQ(localdb::handle_record(engine_, r.node()), kOk);
    return r.error(0);
  }

  uint16_t write_text(const char *tag, const char *field, const char *text, uint32_t key) {
    // A zeroed 260-byte buffer lets write_bytes copy SIZE bytes past the end of a short text
    // without reading beyond it. Longer text is cut to 259 characters and stays terminated.
    char buf[260] = {};
    std::strncpy(buf, text, sizeof buf - 1);
    return write_bytes(tag, field, buf, key);
  }

  Engine engine_;
};

// At 15 s FT101 is 60 + 60·sin(π/2) = 120 and FIC101 is 0.8 · 120 = 96. At 60 s TT101 is 15 + 70 ·
// 60/120 = 50, and TY101 is 50 · 9/5 + 32 = 122.
TEST_F(Scan, ChainsCarryTheSimulatedInputToTheirOutputs) {
  engine_.scan_step(15s);  // a quarter of FT101's 60 s sine: its top
  EXPECT_NEAR(value("FT101"), 120.0, 1e-6);
  EXPECT_NEAR(value("FIC101"), 96.0, 1e-4);  // gain 0.8
  EXPECT_NEAR(value("FV101"), 96.0, 1e-4);
  engine_.scan_step(45s);  // the ramp TT101 (15..85 over 120 s) is half way
  EXPECT_NEAR(value("TT101"), 50.0, 1e-6);
  EXPECT_NEAR(value("TY101"), 122.0, 1e-4);  // degrees F
  EXPECT_NEAR(value("TR101"), 122.0, 1e-4);
  engine_.scan_step(5s);  // 65 s: the sine follows the scan clock
  EXPECT_NEAR(value("FT101"), 60.0 + 60.0 * std::sin(2 * 3.14159265358979 * 65 / 60), 1e-6);
}

// Gain 5 drives FIC101 towards 5 · 120 = 600, which must be held at 100, and FV101 downstream sees
// the held 100.
TEST_F(Scan, OutputsAreHeldWithinTheirLimits) {
  const float gain = 5.0f;
  ASSERT_EQ(write_bytes("FIC101", "F_GAIN", &gain, 0xFFFF), kOk);
  engine_.scan_step(15s);
  EXPECT_NEAR(value("FIC101"), 100.0, 1e-6);
  EXPECT_NEAR(value("FV101"), 100.0, 1e-6);
}

// Over 2000 one-second steps LT101 must stay within 0..5 at every step and must not sit still.
// LIC101 is expected to be 20 times LT101.
TEST_F(Scan, RandomWalkStaysWithinItsLimits) {
  double low = 10, high = -10;
  for (int i = 0; i < 2000; ++i) {
    engine_.scan_step(1s);
    const double v = value("LT101");
    low = std::min(low, v);
    high = std::max(high, v);
    ASSERT_GE(v, 0.0);
    ASSERT_LE(v, 5.0);
  }
  EXPECT_LT(low, high);  // it moves
  EXPECT_NEAR(value("LIC101"), 20.0 * value("LT101"), 1e-3);
}

// AT101 runs every 5 s: four 1 s steps leave it unchanged, and the fifth brings its scan time
// round.
TEST_F(Scan, BlocksAreProcessedOnlyWhenTheirScanTimeComesRound) {
  const double start = value("AT101");  // scanned every 5 s
  for (int i = 0; i < 4; ++i) {
    engine_.scan_step(1s);
    EXPECT_EQ(value("AT101"), start) << i;
  }
  engine_.scan_step(1s);
  EXPECT_NE(value("AT101"), start);
}

TEST_F(Scan, HugeScanTimesMeanPracticallyNeverNotEveryTick) {
  // Scan times of 1e16 s, 1e19 s and 3.4e38 s (close to the largest float) must each still mean
  // AT101 is not processed on any of five 100 ms ticks.
  for (const float seconds : {1e16f, 1e19f, 3.4e38f}) {
    ASSERT_EQ(write_bytes("AT101", "F_SCANT", &seconds, 0xFFFF), kOk);
    const double start = value("AT101");  // a sine: it moves whenever it is processed
    for (int i = 0; i < 5; ++i) {
      engine_.scan_step(100ms);
      EXPECT_EQ(value("AT101"), start) << seconds << " s, tick " << i;
    }
  }
}

TEST_F(Scan, DigitalInputToggles) {
  // At 10 s the toggle is still in its off half. At 20 s it is in its on half, and P101ST follows
  // P101RUN.
  engine_.scan_step(10s);  // TOGGLE with a 30 s period: off for 15 s, then on
  EXPECT_EQ(value("P101RUN"), 0.0);
  engine_.scan_step(10s);
  EXPECT_EQ(value("P101RUN"), 1.0);
  EXPECT_EQ(value("P101ST"), 1.0);
}

// Three ways to stop processing are each undone before the next, so later checks see a normal
// scan.
TEST_F(Scan, NothingMovesOffScanLockedOrStopped) {
  const uint8_t off = 0, on = 1;
  ASSERT_EQ(write_bytes("FIC101", "B_SCAN", &off, 0xFFFF), kOk);
  engine_.scan_step(15s);
  EXPECT_NEAR(value("FT101"), 120.0, 1e-6);
  EXPECT_EQ(value("FIC101"), 0.0);  // off scan: holds, and so does the rest of its chain
  EXPECT_EQ(value("FV101"), 0.0);
  ASSERT_EQ(write_bytes("FIC101", "B_SCAN", &on, 0xFFFF), kOk);

  // Locked at 15 s, FT101 would be at its half period (60) by 30 s if processed, so reading 120
  // shows it was skipped.
  ASSERT_EQ(write_text("FT101", "A_LOCK", "", kDefaultAdminKey), kOk);
  engine_.scan_step(15s);
  EXPECT_NEAR(value("FT101"), 120.0, 1e-6);  // locked: not processed
  ASSERT_EQ(write_text("FT101", "A_UNLOC", "", kDefaultAdminKey), kOk);

  // An empty tag addresses the node's own scan state. While stopped, 7 s changes nothing, and
  // after RUN one second moves TT101.
  ASSERT_EQ(write_text("", "A_SACST", "STOP", kDefaultAdminKey), kOk);
  const double tt = value("TT101");
  engine_.scan_step(7s);
  EXPECT_EQ(value("TT101"), tt);
  ASSERT_EQ(write_text("", "A_SACST", "RUN", kDefaultAdminKey), kOk);
  engine_.scan_step(1s);
  EXPECT_NE(value("TT101"), tt);
}

TEST_F(Scan, ScanInitRestartsARandomWalkAndIsCleared) {
  // Fifty steps let the walk drift from its start before B_SINIT is set.
  for (int i = 0; i < 50; ++i) engine_.scan_step(1s);
  const uint8_t on = 1;
  ASSERT_EQ(write_bytes("LT101", "B_SINIT", &on, kDefaultAdminKey), kOk);
  engine_.scan_step(1s);
  // After the restart one step may move at most 2% of the 0..5 range, 0.1, from the middle value
  // 2.5.
  EXPECT_NEAR(value("LT101"), 2.5, 5.0 * 0.02 + 1e-9);  // one step from the middle
  // Reading B_SINIT back checks that the scan cleared it once it had acted.
  Record r(1);
  r.add("LT101", "B_SINIT");
  r.node()->request = PVN_REQ_LOOKUP;
  ASSERT_EQ(localdb::handle_record(engine_, r.node()), kOk);
  r.layout();
  r.node()->request = PVN_REQ_READ;
  ASSERT_EQ(localdb::handle_record(engine_, r.node()), kOk);
  EXPECT_EQ(*r.value(0), 0);
}

// With scan_thread set the engine advances on its own every 5 ms. The test polls FT101 through
// inspect for up to 10 s until it changes.
TEST(ScanThread, RunsOnItsOwnAndStopsWithTheEngine) {
  EngineOptions options;
  options.scan_thread = true;
  options.scan_tick = 5ms;
  auto engine = std::make_unique<Engine>(options);
  ASSERT_EQ(engine->load_file(test::demo_path()).status, kOk);
  auto ft101 = [&] {
    return engine->inspect([](const Database &db) {
      const BlockRef b = db.find_tag("FT101");
      // Reads E_CV straight from block storage inside inspect, not through a record request.
      return field_number(b.data, b.type->fields[b.type->find_field("E_CV")]);
    });
  };
  const double start = ft101();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ft101() == start && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(ft101(), start);
  // The unique_ptr makes destruction explicit here, so a scan thread that fails to stop hangs this
  // test.
  engine.reset();  // joins the scan thread
}

}  // namespace
}  // namespace pvn::pdb
