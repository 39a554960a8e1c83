/*
 * Checks the parser of engine log lines and the ring of closed flows against hand-made text, with
 * no engine running. Three helpers build lines of the engine's shape; the first test gives them to
 * parseFlowLogLine, while the others feed them to a FlowRing or push ready-made summaries into it.
 * The results are read back through pending() and recent(), and acknowledge() takes a summary out
 * of the first view but not the second. Each ring test makes its own FlowRing, so no state passes
 * from one test to the next.
 */
#include "native/zuvavoroz/flow_ring.h"

#include <gtest/gtest.h>

#include <string>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// The time stamp is the same in every line built here. Durations and close times in the tests come
// from the nowMs argument given along with the line, so the text needs no real clock.
std::string line(const std::string& connection, const std::string& caller, const std::string& message) {
  return "2026/12/20 13:19:37.123456 [Info] [" + connection + "] " + caller + ": " + message;
}
// The destination reads network:host:port inside brackets, such as [tcp:a.example:443].
// Default-route lines name no tag and have no brackets there, so the tests build them with line()
// directly.
std::string routed(const std::string& connection, const std::string& tag, const std::string& destination) {
  return line(connection, "app/dispatcher", "taking detour [" + tag + "] for [" + destination + "]");
}
// The chain lists nested errors, outermost first, joined by " > ". The close reason is derived
// from it: a chain ending in EOF gives "closed" in the table below.
std::string ended(const std::string& connection, const std::string& chain) {
  return line(connection, "app/proxyman/inbound", "connection ends > " + chain);
}

