/*
 * Checks the date parser against a table of accepted and refused texts, then the skew arithmetic
 * and how ServerClock keeps its last sample. Times are built from calendar fields, so the results
 * do not depend on the machine's time zone or date.
 */
#include "client/foundation/classify/server_clock.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using namespace std::chrono;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(ServerClock, HttpDateTable) {
  struct Row {
    const char* text;
    std::optional<system_clock::time_point> at;
  };
  const Row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"  Mon, 06 Nov 1994 08:49:37 GMT ", utc(1994, 11, 6, 8, 49, 37)},  // weekday unchecked, trimmed
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Thu, 31 Apr 2025 10:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2025 10:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2024 10:00:00 GMT", utc(2024, 2, 29, 10, 0, 0)},
      {"Thu, 01 Jan 2025 24:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 2025 10:60:00 GMT", std::nullopt},
      {"Thu, 01 Jan 2025 10:59:61 GMT", std::nullopt},
      {"Thu, 01 Jan 2025 10:59:60 GMT", utc(2025, 1, 1, 11, 0, 0)},
      {"Wed, 31 Dec 2025 23:59:60 GMT", std::nullopt},  // would roll into the next day
  };
  for (const Row& row : rows) EXPECT_EQ(parseHttpDate(row.text), row.at) << row.text;
}

TEST(ServerClock, SkewFromTheDateHeader) {
  // The extra 900 ms makes the rounding visible: the second header is 89.1 seconds ahead, which
  // flooring would turn into -90 instead of -89.
  const auto local = utc(1994, 11, 6, 8, 51, 7) + milliseconds(900);
  EXPECT_EQ(serverClockSkewSeconds("Sun, 06 Nov 1994 08:49:37 GMT", local), 90);  // server 90.9 s behind
  EXPECT_EQ(serverClockSkewSeconds("Sun, 06 Nov 1994 08:52:37 GMT", local), -89);  // truncated toward zero
  EXPECT_EQ(serverClockSkewSeconds(std::nullopt, local), std::nullopt);
  EXPECT_EQ(serverClockSkewSeconds("yesterday", local), std::nullopt);

  // The injected clock returns the same fixed time as the samples, so their age is zero and
  // recent() does not drop them as too old.
  ServerClock clock([&] { return local; });
  clock.recordDateHeader("Sun, 06 Nov 1994 08:49:37 GMT", local);
  ASSERT_TRUE(clock.recent());
  EXPECT_EQ(clock.recent()->seconds, 90);
  EXPECT_EQ(clock.recent()->measuredAt, local);
  // The difference is 0.9 seconds, truncated to 0. This replaces the 90, so the checks after the
  // two unusable headers show that the latest sample survives, not the first.
  clock.recordDateHeader("Sun, 06 Nov 1994 08:51:07 GMT", local);
  EXPECT_EQ(clock.recent()->seconds, 0);
  clock.recordDateHeader("garbled", local);
  EXPECT_EQ(clock.recent()->seconds, 0);  // no sample from a malformed header
  clock.recordDateHeader(std::nullopt, local);
  EXPECT_EQ(clock.recent()->seconds, 0);  // nor without one
}

}  // namespace
}  // namespace kq
