/*
 * Drives the pure batch logic from text to stored form and back: a pending-flows document goes
 * through buildBatch, the batch through toJson, validateFlowBatch and fromJson, and panel answers
 * through evaluateFlowBatchResponse. The small helpers make a document that yields a batch as it
 * stands, so a test changes just the part it is about and compares the outcome.
 * PendingFlowsDocument is also checked directly against the JSON library, because buildBatch must
 * agree with a full parse without doing one. No test shares changing state with another.
 */
#include "client/telemetry/flow_batch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/telemetry/pending_flows_document.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Has the 32 lower-case hex form that validation asks of "account_scope"; "ABC" is refused further
// down.
const std::string kScope = "0123456789abcdef0123456789abcdef";

// Adding 1 keeps index 0 away from the all-zero id: 0 gives 31 zeros and "1", 9 gives 31 zeros and
// "a". The buffer holds the 32 digits and the terminator.
std::string flowId(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

// Carries no "record_revision", so its record key ends in ":1" unless a test sets one.
json summary(int i) { return {{"flow_id", flowId(i)}, {"close_unix_ms", 1700000000000LL + i}, {"bytes_up", 10}}; }

// Members given in extra come before "flows" in the text, because ordered_json keeps insertion
// order. A reader therefore has to cope with "pending" and "dropped" ahead of the array.
std::string document(const json& flows, json extra = json::object()) {
  extra["flows"] = flows;
  return extra.dump();
}

// The lambda owns a copy of the set, so the context may outlive the argument. Entries are full
// record keys with their revision, not bare flow ids.
FlowBatchContext context(std::set<std::string> acked = {}) {
  FlowBatchContext c;
  c.accountScope = kScope;
  c.alreadyAcknowledged = [acked](const std::string& k) { return acked.count(k) > 0; };
  c.acknowledgementAvailable = true;
  c.source = flowBatchSource("1.2.52", "core-1.0", "linux");
  return c;
}

TEST(FlowRecordKey, RevisionOutsideItsRangeCountsAsOne) {
  // A null stands for a missing member. 2.0 is a whole value but a floating-point number in JSON
  // terms, so it counts as 1; 4294967296 is one past the upper bound, and 4294967295 is the last
  // revision kept.
  const std::vector<std::pair<json, std::string>> rows{
      {json(), ":1"}, {0, ":1"}, {-3, ":1"}, {2.0, ":1"}, {4294967296LL, ":1"}, {7, ":7"}, {4294967295LL, ":4294967295"}};
  for (const auto& [revision, suffix] : rows) {
    json s = summary(0);
    if (!revision.is_null()) s["record_revision"] = revision;
    auto batch = buildBatch(document(json::array({s})), context());
    ASSERT_TRUE(batch) << revision;
    EXPECT_EQ(batch->recordKeys[0], flowId(0) + suffix) << revision;
    // Dropping the colon turns ":7" into 7, so the event must carry the same revision as its key,
    // the fallback 1 included.
    EXPECT_EQ(batch->events[0]["record_revision"], std::stoull(suffix.substr(1))) << revision;
  }
  // Each key breaks the form in one way: nothing at all, no id, a short id, revision 0, a revision
  // one too high, upper-case digits, or a character after the number.
  for (const char* key : {"", ":1", "x:1", "0123456789abcdef0123456789abcdef:0",
                          "0123456789abcdef0123456789abcdef:4294967296", "0123456789ABCDEF0123456789abcdef:1",
                          "0123456789abcdef0123456789abcdef:1x"})
    EXPECT_FALSE(isValidFlowRecordKey(key)) << key;
  EXPECT_TRUE(isValidFlowRecordKey("0123456789abcdef0123456789abcdef:12"));
}

TEST(FlowBuildBatch, TakesAtMostTwoHundredAndSkipsWhatItMayNotSend) {
  json flows = json::array();
  for (int i = 0; i < 250; ++i) flows.push_back(summary(i));
  // "pending" is taken as reported, though the document holds only 250 flows, while a negative
  // "dropped" becomes 0.
  auto batch = buildBatch(document(flows, {{"pending", 300}, {"dropped", -4}}), context());
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events.size(), 200u);
  EXPECT_EQ(batch->pendingTotal, 300u);
  EXPECT_EQ(batch->ringDroppedTotal, 0u);
  // The batch keeps document order, so its last entry is index 199, whose id ends in "c8" (200 in
  // hex).
  EXPECT_EQ(batch->recordKeys.back(), flowId(199) + ":1");
  EXPECT_EQ(batch->payloadId.size(), 36u);
  // In the 8-4-4-4-12 form of a UUID the version digit follows 8 + 1 + 4 + 1 = 14 characters.
  EXPECT_EQ(batch->payloadId[14], '4');

  // Upper case with blanks is normalised; what is then no flow id, a missing or negative close
  // time, an acknowledged key and a repeat in the same batch are skipped.
  json upper = summary(5);
  upper["flow_id"] = "  " + std::string("0000000000000000000000000000000A") + " ";
  json badId = summary(6);
  badId["flow_id"] = "abc";
  json negative = summary(7);
  negative["close_unix_ms"] = -1;
  json noClose = summary(8);
  noClose.erase("close_unix_ms");
  // Of these eight entries only the first and one of the two summary(2) survive. The bare 5 is no
  // object and is skipped too, yet it still counts towards the pending total.
  auto mixed = buildBatch(document(json::array({upper, badId, negative, noClose, summary(1), summary(2), summary(2), 5})),
                          context({flowId(1) + ":1"}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->flowIds, (std::vector<std::string>{"0000000000000000000000000000000a", flowId(2)}));
  EXPECT_EQ(mixed->pendingTotal, 8u);  // no "pending": the number of flows

  // Text that cannot be read and a document with no flows both end as "nothing to send", not as an
  // exception.
  for (const std::string text : {"", "not json", "[]", "{\"flows\": {}}", "{\"flows\": []}"})
    EXPECT_FALSE(buildBatch(text, context())) << text;
  // The flows are the ones that gave a full batch above, so the empty account scope alone is what
  // stops this one.
  auto unsigned_ = context();
  unsigned_.accountScope.clear();
  EXPECT_FALSE(buildBatch(document(flows), unsigned_));
}

TEST(FlowBuildBatch, StopsBeforeTheBodyOutgrowsItsLimit) {
  // The text is 600 characters or 2400 bytes long. Twelve such texts at 512 characters of 4 bytes
  // come to about 24 KB per event, so a hundred events far outgrow the 524288-byte body.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xF0\x9F\x98\x80";  // 4 bytes each, cut to 512
    return s;
  }();
  json flows = json::array();
  for (int i = 0; i < 100; ++i) {
    json s = summary(i);
    for (const char* key : {"trace_id", "connection_session_id", "egress_generation_id", "ordered_endpoint_fingerprint",
                            "switch_operation_id", "close_reason", "route_reason", "close_reason_raw", "outbound_tag",
                            "user", "peer_flow_correlation_id", "peer_flow_correlation_protocol"})
      s[key] = wide;
    flows.push_back(s);
  }
  auto batch = buildBatch(document(flows), context());
  ASSERT_TRUE(batch);
  // Has to be an assertion that ends the test: the size is used as an index into flows below,
  // which needs a flow left over.
  ASSERT_LT(batch->events.size(), 100u);
  EXPECT_LE(batch->uploadBody().dump().size(), kFlowUploadBodyBytes);
  FlowBatch more = *batch;
  // Adds the first flow that was left out and expects the limit to be passed, which shows that the
  // batch did not stop an event too early. flowId(0) may stand in for the real id since all ids
  // have the same length.
  more.events.push_back(sanitizeCloseSummary(flows[batch->events.size()], flowId(0), 1));
  EXPECT_GT(more.uploadBody().dump().size(), kFlowUploadBodyBytes);
  // The cut counts characters, not bytes: 512 whole characters remain, 2048 bytes, and none is
  // split.
  EXPECT_EQ(batch->events[0]["user"].get<std::string>().size(), 512u * 4);
}

