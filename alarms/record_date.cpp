/*
 * Turns an alarm record's broken-down local time into a UTC instant and shows that instant's date
 * as text. record_time_fields copies the record's date and time into TimeFields. local_time_to_utc
 * widens the year and converts through an OS calendar and a local file time to UTC.
 * format_record_date turns the instant back into a calendar and formats it with the picture that
 * short_date_format builds from the locale and the configured separator.
 */
#include "alarms/record_date.h"

#include <cstdio>
#include <cstring>

#include "platform/codetable.h"
#include "platform/dates.h"

namespace pvn {
namespace {

constexpr std::size_t kLocaleFormat = 50;
constexpr std::size_t kFormatted = 40;

// The picture the user's locale gives and the configured separator.
void short_date_format(char *out, std::size_t size) {
  char locale_format[kLocaleFormat] = {};
  const bool have = os_short_date_format(locale_format, sizeof locale_format) != 0;
  char separator[4] = {};
  // The separator falls back to "/" when the profile has none, and it must fit in 4 bytes with its
  // terminator.
  codetable_profile_string("intl", "sDate", "/", separator, sizeof separator);
  choose_short_date_format(have ? locale_format : nullptr, separator, out, size);
}

}  // namespace

TimeFields record_time_fields(const AlarmRecord &record) {
  TimeFields fields{};
  fields.hundredths = record.hundredths;
  fields.second = record.second;
  fields.minute = record.minute;
  fields.hour = record.hour;
  fields.day = record.day;
  fields.month = record.month;
  fields.year = record.year;
  // The record's day of week is not copied; the calendar is given 0.
  fields.day_of_week = 0;
  return fields;
}

uint16_t local_time_to_utc(const TimeFields &fields, uint64_t *instant) {
  uint16_t year = static_cast<uint16_t>(fields.year);
  // Examples: 24 becomes 2024, 95 becomes 1995, and 2024 stays as it is. A negative year cast to
  // 16 bits unsigned is 1900 or more, so it passes through unchanged.
  if (year < 1900) year = static_cast<uint16_t>(year < 90 ? 2000 + year : 1900 + year);
  OsCalendar calendar{};
  calendar.year = year;
  calendar.month = static_cast<uint16_t>(fields.month);
  calendar.day_of_week = static_cast<uint16_t>(fields.day_of_week);
  calendar.day = static_cast<uint16_t>(fields.day);
  calendar.hour = static_cast<uint16_t>(fields.hour);
  calendar.minute = static_cast<uint16_t>(fields.minute);
  calendar.second = static_cast<uint16_t>(fields.second);
  // Hundredths become milliseconds: 45 becomes 450.
  calendar.milliseconds = static_cast<uint16_t>(fields.hundredths * 10);
  uint64_t local = 0;
  uint64_t utc = 0;
  // The OS calls return 0 on failure. When the first call fails, the second is not tried.
  if (os_calendar_to_file_time(&calendar, &local) == 0 || os_local_file_time_to_utc(local, &utc) == 0) {
    return PVN_E_BAD_ARGUMENT;
  }
  *instant = utc;
  return 0;
}

void choose_short_date_format(const char *locale_format, const char *separator, char *out,
                              std::size_t size) {
  if (out == nullptr || size == 0) return;
  if (locale_format != nullptr) {
    const char *first = std::strchr(locale_format, 'y');
    // The check needs a second 'y' anywhere after the first. "dd.MM.yyyy" is kept, while "d/M/y"
    // falls back to "MM/dd/yy" when the separator is "/".
    if (first != nullptr && std::strchr(first + 1, 'y') != nullptr) {
      std::snprintf(out, size, "%s", locale_format);
      return;
    }
  }
  std::snprintf(out, size, "MM%sdd%syy", separator, separator);
}

void format_record_date(uint64_t instant, char *out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  char formatted[kFormatted] = {};
  OsCalendar calendar{};
  if (os_file_time_to_calendar(instant, &calendar) != 0) {
    char picture[kLocaleFormat + 8] = {};
    short_date_format(picture, sizeof picture);
    // Whether the calendar step or the formatting fails, formatted ends up empty, so out receives
    // an empty string.
    if (os_format_date(&calendar, picture, formatted, sizeof formatted) == 0) formatted[0] = '\0';
  }
  // A longer date is cut to size - 1 bytes and then terminated.
  std::strncpy(out, formatted, size - 1);
  out[size - 1] = '\0';
}

}  // namespace pvn
