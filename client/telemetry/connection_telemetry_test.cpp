/*
 * Feeds the telemetry builders and the sequence book values just inside and just outside the
 * accepted shapes, and compares the JSON or numbers that come back. Valid fields must appear in a
 * fixed order; bad ones must be missing, shortened or clamped, depending on the field. The tests
 * share small builders for an intent, a flow and an object's key list, and keep no state between
 * them.
 */
#include "client/telemetry/connection_telemetry.h"

#include <gtest/gtest.h>

#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The 123 ms are deliberate: the expected text "2023-11-14T22:13:20.123Z" shows that milliseconds
// survive formatting.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));

SessionIntent intent() {
  SessionIntent i;
  i.id = "connection-session-1";
  i.nodeRef = "node-7";
  i.protocol = "vmess";
  i.routeMode = "rule";
  i.tunnelMode = "proxy";
  i.platform = "linux";
  i.startedAt = kStart;
  return i;
}

// Keys in stored order. ordered_json keeps insertion order, so comparing this list checks the
// order as well as the presence of keys.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(ConnectionSessionData, KeepsItsKeyOrderAndOnlyValuesOfTheirShape) {
  SessionIntent i = intent();
  i.connectedAt = kStart + 1500ms;
  i.opId = "0123456789";
  ConnectionSessionValues v;
  v.endedAt = kStart + 2s;
  v.errorTraceId = std::string(120, 't');
  v.switchOperationId = "switch-1";
  // A negative duration is clamped to 0 and stays in the event; it is not dropped as a malformed
  // code is.
  v.durationMs = -5;
  v.diagnosticCode = "KQ-C204";
  v.supportClass = "bad class";  // a blank: left out
  v.stuckStage = "core_start";
  const json data = connectionSessionData(std::string(80, 'o'), i, v);
  EXPECT_EQ(keys(data), (std::vector<std::string>{"source", "connection_session_id", "node_ref", "protocol", "route_mode",
                                                  "tunnel_mode", "platform", "started_at", "connected_at", "ended_at",
                                                  "outcome", "error_trace_id", "switch_operation_id", "duration_ms",
                                                  "diagnostic_code", "op_id", "stuck_stage"}));
  EXPECT_EQ(data["source"], "connection_session_tracker");
  EXPECT_EQ(data["started_at"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(data["outcome"].get<std::string>().size(), 64u);
  EXPECT_EQ(data["error_trace_id"].get<std::string>().size(), 96u);
  EXPECT_EQ(data["duration_ms"], 0);
  EXPECT_EQ(data["diagnostic_code"], "KQ-C204");

  // Twelve characters with upper-case letters fail the operation id's shape, so the key must
  // vanish while the rest of the event stays.
  i.opId = "0123456789AB";
  v = {};
  v.diagnosticCode = "KQ C204";
  // 2^60 is clamped to 2^53 = 9007199254740992, the bound up to which a double holds whole numbers
  // exactly.
  v.durationMs = std::int64_t{1} << 60;
  const json bare = connectionSessionData("timeout", i, v);
  EXPECT_FALSE(bare.contains("diagnostic_code"));
  EXPECT_FALSE(bare.contains("op_id"));
  EXPECT_FALSE(bare.contains("ended_at"));
  EXPECT_EQ(bare["duration_ms"], std::int64_t{9007199254740992});
}

TEST(SessionSequenceBook, EachSessionRisesFromWhatItsIntentSaysAndOnlyTheNewestAreKept) {
  SessionSequenceBook book;
  EXPECT_EQ(book.take("a", 0), 0);
  EXPECT_EQ(book.take("a", 0), 1);  // a copy of the intent still says 0
  EXPECT_EQ(book.take("b", 5), 5);
  EXPECT_EQ(book.take("a", 0), 2);
  // After 0, 1 and 2 the book would give 3, but the intent's 7 is higher and wins; the larger of
  // the two is taken.
  EXPECT_EQ(book.take("a", 7), 7);  // the intent counted further itself
  EXPECT_EQ(book.take("b", 0), 6);
  // Sixteen new sessions fill all kSessions places, so "a" and "b" are pushed out and "a" starts
  // again from its intent's number.
  for (int i = 0; i < 16; ++i) book.take("other-" + std::to_string(i), 0);
  EXPECT_EQ(book.take("a", 0), 0);  // forgotten
}

// Each row puts one schema key beside a plain one. The schema key must leave the details whether
// or not its value is valid; validity decides just whether it turns up in the ids, so a bad value
// is dropped from both.
TEST(CorrelationIds, OnlyValidValuesOfTheSchemaLeaveTheDetails) {
  struct Row {
    const char* key;
    json value;
    bool valid;
  };
  const Row rows[] = {
      {"op_id", "0123456789", true},          {"op_id", "012345678", false},
      {"op_id", "ABCDEF0123", false},         {"rid", "0123456789abcdef", true},
      {"rid", "0123456789ABCDEF", false},     {"rid", 12, false},
      {"rid_origin", "sent", true},           {"rid_origin", "local", true},
      {"rid_origin", "remote", false},        {"display_code", "KQ-C204", true},
      {"display_code", "MW-2002", true},      {"display_code", "HTTP-50", false},
      {"mw_reason", "quota_exceeded", true},  {"mw_reason", "Quota", false},
      {"clock_skew_bucket", "ahead_2m_10m", true}, {"clock_skew_bucket", "ahead_1h", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "=" + r.value.dump());
    const json details{{r.key, r.value}, {"attempt", 2}};
    const CorrelationSplit split = splitCorrelationIds(details);
    EXPECT_EQ(split.details, (json{{"attempt", 2}}));
    EXPECT_EQ(split.ids.contains(r.key), r.valid);
  }
  const json plain{{"attempt", 2}, {"host", "x"}};
  EXPECT_EQ(splitCorrelationIds(plain).details, plain);
  EXPECT_TRUE(splitCorrelationIds(nullptr).details.empty());
}

// The host and byte count stand for data that must not reach a summary; `extra` adds fields or
// overwrites the ones set here.
json flow(std::int64_t closedMs, json extra = json::object()) {
  json f{{"flow_id", "f" + std::to_string(closedMs)}, {"close_unix_ms", closedMs}, {"host", "secret.example.com"},
         {"bytes_up", 10}};
  for (const auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

TEST(RecentFlowSummaries, KeepsTheFlowsClosedSinceAndOnlyTheirKeptKeys) {
  // Mixes in a non-object, which takes no place among the eight, and an object with a null close
  // time and no kept key, which does take one when no time limit is given.
  json flows = json::array({flow(100), "not an object", flow(200, {{"close_reason", std::string(300, 'r')}}),
                            json{{"host", "only"}, {"close_unix_ms", nullptr}}});
  for (int i = 0; i < 10; ++i) flows.push_back(flow(300 + i));
  const std::string document = json{{"flows", flows}}.dump();

  const json all = recentFlowSummaries(document, std::nullopt);
  ASSERT_EQ(all.size(), 7u);  // eight objects taken; the one without a kept key dropped
  EXPECT_EQ(keys(all[0]), (std::vector<std::string>{"flow_id", "close_unix_ms"}));
  EXPECT_EQ(all[1]["close_reason"].get<std::string>().size(), 192u);

  const json since = recentFlowSummaries(document, 200);
  ASSERT_EQ(since.size(), 8u);
  EXPECT_EQ(since[0]["flow_id"], "f200");
  // The null close time is filtered out before counting: f200 and then f300 to f306 make eight.
  EXPECT_EQ(since[7]["flow_id"], "f306");

  // Empty text, a wrong top-level type, flows that are no array, cut-off JSON and a missing key
  // must all give an empty result without throwing.
  for (const char* bad : {"", "[]", "{\"flows\": {}}", "{\"flows\": [", "{\"other\": []}"})
    EXPECT_TRUE(recentFlowSummaries(bad, std::nullopt).empty()) << bad;
}

TEST(ConnectOutcomeRecord, LowerCasesModesAndKeepsOnlyValidFields) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  const json record = connectOutcomeRecord({"timeout", "VMess", "Rule", "tun mode", 1200, "KQ-C204", "0123456789"}, now);
  EXPECT_EQ(record, (json{{"k", "connect"},
                          {"t", 1700000000999},
                          {"outcome", "timeout"},
                          {"protocol", "vmess"},
                          {"route_mode", "rule"},
                          {"duration_ms", 1200},
                          {"code", "KQ-C204"},
                          {"op_id", "0123456789"}}));
  // Here a negative duration is left out, unlike in session events, where it becomes 0. The code
  // is one digit short, and the empty protocol and the malformed operation id are dropped too.
  const json bare = connectOutcomeRecord({"failed", "", "rule", "proxy", -1, "KQ-C20", "xyz"}, now);
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"k", "t", "outcome", "route_mode", "tunnel_mode"}));
}

}  // namespace
}  // namespace kq