// The document is read member by member and summary by summary: what it yields must be what the
// library's parse of the whole text gives, whatever the members' order, spacing or repeats.
TEST(PendingFlowsDocumentRead, YieldsWhatTheLibrarysParseGives) {
  // The texts cover brackets and an escaped quote inside a string, a byte order mark with loose
  // spacing, repeated names where the last one counts, a member name spelled with an escape, and a
  // count of the wrong type, which is handed over as it is.
  const std::string texts[] = {
      R"({"flows":[{"flow_id":"a","n":[1,{"x":"}]\"["}]},[],7,"t",null,{}],"dropped":3,"pending":9})",
      "\xEF\xBB\xBF{ \"pending\" : 2 ,\r\n \"flows\" : [ 1 , 2 ] }",
      R"({"pending":1,"flows":[1],"flows":[2,3],"pending":5,"x":{"flows":[]}})",
      R"({"flo\u0077s":["\u00e9\ud83d\ude00"],"dropped":-4.5e1})",
      R"({"flows":[],"dropped":"many"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const json whole = json::parse(text);
    const auto doc = PendingFlowsDocument::index(text);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->flowCount(), whole["flows"].size());
    for (std::size_t i = 0; i < doc->flowCount(); ++i) EXPECT_EQ(doc->flow(i), whole["flows"][i]);
    // A missing name must yield no value. contains is asked first because operator[] on a const
    // object requires the key to exist.
    for (const char* name : {"dropped", "pending"})
      EXPECT_EQ(doc->member(name), whole.contains(name) ? std::optional<json>(whole[name]) : std::nullopt) << name;
  }
  // None of these may be indexed: "flows" is missing, no array, or replaced by a number when
  // repeated; commas or brackets do not match; a string stays open; or text follows the document.
  // In the last one the escaped quote does not close the string.
  for (const std::string text : {"", "[]", "{}", "{\"flows\":{}}", "{\"flows\":[1],\"flows\":2}", "{\"flows\":[1,]}",
                                 "{\"flows\":[1 2]}", "{\"flows\":[[}]}", "{\"flows\":[\"open]}",
                                 "{\"flows\":[]} x", "{\"flows\":[],}", "{flows:[]}", "{\"flows\":[\"\\\"]}"})
    EXPECT_FALSE(PendingFlowsDocument::index(text)) << text;
}

