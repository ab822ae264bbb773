// The local transport driven with hand-built records, as the library
// drives it: request, done 0, db_submit, then the results.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/pvn.h"
#include "platform/nodehost.h"
#include "platform/secsvc.h"
#include "services/pdb/status.h"
#include "tests/pdb/pdb_test_util.h"
#include "tests/pdb/record.h"
#include "tests/support/test_env.h"
#include "tests/support/test_nodes.h"

extern "C" {
// Entry points of the local transport, declared with C linkage so the test can call them directly
// on a hand-built ScadaNode.
void db_submit(ScadaNode *node);
void db_submit_identity(ScadaNode *node, uintptr_t credential);
void db_wait(ScadaNode *node);
}

namespace pvn::pdb {
namespace {

using test::Record;

// Must match admin_key in the pvn.toml written by SetUpTestSuite; the administrative and reload
// tests pass it as the key that is accepted.
constexpr uint32_t kConfiguredKey = 12345;

// Runs one request as the library does. done is cleared first, so the check that it reads 1 right
// after db_submit proves the request completed inside that call. db_wait follows, and the node's
// overall status is returned: 0 on success, with per-item errors left in the record.
uint16_t submit(Record &r, uint8_t request) {
  r.node()->request = request;
  r.node()->done = 0;
  db_submit(r.node());
  EXPECT_EQ(r.node()->done, 1);
  db_wait(r.node());
  return r.node()->status;
}

class LocalDb : public ::testing::Test {
 protected:
  // Built once for the whole suite, so every test shares one directory and one configuration. The
  // demo database is copied under three names so that writes, reloads and legacy lookups on one
  // node leave the other nodes' files alone.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string d = dir_->path();
    for (const char *name : {"plant.pdb", "reload.pdb", "legacy.pdb"}) {
      std::filesystem::copy_file(test::demo_path(), d + "/" + name);
    }
    // A block whose type has no [types] section; the BROKEN node case expects this file to load as
    // kFileMalformed.
    std::ofstream(d + "/broken.pdb") << "[[block]]\ntag = \"X\"\ntype = \"NOPE\"\n";
    // 2000 blocks of 1836 bytes: more than the configured 2 MiB.
    std::ofstream big(d + "/big.pdb");
    big << "[types.BIG]\nnumber = 20\nentries = 5000\nfields = [\"B_A:1024\", \"A_B:600\"]\n";
    // Worked out: 2000 × 1836 = 3,672,000 bytes against the 2,097,152 of max_memory, so BIGDB's
    // lookups are expected to fail with kOverMemoryLimit.
    for (int i = 0; i < 2000; ++i) big << "[[block]]\ntag = \"T" << i << "\"\ntype = \"BIG\"\n";
    big.close();
    std::ofstream(d + "/pvn.toml") << "[node]\nname = \"LOCALT\"\n"
                                      "[nodes.LOCALT]\nlocal = true\ndatabase = \"plant.pdb\"\n"
                                      "[nodes.RELOADN]\nlocal = true\ndatabase = \"reload.pdb\"\n"
                                      "[nodes.OLDNODE]\nlocal = true\ndatabase = \"legacy.pdb\"\nlegacy = true\n"
                                      "[nodes.BROKEN]\nlocal = true\ndatabase = \"broken.pdb\"\n"
                                      "[nodes.BIGDB]\nlocal = true\ndatabase = \"big.pdb\"\n"
                                      "[nodes.NODB]\nlocal = true\n"
                                      "[pdb]\nadmin_key = \"12345\"\nmax_memory = \"2 MiB\"\n"
                                      "[alarms]\ndatabase = \"alarms.db\"\n"
                                      "[security]\nusers = \"users.db\"\n";
    // Set before any request is made, so every node listed above is looked up in this file.
    pvn::test_env::set("PVN_CONFIG", (d + "/pvn.toml").c_str(), 1);
    pvn::test_nodes::reset();
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static test::TempDir *dir_;
};

test::TempDir *LocalDb::dir_ = nullptr;

TEST_F(LocalDb, LookupReadAndWriteCompleteWithinSubmit) {
  Record r(4, "localt");
  const int sp = r.add("SP101", "F_CV");
  const int desc = r.add("FT101", "A_DESC");
  const int nope = r.add("NOPE", "F_CV");
  ASSERT_EQ(submit(r, PVN_REQ_LOOKUP), 0);
  EXPECT_NE(r.pdbsn(), 0u);
  EXPECT_EQ(r.error(sp), 0);
  // An unknown tag fails only its own item; the request as a whole still returned 0 above.
  EXPECT_EQ(r.error(nope), kUnresolved);
  r.layout();
  ASSERT_EQ(submit(r, PVN_REQ_READ), 0);
  // The values the copied demo database holds for these tags.
  EXPECT_EQ(r.get<float>(sp), 75.0f);
  EXPECT_EQ(r.text(desc), "Feed flow");

  r.set<float>(sp, 42.5f);
  ASSERT_EQ(submit(r, PVN_REQ_WRITE), 0);
  EXPECT_EQ(r.error(sp), 0);
  EXPECT_EQ(r.error(desc), 0);
  // The buffer is zeroed before reading back, so a 42.5 can only come from the database.
  r.set<float>(sp, 0.0f);
  ASSERT_EQ(submit(r, PVN_REQ_READ), 0);
  EXPECT_EQ(r.get<float>(sp), 42.5f);

  // A credential the security services never issued: refused, and the
  // value stays. (The Windows build has no user store: every credential is
  // refused with the store's status there.)
  r.node()->request = PVN_REQ_WRITE_IDENTITY;
  r.node()->done = 0;
  // 7.0 goes into the buffer first. If the refused write had been applied, the read below would
  // return 7.0 instead of 42.5.
  r.set<float>(sp, 7.0f);
  static const char kUnknown[] = "NOSUCH1";
  db_submit_identity(r.node(), reinterpret_cast<uintptr_t>(kUnknown));
  EXPECT_EQ(r.node()->done, 1);
#ifdef _WIN32
  EXPECT_EQ(r.node()->status, SECSVC_E_STORE);
#else
  EXPECT_EQ(r.node()->status, SECSVC_E_REFUSED);
#endif
  ASSERT_EQ(submit(r, PVN_REQ_READ), 0);
  EXPECT_EQ(r.get<float>(sp), 42.5f);
}

TEST_F(LocalDb, NodesWithoutADatabaseReportWhy) {
  // GHOST is absent from the configuration and NODB has no database key. BROKEN and BIGDB have
  // files that fail to load, for the reasons given in SetUpTestSuite.
  const std::pair<const char *, uint16_t> cases[] = {
      {"GHOST", NODEHOST_E_UNKNOWN_NODE}, {"NODB", NODEHOST_E_NO_DATABASE}, {"BROKEN", kFileMalformed},
      {"BIGDB", kOverMemoryLimit}};
  for (const auto &[node, status] : cases) {
    Record r(1, node);
    r.add("SP101", "F_CV");
    EXPECT_EQ(submit(r, PVN_REQ_LOOKUP), status) << node;
    EXPECT_EQ(submit(r, PVN_REQ_LOOKUP), status) << node;  // and again on the next request
  }
  // A null node must be accepted by both entry points; the test passes only if they return.
  db_submit(nullptr);
  db_wait(nullptr);
}

TEST_F(LocalDb, AdministrativeWritesNeedTheConfiguredKey) {
  Record add(1, "LOCALT");
  add.add("LOCALNEW", "A_FIND");
  add.address(0) = DbAddress{1, 5, -1, -1, 0, 0};
  // With admin_key set, the default key is refused. Only kConfiguredKey lets the block be added,
  // and its item error is then 0.
  add.set_key(kDefaultAdminKey);
  EXPECT_EQ(submit(add, PVN_REQ_ADD_BLOCK), kKeyRefused);
  add.set_key(kConfiguredKey);
  EXPECT_EQ(submit(add, PVN_REQ_ADD_BLOCK), 0);
  EXPECT_EQ(add.error(0), 0);
}

TEST_F(LocalDb, LegacyNodeAnswersOnlyLegacyPseudoFields) {
  Record r(2, "OLDNODE");
  r.add("FT101", "B_NSEGZ");
  r.add("FT101", "B_BLOCK");
  ASSERT_EQ(submit(r, PVN_REQ_LOOKUP), 0);
  // Each pseudo field fails or resolves on its own item; the request itself still succeeds.
  EXPECT_EQ(r.error(0), kPseudoUnknownLegacy);
  EXPECT_EQ(r.error(1), 0);
}

// Walks the node services' chain from name to entry, record and index, and returns the third of
// the node's stamps; each step is expected to return 0.
uint32_t stamp_of(const char *node) {
  uint8_t entry[NODEHOST_ENTRY_SIZE] = {};
  uint8_t record[NODEHOST_ENTRY_SIZE] = {};
  uint16_t index = 0;
  uint32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(nodehost_node_entry(node, entry), 0);
  EXPECT_EQ(nodehost_node_record(entry, record), 0);
  EXPECT_EQ(nodehost_node_index(record, &index), 0);
  EXPECT_EQ(nodehost_node_stamps(index, &a, &b, &c), 0);
  return c;
}

TEST_F(LocalDb, ReloadChangesTheNodeStampAndThePdbsn) {
  Record look(1, "RELOADN");
  look.add("SP101", "F_CV");
  ASSERT_EQ(submit(look, PVN_REQ_LOOKUP), 0);
  const uint32_t pdbsn = look.pdbsn();
  const uint32_t stamp = stamp_of("RELOADN");
  // These request codes are submitted in this order, each with the configured key and the node's
  // own file, and each must return 0.
  for (const uint8_t phase : {9, 8, 10}) {
    Record r(1, "RELOADN");
    r.set_file("PDB", "reload.pdb", 12345);  // the configured key
    ASSERT_EQ(submit(r, phase), 0) << int{phase};
  }
  EXPECT_NE(stamp_of("RELOADN"), stamp);
  look.layout();
  // The layout from the old lookup is now out of date. The read is refused as stale until a fresh
  // lookup yields a new pdbsn.
  EXPECT_EQ(submit(look, PVN_REQ_READ), kStalePdbsn);
  ASSERT_EQ(submit(look, PVN_REQ_LOOKUP), 0);
  EXPECT_NE(look.pdbsn(), pdbsn);
  // Outside the node's directory nothing is saved.
  Record save(1, "RELOADN");
  save.set_file("PDB", "../outside.pdb", 12345);
  EXPECT_EQ(submit(save, PVN_REQ_SAVE), kPathRefused);
}

// Four threads, each with its own record and tag, write and read back 200 texts through the shared
// engine. Each thread counts only into its own failures slot, so no counter is shared. The text is
// cleared before each read, so a match proves the round trip.
TEST_F(LocalDb, GroupsOnSeveralThreadsShareTheEngine) {
  const char *tags[] = {"MSG1", "OPNOTE", "BATCHID", "SP102"};
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      Record r(1, "LOCALT");
      r.add(tags[k], "A_DESC");
      r.node()->request = PVN_REQ_LOOKUP;
      db_submit(r.node());
      if (r.node()->status != 0 || r.error(0) != 0) ++failures[k];
      r.layout();
      for (int i = 0; i < 200; ++i) {
        const std::string text = std::string(tags[k]) + " " + std::to_string(i);
        r.set_text(0, text);
        r.node()->request = PVN_REQ_WRITE;
        r.node()->done = 0;
        db_submit(r.node());
        r.set_text(0, "");
        r.node()->request = PVN_REQ_READ;
        r.node()->done = 0;
        db_submit(r.node());
        if (r.node()->status != 0 || r.error(0) != 0 || r.text(0) != text) ++failures[k];
      }
    });
  }
  for (auto &t : threads) t.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(failures[k], 0) << tags[k];
}

}  // namespace
}  // namespace pvn::pdb
