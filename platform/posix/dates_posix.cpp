// Dates on POSIX: calendar arithmetic in the proleptic Gregorian calendar,
// the offset from UTC from the C library's time zone, and the short-date
// format and names from the environment's LC_TIME locale.
#include "platform/dates.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// File times count 100-nanosecond ticks, so one second is 10,000,000 ticks and one millisecond is
// 10,000.
constexpr int64_t kTicksPerSecond = 10000000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysTo1970 = 134774;

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For example, 2000-02-29 is treated as 1999.
  y -= m <= 2;
  // Floor division so that negative years fall in the right era. For example, y = -1 gives (-1 -
  // 399) / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of a March-based year. March 1 gives (0 + 2) / 5 + 0 = 0, and January 1 gives (153 *
  // 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The shift of 719468 makes 1970-01-01 come out as 0. Traced: y = 1969, era 4, yoe 369, doy 306,
  // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. It turns days since 1970-01-01 into a year, a month from 1 to 12
// and a day.
void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  // Floor division again, so that days before 0000-03-01 land in a negative era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Strips the leap days of the 4-, 100- and 400-year cycles before dividing by 365, which gives
  // the year of the era from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March as 0 through February as 11.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // Months mapped back to January or February belong to the next civil year.
  y += m <= 2;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie between 1 and 12, because it indexes kDays directly.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The environment's LC_TIME locale, made once; the C locale when it has none.
locale_t user_time_locale() {
  // Made once, on first use. Every later call returns the same locale.
  static const locale_t locale = [] {
    // The empty name takes LC_TIME from the environment (LC_ALL, LC_TIME or LANG).
    locale_t made = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) made = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return made;
  }();
  return locale;
}

const char *time_item(nl_item item) {
  const locale_t locale = user_time_locale();
  // When neither locale could be made, every name is the empty string.
  return locale == static_cast<locale_t>(0) ? "" : nl_langinfo_l(item, locale);
}

}  // namespace

extern "C" {

int os_calendar_to_file_time(const OsCalendar *c, uint64_t *file_time) {
  if (c == nullptr || file_time == nullptr) return 0;
  // The month is tested before days_in_month is called, so its index stays in range. February 29
  // passes only in leap years.
  if (c->year < 1601 || c->year > 30827 || c->month < 1 || c->month > 12 || c->day < 1 ||
      c->day > days_in_month(c->year, c->month) || c->hour > 23 || c->minute > 59 ||
      c->second > 59 || c->milliseconds > 999) {
    return 0;
  }
  // Days since 1601-01-01. For example, 1970-01-01 gives 0 + 134774.
  const int64_t days = days_from_civil(c->year, c->month, c->day) + kDaysTo1970;
  const int64_t seconds = days * 86400 + c->hour * 3600 + c->minute * 60 + c->second;
  *file_time = static_cast<uint64_t>(seconds * kTicksPerSecond + int64_t{c->milliseconds} * 10000);
  return 1;
}

// Uses the offset in force at the current moment, read by localtime_r, for any local time it is
// given.
int os_local_file_time_to_utc(uint64_t local, uint64_t *utc) {
  if (utc == nullptr) return 0;
  const time_t now = time(nullptr);
  struct tm here {};
  if (localtime_r(&now, &here) == nullptr) return 0;
  // tm_gmtoff is in seconds east of UTC. At UTC+2 it is 7200, which is 72,000,000,000 ticks
  // subtracted from the local time.
  const int64_t offset = static_cast<int64_t>(here.tm_gmtoff) * kTicksPerSecond;
  const int64_t result = static_cast<int64_t>(local) - offset;
  // A result before 1601-01-01 UTC is refused.
  if (result < 0) return 0;
  *utc = static_cast<uint64_t>(result);
  return 1;
}

int os_file_time_to_calendar(uint64_t file_time, OsCalendar *c) {
  // The top bit must be clear so that the cast to int64_t stays non-negative.
  if (c == nullptr || file_time >= (uint64_t{1} << 63)) return 0;
  const int64_t ticks = static_cast<int64_t>(file_time);
  const int64_t seconds = ticks / kTicksPerSecond;
  const int64_t days = seconds / 86400;
  const int64_t rest = seconds % 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days - kDaysTo1970, y, m, d);
  // The same upper year as os_calendar_to_file_time accepts.
  if (y > 30827) return 0;
  c->year = static_cast<uint16_t>(y);
  c->month = static_cast<uint16_t>(m);
  c->day = static_cast<uint16_t>(d);
  c->day_of_week = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  c->hour = static_cast<uint16_t>(rest / 3600);
  c->minute = static_cast<uint16_t>(rest / 60 % 60);
  c->second = static_cast<uint16_t>(rest % 60);
  // Ticks below a millisecond are dropped.
  c->milliseconds = static_cast<uint16_t>(ticks % kTicksPerSecond / 10000);
  return 1;
}

