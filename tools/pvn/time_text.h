// The one way pvn writes a moment, in text and in JSON alike: ISO 8601 in
// the local time zone (TZ) with milliseconds and the zone's offset,
// "2026-12-13T21:41:07.250+01:00", which is also RFC 3339's form.
#ifndef PVN_TOOLS_PVN_TIME_TEXT_H
#define PVN_TOOLS_PVN_TIME_TEXT_H

#include <chrono>
#include <string>

namespace pvn::cli {

using TimePoint = std::chrono::system_clock::time_point;

// The moment in local time with its offset; in UTC ("+00:00") when the
// local time cannot be told.
std::string format_time(TimePoint when);

// The moment of a local calendar date and time (an alarm record's), with
// the zone's rules (daylight saving time included) for that date. Fields
// out of their range carry over, as mktime does.
TimePoint local_time_point(int year, int month, int day, int hour, int minute, int second, int millisecond);

}  // namespace pvn::cli

#endif
