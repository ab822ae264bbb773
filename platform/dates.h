// Calendar dates and the user's short-date format: what the alarm queue's
// display line needs from the operating system.
#ifndef PVN_PLATFORM_DATES_H
#define PVN_PLATFORM_DATES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A calendar date and time (day_of_week is not read by the conversions).
typedef struct OsCalendar {
  uint16_t year;
  uint16_t month;
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
} OsCalendar;

// A file time: 100-nanosecond intervals since 1 January 1601.
// The calendar as a file time; 0 when it is not a valid date and time
// (year 1601 to 30827), 1 on success.
int os_calendar_to_file_time(const OsCalendar *calendar, uint64_t *file_time);
// A local file time as UTC, with the offset from UTC in force now (not at
// that date). 1 on success.
int os_local_file_time_to_utc(uint64_t local, uint64_t *utc);
// The calendar of a file time (day_of_week filled). 1 on success.
int os_file_time_to_calendar(uint64_t file_time, OsCalendar *calendar);

// The user's short-date format as a date picture (d, dd, M, MM, yy, yyyy,
// other characters as they are), from the locale of the environment;
// 0 when the locale gives none that fits size.
int os_short_date_format(char *picture, size_t size);
// Formats a date by a picture: d dd ddd dddd (day, day name), M MM MMM
// MMMM (month, month name), y yy yyyy (year), 'quoted text'; everything
// else as it stands. Writes at most size bytes, terminator included; the
// number of bytes written with the terminator, or 0 when it does not fit.
size_t os_format_date(const OsCalendar *calendar, const char *picture, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
