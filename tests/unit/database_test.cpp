// Database save and reload requests.
#include <cstdlib>
#include <string>

#include "tests/support/test_env.h"
#include "tests/support/test_nodes.h"
#include "tests/unit/unit_fixture.h"

namespace pvn::test {
namespace {

using scripted::Answer;

class SaveReload : public Scripted {
 protected:
  void SetUp() override {
    // Read once per process: the first save or reload of this program.
    pvn::test_env::set("PVN_REPEAT_ATTEMPTS", "5", 1);
    // A 1 ms pause keeps the bounded repeats quick.
    pvn::test_env::set("PVN_REPEAT_PAUSE_MS", "1", 1);
    Scripted::SetUp();
  }
  // Gives the codes of the recorded requests in the order they were sent.
  std::vector<uint8_t> sent_codes() { return codes(scripted::requests()); }
};

TEST_F(SaveReload, SaveSendsTheFileOnceWhenTheNodeAccepts) {
  // No answer is scripted, so the node accepts the first request.
  EXPECT_EQ(pvn_save_database("N1", "plant.pdb"), 0);
  ASSERT_EQ(scripted::request_count(), 1u);
  auto r = scripted::last_request();
  EXPECT_EQ(r.code, PVN_REQ_SAVE);
  EXPECT_EQ(r.file_type(), "PDB");
  EXPECT_EQ(r.file_name(), "plant.pdb");
}

// A name that does not fit is refused, never saved or reloaded under a
// shorter one; 259 bytes still fit.
TEST_F(SaveReload, FileNamesThatDoNotFitAreRefused) {
  const std::string fits(259, 'f');
  EXPECT_EQ(pvn_save_database("N1", fits.c_str()), 0);
  EXPECT_EQ(scripted::last_request().file_name(), fits);
  scripted::clear_requests();
  const std::string longer(260, 'f');
  // Both save and reload refuse the 260-byte name before sending anything, as the count of zero
  // shows.
  EXPECT_EQ(pvn_save_database("N1", longer.c_str()), PVN_E_PATH_TOO_LONG);
  EXPECT_EQ(pvn_reload_database("N1", longer.c_str()), PVN_E_PATH_TOO_LONG);
  EXPECT_EQ(scripted::request_count(), 0u);
}

TEST_F(SaveReload, RepeatedWhileTheNodeAsksAndBounded) {
  // Two repeat answers and then the default give three requests and success.
  scripted::answer("N1", Answer().with_status(PVN_E_REPEAT));
  scripted::answer("N1", Answer().with_status(PVN_E_REPEAT));
  EXPECT_EQ(pvn_save_database("N1", "a.pdb"), 0);
  EXPECT_EQ(scripted::request_count(), 3u);
  scripted::clear_requests();
  // Eight repeats are queued, but sending stops after five attempts and the repeat status itself
  // is returned.
  for (int i = 0; i < 8; ++i) scripted::answer("N1", Answer().with_status(PVN_E_REPEAT));
  EXPECT_EQ(pvn_save_database("N1", "a.pdb"), PVN_E_REPEAT);
  EXPECT_EQ(scripted::request_count(), 5u);  // PVN_REPEAT_ATTEMPTS
}

TEST_F(SaveReload, ReloadRunsItsThreePhases) {
  // One PVN_E_REPEAT2 answer sends the RELOAD2 phase a second time. RELOAD1 follows, carrying the
  // file name as request 2, and then RELOAD3.
  scripted::answer("N1", Answer().with_status(PVN_E_REPEAT2));
  EXPECT_EQ(pvn_reload_database("N1", "plant.pdb"), 0);
  EXPECT_EQ(sent_codes(), (std::vector<uint8_t>{PVN_REQ_RELOAD2, PVN_REQ_RELOAD2,
                                                PVN_REQ_RELOAD1, PVN_REQ_RELOAD3}));
  EXPECT_EQ(scripted::requests()[2].file_name(), "plant.pdb");
}

TEST_F(SaveReload, FailedFirstPhaseSendsNoOther) {
  scripted::answer("N1", Answer().with_status(1601));
  // The first phase's status is returned as it stands, and no later phase is sent.
  EXPECT_EQ(pvn_reload_database("N1", "plant.pdb"), 1601);
  EXPECT_EQ(sent_codes(), (std::vector<uint8_t>{PVN_REQ_RELOAD2}));
}

TEST_F(SaveReload, UnknownNodeGivesNoRequestRecord) {
  // An unknown node gives PVN_E_DEFINE_FAILED and a null node PVN_E_BAD_ARGUMENT, and neither
  // sends a request.
  EXPECT_EQ(pvn_save_database("NOSUCH", "a.pdb"), PVN_E_DEFINE_FAILED);
  EXPECT_EQ(pvn_reload_database("NOSUCH", "a.pdb"), PVN_E_DEFINE_FAILED);
  EXPECT_EQ(pvn_save_database(nullptr, "a.pdb"), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(scripted::request_count(), 0u);
}

TEST_F(SaveReload, DatabaseNameIsAOneTimeReadOfItsPseudoField) {
  // A_DBNAM resolves to a 260-byte text field holding "demo.pdb".
  scripted::set_default_address("A_DBNAM", scripted::address_of(PVN_MACH_TEXT, 1, 0, 3, 260));
  scripted::set_default_value("A_DBNAM", scripted::text_of("demo.pdb", 260));
  char name[260];
  // A 259-byte buffer is refused before any request is sent. The 260-byte buffer that follows is
  // accepted.
  EXPECT_EQ(pvn_get_pdb_name("N1", name, 259), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(scripted::request_count(), 0u);
  EXPECT_EQ(pvn_get_pdb_name("N1", name, sizeof name), 0);
  EXPECT_STREQ(name, "demo.pdb");
  EXPECT_EQ(scripted::requests().at(0).items.at(0).field, "A_DBNAM");
  // The read asks for the pseudo field A_DBNAM with an empty tag.
  EXPECT_EQ(scripted::requests().at(0).items.at(0).tag, "");
}

}  // namespace
}  // namespace pvn::test
