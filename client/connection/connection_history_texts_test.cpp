/*
 * Expected texts are written out in full, so a change in wording, spacing or rounding shows up
 * here. Tests that print clock times build their dates in UTC and run in the zone set by the
 * LocalZone fixture, which their expectations put one hour ahead in March and two in July. Sizes
 * and durations do not depend on a zone and use plain tests.
 */
#include "client/connection/connection_history_texts.h"

#include <gtest/gtest.h>

#include "tools/test_support/local_zone.h"

namespace kq {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

class HistoryTexts : public test::LocalZone {};

// Adds the time of day to a calendar day counted in UTC, so the machine's own zone plays no part
// in the input.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

TEST_F(HistoryTexts, DatesAreLocalMinutes) {
  // The 59 seconds are dropped, not rounded up to 09:06.
  EXPECT_EQ(formatHistoryDate(utc(2025, 3, 7, 8, 5, 59)), "2025-03-07 09:05");
  EXPECT_EQ(formatHistoryDate(utc(2025, 7, 1, 22, 30)), "2025-07-02 00:30");  // summer time, next day
}

TEST(HistoryFormats, SizesAndDurations) {
  // Most values sit at or beside a change of unit. 0.0001 MB is 0.1024 KB and rounds to "0 KB",
  // unlike the "0 MB" kept for values not above zero. GB is the largest unit, so 1e9 MB stays a
  // long GB figure.
  const struct {
    double mb;
    const char* text;
  } sizes[] = {{0, "0 MB"},          {-3, "0 MB"},         {std::nan(""), "0 MB"}, {0.5, "512 KB"},
               {0.0001, "0 KB"},     {0.9999, "1024 KB"},  {1, "1.00 MB"},         {1.5, "1.50 MB"},
               {1023.999, "1024.00 MB"}, {1024, "1.00 GB"}, {2048, "2.00 GB"},     {1e9, "976562.50 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(formatHistorySize(c.mb), c.text) << c.mb;
  // Each side of the minute and hour limits is covered. Once a larger unit appears the smaller
  // ones are written even when 0, and 90061 seconds stay 25 hours instead of becoming a day.
  const struct {
    long long seconds;
    const char* text;
  } durations[] = {{-5, "-"}, {0, "-"}, {1, "1s"}, {59, "59s"}, {60, "1m 0s"}, {61, "1m 1s"},
                   {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {90061, "25h 1m 1s"}};
  for (const auto& c : durations) EXPECT_EQ(formatHistoryDuration(c.seconds), c.text) << c.seconds;
}

TEST_F(HistoryTexts, AccessLogLinesSkipEntriesWithoutADestination) {
  // Whole seconds since 1970 for 08:05:09 UTC, which the expected lines show as 09:05:09.
  const auto stamp = duration_cast<seconds>(utc(2025, 3, 7, 8, 5, 9).time_since_epoch()).count();
  const std::vector<Json> entries = {
      {{"dest", "a.example:443"}, {"out", "proxy"}, {"ts", stamp}},
      {{"dest", ""}, {"out", "proxy"}, {"ts", stamp}},                   // no destination: skipped
      {{"out", "direct"}},                                              // none at all: skipped
      {{"dest", "b.example:80"}, {"ts", 0}},                            // no time, no outbound
      {{"dest", "c.example"}, {"out", "direct"}, {"ts", "12"}},         // a text is not a time
      {{"dest", 42}, {"out", true}, {"ts", static_cast<double>(stamp) + 0.9}},  // values in text form
      {{"dest", "d.example"}, {"out", "p"}, {"ts", 1e300}},             // out of any calendar
  };
  // Five of the seven entries remain, in their order. The added 0.9 second is cut off, so the line
  // for 42 shows the same time as the first. The line for b.example keeps its trailing blank
  // because it is not the last.
  EXPECT_EQ(formatAccessLog(entries),
            "[09:05:09] a.example:443 -> proxy\n"
            "b.example:80 -> \n"
            "c.example -> direct\n"
            "[09:05:09] 42 -> true\n"
            "d.example -> p");
  EXPECT_EQ(formatAccessLog({}), "");
  // An entry that is skipped leaves no blank line behind.
  EXPECT_EQ(formatAccessLog({{{"dest", ""}}}), "");
}

TEST_F(HistoryTexts, SessionExportListsOnlyWhatTheRecordHolds) {
  TrafficLogRecord full;
  full.date = utc(2025, 3, 7, 8, 5);
  full.node = "HK 01";
  full.uploadMb = 0.5;
  full.downloadMb = 2047.5;
  full.durationSeconds = 61;
  full.server = "hk.example";
  full.protocol = "vless";
  full.network = "ws";
  // No "ts" here, so the line below comes without a bracketed time.
  full.accessLog = {{{"dest", "a.example:443"}, {"out", "proxy"}}};
  const SessionExport e = buildSessionExport(full);
  // The port is left unset and prints as 0. The download of 2047.5 MB is 1.9995 GB and rounds to
  // 2.00, while the total is exactly 2048 MB, so the two lines read alike.
  EXPECT_EQ(e.session,
            "[2025-03-07 09:05] Session started\n"
            "  Node: HK 01\n"
            "  Server: hk.example:0\n"
            "  Protocol: vless\n"
            "  Transport: ws\n"
            "  Duration: 1m 1s\n"
            "  Upload: 512 KB\n"
            "  Download: 2.00 GB\n"
            "  Total: 2.00 GB\n"
            "[2025-03-07 09:05] Session ended");
  EXPECT_EQ(e.accessLog, "a.example:443 -> proxy");
  EXPECT_EQ(e.full, e.session + "\n\n--- Accessed Domains ---\na.example:443 -> proxy");

  // Unset optional fields and a zero duration drop their lines, whereas the node and the three
  // sizes are written even when empty or zero.
  TrafficLogRecord bare;
  bare.date = full.date;
  bare.node = "";
  bare.uploadMb = 1.5;
  bare.accessLog = {{{"dest", ""}}};
  const SessionExport b = buildSessionExport(bare);
  EXPECT_EQ(b.session,
            "[2025-03-07 09:05] Session started\n"
            "  Node: \n"
            "  Upload: 1.50 MB\n"
            "  Download: 0 MB\n"
            "  Total: 1.50 MB\n"
            "[2025-03-07 09:05] Session ended");
  EXPECT_EQ(b.accessLog, "");
  // The record does hold an access entry, but it has no destination, so the export ends without
  // the heading.
  EXPECT_EQ(b.full, b.session);

  bare.server = "10.0.0.1";
  bare.port = 8443;
  // The line breaks on both sides make this match the whole line, so the port cannot be followed
  // by anything else.
  EXPECT_NE(buildSessionExport(bare).session.find("\n  Server: 10.0.0.1:8443\n"), std::string::npos);
}

}  // namespace
}  // namespace kq
