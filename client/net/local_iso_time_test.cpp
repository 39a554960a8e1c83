/*
 * Checks that written times read back unchanged, that the text is local wall time, and which forms
 * the reader accepts or refuses. The tests do not depend on the time zone of the machine that runs
 * them.
 */
#include "client/net/local_iso_time.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>

namespace kq {
namespace {

using namespace std::chrono;
using Time = system_clock::time_point;

// Builds the expected instants with chrono alone, independent of the Qt code under test.
Time utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(LocalIsoTime, WrittenTimesReadBackToTheMicrosecond) {
  // The last value lies half a second before the epoch, where the count of microseconds is
  // negative and truncating toward zero would give a wrong second.
  for (const Time t : {utc(2026, 1, 1, 0, 0, 0), utc(2026, 7, 15, 23, 59, 59, 999999), utc(1999, 12, 31, 12, 0, 0, 1),
                       utc(1969, 12, 31, 23, 59, 59, 500000)}) {
    const std::string text = formatLocalIsoTime(t);
    EXPECT_EQ(parseIsoTime(text), t) << text;
    EXPECT_EQ(text.find('Z'), std::string::npos) << "local time carries no offset: " << text;
  }
}

// The expected text goes through QDateTime as well, so it follows whatever zone the machine is set
// to.
TEST(LocalIsoTime, WritesLocalWallTime) {
  const Time t = utc(2026, 3, 1, 10, 20, 30, 123456);
  const QString local = QDateTime::fromSecsSinceEpoch(duration_cast<seconds>(t.time_since_epoch()).count())
                            .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
  EXPECT_EQ(formatLocalIsoTime(t), local.toStdString() + ".123456");
}

// Each accepted row names its zone, so the wanted instant is fixed: 02:00 at +02:00 and 21:00 the
// day before at -03 are both midnight UTC.
TEST(LocalIsoTime, ReadingTable) {
  const struct {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2026-01-01T00:00:00Z", utc(2026, 1, 1, 0, 0, 0)},
      {"2026-01-01T00:00:00.5Z", utc(2026, 1, 1, 0, 0, 0, 500000)},
      {"2026-01-01T00:00:00.123456789Z", utc(2026, 1, 1, 0, 0, 0, 123456)},
      {"2026-01-01 02:00:00+02:00", utc(2026, 1, 1, 0, 0, 0)},
      {"2026-01-01T02:00:00,25+0200", utc(2026, 1, 1, 0, 0, 0, 250000)},
      {"2025-12-31T21:00:00-03", utc(2026, 1, 1, 0, 0, 0)},
      {"", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T25:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {" 2026-01-01T00:00:00Z", std::nullopt},
      // Beyond the system clock's range (1677 to 2262): not a time it can hold, and no overflow.
      {"1013-03-14T05:35:30Z", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999Z", std::nullopt},
      {"2262-01-01T00:00:00Z", utc(2262, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIsoTime(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kq
