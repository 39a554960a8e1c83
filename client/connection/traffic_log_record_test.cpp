/*
 * Pins down the exact JSON text of a history entry, how forgiving the reader is, and which
 * sessions are recorded at all. Most tests walk a table of inputs and print the failing input or
 * its description with the failure. One fixed instant is shared by the tests that need a known
 * date. Where the reader falls back to the current time, the result is compared with clock
 * readings taken around the call, with 1 ms of slack.
 */
#include "client/connection/traffic_log_record.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint utc(long long msSinceEpoch) { return TimePoint(std::chrono::milliseconds(msSinceEpoch)); }
// The odd 123 ms show whether the fraction of a second survives formatting and parsing.
constexpr long long kDecember17 = 1797491271123;  // 2026-12-17T07:07:51.123Z

TEST(TrafficLogRecord, AFullRecordSurvivesItsJsonForm) {
  TrafficLogRecord record;
  record.date = utc(kDecember17);
  record.node = "香港 01";
  // A whole number on purpose: the text below must still show it as 1.0, not 1.
  record.uploadMb = 1;
  record.downloadMb = 12.25;
  record.durationSeconds = 3600;
  record.server = "hk.example.net";
  record.port = 443;
  record.protocol = "vmess";
  record.network = "ws";
  record.accessLog = {Json{{"host", "example.com"}, {"count", 3}}};

  const Json json = record.toJson();
  // Comparing the dumped text also fixes the order of the keys, which comparing values field by
  // field would not.
  EXPECT_EQ(json.dump(),
            R"({"date":"2026-12-17T07:07:51.123Z","node":"香港 01","uploadMb":1.0,"downloadMb":12.25,)"
            R"("durationSeconds":3600,"server":"hk.example.net","port":443,"protocol":"vmess","network":"ws",)"
            R"("accessLog":[{"host":"example.com","count":3}]})");
  EXPECT_EQ(TrafficLogRecord::fromJson(json), record);
  // The second round goes through text, where the parser stores 443 as unsigned, while the
  // in-memory form holds it as signed. Together the two checks run both integer branches of the
  // reader.
  EXPECT_EQ(TrafficLogRecord::fromJson(Json::parse(json.dump())), record);
}

TEST(TrafficLogRecord, AbsentOptionalsAreNotWritten) {
  TrafficLogRecord record;
  record.date = utc(kDecember17);
  record.node = "Unknown";
  // Zero volumes and a zero duration are still written; only the optional keys and the empty
  // access log disappear.
  EXPECT_EQ(record.toJson().dump(),
            R"({"date":"2026-12-17T07:07:51.123Z","node":"Unknown","uploadMb":0.0,"downloadMb":0.0,"durationSeconds":0})");
}

TEST(TrafficLogRecord, MissingAndLooseValuesTakeTheirDefaults) {
  // Taken before reading, so a date set during the call cannot be earlier than this.
  const auto before = std::chrono::system_clock::now();
  const auto empty = TrafficLogRecord::fromJson(Json::object());
  EXPECT_GE(empty.date, before - 1ms);  // the time of reading
  EXPECT_EQ(empty.node, "");
  EXPECT_EQ(empty.uploadMb, 0);
  EXPECT_EQ(empty.durationSeconds, 0);
  EXPECT_FALSE(empty.server || empty.port || empty.protocol || empty.network);
  EXPECT_TRUE(empty.accessLog.empty());

  struct Case {
    const char* json;
    std::function<void(const TrafficLogRecord&)> check;
  };
  // Each row pairs a JSON text with the checks for its result. In the date rows, 09:07:51.123 at
  // +02:00 is the same instant as 07:07:51.123 UTC, and the text without a fraction lies exactly
  // 123 ms before the shared constant.
  const Case cases[] = {
      {R"({"node":42,"server":7,"protocol":true})",
       [](const TrafficLogRecord& r) {
         EXPECT_EQ(r.node, "42");
         EXPECT_EQ(r.server, "7");
         EXPECT_EQ(r.protocol, "true");
       }},
      {R"({"node":null,"uploadMb":null,"port":null,"accessLog":null,"network":null})",
       [](const TrafficLogRecord& r) {
         // A null text becomes empty, just as if the key were missing.
         EXPECT_EQ(r.node, "");
         EXPECT_EQ(r.uploadMb, 0);
         EXPECT_FALSE(r.port || r.network);
       }},
      {R"({"durationSeconds":12.9,"port":443.0})",
       [](const TrafficLogRecord& r) {
         EXPECT_EQ(r.durationSeconds, 12);
         // Written as 443.0 the port is a floating-point number, so it takes the truncating path
         // and not the integer one.
         EXPECT_EQ(r.port, 443);
       }},
      {R"({"durationSeconds":-3.7})", [](const TrafficLogRecord& r) { EXPECT_EQ(r.durationSeconds, -3); }},
      // Volumes are never negative.
      {R"({"uploadMb":-5,"downloadMb":-0.5})",
       [](const TrafficLogRecord& r) {
         EXPECT_EQ(r.uploadMb, 0);
         EXPECT_EQ(r.downloadMb, 0);
       }},
      {R"({"accessLog":[]})", [](const TrafficLogRecord& r) { EXPECT_TRUE(r.accessLog.empty()); }},
      {R"({"date":"2026-12-17T09:07:51.123+02:00"})",
       [](const TrafficLogRecord& r) { EXPECT_EQ(r.date, utc(kDecember17)); }},
      {R"({"date":"2026-12-17T07:07:51Z"})", [](const TrafficLogRecord& r) { EXPECT_EQ(r.date, utc(kDecember17 - 123)); }},
  };
  for (const auto& c : cases) c.check(TrafficLogRecord::fromJson(Json::parse(c.json)));

  // A date without an offset is local time.
  const auto local = TrafficLogRecord::fromJson(Json{{"date", "2026-12-17T07:07:51.123"}}).date;
  // The expected instant is worked out in the machine's own time zone, so the test holds wherever
  // it runs.
  const QDateTime expected(QDate(2026, 12, 17), QTime(7, 7, 51, 123), Qt::LocalTime);
  EXPECT_EQ(local, utc(expected.toMSecsSinceEpoch()));
}

