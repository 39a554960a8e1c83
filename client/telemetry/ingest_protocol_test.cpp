/*
 * Checks the two body builders and the acknowledgement check with literal JSON, comparing error
 * messages word for word. The body tests compare whole dumps, so a change in key order fails them
 * as well. The acknowledgement tests run a table of responses against one four-event request in
 * two kinds, and look at the partial rejection separately because it carries counts of its own.
 */
#include "client/telemetry/ingest_protocol.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Gives n events with the distinct ids e0, e1 and so on, so a batch made from them takes e0 as its
// payload_id.
json events(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"event_id", "e" + std::to_string(i)}, {"event_type", "lane_rules"}});
  return list;
}

// An empty result means that nothing was thrown. An exception that is not a StateError passes
// through and fails the test.
std::string stateErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const StateError& e) {
    return e.message();
  }
  return "";
}

TEST(IngestBody, SingleEventMapBecomesAOneEventBodyWithOnlyTheAllowedKeys) {
  const json params{{"event_id", "event-a"}, {"event_type", "cert_pinning_failed"}, {"device_id", "d"},
                    {"user_id", "u"},        {"is_realtime", true},                 {"timestamp", 5}};
  // The input has no batch numbers, so the defaults 0 and 1 appear. device_id, user_id and
  // is_realtime are gone from the event.
  EXPECT_EQ(buildIngestBody(params).dump(),
            R"({"kind":"events","payload_id":"event-a","batch_seq":0,"batch_total":1,"events":[{"event_id":"event-a","event_type":"cert_pinning_failed","timestamp":5}]})");
}

TEST(IngestBody, PayloadIdAndBatchNumbers) {
  // The first event's id is empty and is passed over, so the second one names the batch.
  json params{{"events", json::array({{{"event_id", ""}}, {{"event_id", "second"}}})}};
  EXPECT_EQ(buildIngestBody(params)["payload_id"], "second");
  params["payload_id"] = "p";
  // 4294967295 is the largest number kept. One more, in batch_total, falls back to 1.
  params["batch_seq"] = 4294967295LL;
  params["batch_total"] = 4294967296LL;
  const auto body = buildIngestBody(params);
  EXPECT_EQ(body["payload_id"], "p");
  EXPECT_EQ(body["batch_seq"], 4294967295LL);
  EXPECT_EQ(body["batch_total"], 1);
  // A negative number and a numeric string both fall back, to 0 and 1, without an error.
  params["batch_seq"] = -1;
  params["batch_total"] = "3";
  EXPECT_EQ(buildIngestBody(params)["batch_seq"], 0);
  EXPECT_EQ(buildIngestBody(params)["batch_total"], 1);
}

TEST(IngestBody, RefusesMalformedBatches) {
  // Each row breaks one rule. The 201 events are one above the limit, and the single empty object
  // is a valid event that has no id to offer.
  const std::pair<json, const char*> cases[] = {
      {{{"events", "x"}}, "client observation events must be a list"},
      {{{"events", json::array({1})}}, "client observation event must be an object"},
      {{{"events", json::array()}}, "client observation events empty"},
      {{{"events", events(201)}}, "client observation batch too large"},
      {{{"events", json::array({json::object()})}}, "client observation event has no outbox identity"},
      {json::array(), "client observation event must be an object"},
  };
  for (const auto& [params, message] : cases)
    EXPECT_EQ(stateErrorOf([&] { buildIngestBody(params); }), message) << params.dump();
  // Exactly 200 events still pass, which fixes the limit as inclusive.
  EXPECT_EQ(buildIngestBody({{"events", events(200)}})["events"].size(), 200u);
}

TEST(IngestBody, AFlowBodyKeepsItsDurableIdentityAndNothingOfTheAccount) {
  const json upload{{"payload_id", " 1b4e28ba-2fa1-11d2-883f-0016d3cca427 "},
                    {"events", json::array({{{"flow_id", "f"}}})},
                    {"source", {{"app_version", "1.2.52"}}},
                    {"delivery_health", {{"version", 1}}}};
  // The spaces around the id are trimmed and "source" is dropped, while the event keeps its
  // flow_id because flow events are not reduced.
  EXPECT_EQ(buildFlowIngestBody(upload).dump(),
            R"({"kind":"flow","payload_id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","batch_seq":0,"batch_total":1,)"
            R"("events":[{"flow_id":"f"}],"delivery_health":{"version":1}})");
  // An id of blanks only, missing events, a numeric id and a body that is no object all end in the
  // same message.
  for (const json& bad : {json{{"payload_id", "  "}, {"events", json::array()}}, json{{"payload_id", "p"}},
                          json{{"payload_id", 5}, {"events", json::array()}}, json::array()})
    EXPECT_EQ(stateErrorOf([&] { buildFlowIngestBody(bad); }), "client observation flow has no durable batch identity")
        << bad.dump();
}

TEST(ObservationResponse, TerminalAndPartialAcknowledgements) {
  const json request4{{"kind", "events"}, {"events", events(4)}};
  // The two requests differ only in kind, which decides whether a permanent rejection is raised or
  // returned.
  json flow4 = request4;
  flow4["kind"] = "flow";
  auto ack = [](json accepted, json rejected, json permanent) {
    return json{{"accepted", accepted}, {"rejected", rejected}, {"acknowledged", true}, {"retryable", false},
                {"permanently_rejected", permanent}};
  };
  const char* notTerminal = "client observation response is not terminal";
  const char* partial = "client observation partial acknowledgement invalid";
  struct Case {
    json response;
    const json* request;
    const char* error;
  };
  json retryable = ack(4, 0, false);
  retryable["retryable"] = true;
  json unacknowledged = ack(4, 0, false);
  // The text "true" stands in for the boolean to show that the comparison is strict.
  unacknowledged["acknowledged"] = "true";
  // ack(-1, 5, true) adds up to 4 and still fails, because a negative count is refused before the
  // sum is taken. ack(3, 0, false) has valid counts but leaves one of the four events unaccounted
  // for.
  const Case cases[] = {
      {ack(4, 0, false), &request4, ""},
      {retryable, &request4, notTerminal},
      {unacknowledged, &request4, notTerminal},
      {ack(-1, 5, true), &request4, notTerminal},
      {json::array(), &request4, notTerminal},
      {ack(3, 1, false), &request4, partial},
      {ack(3, 0, false), &request4, partial},
      {ack(3, "1", true), &request4, partial},
      {ack(3, 1, true), &flow4, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stateErrorOf([&] { checkObservationResponse("client.telemetry.ingest", c.response, *c.request); }),
              c.error)
        << c.response.dump();
  // The call must throw; FAIL marks the case where it returns. The exception hands back the
  // rejected count from the response.
  try {
    checkObservationResponse("client.telemetry.ingest", ack(3, 1, true), request4);
    FAIL() << "no partial rejection";
  } catch (const ObservationPartialRejection& e) {
    EXPECT_EQ(e.rejected(), 1);
    EXPECT_TRUE(e.permanentlyRejected());
  }
}

TEST(ObservationResponse, CrashReportMustAcceptExactlyOne) {
  // There is no "rejected" field and the request is empty, since a crash report is settled before
  // either is looked at.
  const json ok{{"accepted", 1}, {"acknowledged", true}, {"retryable", false}};
  EXPECT_EQ(checkObservationResponse("client.crash.report", ok, json::object()), ok);
  json two = ok;
  two["accepted"] = 2;
  EXPECT_EQ(stateErrorOf([&] { checkObservationResponse("client.crash.report", two, json::object()); }),
            "client crash acknowledgement count invalid");
}

}  // namespace
}  // namespace kq