// Summaries past the body's end are counted, never decoded: one that is not even JSON does not
// cost the batch, which still reports every summary of the document as pending.
TEST(FlowBuildBatch, SummariesPastTheBodyAreOnlyCounted) {
  // With 512 characters kept, nine texts make 4608 bytes per event, so the body is full after at
  // most 113 events, long before the damaged summary at index 299.
  const std::string wide(520, 'w');
  json flows = json::array();
  for (int i = 0; i < 300; ++i) {
    json s = summary(i);
    for (const char* key : {"trace_id", "connection_session_id", "egress_generation_id", "ordered_endpoint_fingerprint",
                            "switch_operation_id", "close_reason", "route_reason", "close_reason_raw", "user"})
      s[key] = wide;
    flows.push_back(s);
  }
  std::string text = document(flows);
  const std::string last = flowId(299);
  // The byte 0xFF cannot occur in UTF-8. Replacing one character by one byte leaves the rest of
  // the text in place.
  text.replace(text.find(last), last.size(), "\xff" + last.substr(1));  // raw, not UTF-8
  // Proves that a parse of the whole text would fail, so the batch below can only come from
  // reading summary by summary.
  ASSERT_TRUE(json::parse(text, nullptr, false).is_discarded());
  const auto batch = buildBatch(text, context());
  ASSERT_TRUE(batch);
  EXPECT_LT(batch->events.size(), 200u);
  // There is no "pending" member, so the 300 is the number of array entries, the damaged one
  // included.
  EXPECT_EQ(batch->pendingTotal, 300u);
  EXPECT_EQ(batch->recordKeys.front(), flowId(0) + ":1");
  // The same summary where a batch reaches it is refused with the document, as before.
  std::string early = document(json::array({summary(0), summary(1)}));
  early.replace(early.find(flowId(1)), 1, "\xff");
  EXPECT_FALSE(buildBatch(early, context()));
  // The brackets balance here, but the missing colon makes the summary invalid JSON, and as the
  // first one it is sure to be decoded.
  EXPECT_FALSE(buildBatch(R"({"flows":[{"flow_id" 1}]})", context()));
}

