// The security services against a private store: passwords checked
// against their hashes, credentials and tokens, and the store itself.
#include "platform/secsvc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/scramble.h"
#include "services/config/config.h"
#include "services/sqlstore/sqlstore.h"

namespace pvn {
namespace {

namespace fs = std::filesystem;

struct Field {
  uint8_t bytes[scramble::kPasswordField] = {};
};

// The scrambled field of a password, as the library builds it.
Field field(const std::string &password) {
  Field f;
  std::memcpy(f.bytes, password.data(), std::min(password.size(), sizeof f.bytes));
  scramble::apply(f.bytes, sizeof f.bytes);
  return f;
}

class SecurityServices : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pvn_secsvc_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "pvn.toml") << "[security]\nusers = \"store/users.db\"\n";
    setenv("PVN_CONFIG", (dir_ / "pvn.toml").c_str(), 1);
    config::reload();
    ASSERT_EQ(secsvc_add_user("OPER1", field("s3cret!").bytes), 0);
  }
  void TearDown() override {
    unsetenv("PVN_CONFIG");
    config::reload();
    fs::remove_all(dir_);
  }
  static int16_t credential_of(const char *user, const std::string &password, char *credential) {
    int16_t status = -1;
    secsvc_user_credential(&status, 1, user, field(password).bytes, credential);
    return status;
  }
  static std::vector<std::string> users() {
    std::vector<std::string> names;
    EXPECT_EQ(secsvc_list_users(
                  [](const char *user, void *out) {
                    static_cast<std::vector<std::string> *>(out)->push_back(user);
                    return 0;
                  },
                  &names),
              0);
    return names;
  }
  fs::path dir_;
};

TEST(Scramble, TwiceRestoresAndOnceHidesEveryByte) {
  uint8_t bytes[scramble::kPasswordField] = {'p', 'w'};
  uint8_t copy[sizeof bytes];
  std::memcpy(copy, bytes, sizeof bytes);
  scramble::apply(bytes, sizeof bytes);
  for (std::size_t i = 0; i < sizeof bytes; ++i) EXPECT_NE(bytes[i], copy[i]) << i;
  scramble::apply(bytes, sizeof bytes);
  EXPECT_EQ(std::memcmp(bytes, copy, sizeof bytes), 0);
}

TEST_F(SecurityServices, RightPasswordEarnsACredentialThatChecksOut) {
  char credential[8] = {};
  ASSERT_EQ(credential_of("OPER1", "s3cret!", credential), 0);
  EXPECT_EQ(std::strlen(credential), 7u);

  int16_t status = -1;
  secsvc_check_credential(&status, "OPER1", credential, field("s3cret!").bytes, 0);
  EXPECT_EQ(status, 0);
  char owner[31] = {};
  EXPECT_EQ(secsvc_verify_identity(credential, nullptr, nullptr, owner, sizeof owner), 0);
  EXPECT_STREQ(owner, "OPER1");

  // The credential is the user's only: another name, a wrong password or
  // an unknown credential is refused.
  ASSERT_EQ(secsvc_add_user("OPER2", field("other").bytes), 0);
  secsvc_check_credential(&status, "OPER2", credential, field("other").bytes, 0);
  EXPECT_EQ(status, SECSVC_E_REFUSED);
  secsvc_check_credential(&status, "OPER1", credential, field("wrong").bytes, 0);
  EXPECT_EQ(status, SECSVC_E_REFUSED);
  EXPECT_EQ(secsvc_verify_identity("AAAAAAA", nullptr, nullptr, nullptr, 0), SECSVC_E_REFUSED);
  EXPECT_EQ(secsvc_verify_identity("TOOLONGX", nullptr, nullptr, nullptr, 0), SECSVC_E_REFUSED);
}

