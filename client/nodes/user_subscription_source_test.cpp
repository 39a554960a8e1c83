/*
 * Tests how a subscription source is written and read: its date-times, its JSON object, and the
 * stored list that UserSubscriptionService decodes. The LocalZone cases rely on a zone one hour
 * ahead of UTC in winter and two in summer, which their expected texts spell out. Sources are
 * built with UTC times and compared with local text, so an error in either conversion shows. The
 * decoding tests also read the captured log, because a dropped entry leaves no other trace in the
 * returned list.
 */
#include "client/nodes/user_subscription_source.h"

#include <gtest/gtest.h>

#include "client/nodes/user_subscription_service.h"
#include "tools/test_support/local_zone.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;
using Time = UserSubscriptionSource::Time;

using test::LocalZone;

// Builds the instant straight from UTC calendar fields, without the code under test, so the
// expected values do not depend on the local zone.
Time utc(int y, unsigned m, unsigned d, int h, int min, int s, int us = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + microseconds{us};
}

// Formatting and parsing have to be exact inverses for these cases. 5000 microseconds print as
// ".005", while 5123 need all six digits, ".005123". The year 12026 takes the signed six-digit
// form.
TEST_F(LocalZone, DateTimesRoundTripInLocalTime) {
  struct Case {
    Time time;
    const char* text;
  } cases[] = {
      {utc(2026, 1, 1, 8, 30, 0), "2026-01-01T09:30:00.000"},
      {utc(2026, 7, 1, 8, 30, 0, 5000), "2026-07-01T10:30:00.005"},  // summer time
      {utc(2026, 7, 1, 8, 30, 0, 5123), "2026-07-01T10:30:00.005123"},
      {utc(12026, 1, 1, 0, 0, 0), "+012026-01-01T01:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLocalDateTime(c.time), c.text);
    EXPECT_EQ(parseIsoDateTime(c.text), c.time) << c.text;
  }
  // A "Z" or an offset overrides the local zone: 10:30 at +02:00 is 08:30 UTC, the same instant as
  // the line before.
  EXPECT_EQ(parseIsoDateTime("2026-01-01T08:30:00Z"), utc(2026, 1, 1, 8, 30, 0));
  EXPECT_EQ(parseIsoDateTime("2026-01-01T10:30:00+02:00"), utc(2026, 1, 1, 8, 30, 0));
  // A bare date means local midnight, which in winter is 23:00 UTC of the day before.
  EXPECT_EQ(parseIsoDateTime("2026-01-01"), utc(2025, 12, 31, 23, 0, 0));
  // Refused here are days and months that do not exist, hour 24, a zone with no time before it,
  // and a trailing blank after an otherwise good text. Year 999999 is well formed, but a 64-bit
  // count of microseconds reaches only about 292,000 years from 1970.
  for (const char* bad : {"", "yesterday", "2026-02-30T00:00:00", "2026-13-01", "2026-01-01T24:00:00",
                          "2026-01-01Z", "+999999-01-01T00:00:00", "2026-01-01T00:00:00.000 "})
    EXPECT_FALSE(parseIsoDateTime(bad)) << bad;
}

// The blanks around the URL are deliberate: the stored form keeps them as typed, while the tag
// made from the URL is trimmed.
TEST_F(LocalZone, StoredFormKeepsItsKeyOrderAndOmitsUnsetExits) {
  UserSubscriptionSource source;
  source.id = "chain-1";
  source.url = " https://sub.test/a ";
  source.addedAt = utc(2026, 1, 1, 8, 30, 0);
  // Comparing the dumped text pins the key order as well as the values, and shows lastUpdatedAt
  // written as null while the two exit keys are left out.
  EXPECT_EQ(source.toJson().dump(),
            R"({"id":"chain-1","url":" https://sub.test/a ","name":"","addedAt":"2026-01-01T09:30:00.000",)"
            R"("lastUpdatedAt":null,"nodeCount":0})");
  source.chainExitNodeKey = "k";
  source.chainExitNodeName = "n";
  source.lastUpdatedAt = source.addedAt;
  source.nodeCount = 3;
  const ordered_json json = source.toJson();
  std::vector<std::string> keys;
  // An ordered_json iterates in insertion order, so the collected keys are in the order they would
  // be written.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "name", "addedAt", "lastUpdatedAt", "nodeCount",
                                            "chainExitNodeKey", "chainExitNodeName"}));
  const auto back = UserSubscriptionSource::fromJson(json);
  // The two sources are compared through their JSON, which covers the stored fields in one check.
  EXPECT_EQ(back.toJson(), json);
  EXPECT_EQ(source.entryTags(), (std::vector<std::string>{"id:chain-1", "url:https://sub.test/a"}));
}