TEST(FlowLog, ReadsRoutingAndEndLinesOfTheEngine) {
  // Where event is false the later members are mere fillers, because the loop moves on before it
  // compares them.
  struct Case {
    std::string text;
    bool event;
    FlowLogEvent::Kind kind;
    std::string tag, network, host, reason;
  };
  // An IPv6 target loses its brackets, so [2001:db8::1]:53 gives the host 2001:db8::1, and a
  // default route leaves the tag empty. Among the refused lines, 99999999999 is above 4294967295,
  // the largest 32-bit connection number, "tcp:a" has no port, and "quic" is a network the parser
  // does not take.
  const Case cases[] = {
      {routed("31", "proxy", "tcp:example.com:443"), true, FlowLogEvent::Kind::routed, "proxy", "tcp", "example.com", ""},
      {line("32", "app/dispatcher", "Hit route rule: [lane] so taking detour [p2] for [udp:[2001:db8::1]:53]"), true,
       FlowLogEvent::Kind::routed, "p2", "udp", "2001:db8::1", ""},
      {line("33", "app/dispatcher", "default route for tcp:10.0.0.1:80"), true, FlowLogEvent::Kind::routed, "", "tcp",
       "10.0.0.1", ""},
      {ended("34", "proxy/http: failed to read http request > EOF"), true, FlowLogEvent::Kind::ended, "", "", "", "closed"},
      {line("35", "app/proxyman/outbound",
            "app/proxyman/outbound: failed to process outbound traffic > proxy/vmess/outbound: failed to find an available destination > "
            "common/retry: [dial tcp 127.0.0.1:9: connect: connection refused] > common/retry: all retry attempts failed"),
       true, FlowLogEvent::Kind::ended, "", "", "", "outbound_connect_refused"},
      {ended("36", "proxy/socks: failed to dispatch request > dial tcp 10.0.0.1:443: i/o timeout"), true,
       FlowLogEvent::Kind::ended, "", "", "", "outbound_connect_timeout"},
      {ended("37", "proxy/vmess/outbound: failed to find an available destination > dial tcp: no such host"), true,
       FlowLogEvent::Kind::ended, "", "", "", "outbound_connect_failed"},
      {ended("38", "transport/internet/tls: tls: handshake failure"), true, FlowLogEvent::Kind::ended, "", "", "",
       "tls_handshake_failed"},
      {ended("39", "proxy/vmess/outbound: failed to read header > unexpected"), true, FlowLogEvent::Kind::ended, "", "",
       "", "protocol_handshake_failed"},
      {ended("40", "proxy/http: something odd"), true, FlowLogEvent::Kind::ended, "", "", "", "error"},
      // Lines that are not about a flow, or do not read.
      {line("41", "proxy/http", "request to Method [CONNECT] Host [example.com:443]"), false, {}, "", "", "", ""},
      {"2026/12/20 13:19:37.123456 [Warning] core: Xray 26.3.27 started", false, {}, "", "", "", ""},
      {routed("99999999999", "proxy", "tcp:a:1"), false, {}, "", "", "", ""},
      {routed("42", "proxy", "tcp:a"), false, {}, "", "", "", ""},
      {routed("43", "proxy", "quic:a:1"), false, {}, "", "", "", ""},
      {"[Info] [44] app/dispatcher", false, {}, "", "", "", ""},
      {"", false, {}, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<FlowLogEvent> event = parseFlowLogLine(c.text);
    ASSERT_EQ(event.has_value(), c.event);
    if (!event) continue;
    EXPECT_EQ(event->kind, c.kind);
    EXPECT_EQ(event->outboundTag, c.tag);
    EXPECT_EQ(event->network, c.network);
    EXPECT_EQ(event->targetHost, c.host);
    EXPECT_EQ(event->closeReason, c.reason);
  }
}

TEST(FlowRing, ClosedFlowsWaitUntilAcknowledgedWhileRecentFlowsKeepThem) {
  FlowRing ring;
  ring.beginSession("session-1");
  ring.onEngineLine(routed("1", "proxy", "tcp:a.example:443"), 1000, "kq-api");
  ring.onEngineLine(routed("1", "proxy", "tcp:a.example:443"), 1100, "kq-api");  // the same connection again
  ring.onEngineLine(routed("2", "kq-api", "tcp:127.0.0.1:1"), 1000, "kq-api");   // the core's own API
  ring.onEngineLine(routed("3", "p2", "tcp:b.example:80"), 1200, "kq-api");
  // Connection 2 went to the ignored outbound and never became a flow, so its end must add no
  // summary.
  ring.onEngineLine(ended("2", "EOF"), 1300, "kq-api");
  ring.onEngineLine(ended("1", "proxy/http: failed to read http request > EOF"), 1500, "kq-api");
  ring.onEngineLine(ended("1", "EOF"), 1600, "kq-api");  // the inbound's line after the outbound's
  // Flow 1 counts once although two end lines came for it, and flow 3 is still open.
  EXPECT_EQ(ring.pending(10)["pending"], 1);

  ring.endSession(2000);
  const json pending = ring.pending(10);
  ASSERT_EQ(pending["flows"].size(), 2u);
  EXPECT_EQ(pending["pending"], 2);
  EXPECT_EQ(pending["dropped"], 0);
  json first = pending["flows"][0];
  const std::string id = first["flow_id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is generated, so it is checked for its form and removed before the whole summary is
  // compared. That comparison also catches extra fields, and with ordered_json a changed field
  // order.
  first.erase("flow_id");
  // The duration is 1500 - 1000 = 500: the repeated routing line at 1100 does not restart the
  // flow, and the second end line at 1600 does not move its close time.
  EXPECT_EQ(first, (json{{"record_revision", 1}, {"connection_session_id", "session-1"}, {"outbound_tag", "proxy"},
                         {"network", "tcp"}, {"target_host", "a.example"}, {"duration_ms", 500},
                         {"close_unix_ms", 1500}, {"close_reason", "closed"}}));
  // Still open when the session ended: when it really closed is not known, so no duration.
  const json& unended = pending["flows"][1];
  EXPECT_EQ(unended["close_reason"], "session_ended");
  EXPECT_EQ(unended["close_unix_ms"], 2000);
  EXPECT_FALSE(unended.contains("duration_ms"));
  EXPECT_NE(unended["flow_id"], id);

  std::string error;
  // A revision other than the stored one acknowledges nothing, yet the list is well formed, so the
  // result is 0 and not -1.
  EXPECT_EQ(ring.acknowledge(json::array({{{"flow_id", id}, {"record_revision", 2}}}).dump(), error), 0);
  // An unknown id beside a known one is passed over and not counted. Should the id already begin
  // with "f", the second entry merely repeats the first, and the expected count is still 1.
  EXPECT_EQ(ring.acknowledge(json::array({{{"flow_id", id}, {"record_revision", 1}}, {{"flow_id", "f" + id.substr(1)}, {"record_revision", 1}}}).dump(), error), 1);
  // Acknowledging again is harmless and counts nothing, so a client may repeat a call whose answer
  // it lost.
  EXPECT_EQ(ring.acknowledge(json::array({{{"flow_id", id}, {"record_revision", 1}}}).dump(), error), 0);
  EXPECT_EQ(ring.pending(10)["flows"], json::array({unended}));
  EXPECT_EQ(ring.pending(10)["pending"], 1);
  EXPECT_EQ(ring.recent(10)["flows"].size(), 2u);
  EXPECT_EQ(ring.recent(1)["flows"], json::array({unended}));
}

// The default outbound is given when flow 1 opens but not when it ends, and the summary still
// names it: the tag is settled at routing time.
TEST(FlowRing, AFlowOfTheDefaultRouteIsTheDefaultOutbounds) {
  FlowRing ring;
  ring.onEngineLine(line("1", "app/dispatcher", "default route for tcp:a.example:443"), 1000, "kq-api", "proxy");
  ring.onEngineLine(line("2", "app/dispatcher", "default route for tcp:b.example:443"), 1000, "kq-api");
  for (const char* connection : {"1", "2"})
    ring.onEngineLine(line(connection, "app/proxyman/outbound",
                           "failed to process outbound traffic > dial tcp 127.0.0.1:9: connect: connection refused"),
                      1200, "kq-api");
  const json flows = ring.recent(10)["flows"];
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0]["outbound_tag"], "proxy");
  EXPECT_FALSE(flows[1].contains("outbound_tag")) << "no outbound known: none named";
  for (const json& flow : flows) {
    EXPECT_EQ(flow["close_reason"], "outbound_connect_refused");
    EXPECT_EQ(flow["bytes_down"], 0) << "a dial that never connected received nothing";
  }
}

