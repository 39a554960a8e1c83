/*
 * Compares stamps built from microsecond counts with their full text. The rows cover the epoch, a
 * fraction with and without microseconds, zero milliseconds with one microsecond, and an instant
 * just before the epoch.
 */
#include "client/foundation/text/iso_time.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(IsoTime, MillisecondsAlwaysMicrosecondsOnlyWhenNotZero) {
  using std::chrono::microseconds;
  struct Case {
    std::int64_t us;
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'797'268'631'123'456, "2026-12-14T17:17:11.123456Z"},
      {1'797'268'631'123'000, "2026-12-14T17:17:11.123Z"},
      {1'797'268'631'000'001, "2026-12-14T17:17:11.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatIsoUtc(std::chrono::system_clock::time_point(microseconds(c.us))), c.text);
}

}  // namespace
}  // namespace kq