// Turns the locale's strftime date format into a picture of d, M and y letters. For example,
// "%d.%m.%Y" becomes "dd.MM.yyyy".
int os_short_date_format(char *picture, size_t size) {
  if (picture == nullptr || size == 0) return 0;
  const char *format = time_item(D_FMT);
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == 'E' || *p == 'O') ++p;  // alternative forms read as the plain one
    switch (*p) {
      case 'd': out += "dd"; break;
      case 'e': out += "d"; break;
      case 'm': out += "MM"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'b': case 'h': out += "MMM"; break;
      case 'B': out += "MMMM"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'D': out += "MM/dd/yy"; break;
      case 'F': out += "yyyy-MM-dd"; break;
      case '%': out += '%'; break;
      // A lone '%' at the end: stepping back lets the loop's ++p land on the terminator, so the
      // loop ends.
      case '\0': --p; break;
      default: return 0;  // a part a date picture cannot show
    }
  }
  // The size must hold the terminator as well. An empty picture counts as a failure.
  if (out.empty() || out.size() + 1 > size) return 0;
  std::memcpy(picture, out.c_str(), out.size() + 1);
  return 1;
}

// Returns the bytes written including the terminator, or 0 when nothing was written.
size_t os_format_date(const OsCalendar *c, const char *picture, char *out, size_t size) {
  if (c == nullptr || picture == nullptr || out == nullptr || size == 0) return 0;
  static constexpr nl_item kDays[] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  static constexpr nl_item kShortDays[] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};
  static constexpr nl_item kMonths[] = {MON_1, MON_2, MON_3, MON_4, MON_5, MON_6,
                                        MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
  static constexpr nl_item kShortMonths[] = {ABMON_1, ABMON_2, ABMON_3, ABMON_4, ABMON_5, ABMON_6,
                                             ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
  // Day of the week from the date itself (0 Sunday).
  const int64_t days = days_from_civil(c->year, c->month < 1 || c->month > 12 ? 1 : c->month,
                                       c->day < 1 ? 1 : c->day);
  // 1970-01-01 was a Thursday, which is 4 when 0 is Sunday. The +11 keeps a negative remainder for
  // dates before 1970 in range, so days = 0 gives 11 % 7 = 4.
  const unsigned weekday = static_cast<unsigned>(((days % 7) + 11) % 7);
  // An out-of-range month names January, which keeps the table index in bounds. The numeric forms
  // still print c->month.
  const unsigned month = c->month >= 1 && c->month <= 12 ? c->month - 1 : 0;
  std::string text;
  // The picture is read in runs of one repeated letter, and the run's length chooses the form.
  for (const char *p = picture; *p != '\0';) {
    const char letter = *p;
    std::size_t run = 1;
    while (p[run] == letter) ++run;
    // Quoted text is copied as it stands, and an unclosed quote runs to the end. Two quotes
    // together ("''") copy nothing.
    if (letter == '\'') {
      const char *end = std::strchr(p + 1, '\'');
      if (end == nullptr) end = p + std::strlen(p);
      text.append(p + 1, end);
      p = *end == '\0' ? end : end + 1;
      continue;
    }
    // Eight bytes hold the widest uint16_t, five digits, plus the terminator.
    char number[8];
    if (letter == 'd') {
      // Four or more letters give the full name, three the abbreviation. One prints the number
      // bare and two pad it to two digits.
      if (run >= 4) text += time_item(kDays[weekday]);
      else if (run == 3) text += time_item(kShortDays[weekday]);
      else {
        std::snprintf(number, sizeof number, run == 2 ? "%02u" : "%u", unsigned{c->day});
        text += number;
      }
    } else if (letter == 'M') {
      if (run >= 4) text += time_item(kMonths[month]);
      else if (run == 3) text += time_item(kShortMonths[month]);
      else {
        std::snprintf(number, sizeof number, run == 2 ? "%02u" : "%u", unsigned{c->month});
        text += number;
      }
    } else if (letter == 'y') {
      // Three or more letters give the whole year. Otherwise the last two digits: 2009 prints as
      // "09" for yy and "9" for y.
      if (run >= 3) std::snprintf(number, sizeof number, "%u", unsigned{c->year});
      else std::snprintf(number, sizeof number, run == 2 ? "%02u" : "%u", unsigned{c->year} % 100u);
      text += number;
    } else {
      // Any other character, such as '/' or '-', is copied for the whole run.
      text.append(p, run);
    }
    p += run;
  }
  // A buffer too small for the text and its terminator gets nothing.
  if (text.size() + 1 > size) return 0;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return text.size() + 1;
}

}  // extern "C"
