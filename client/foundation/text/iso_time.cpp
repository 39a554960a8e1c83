/*
 * Formats a time point by splitting its microseconds since the epoch into whole seconds, which
 * become the calendar fields, and a fraction, which is printed as three or six digits. The day key
 * is cut from that same text, so both agree on the date.
 */
#include "client/foundation/text/iso_time.h"

#include <cstdio>
#include <ctime>

namespace kq {

std::string formatIsoUtc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(time.time_since_epoch()).count();
  // floor towards negative infinity so instants before the epoch print their own second
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates towards zero: -1 microsecond gives 0 seconds and -1, corrected here to
  // second -1 and 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac / 1000));
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac % 1000 != 0) {
    std::snprintf(buf, sizeof buf, "%03d", static_cast<int>(frac % 1000));
    out += buf;
  }
  out += 'Z';
  return out;
}

// The first ten characters are the date as long as the year has four digits.
std::string utcDayKey(std::chrono::system_clock::time_point time) { return formatIsoUtc(time).substr(0, 10); }

}  // namespace kq