TEST(TrafficLogRecord, AnUnreadableDateIsTheTimeOfReading) {
  // The first inputs are no dates at all, or have an impossible month and day. The years 9999 and
  // 1000 are valid dates, but lie outside what a nanosecond clock can hold.
  for (const char* json : {R"({"date":"yesterday"})", R"({"date":12})", R"({"date":"2026-13-40T99:00:00Z"})",
                           R"({"date":{"y":2026}})", R"({"date":"9999-12-31T23:59:59Z"})",
                           R"({"date":"1000-01-01T00:00:00Z"})"}) {
    const auto before = std::chrono::system_clock::now();
    const auto record = TrafficLogRecord::fromJson(Json::parse(json));
    EXPECT_GE(record.date, before - 1ms) << json;
    EXPECT_LE(record.date, std::chrono::system_clock::now() + 1ms) << json;
  }
}

TEST(TrafficLogRecord, AWrongShapeFailsTheWholeEntry) {
  // The first three are not objects. Among the numbers, 4294967296 is 2^32, which would turn into
  // 0 if simply cut to 32 bits, and 18446744073709551615 is 2^64 - 1, which would turn into -1 as
  // a signed value. A null inside the access log is refused, although a null in place of the whole
  // list counts as missing.
  const char* cases[] = {
      R"([])",
      R"("entry")",
      R"(3)",
      R"({"uploadMb":"1.5"})",
      R"({"downloadMb":true})",
      R"({"durationSeconds":"3"})",
      R"({"durationSeconds":[1]})",
      R"({"port":"8080"})",
      R"({"port":4294967296})",
      R"({"port":-3000000000.5})",
      R"({"durationSeconds":1e300})",
      R"({"durationSeconds":18446744073709551615})",
      R"({"accessLog":{}})",
      R"({"accessLog":"none"})",
      R"({"accessLog":[1]})",
      R"({"accessLog":[{"host":"a"},"b"]})",
      R"({"accessLog":[null]})",
  };
  for (const char* json : cases) EXPECT_THROW(TrafficLogRecord::fromJson(Json::parse(json)), FormatException) << json;
}

TEST(TrafficLogRecord, ASessionIsRecordedWhenItMovedTrafficOrLastedASecond) {
  const TimePoint start = utc(kDecember17);
  struct Case {
    const char* what;
    std::chrono::milliseconds length;
    std::optional<std::string> node;
    double up, down;
    bool recorded;
    std::string name;
    long long seconds;
  };
  // The rows sit on both sides of each limit: 999 ms against 1000 ms, and 0.0001 against 0.00011.
  // The session that ends before it starts is recorded only because of its upload, as its duration
  // counts as 0.
  const Case cases[] = {
      {"short and idle", 400ms, "hk", 0.00005, 0.00005, false, "", 0},
      {"just under a second", 999ms, "hk", 0, 0, false, "", 0},
      {"the threshold itself is not traffic", 100ms, "hk", 0.0001, 0.0001, false, "", 0},
      {"exactly a second", 1000ms, "hk", 0, 0, true, "hk", 1},
      {"short with upload", 100ms, "hk", 0.00011, 0, true, "hk", 0},
      {"short with download", 100ms, "hk", 0, 2.5, true, "hk", 0},
      {"no node", 100ms, std::nullopt, 1, 1, true, "Unknown", 0},
      {"nameless node", 2500ms, "", 0, 0, true, "Unknown", 2},
      {"negative totals count as none", 100ms, "hk", -3, -3, false, "", 0},
      {"an end before the start lasts 0 s", -5000ms, "hk", 1, 0, true, "hk", 0},
  };
  for (const auto& c : cases) {
    // The braces fill the input in its field order: start, end, node, protocol, network, upload,
    // download.
    const auto record =
        sessionHistoryRecord({start, start + c.length, c.node, std::string("vless"), std::string("tcp"), c.up, c.down});
    // A mismatch ends the whole test here, so later rows are not tried.
    ASSERT_EQ(record.has_value(), c.recorded) << c.what;
    // Rows that expect no record stop here, so their empty name and zero seconds are never
    // compared.
    if (!record) continue;
    EXPECT_EQ(record->node, c.name) << c.what;
    EXPECT_EQ(record->durationSeconds, c.seconds) << c.what;
    // The date is the session's end even when that lies before its start.
    EXPECT_EQ(record->date, start + c.length) << c.what;
    EXPECT_EQ(record->uploadMb, std::max(c.up, 0.0)) << c.what;
    EXPECT_EQ(record->protocol, "vless");
    EXPECT_EQ(record->network, "tcp");
    EXPECT_FALSE(record->server || record->port);
  }
}

}  // namespace
}  // namespace kq
