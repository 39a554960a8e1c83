/*
 * Checks the home screen's number texts with tables of inputs, chosen around the points where the
 * unit or the number of digits changes.
 */
#include "client/connection/home_formats.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(HomeFormats, ElapsedTimeInHoursMinutesAndSeconds) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3661, "01:01:01"},
               {86399, "23:59:59"}, {360000, "100:00:00"}, {-5, "00:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(formatElapsedHms(c.seconds), c.text) << c.seconds;
}

TEST(HomeFormats, SpeedFromMegabytesPerSecond) {
  // 1e-9 is above zero and passes the first guard, yet rounds to 0 B/s in the bytes branch.
  const struct {
    double mbps;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},          {-1, "0 B/s"},          {std::nan(""), "0 B/s"}, {0.0005, "524 B/s"},
      {0.5, "512 KB/s"},     {0.999, "1023 KB/s"},   {1, "1.0 MB/s"},         {1.25, "1.3 MB/s"},
      {12.345, "12.3 MB/s"}, {1e-9, "0 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSpeedMbps(c.mbps), c.text) << c.mbps;
}

TEST(HomeFormats, RateFromBytesPerSecond) {
  // 1048575 is one byte short of the MB branch, so it stays in KB/s and rounds up to 1024.
  const struct {
    double bytes;
    const char* text;
  } cases[] = {{0, "0 B/s"},        {512, "512 B/s"},         {1023.6, "1024 B/s"},   {1024, "1 KB/s"},
               {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}, {1572864, "1.5 MB/s"}};
  for (const auto& c : cases) EXPECT_EQ(formatRate(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace kq
