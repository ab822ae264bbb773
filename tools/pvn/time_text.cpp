/*
 * Turns a system-clock moment into the tool's local-time text, and builds a moment from local
 * calendar fields. The offset from os::local_time gives the "+HH:MM" suffix, and mktime handles
 * the calendar rules.
 */
#include "tools/pvn/time_text.h"

#include <cstdio>
#include <ctime>

#include "platform/program.h"

namespace pvn::cli {

std::string format_time(TimePoint when) {
  // floor, not duration_cast, so that moments before the epoch keep a millisecond part from 0 to
  // 999: 1.25 s before the epoch becomes second -2 plus 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  long offset = 0;  // seconds east of UTC
  os::local_time(whole, parts, offset);
  // The offset is split into sign and magnitude so that hours and minutes are both printed
  // positive: -5400 gives '-', then "01:30".
  const char sign = offset < 0 ? '-' : '+';
  const long east = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis),
                sign, east / 3600, east % 3600 / 60);
  return text;
}

TimePoint local_time_point(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;  // the zone's rules for that date decide
  const std::time_t whole = std::mktime(&parts);
  return std::chrono::system_clock::from_time_t(whole) + std::chrono::milliseconds(millisecond);
}

}  // namespace pvn::cli
