// Dates on Windows: the system's time conversions, and the user's short
// date format and the date formatting of the user's default locale.
#include "platform/dates.h"

#include <windows.h>

#include <cstring>

namespace {

// Copies the calendar into a SYSTEMTIME field by field. os_file_time_to_calendar fills the same
// eight fields in the other direction, so a time passed through both keeps every field.
SYSTEMTIME system_time_of(const OsCalendar &c) {
  SYSTEMTIME st{};
  st.wYear = c.year;
  st.wMonth = c.month;
  st.wDayOfWeek = c.day_of_week;
  st.wDay = c.day;
  st.wHour = c.hour;
  st.wMinute = c.minute;
  st.wSecond = c.second;
  st.wMilliseconds = c.milliseconds;
  return st;
}

// Splits a count of 100-nanosecond ticks into FILETIME's two 32-bit halves, and ticks_of joins
// them again. For example, 0x0000000100000002 gives high 1 and low 2.
FILETIME file_time_of(uint64_t t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

uint64_t ticks_of(const FILETIME &ft) {
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

}  // namespace

extern "C" {

// Returns 1 and writes the ticks when the system accepts the calendar. It returns 0 on a null
// pointer or on a date the system rejects, and then leaves file_time untouched.
int os_calendar_to_file_time(const OsCalendar *calendar, uint64_t *file_time) {
  if (calendar == nullptr || file_time == nullptr) return 0;
  const SYSTEMTIME st = system_time_of(*calendar);
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  *file_time = ticks_of(ft);
  return 1;
}

int os_local_file_time_to_utc(uint64_t local, uint64_t *utc) {
  if (utc == nullptr) return 0;
  const FILETIME in = file_time_of(local);
  FILETIME out;
  if (!LocalFileTimeToFileTime(&in, &out)) return 0;
  *utc = ticks_of(out);
  return 1;
}

int os_file_time_to_calendar(uint64_t file_time, OsCalendar *calendar) {
  // A tick count with the top bit set is refused before it reaches the system, so it gets the same
  // 0 as any other time that cannot be converted.
  if (calendar == nullptr || file_time >= (uint64_t{1} << 63)) return 0;
  const FILETIME ft = file_time_of(file_time);
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return 0;
  calendar->year = st.wYear;
  calendar->month = st.wMonth;
  calendar->day_of_week = st.wDayOfWeek;
  calendar->day = st.wDay;
  calendar->hour = st.wHour;
  calendar->minute = st.wMinute;
  calendar->second = st.wSecond;
  calendar->milliseconds = st.wMilliseconds;
  return 1;
}

int os_short_date_format(char *picture, size_t size) {
  if (picture == nullptr || size == 0) return 0;
  char format[80];
  const int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, format, sizeof format);
  // n counts the terminating null, so an n of 1 is an empty format and is refused. A format that
  // needs more than size bytes, null included, is refused rather than cut short. The copy below
  // includes the null.
  if (n <= 1 || static_cast<size_t>(n) > size) return 0;
  std::memcpy(picture, format, static_cast<size_t>(n));
  return 1;
}

size_t os_format_date(const OsCalendar *calendar, const char *picture, char *out, size_t size) {
  if (calendar == nullptr || picture == nullptr || out == nullptr || size == 0) return 0;
  const SYSTEMTIME st = system_time_of(*calendar);
  const int n = GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, picture, out, static_cast<int>(size));
  // GetDateFormatA gives 0 on failure, for example when out is too small. Otherwise n is the
  // number of characters written, null included, and that is returned as is.
  return n <= 0 ? 0 : static_cast<size_t>(n);
}

}  // extern "C"