TEST_F(SecurityServices, RefusalsIssueNoCredential) {
  struct Case {
    const char *user;
    std::string password;
    int16_t status;
  };
  const std::string long_user(SECSVC_MAX_USER + 1, 'U');
  const Case cases[] = {
      {"OPER1", "wrong", SECSVC_E_REFUSED},
      {"OPER1", "", SECSVC_E_REFUSED},
      {"NOBODY", "s3cret!", SECSVC_E_REFUSED},
      {long_user.c_str(), "s3cret!", SECSVC_E_TOO_LONG},
      // 21 bytes: the field holds no terminator.
      {"OPER1", std::string(21, 'p'), SECSVC_E_TOO_LONG},
  };
  for (const Case &c : cases) {
    char credential[8] = "unset";
    EXPECT_EQ(credential_of(c.user, c.password, credential), c.status) << c.user << " " << c.password;
    EXPECT_STREQ(credential, "unset");
  }
  int16_t status = -1;
  char credential[8];
  secsvc_user_credential(&status, 2, "OPER1", field("s3cret!").bytes, credential);
  EXPECT_EQ(status, SECSVC_E_BAD_ARGUMENT);
  secsvc_user_credential(&status, 1, nullptr, field("s3cret!").bytes, credential);
  EXPECT_EQ(status, SECSVC_E_BAD_ARGUMENT);
  secsvc_check_credential(&status, "OPER1", nullptr, field("s3cret!").bytes, 0);
  EXPECT_EQ(status, SECSVC_E_BAD_ARGUMENT);
}

TEST_F(SecurityServices, TokenResolvesToItsUserWithItsOwnPassword) {
  char password[21];
  int16_t status = -1;
  secsvc_token_password(&status, password, sizeof password);
  EXPECT_EQ(status, SECSVC_E_NO_TOKEN);

  uint32_t token = 0;
  EXPECT_EQ(secsvc_login("OPER1", field("wrong").bytes, 60, &token), SECSVC_E_REFUSED);
  ASSERT_EQ(secsvc_login("OPER1", field("s3cret!").bytes, 60, &token), 0);
  EXPECT_NE(token, 0u);

  secsvc_token_password(&status, password, sizeof password);
  ASSERT_EQ(status, 0);
  EXPECT_NE(std::string(password), "s3cret!");  // the token's own, not the user's
  char user[31] = {};
  char credential[31] = {};
  secsvc_token_user(&status, token, user, sizeof user, credential, sizeof credential);
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(user, "OPER1");
  scramble::apply(reinterpret_cast<uint8_t *>(password), sizeof password);
  secsvc_check_credential(&status, user, credential, reinterpret_cast<uint8_t *>(password), 0);
  EXPECT_EQ(status, 0);

  secsvc_token_user(&status, token + 1, user, sizeof user, credential, sizeof credential);
  EXPECT_EQ(status, SECSVC_E_NO_TOKEN);
}

TEST_F(SecurityServices, StoreIsOwnerOnlyAndHoldsNoPassword) {
  char credential[8];
  ASSERT_EQ(credential_of("OPER1", "s3cret!", credential), 0);
  const fs::path store = dir_ / "store" / "users.db";
  struct stat info {};
  ASSERT_EQ(::stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const fs::path &file : fs::directory_iterator(dir_ / "store")) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find("s3cret!"), std::string::npos) << file;
    const Field scrambled = field("s3cret!");
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char *>(scrambled.bytes), 7)),
              std::string::npos)
        << file;
  }
}

// OPER1, oper1 and Oper1 are one user: its password, credentials, tokens
// and administration, under whichever case the name is given.
TEST_F(SecurityServices, UserNamesCompareWithoutRegardToCase) {
  EXPECT_EQ(secsvc_add_user("oper1", field("x").bytes), SECSVC_E_USER_EXISTS);
  char credential[8];
  ASSERT_EQ(credential_of("oper1", "s3cret!", credential), 0);
  int16_t status = -1;
  secsvc_check_credential(&status, "Oper1", credential, field("s3cret!").bytes, 0);
  EXPECT_EQ(status, 0);
  char owner[31] = {};
  EXPECT_EQ(secsvc_verify_identity(credential, "oPER1", nullptr, owner, sizeof owner), 0);
  EXPECT_STREQ(owner, "OPER1");  // the name as the user was added

  uint32_t token = 0;
  ASSERT_EQ(secsvc_login("oper1", field("s3cret!").bytes, 60, &token), 0);
  char user[31] = {};
  char token_credential[8] = {};
  secsvc_token_user(&status, token, user, sizeof user, token_credential, sizeof token_credential);
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(user, "OPER1");

  ASSERT_EQ(secsvc_set_password("Oper1", field("n3w").bytes), 0);
  EXPECT_EQ(credential_of("OPER1", "s3cret!", credential), SECSVC_E_REFUSED);
  ASSERT_EQ(credential_of("OPER1", "n3w", credential), 0);
  EXPECT_EQ(secsvc_delete_user("oper1"), 0);
  EXPECT_EQ(users(), std::vector<std::string>{});
  EXPECT_EQ(secsvc_verify_identity(credential, nullptr, nullptr, nullptr, 0), SECSVC_E_REFUSED);
  secsvc_token_user(&status, token, user, sizeof user, token_credential, sizeof token_credential);
  EXPECT_EQ(status, SECSVC_E_NO_TOKEN);
}

