// Privileged writes against the real security services and an embedded
// node: refused identities send nothing, the engine applies only what the
// security services accept, and the identity's addresses travel whole.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/scramble.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "platform/secsvc.h"
#include "tests/alarms/alarms_fixture.h"
#include "tests/support/test_nodes.h"

namespace pvn {
namespace {

class PrivilegedWrites : public test::AlarmServices {
 protected:
  std::string extra_config() const override {
    return "[node]\nname = \"PRIV\"\n[nodes.PRIV]\nlocal = true\ndatabase = \"priv.pdb\"\n";
  }
  void SetUp() override {
    test::AlarmServices::SetUp();
    std::filesystem::copy_file(PVN_DEMO_DATABASE, dir_ / "priv.pdb");
    setenv("PVN_LOCALDB", PVN_LOCAL_TRANSPORT, 1);
    test_nodes::reset();
    uint8_t field[scramble::kPasswordField] = {};
    std::memcpy(field, "s3cret!", 7);
    scramble::apply(field, sizeof field);
    ASSERT_EQ(secsvc_add_user("OPER1", field), 0);
    group_ = pvn_define_group(1, 0);
    desc_ = pvn_define_ntf(group_, "PRIV", "FT101", "A_DESC", nullptr);
    pvn_lookup(group_);
    pvn_wait(group_);
    ASSERT_EQ(pvn_get_error(group_, desc_), 0);
    // The node's engine lives as long as the process: what an earlier
    // test wrote is still there.
    before_ = stored();
  }
  void TearDown() override {
    pvn_delete_group(group_);
    test::AlarmServices::TearDown();
    test_nodes::reset();
  }
  std::string stored() {
    char text[64] = "?";
    EXPECT_EQ(pvn_get_one_ascii("PRIV", "FT101", "A_DESC", text), 0);
    return text;
  }
  // The outcomes in the audit trail, oldest first.
  std::vector<uint16_t> audit() {
    std::vector<uint16_t> outcomes;
    alarmsvc_list_audit([](int64_t, const char *, const char *node, const char *tag, const char *field,
                           uint16_t outcome, void *out) {
                          EXPECT_STREQ(node, "PRIV");
                          EXPECT_STREQ(tag, "FT101");
                          EXPECT_STREQ(field, "A_DESC");
                          static_cast<std::vector<uint16_t> *>(out)->push_back(outcome);
                          return 0;
                        },
                        &outcomes);
    return outcomes;
  }
  int audit_count() { return static_cast<int>(audit().size()); }

  Group *group_ = nullptr;
  uint32_t desc_ = PVN_NO_HANDLE;
  std::string before_;
};

TEST_F(PrivilegedWrites, WrongIdentityIsRefusedBeforeAnyRequest) {
  ASSERT_EQ(pvn_set_ascii(group_, desc_, "intruder"), 0);
  // Each call answers 100; the audit trail records why the security
  // services refused.
  struct Case {
    const char *user;
    const char *password;
    uint16_t audited;
  };
  const std::string long_user(40, 'U');
  std::vector<uint16_t> expected;
  for (const Case c : {Case{"OPER1", "wrong", SECSVC_E_REFUSED}, Case{"NOBODY", "s3cret!", SECSVC_E_REFUSED},
                       Case{long_user.c_str(), "x", SECSVC_E_TOO_LONG}, Case{"OPER1", "", SECSVC_E_REFUSED},
                       Case{nullptr, "s3cret!", SECSVC_E_BAD_ARGUMENT}}) {
    EXPECT_EQ(pvn_write_impersonate(group_, c.user, c.password), 100) << (c.user ? c.user : "(null)");
    EXPECT_EQ(pvn_system_write(group_, c.user, c.password), 100);
    expected.insert(expected.end(), 2, c.audited);
  }
  pvn_wait(group_);
  EXPECT_EQ(stored(), before_);
  // Every attempt is recorded as refused; none reached the node.
  EXPECT_EQ(audit(), expected);
}

TEST_F(PrivilegedWrites, AcceptedIdentityIsWrittenAndAudited) {
  ASSERT_EQ(pvn_set_ascii(group_, desc_, "by OPER1"), 0);
  ASSERT_EQ(pvn_write_impersonate(group_, "OPER1", "s3cret!"), 0);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, desc_), 0);
  EXPECT_EQ(stored(), "by OPER1");