TEST(FlowSanitize, KeepsTheKnownKeysAndRebuildsTimelineAndAttempts) {
  json s = summary(0);
  // Unknown keys are left out, and known ones with an unusable value go as well: the array under
  // "bytes_down" and the null under "user" vanish instead of being passed on.
  s["token"] = "secret";
  s["bytes_down"] = json::array({1});
  s["connect_ms"] = 12.5;
  s["user"] = nullptr;
  s["timeline_events_dropped"] = 3;
  json timeline = json::array();
  for (int i = 0; i < 40; ++i) timeline.push_back({{"sequence", i}, {"elapsed_ms", i * 10}, {"kind", "dns_started"}});
  timeline[4]["kind"] = "bogus";
  timeline[9]["attempt"] = 70000;
  s["timeline"] = timeline;
  s["peer_flow_correlation_attempts"] = json::array({
      {{"sequence", 1}, {"peer_flow_correlation_id", "ABCDEF0123456789ABCDEF0123456789"}, {"protocol", "Brisel"},
       {"outcome", "failed"}, {"opened", true}},
      {{"sequence", 2}, {"peer_flow_correlation_id", "ABCDEF0123456789ABCDEF0123456789"}, {"protocol", "TOVAQUE"},
       {"opened", true}, {"transport_kind", "QUIC"}},
      {{"sequence", 3}, {"peer_flow_correlation_id", "abcdef0123456789abcdef0123456789"}, {"protocol", "tovaque"},
       {"outcome", "opened"}, {"opened", true}},
      {{"sequence", 0}, {"peer_flow_correlation_id", "abcdef0123456789abcdef0123456789"}, {"protocol", "tovaque"},
       {"opened", false}},
  });
  const auto out = sanitizeCloseSummary(s, flowId(0), 1);
  EXPECT_FALSE(out.contains("token"));
  EXPECT_FALSE(out.contains("bytes_down"));
  EXPECT_FALSE(out.contains("user"));
  EXPECT_EQ(out["connect_ms"], 12.5);
  EXPECT_EQ(out["timeline"].size(), 30u);
  // The 3 drops already reported are added to the 40 - 30 = 10 entries that did not make it into
  // the rebuilt timeline.
  EXPECT_EQ(out["timeline_events_dropped"], 3 + 10);
  ASSERT_EQ(out["peer_flow_correlation_attempts"].size(), 2u);
  // ordered_json compares members in order, so this also fixes the rebuilt layout:
  // "transport_kind" comes before "opened" although the input has them the other way round.
  // Sequence 1 is gone, and the id, protocol and transport of sequence 2 are in lower case.
  EXPECT_EQ(out["peer_flow_correlation_attempts"][0],
            (json{{"sequence", 2}, {"peer_flow_correlation_id", "abcdef0123456789abcdef0123456789"},
                  {"protocol", "tovaque"}, {"transport_kind", "quic"}, {"opened", true}}));
  EXPECT_EQ(out["peer_flow_correlation_attempts_dropped"], 2);
  // A second pass changes nothing, so a stored batch keeps its payload id.
  EXPECT_EQ(sanitizeCloseSummary(out, flowId(0), 1).dump(), out.dump());

  json bare = summary(1);
  // An empty timeline and a negative drop count leave no key behind, rather than an empty array
  // and a zero.
  bare["timeline"] = json::array();
  bare["timeline_events_dropped"] = -1;
  const auto plain = sanitizeCloseSummary(bare, flowId(1), 1);
  EXPECT_FALSE(plain.contains("timeline"));
  EXPECT_FALSE(plain.contains("timeline_events_dropped"));
}