// A store written before names were folded holds names as they were typed,
// and may hold two that differ only in case: each is still found, by its
// exact name first, and a name in another case finds the one there is.
TEST_F(SecurityServices, StoreWithNamesInOtherCasesIsStillRead) {
  ASSERT_EQ(secsvc_add_user("OPER2", field("upper").bytes), 0);
  ASSERT_EQ(secsvc_add_user("OPER3", field("lower").bytes), 0);
  {
    const sqlstore::Store store((dir_ / "store" / "users.db").string(), "");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store.exec("UPDATE users SET name = 'Oper1' WHERE name = 'OPER1';"
                           "UPDATE users SET name = 'oper2' WHERE name = 'OPER3';"));
  }
  ASSERT_EQ(users(), (std::vector<std::string>{"OPER2", "Oper1", "oper2"}));
  char credential[8];
  EXPECT_EQ(credential_of("OPER1", "s3cret!", credential), 0);
  EXPECT_EQ(credential_of("OPER2", "upper", credential), 0);
  EXPECT_EQ(credential_of("oper2", "lower", credential), 0);
  EXPECT_EQ(credential_of("oper2", "upper", credential), SECSVC_E_REFUSED);
  EXPECT_EQ(secsvc_add_user("OPER1", field("x").bytes), SECSVC_E_USER_EXISTS);
  ASSERT_EQ(secsvc_set_password("oper1", field("n3w").bytes), 0);
  EXPECT_EQ(credential_of("OPER1", "n3w", credential), 0);
  EXPECT_EQ(secsvc_delete_user("oper2"), 0);
  EXPECT_EQ(users(), (std::vector<std::string>{"OPER2", "Oper1"}));
}

// A user is added, or given a password, only with a name of printing
// characters without blanks and a password that is not empty; a refusal
// changes nothing.
TEST_F(SecurityServices, NamesWithBlanksOrControlsAndEmptyPasswordsAreRefused) {
  struct Case {
    std::string user;
    std::string password;
    uint16_t status;
  };
  const Case cases[] = {
      {"", "x", SECSVC_E_BAD_NAME},
      {"OPER 9", "x", SECSVC_E_BAD_NAME},
      {" OPER9", "x", SECSVC_E_BAD_NAME},
      {"OPER9 ", "x", SECSVC_E_BAD_NAME},
      {"OPER\t9", "x", SECSVC_E_BAD_NAME},
      {"OPER\n9", "x", SECSVC_E_BAD_NAME},
      {"OPER\x1b" "9", "x", SECSVC_E_BAD_NAME},
      {"OPER\x7f", "x", SECSVC_E_BAD_NAME},
      {std::string(SECSVC_MAX_USER + 1, 'U'), "x", SECSVC_E_TOO_LONG},
      {"OPER9", "", SECSVC_E_EMPTY_PASSWORD},
      {"OPER1", "", SECSVC_E_EMPTY_PASSWORD},
  };
  for (const Case &c : cases) {
    if (c.user != "OPER1") {
      EXPECT_EQ(secsvc_add_user(c.user.c_str(), field(c.password).bytes), c.status) << c.user;
    }
    EXPECT_EQ(secsvc_set_password(c.user.c_str(), field(c.password).bytes), c.status) << c.user;
  }
  EXPECT_EQ(users(), std::vector<std::string>{"OPER1"});
  char credential[8];
  EXPECT_EQ(credential_of("OPER1", "s3cret!", credential), 0);
}