// Bad input costs as little as possible: an unreadable payload gives an empty list, an unreadable
// entry is dropped alone and its neighbours stay. In "one malformed of three" the number 5 goes,
// and "a" and "b" keep their order. Nulls in optional fields and unknown keys are accepted without
// a log line.
TEST_F(LocalZone, DecodingTheStoredListSkipsWhatItCannotRead) {
  const std::string good = R"({"id":"a","url":"u","addedAt":"2026-01-01T00:00:00.000"})";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<std::string> ids;
    std::string line;  // a log line that must appear ("" : none)
  } cases[] = {
      {"absent", std::nullopt, {}, ""},
      {"empty", "", {}, ""},
      {"not json", "[{", {}, "failed to decode subscriptions JSON (corrupted payload): "},
      {"not a list", R"({"id":"a"})", {}, "stored payload is not a JSON list (got object); discarding"},
      {"one malformed of three", "[" + good + R"(,5,{"id":"b","url":"v","addedAt":"2026-01-02T00:00:00"}])",
       {"a", "b"}, "loaded 2 subscription(s), skipped 1 malformed entry"},
      {"not a map", "[" + good + R"(,"x"])", {"a"}, "skipping malformed subscription entry 1: entry 1 is not a Map (string)"},
      {"id not text", R"([{"id":1,"url":"u","addedAt":"2026-01-01T00:00:00"}])", {}, "skipped 1 malformed entry"},
      {"url missing", R"([{"id":"a","addedAt":"2026-01-01T00:00:00"}])", {}, "url is missing"},
      {"addedAt not a date", R"([{"id":"a","url":"u","addedAt":"soon"}])", {}, "addedAt is not an ISO-8601"},
      {"lastUpdatedAt not a date", R"([{"id":"a","url":"u","addedAt":"2026-01-01T00:00:00","lastUpdatedAt":"x"}])",
       {}, "lastUpdatedAt"},
      {"lastUpdatedAt a number", R"([{"id":"a","url":"u","addedAt":"2026-01-01T00:00:00","lastUpdatedAt":5}])",
       {}, "lastUpdatedAt is not a String"},
      {"nodeCount a float", R"([{"id":"a","url":"u","addedAt":"2026-01-01T00:00:00","nodeCount":2.0}])", {},
       "nodeCount is not an int"},
      {"name a number", R"([{"id":"a","url":"u","addedAt":"2026-01-01T00:00:00","name":7}])", {}, "name is not"},
      {"exit key a list", R"([{"id":"a","url":"u","addedAt":"2026-01-01T00:00:00","chainExitNodeKey":[]}])", {},
       "chainExitNodeKey"},
      {"two malformed", R"([1,2])", {}, "skipped 2 malformed entries"},
      {"nulls and extras", R"([{"id":"a","url":"u","addedAt":"2026-01-01T00:00:00","name":null,"nodeCount":null,)"
                           R"("chainExitNodeKey":null,"other":{}}])",
       {"a"}, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a line logged by one case cannot satisfy the next.
    test::LogCapture logs;
    const auto sources = UserSubscriptionService::decodeStored(c.text);
    std::vector<std::string> ids;
    for (const auto& s : sources) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    // With no expected line the service must stay silent altogether, so any line with its tag
    // fails the case.
    if (c.line.empty()) {
      EXPECT_EQ(logs.count("[UserSubscriptionService]"), 0u) << c.name;
    } else {
      EXPECT_GE(logs.count(c.line), 1u) << c.name;
    }
  }
  // Defaults of an entry that names only what it must.
  const auto sources = UserSubscriptionService::decodeStored("[" + good + "]");
  // An assertion that ends the test, since the checks below index the first element.
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "");
  EXPECT_EQ(sources[0].nodeCount, 0);
  EXPECT_FALSE(sources[0].lastUpdatedAt);
  EXPECT_FALSE(sources[0].chainExitNodeKey);
}

// Checks both sides of the size limit, then the unit it is measured in.
TEST(UserSubscriptionStoredSize, TheLimitIsInclusive) {
  const std::size_t limit = UserSubscriptionService::kMaxStoredUnits;
  // An array of blanks padded to the limit decodes (to nothing); one unit more is discarded unread.
  std::string atLimit = "[" + std::string(limit - 2, ' ') + "]";
  test::LogCapture logs;
  EXPECT_TRUE(UserSubscriptionService::decodeStored(atLimit).empty());
  EXPECT_EQ(logs.count("exceeds"), 0u);
  // The extra blank goes inside the brackets, so the text is still valid JSON and its size is the
  // one reason left to discard it.
  atLimit.insert(1, " ");
  EXPECT_TRUE(UserSubscriptionService::decodeStored(atLimit).empty());
  EXPECT_EQ(logs.count("[UserSubscriptionService] stored payload exceeds 20 MB (20971521 bytes); discarding to avoid OOM"),
            1u);
  // Counted in UTF-16 units, not bytes: two-byte characters up to the limit still decode.
  const std::string head = R"([{"id":"a","url":"u","addedAt":"2026-01-01T00:00:00","name":")";
  const std::string tail = "\"}]";
  std::string name;
  // Head and tail are ASCII, one unit per byte, so this many two-byte characters bring the text to
  // exactly the limit in UTF-16 units.
  for (std::size_t i = 0; i < limit - head.size() - tail.size(); ++i) name += "\xc3\xa9";  // U+00E9: 2 bytes, 1 unit
  const std::string text = head + name + tail;
  // Without this the case would prove nothing: the byte count has to be over the limit for a count
  // in bytes to fail.
  ASSERT_GT(text.size(), limit);
  const auto decoded = UserSubscriptionService::decodeStored(text);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].name.size(), name.size());
}

}  // namespace
}  // namespace kq