TEST(FlowRing, MalformedAcknowledgementsChangeNothing) {
  FlowRing ring;
  ring.onEngineLine(routed("1", "proxy", "tcp:a:1"), 1, "kq-api");
  ring.onEngineLine(ended("1", "EOF"), 2, "kq-api");
  const std::string id = ring.pending(1)["flows"][0]["flow_id"].get<std::string>();
  // The entries are valid in themselves; 501 of them is one more than kMaxAcknowledged, so the
  // length alone must cause the refusal.
  json tooMany = json::array();
  for (int i = 0; i < 501; ++i) tooMany.push_back({{"flow_id", id}, {"record_revision", 1}});
  // The list with one good entry followed by one without a revision shows that a call is all or
  // nothing. The good entry names the waiting flow, so applying it before the refusal would bring
  // the pending count down to 0.
  for (const std::string& bad : {std::string("not json"), std::string("{}"), std::string("[]"), tooMany.dump(),
                                 json::array({{{"flow_id", id}, {"record_revision", 1}}, {{"flow_id", id}}}).dump(),
                                 json::array({{{"flow_id", 5}, {"record_revision", 1}}}).dump(),
                                 json::array({{{"flow_id", id}, {"record_revision", "1"}}}).dump()}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_EQ(ring.acknowledge(bad, error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ring.pending(1)["pending"], 1);
  }
}

TEST(FlowRing, SummariesPushedOutBeforeTheirUploadAreCountedAsDropped) {
  FlowRing ring;
  const size_t extra = 3;
  // Counting from 1 makes the connection number and the close time equal, so the close time tells
  // which flows are left: of 4099 flows the first 3 are pushed out and the oldest one kept closed
  // at 4.
  for (size_t i = 1; i <= FlowRing::kClosedCapacity + extra; ++i) {
    ring.onEngineLine(routed(std::to_string(i), "proxy", "tcp:a:1"), static_cast<std::int64_t>(i), "kq-api");
    ring.onEngineLine(ended(std::to_string(i), "EOF"), static_cast<std::int64_t>(i), "kq-api");
  }
  const json pending = ring.pending(500);
  EXPECT_EQ(pending["dropped"], extra);
  // The count covers all waiting summaries, not just the 500 that this call may return.
  EXPECT_EQ(pending["pending"], FlowRing::kClosedCapacity);
  EXPECT_EQ(pending["flows"][0]["close_unix_ms"], extra + 1);
}

TEST(FlowRing, PushedSummariesWaitAsGivenAndMalformedPushesChangeNothing) {
  FlowRing ring;
  // The first summary has a member the ring does not write itself, and the second lacks most of
  // the usual ones. Both must come back unchanged, as push() asks for no more than the id and the
  // revision.
  const json given = json::array({{{"flow_id", "a1"}, {"record_revision", 3}, {"close_unix_ms", 7}, {"host", "x"}},
                                  {{"flow_id", "a2"}, {"record_revision", 1}}});
  std::string error;
  ASSERT_EQ(ring.push(given.dump(), error), 2);
  EXPECT_EQ(ring.pending(10)["flows"], given);
  EXPECT_EQ(ring.acknowledge(json::array({{{"flow_id", "a1"}, {"record_revision", 3}}}).dump(), error), 1);
  EXPECT_EQ(ring.pending(10)["flows"], json::array({given[1]}));

  json tooMany = json::array();
  // The loop runs to the capacity inclusive, which makes 4097 entries, one too many for a single
  // push.
  for (size_t i = 0; i <= FlowRing::kClosedCapacity; ++i) tooMany.push_back({{"flow_id", "b"}, {"record_revision", 1}});
  for (const std::string& bad : {std::string("not json"), std::string("{}"), std::string("[]"), tooMany.dump(),
                                 json::array({{{"flow_id", "c"}, {"record_revision", 1}}, {{"flow_id", "d"}}}).dump(),
                                 json::array({{{"flow_id", 5}, {"record_revision", 1}}}).dump(),
                                 json::array({{{"flow_id", "e"}, {"record_revision", 1.5}}}).dump(),
                                 json::array({"f"}).dump()}) {
    SCOPED_TRACE(bad);
    // The string is shared by all rounds, so it is emptied first; otherwise a message from the
    // round before would satisfy the check below.
    error.clear();
    EXPECT_EQ(ring.push(bad, error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ring.pending(10)["flows"], json::array({given[1]}));
  }
}

}  // namespace
}  // namespace zuv
