// The date of an alarm record's display line: the record's local time as
// a UTC instant, and that instant's date in the user's short-date format.
#ifndef PVN_ALARMS_RECORD_DATE_H
#define PVN_ALARMS_RECORD_DATE_H

#include <cstddef>
#include <cstdint>

#include "include/pvn.h"

namespace pvn {

// The broken-down time of a record: each date or time byte with its sign.
struct TimeFields {
  int16_t hundredths;
  int16_t second;
  int16_t minute;
  int16_t hour;
  int16_t day;
  int16_t month;
  int16_t year;
  int16_t day_of_week;
  int16_t unused;
};

TimeFields record_time_fields(const AlarmRecord &record);

// A two-digit year below 90 is 20xx, from 90 on 19xx; 1900 and above (as
// an unsigned 16-bit value) stands as it is. The local time converted to a
// UTC file time with the offset in force now: 0, or 100 when either step
// fails (instant untouched).
uint16_t local_time_to_utc(const TimeFields &fields, uint64_t *instant);

// The short-date picture: the locale's when it has one with at least two
// 'y', else "MM" sep "dd" sep "yy". locale_format may be NULL.
void choose_short_date_format(const char *locale_format, const char *separator, char *out,
                              std::size_t size);

// The UTC date of instant in the user's short-date format into out (size
// bytes, at most size - 1 characters, always terminated).
void format_record_date(uint64_t instant, char *out, std::size_t size);

}  // namespace pvn

#endif
