// Alarms, operator messages and the user queue: the library's calls
// against the real alarm services and their database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/scramble.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "platform/secsvc.h"
#include "tests/alarms/alarms_fixture.h"

extern "C" int16_t installed_send_operator(const char *user, const char *password, const char *text);

namespace pvn {
namespace {

using test::AlarmServices;

// Direct access to the alarm database, as another process would have it.
class Database {
 public:
  explicit Database(const std::string &path) { sqlite3_open(path.c_str(), &db_); }
  ~Database() { sqlite3_close(db_); }
  void exec(const std::string &sql) {
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  int64_t integer(const std::string &sql) {
    sqlite3_stmt *stmt = nullptr;
    int64_t value = -12345;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3 *db_ = nullptr;
};

// The newest records of a queue through the user-queue call.
std::vector<AlarmRecord> newest(const char *queue, uint16_t from = 0, uint32_t *total = nullptr) {
  std::vector<AlarmRecord> records(8);
  uint16_t copied = 0;
  uint32_t count = 0;
  const int16_t status = pvn_alm_get_user_que_ex(
      queue, from, reinterpret_cast<uintptr_t>(records.data()), records.size(),
      reinterpret_cast<uintptr_t>(&copied), reinterpret_cast<uintptr_t>(&count), 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(status, 0);
  records.resize(status == 0 ? copied : 0);
  if (total != nullptr) *total = count;
  return records;
}

uintptr_t address(const char *text) { return reinterpret_cast<uintptr_t>(text); }

TEST_F(AlarmServices, SendTextCrossesItsArgumentsIntoTheirPositions) {
  // a1 → position 3 (alarm number), a2 → 1 (sender), a3 → 5 (value),
  // a4 → 6 (text); 11 and 7 in positions 0 and 2.
  ASSERT_EQ(pvn_alm_send_text(42, 0x0000FFFE, 99, address("Tank low")), 0);
  const std::vector<AlarmRecord> user = newest(nullptr);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].alarm_number, 42u);
  EXPECT_EQ(user[0].sender, -2);
  EXPECT_EQ(user[0].value, 99u);
  EXPECT_EQ(user[0].priority, 7);
  EXPECT_STREQ(user[0].text, "Tank low");
  Database db(database());
  EXPECT_EQ(db.integer("SELECT class FROM records"), 11);

  // Alarm 42 lands in its own queue too, which pvn_fetch_alarm reads.
  AlarmRecord fetched{};
  ASSERT_EQ(pvn_fetch_alarm(42, &fetched), 0);
  EXPECT_STREQ(fetched.text, "Tank low");
  EXPECT_EQ(pvn_fetch_alarm(43, &fetched), PVN_E_NO_ALARM_QUEUE);
  EXPECT_EQ(pvn_fetch_alarm(42, nullptr), PVN_E_BAD_ARGUMENT);
}

TEST_F(AlarmServices, SendMsgLooksTheTextUpAndSendsTheSenderWithItsSign) {
  uint32_t total = 0;
  pvn_send_msg(0, 12, 0, 42);  // sender 0: nothing at all
  EXPECT_TRUE(newest(nullptr, 0, &total).empty());
  EXPECT_EQ(total, 0u);

  pvn_send_msg(-1, 65535, 0xDEAD, 42);
  const std::vector<AlarmRecord> user = newest(nullptr);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_STREQ(user[0].text, "High level");  // 65535, not -1
  EXPECT_EQ(user[0].value, 5u);              // the message value in position 5
  EXPECT_EQ(user[0].alarm_number, 42u);      // a4 in position 3
  EXPECT_EQ(user[0].sender, -1);
  Database db(database());
  EXPECT_EQ(db.integer("SELECT sender FROM records WHERE queue = 'AlmUserQ'"), -1);

  // An unknown number files an empty text.
  pvn_send_msg(5, 777, 0, 0);
  const std::vector<AlarmRecord> after = newest(nullptr);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_STREQ(after[0].text, "");
  EXPECT_EQ(after[0].sender, 5);
}

TEST_F(AlarmServices, QueuesKeepTheirNewestRecords) {
  for (const char *text : {"m1", "m2", "m3", "m4", "m5"}) {
    ASSERT_EQ(pvn_alm_send_text(0, 1, 0, address(text)), 0);
  }
  uint32_t total = 0;
  const std::vector<AlarmRecord> user = newest("AlmUserQ", 0, &total);
  EXPECT_EQ(total, 3u);
  ASSERT_EQ(user.size(), 3u);
  EXPECT_STREQ(user[0].text, "m5");
  EXPECT_STREQ(user[2].text, "m3");
  const std::vector<AlarmRecord> later = newest("AlmUserQ", 2);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_STREQ(later[0].text, "m3");
}

TEST_F(AlarmServices, BadQueuesAndIndexesAreStatuses) {
  ASSERT_EQ(pvn_alm_send_text(0, 1, 0, address("one")), 0);
  char line[133] = "untouched";
  EXPECT_EQ(pvn_alm_get_user_que_text(nullptr, 0, nullptr), PVN_E_NO_QUEUE_BUFFER);
  EXPECT_EQ(pvn_alm_get_user_que_text("NOSUCHQ", 0, line), ALARMSVC_E_NO_QUEUE);
  EXPECT_EQ(pvn_alm_get_user_que_text("", 0, line), ALARMSVC_E_NO_QUEUE);
  EXPECT_EQ(pvn_alm_get_user_que_text(nullptr, 1, line), ALARMSVC_E_NO_RECORD);
  EXPECT_STREQ(line, "untouched");
  EXPECT_EQ(pvn_alm_get_user_que("NOSUCHQ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            ALARMSVC_E_NO_QUEUE);
  // No record array to copy into.
  EXPECT_EQ(pvn_alm_get_user_que(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
            ALARMSVC_E_BAD_ARGUMENT);
  // A null text: the alarm services refuse it.
  EXPECT_EQ(pvn_alm_send_text(0, 1, 0, 0), ALARMSVC_E_BAD_ARGUMENT);
}

TEST_F(AlarmServices, DateLineShowsTheUtcDateOfTheLocalTime) {
  setenv("LC_ALL", "C", 1);  // the short-date format MM/dd/yy
  setenv("TZ", "XST-1", 1);  // one hour east of UTC
  tzset();
  ASSERT_EQ(pvn_alm_send_text(0, 1, 0, address("Pump tripped")), 0);
  Database db(database());
  db.exec("UPDATE records SET month = 3, day = 5, year = 24, hour = 0, minute = 30, second = 0,"
          " hundredths = 0");
  char line[133];
  ASSERT_EQ(pvn_alm_get_user_que_text(nullptr, 0, line), 0);
  EXPECT_STREQ(line, "03/04/24 Pump tripped");
  unsetenv("TZ");
  tzset();
}

TEST_F(AlarmServices, LongTextsAreCutAtTheirFieldAndTheLine) {
  const std::string long_text(200, 'x');
  ASSERT_EQ(pvn_alm_send_text(0, 1, 0, address(long_text.c_str())), 0);
  EXPECT_EQ(std::strlen(newest(nullptr).at(0).text), 177u);  // the record's field
  char line[140];
  std::memset(line, '#', sizeof line);
  ASSERT_EQ(pvn_alm_get_user_que_text(nullptr, 0, line), 0);
  EXPECT_EQ(std::strlen(line), 132u);  // 133 bytes with the terminator
  EXPECT_EQ(line[133], '#');

  // A text stored longer than the record's field still ends inside it.
  Database db(database());
  db.exec("UPDATE records SET text = zeroblob(300)");
  db.exec("UPDATE records SET text = CAST(replace(hex(text), '00', 'y') AS BLOB)");
  EXPECT_EQ(std::strlen(newest(nullptr).at(0).text), 177u);

  // A UTF-8 character that would end past the field is left out whole.
  const std::string accents = std::string(176, 'a') + "\xC3\xA9" + "b";
  ASSERT_EQ(pvn_alm_send_text(0, 1, 0, address(accents.c_str())), 0);
  EXPECT_EQ(std::string(newest(nullptr).at(0).text), std::string(176, 'a'));
}

TEST_F(AlarmServices, LockedOrCorruptDatabaseIsAStatusAndLosesNothing) {
  ASSERT_EQ(pvn_alm_send_text(0, 1, 0, address("kept")), 0);
  {
    Database other(database());
    other.exec("BEGIN EXCLUSIVE");
    EXPECT_EQ(pvn_alm_send_text(0, 1, 0, address("blocked")), ALARMSVC_E_STORE);
    other.exec("COMMIT");
  }
  ASSERT_EQ(pvn_alm_send_text(0, 1, 0, address("after")), 0);
  const std::vector<AlarmRecord> user = newest(nullptr);
  ASSERT_EQ(user.size(), 2u);
  EXPECT_STREQ(user[1].text, "kept");

  // A file that is no database is left as it is.
  for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database() + suffix);
  const std::string garbage(8192, 'g');
  std::ofstream(database(), std::ios::binary) << garbage;
  EXPECT_EQ(pvn_alm_send_text(0, 1, 0, address("lost?")), ALARMSVC_E_STORE);
  char line[133];
  EXPECT_EQ(pvn_alm_get_user_que_text(nullptr, 0, line), ALARMSVC_E_STORE);
  std::ifstream in(database(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(AlarmServices, OperatorMessagesNeedACheckedIdentity) {
  uint8_t wrong[21] = {'n', 'o'};
  EXPECT_EQ(pvn_alm_send_operator_impersonate(address("NOBODY"), reinterpret_cast<uintptr_t>(wrong),
                                              1, 0, address("hello")),
            ALARMSVC_E_REFUSED);
  EXPECT_EQ(pvn_alm_send_operator_token(12345, 1, 0, 0, address("hello")), ALARMSVC_E_REFUSED);
  uint32_t total = 9;
  EXPECT_TRUE(newest(nullptr, 0, &total).empty());
}

TEST_F(AlarmServices, AnInstalledProgramSendsOperatorMessagesWithAPlainPassword) {
  // The user is made through the services' own scrambling; the program
  // below has only the header's pvn_scramble_password.
  uint8_t field[21] = {};
  std::memcpy(field, "Pässw0rd", std::strlen("Pässw0rd"));
  scramble::apply(field, sizeof field);
  ASSERT_EQ(secsvc_add_user("OPER1", field), 0);
  EXPECT_EQ(installed_send_operator("OPER1", "wrong", "denied"), ALARMSVC_E_REFUSED);
  EXPECT_EQ(installed_send_operator("OPER1", "Pässw0rd", "valve closed"), 0);
  const std::vector<AlarmRecord> records = newest(nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(std::string(records[0].text).find("valve closed"), std::string::npos) << records[0].text;
  EXPECT_EQ(records[0].sender, 3);

  // The field's form: a password of more than 20 bytes, or none, is no
  // field.
  uint8_t out[PVN_PASSWORD_FIELD];
  EXPECT_EQ(pvn_scramble_password(std::string(21, 'x').c_str(), out), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_scramble_password(nullptr, out), PVN_E_BAD_ARGUMENT);
  EXPECT_EQ(pvn_scramble_password("x", nullptr), PVN_E_BAD_ARGUMENT);
  // Exactly 20 bytes fill the field up to its terminator.
  const std::string twenty(20, 'y');
  ASSERT_EQ(pvn_scramble_password(twenty.c_str(), out), 0);
  scramble::apply(out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), twenty);
}

}  // namespace
}  // namespace pvn
