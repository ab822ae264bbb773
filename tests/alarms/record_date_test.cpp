// The pieces of the display line and of a privileged write that hold
// rules of their own: year windows, the choice of the short-date picture,
// date pictures, and the password field.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "alarms/password_field.h"
#include "alarms/record_date.h"
#include "common/scramble.h"
#include "platform/dates.h"

namespace pvn {
namespace {

// Runs with the C library's time zone at UTC.
class RecordDate : public ::testing::Test {
 protected:
  // Setting TZ to UTC makes local time equal UTC, so an instant converted back to a calendar shows
  // the same day. tzset is needed for the C library to notice the change.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    // Unsetting TZ and calling tzset again puts the C library back on its default zone for later
    // tests.
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(RecordDate, TwoDigitYearsFallIntoTheirWindow) {
  struct Case {
    int8_t year;
    uint16_t expected;
  };
  // The cases pin the window's edge: 89 becomes 2089 and 90 becomes 1990, so 0 to 89 map into the
  // 2000s and 90 to 99 into the 1900s.
  for (const Case c : {Case{95, 1995}, Case{5, 2005}, Case{89, 2089}, Case{90, 1990}, Case{0, 2000}}) {
    AlarmRecord record{};
    record.year = c.year;
    record.month = 6;
    record.day = 15;
    uint64_t instant = 0;
    // A status of 0 means the conversion worked. The instant is then turned back into a calendar,
    // and os_file_time_to_calendar reports success with 1.
    ASSERT_EQ(local_time_to_utc(record_time_fields(record), &instant), 0) << int{c.year};
    OsCalendar calendar{};
    ASSERT_EQ(os_file_time_to_calendar(instant, &calendar), 1);
    EXPECT_EQ(calendar.year, c.expected) << int{c.year};
    EXPECT_EQ(calendar.month, 6);
    EXPECT_EQ(calendar.day, 15);
  }
}

TEST_F(RecordDate, FieldsThatFormNoDateFailTheConversion) {
  struct Case {
    int8_t year, month, day, hour;
  };
  // The cases are a negative year, month 13, February 29 of 2023 (not a leap year), day 0, hour 24
  // and a negative month. Each one returns 100 and leaves the output at 77.
  for (const Case c : {Case{-1, 1, 1, 0}, Case{24, 13, 1, 0}, Case{23, 2, 29, 0},
                       Case{24, 1, 0, 0}, Case{24, 1, 1, 24}, Case{24, -3, 1, 0}}) {
    AlarmRecord record{};
    record.year = c.year;
    record.month = c.month;
    record.day = c.day;
    record.hour = c.hour;
    uint64_t instant = 77;
    EXPECT_EQ(local_time_to_utc(record_time_fields(record), &instant), 100);
    EXPECT_EQ(instant, 77u);
  }
  // 2024 is a leap year, so February 29 converts. Hundredths 99 means 0.99 s, which is 9,900,000
  // in the instant's 100 ns units.
  AlarmRecord leap{};
  leap.year = 24;
  leap.month = 2;
  leap.day = 29;
  leap.hundredths = 99;
  uint64_t instant = 0;
  EXPECT_EQ(local_time_to_utc(record_time_fields(leap), &instant), 0);
  EXPECT_EQ(instant % 10000000, 9900000u);  // 990 ms
}

TEST(ShortDateFormat, LocaleFormatNeedsTwoYears) {
  struct Case {
    const char *locale;
    const char *separator;
    const char *expected;
  };
  // The locale's own picture is kept only when it has a two- or four-letter year. "d.M.y" and
  // "dd/MM" fall back to MM, dd, yy joined by the given separator, and so does a null locale.
  const Case cases[] = {
      {"d.M.yy", "/", "d.M.yy"},
      {"yyyy-MM-dd", "/", "yyyy-MM-dd"},
      {"d.M.y", ".", "MM.dd.yy"},
      {"dd/MM", "-", "MM-dd-yy"},
      {nullptr, "/", "MM/dd/yy"},
  };
  for (const Case &c : cases) {
    char out[60];
    choose_short_date_format(c.locale, c.separator, out, sizeof out);
    EXPECT_STREQ(out, c.expected) << (c.locale ? c.locale : "(none)");
  }
}

TEST(DatePicture, FormatsEachPart) {
  OsCalendar date{};
  date.year = 2024;
  date.month = 3;
  date.day = 4;
  struct Case {
    const char *picture;
    const char *expected;
  };
  // The C locale makes the day and month names come out in English, for example Mon and March.
  setenv("LC_ALL", "C", 1);
  const Case cases[] = {
      {"d.M.yy", "4.3.24"},     {"MM/dd/yy", "03/04/24"}, {"yyyy-MM-dd", "2024-03-04"},
      {"ddd d MMM", "Mon 4 Mar"}, {"'day' d", "day 4"},  {"dddd MMMM", "Monday March"},
  };
  for (const Case &c : cases) {
    char out[40];
    ASSERT_NE(os_format_date(&date, c.picture, out, sizeof out), 0u) << c.picture;
    EXPECT_STREQ(out, c.expected) << c.picture;
  }
  char small[5];
  // Five bytes cannot hold "2024-03-04" plus its terminator, so the call returns 0.
  EXPECT_EQ(os_format_date(&date, "yyyy-MM-dd", small, sizeof small), 0u);
  char picture[50];
  ASSERT_EQ(os_short_date_format(picture, sizeof picture), 1);
  EXPECT_STREQ(picture, "MM/dd/yy");  // the C locale's %m/%d/%y
}

// The plain bytes of a field, unscrambled again.
std::string plain(const PasswordField &field) {
  uint8_t bytes[scramble::kPasswordField];
  std::memcpy(bytes, field.bytes, sizeof bytes);
  // Applying the scramble a second time gives the plain bytes back.
  scramble::apply(bytes, sizeof bytes);
  // The whole field, trailing zeros included, is kept so that the zero fill is compared too.
  return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

TEST(PasswordFieldTest, CutsToTwentyBytesOnACharacterBoundaryAndZeroFills) {
  const char *saved = std::setlocale(LC_CTYPE, nullptr);
  const std::string previous = saved != nullptr ? saved : "C";
  // A UTF-8 locale lets fill recognise where a multibyte character starts and ends.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  struct Case {
    std::string password;
    std::string kept;
  };
  const Case cases[] = {
      {"", ""},
      {"secret", "secret"},
      {std::string(25, 'p'), std::string(20, 'p')},
      // A two-byte character at bytes 20 and 21 is left out whole.
      {std::string(19, 'p') + "\xC3\xA9" + "z", std::string(19, 'p')},
  };
  for (const Case &c : cases) {
    PasswordField field;
    field.fill(c.password.c_str());
    std::string expected = c.kept;
    // The field is padded with zeros up to its full size, which is what fill must produce after
    // the kept bytes.
    expected.resize(scramble::kPasswordField, '\0');
    EXPECT_EQ(plain(field), expected) << c.password;
    // Scrambled: the field never holds the plain text.
    if (!c.kept.empty()) {
      // Only non-empty cases are checked, because comparing zero bytes always matches.
      EXPECT_NE(std::memcmp(field.bytes, c.kept.data(), c.kept.size()), 0);
    }
  }
  std::setlocale(LC_CTYPE, previous.c_str());
}

}  // namespace
}  // namespace pvn