TEST(FlowBatchResponse, OnlyADurableAnswerHasAnOutcome) {
  struct Row {
    json data;
    std::optional<FlowBatchOutcome> outcome;
  };
  // Without "acknowledged", all 5 events must be accepted, none rejected, and "deduped" or a
  // matching "ch_inserted" must vouch for them. With "acknowledged" true, both counts are required
  // and must add up to 5, and a rejection counts only with "permanently_rejected". "retryable"
  // true or "acknowledged" false leaves the batch unsettled.
  const std::vector<Row> rows{
      {{{"accepted", 5}, {"deduped", true}}, FlowBatchOutcome{5, 0}},
      {{{"accepted", 5.0}, {"ch_inserted", 5}}, FlowBatchOutcome{5, 0}},
      {{{"accepted", 5}}, std::nullopt},
      {{{"accepted", 5}, {"ch_inserted", 4}}, std::nullopt},
      {{{"accepted", 5}, {"deduped", true}, {"rejected", 1}}, std::nullopt},
      {{{"accepted", 5}, {"deduped", true}, {"rejected", "x"}}, FlowBatchOutcome{5, 0}},
      {{{"accepted", 4}, {"deduped", true}}, std::nullopt},
      {{{"acknowledged", true}, {"accepted", 4}, {"rejected", 1}}, std::nullopt},
      {{{"acknowledged", true}, {"accepted", 4}, {"rejected", 1}, {"permanently_rejected", true}}, FlowBatchOutcome{4, 1}},
      {{{"acknowledged", true}, {"accepted", 5}, {"rejected", 0}}, FlowBatchOutcome{5, 0}},
      {{{"acknowledged", true}, {"accepted", 5}}, std::nullopt},
      {{{"acknowledged", true}, {"accepted", 5}, {"rejected", 0}, {"retryable", true}}, std::nullopt},
      {{{"acknowledged", true}, {"accepted", 3}, {"rejected", 1}, {"permanently_rejected", true}}, std::nullopt},
      {{{"acknowledged", false}, {"accepted", 5}, {"deduped", true}}, std::nullopt},
      {{{"accepted", -1}, {"deduped", true}}, std::nullopt},
      {{{"accepted", 5.5}, {"deduped", true}}, std::nullopt},
      {json::array(), std::nullopt},
      {{{"acknowledged", true}, {"accepted", INT64_MAX}, {"rejected", INT64_MAX}, {"permanently_rejected", true}},
       std::nullopt},
  };
  // Against 5 events, 4 accepted and 1 rejected settle the batch, while 3 and 1 leave one
  // unaccounted for. The row with two INT64_MAX counts has a sum that does not fit in 64 signed
  // bits and must still give no outcome.
  for (const auto& row : rows) EXPECT_EQ(evaluateFlowBatchResponse(row.data, 5), row.outcome) << row.data;
}