  ASSERT_EQ(pvn_set_ascii(group_, desc_, "system"), 0);
  ASSERT_EQ(pvn_system_write(group_, "OPER1", "s3cret!"), 0);
  pvn_wait(group_);
  EXPECT_EQ(stored(), "system");
  EXPECT_EQ(audit_count(), 2);
}

TEST_F(PrivilegedWrites, EngineRefusesAnIdentityTheServicesNeverIssued) {
  // A caller that skips the library's checks and hands a made-up
  // credential straight to pvn_uwrite.
  ASSERT_EQ(pvn_set_ascii(group_, desc_, "forged"), 0);
  static const char kForged[] = "FORGED1";
  pvn_uwrite(group_, reinterpret_cast<uintptr_t>(kForged), 0, reinterpret_cast<uintptr_t>("OPER1"));
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, desc_), SECSVC_E_REFUSED);
  EXPECT_EQ(stored(), before_);
  EXPECT_EQ(audit_count(), 1);  // refused, and recorded
}

TEST_F(PrivilegedWrites, AnIdentityWriteTheAuditTrailCannotRecordIsRefused) {
  // Another process holds the alarm database locked for longer than the
  // services wait for it.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS hold(x); BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(pvn_set_ascii(group_, desc_, "unaudited"), 0);
  ASSERT_EQ(pvn_write_impersonate(group_, "OPER1", "s3cret!"), 0);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, desc_), PVN_E_NOT_AUDITED);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(stored(), before_);
  // Once the trail can be written again, so can the value.
  ASSERT_EQ(pvn_write_impersonate(group_, "OPER1", "s3cret!"), 0);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, desc_), 0);
  EXPECT_EQ(stored(), "unaudited");
  EXPECT_EQ(audit(), std::vector<uint16_t>{0});
}

TEST_F(PrivilegedWrites, TokenWritesUseTheLoggedInUser) {
  ASSERT_EQ(pvn_set_ascii(group_, desc_, "by token"), 0);
  EXPECT_EQ(pvn_write_token(group_, 4711), SECSVC_E_NO_TOKEN);  // no login in this process
  EXPECT_EQ(audit(), std::vector<uint16_t>{SECSVC_E_NO_TOKEN});     // refused, and recorded
  uint8_t field[scramble::kPasswordField] = {};
  std::memcpy(field, "s3cret!", 7);
  scramble::apply(field, sizeof field);
  uint32_t token = 0;
  ASSERT_EQ(secsvc_login("OPER1", field, 60, &token), 0);
  EXPECT_EQ(pvn_write_token(group_, token + 1), SECSVC_E_NO_TOKEN);  // unchanged, not 100
  EXPECT_EQ(stored(), before_);
  ASSERT_EQ(pvn_write_token(group_, token), 0);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, desc_), 0);
  EXPECT_EQ(stored(), "by token");
}

#if UINTPTR_MAX > 0xFFFFFFFFu
TEST_F(PrivilegedWrites, IdentityAboveFourGibibytesArrivesWhole) {
  // The user name and password in a mapping placed far above 4 GiB: a
  // value cut to 32 bits would point elsewhere.
  void *hint = reinterpret_cast<void *>(uintptr_t{0x5A5A} << 32);
  void *high = mmap(hint, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                    -1, 0);
  ASSERT_NE(high, MAP_FAILED);
  ASSERT_GT(reinterpret_cast<uintptr_t>(high), uintptr_t{0xFFFFFFFF});
  char *user = static_cast<char *>(high);
  char *password = user + 64;
  std::strcpy(user, "OPER1");
  std::strcpy(password, "s3cret!");
  ASSERT_EQ(pvn_set_ascii(group_, desc_, "from high"), 0);
  EXPECT_EQ(pvn_write_impersonate(group_, user, password), 0);
  pvn_wait(group_);
  EXPECT_EQ(pvn_get_error(group_, desc_), 0);
  EXPECT_EQ(stored(), "from high");
  munmap(high, 4096);
}
#endif

}  // namespace
}  // namespace pvn