// Beyond ASCII the locale's characters decide: its blanks and controls are
// refused, its capitals fold.
TEST_F(SecurityServices, NamesBeyondAsciiFollowTheLocale) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  for (const char *name : {"OPER\xc2\xa0" "9", "OPER\xe2\x80\x83" "9", "OPER\xc2\x85" "9"}) {
    EXPECT_EQ(secsvc_add_user(name, field("x").bytes), SECSVC_E_BAD_NAME) << name;
  }
  EXPECT_EQ(secsvc_add_user("\xc3\x96PER9", field("x").bytes), 0);  // Ö
  EXPECT_EQ(secsvc_add_user("\xc3\xb6per9", field("x").bytes), SECSVC_E_USER_EXISTS);  // ö
  char credential[8];
  EXPECT_EQ(credential_of("\xc3\xb6PER9", "x", credential), 0);
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(users(), (std::vector<std::string>{"OPER1", "\xc3\x96PER9"}));
}

TEST_F(SecurityServices, Administration) {
  EXPECT_EQ(secsvc_add_user("OPER1", field("x").bytes), SECSVC_E_USER_EXISTS);
  EXPECT_EQ(secsvc_add_user("OPER9", field(std::string(21, 'p')).bytes), SECSVC_E_TOO_LONG);
  EXPECT_EQ(secsvc_set_password("NOBODY", field("x").bytes), SECSVC_E_NO_USER);
  ASSERT_EQ(secsvc_set_password("OPER1", field("n3w").bytes), 0);
  char credential[8];
  EXPECT_EQ(credential_of("OPER1", "s3cret!", credential), SECSVC_E_REFUSED);
  ASSERT_EQ(credential_of("OPER1", "n3w", credential), 0);

  ASSERT_EQ(secsvc_add_user("ADMIN", field("a").bytes), 0);
  EXPECT_EQ(users(), (std::vector<std::string>{"ADMIN", "OPER1"}));

  // A deleted user's credential no longer checks out.
  EXPECT_EQ(secsvc_delete_user("OPER1"), 0);
  EXPECT_EQ(secsvc_delete_user("OPER1"), SECSVC_E_NO_USER);
  EXPECT_EQ(secsvc_verify_identity(credential, nullptr, nullptr, nullptr, 0), SECSVC_E_REFUSED);
}

// A credential is good for credential_seconds counted in whole seconds of
// the wall clock from its issue, so the test reads that clock itself: a
// credential issued no earlier than second t0 expires no earlier than
// t0 + 2, and is judged good only when its check ended before then (on a
// machine too busy for that, within 10 tries, the test fails saying so).
// It is refused once the clock has reached the second of the check plus 2,
// however late that is.
TEST_F(SecurityServices, CredentialsExpire) {
  constexpr int64_t kSeconds = 2;
  std::ofstream(dir_ / "pvn.toml") << "[security]\nusers = \"store/users.db\"\ncredential_seconds = " << kSeconds
                                   << "\n";
  config::reload();
  auto wall_second = [] { return static_cast<int64_t>(std::time(nullptr)); };
  char credential[8];
  int64_t checked = 0;
  bool judged = false;
  for (int attempt = 0; attempt < 10 && !judged; ++attempt) {
    const int64_t issued_from = wall_second();
    ASSERT_EQ(credential_of("OPER1", "s3cret!", credential), 0);
    const uint16_t status = secsvc_verify_identity(credential, nullptr, nullptr, nullptr, 0);
    checked = wall_second();
    if (checked < issued_from + kSeconds) {
      EXPECT_EQ(status, 0);
      judged = true;
    }
  }
  ASSERT_TRUE(judged) << "every check ended too late after its credential's issue to judge it";
  while (wall_second() < checked + kSeconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(secsvc_verify_identity(credential, nullptr, nullptr, nullptr, 0), SECSVC_E_REFUSED);
}

TEST_F(SecurityServices, CorruptStoreIsAStatus) {
  const fs::path store = dir_ / "store" / "users.db";
  for (const char *suffix : {"", "-wal", "-shm"}) fs::remove(store.string() + suffix);
  std::ofstream(store, std::ios::binary) << std::string(4096, 'x');
  char credential[8];
  EXPECT_EQ(credential_of("OPER1", "s3cret!", credential), SECSVC_E_STORE);
  EXPECT_EQ(secsvc_add_user("OPER2", field("x").bytes), SECSVC_E_STORE);
}

}  // namespace
}  // namespace pvn