TEST(FlowBatchForm, UploadBodyCarriesNoKeysAndStoredFormReadsBack) {
  auto batch = *buildBatch(document(json::array({summary(0), summary(1)}), {{"dropped", 7}}), context());
  const auto body = batch.uploadBody();
  for (const char* key : {"flow_ids", "record_keys", "account_scope"}) EXPECT_FALSE(body.contains(key)) << key;
  // With no "pending" in the document the outbox count is the number of flows, 2, while the ring
  // count is the document's "dropped".
  EXPECT_EQ(body["delivery_health"],
            (json{{"version", 1}, {"source_kind", "plomtar"}, {"flow_outbox_pending", 2}, {"flow_ring_dropped_total", 7},
                  {"flow_outbox_healthy", true}}));
  EXPECT_EQ(body["source"], (json{{"app_version", "1.2.52"}, {"core_version", "core-1.0"}, {"platform", "linux"}}));

  const auto stored = validateFlowBatch(batch.toJson());
  const auto same = FlowBatch::fromJson(stored, true);
  // The dumps include the payload id, so a batch that reads back unchanged keeps it and the panel
  // can recognise a repeated upload.
  EXPECT_EQ(same.toJson().dump(), batch.toJson().dump());
  // Exact acknowledgement depends on what the core can do at the time of reading, not on the
  // stored flag.
  EXPECT_FALSE(FlowBatch::fromJson(stored, false).exactAckSupported);

  // An older store: no record keys, an extra key in an event, odd counts and a bad version text.
  json old = stored;
  old.erase("record_keys");
  old["events"][0]["secret"] = "x";
  old["pending_total"] = -5;
  old["ring_dropped_total"] = "many";
  old["source"]["core_version"] = "bad version!";
  // Validation comes first because fromJson relies on it, and it also fills in the removed record
  // keys. The extra "secret" then makes the sanitised event differ from the stored one, which is
  // what forces the new payload id.
  const auto read = FlowBatch::fromJson(validateFlowBatch(old), true);
  EXPECT_NE(read.payloadId, batch.payloadId);
  EXPECT_FALSE(read.events[0].contains("secret"));
  EXPECT_EQ(read.recordKeys, batch.recordKeys);
  // A negative pending total falls back to the number of events, and a dropped total that is no
  // number falls back to 0.
  EXPECT_EQ(read.pendingTotal, 2u);
  EXPECT_EQ(read.ringDroppedTotal, 0u);
  EXPECT_FALSE(read.source.contains("core_version"));
}

TEST(FlowBatchForm, ValidationNamesWhatIsWrong) {
  const auto good = buildBatch(document(json::array({summary(0), summary(1)})), context())->toJson();
  struct Row {
    std::function<void(json&)> change;
    std::string message;
  };
  // Each change spoils one rule of a batch that is otherwise valid. Some values are well formed
  // but disagree with their neighbours: flow id 1 no longer matches its event, and a key ending in
  // ":2" belongs to an event of revision 1. The 37-character payload id is one too long, and the
  // padding alone uses up the whole stored size.
  const std::vector<Row> rows{
      {[](json& b) { b["payload_id"] = "-x"; }, "batch.payload_id"},
      {[](json& b) { b["payload_id"] = std::string(37, 'a'); }, "batch.payload_id"},
      {[](json& b) { b["events"] = json::array(); }, "batch.events"},
      {[](json& b) { b["flow_ids"].erase(1); }, "batch.flow_ids"},
      {[](json& b) { b["record_keys"] = "k"; }, "batch.record_keys"},
      {[](json& b) { b["account_scope"] = "ABC"; }, "batch.account_scope"},
      {[](json& b) { b["flow_ids"][1] = flowId(0); }, "invalid closed flow at index 1"},
      {[](json& b) { b["events"][0]["close_unix_ms"] = -1; }, "invalid closed flow at index 0"},
      {[](json& b) { b["events"][1] = 3; }, "invalid closed flow at index 1"},
      {[](json& b) { b["record_keys"][1] = flowId(1) + ":2"; }, "invalid flow record key at index 1"},
      {[](json& b) { b["events"][0]["pad"] = std::string(kFlowStoredBatchBytes, 'p'); },
       "flow observability batch exceeds size limit"},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps the changes from piling up, so the message found belongs to
    // this row's change.
    json b = good;
    row.change(b);
    try {
      (void)validateFlowBatch(b);
      // Reached only when nothing was thrown. An exception of another type passes the handler
      // below and fails the test as well.
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const ArgumentError& e) {
      EXPECT_NE(e.message().find(row.message), std::string::npos) << e.message();
    }
  }
  // Missing record keys are derived from the ids and revisions, unlike a "record_keys" of the
  // wrong type, which is refused above.
  json noKeys = good;
  noKeys.erase("record_keys");
  EXPECT_EQ(validateFlowBatch(noKeys)["record_keys"], good["record_keys"]);
}

}  // namespace
}  // namespace kq
