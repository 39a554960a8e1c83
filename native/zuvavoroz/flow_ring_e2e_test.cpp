// The core's flow record and egress traffic through its C ABI, over real transfers of the engine:
// what the engine's log tells of each connection becomes a close summary, and the engine's
// counters become the outbound's traffic document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "native/zuvavoroz/testing/core_library.h"
#include "native/zuvavoroz/testing/test_peers.h"

namespace zuv::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kRingMethod = "aes-128-gcm";

json shadowsocks(int port, const std::string& password) {
  json entry = server(port);
  entry["pw"] = password;
  entry["m"] = kRingMethod;
  return {{"c", "a4"}, {"s", {{"sv", {entry}}}}, {"t", "p0"}};
}

std::unique_ptr<PeerProcess> shadowsocksServer(int port, const std::string& password) {
  return startEngineServer({{"protocol", "shadowsocks"}, {"settings", {{"method", kRingMethod}, {"password", password}}}}, port);
}

struct FlowCalls {
  char* (*recent)(uint32_t) = core().sym<char* (*)(uint32_t)>("dravi_query_recent_flows");
  char* (*pending)(uint32_t) = core().sym<char* (*)(uint32_t)>("dravi_query_pending_flows");
  int32_t (*acknowledge)(const char*) = core().sym<int32_t (*)(const char*)>("dravi_acknowledge_uploaded_flows");
  char* (*egress)(const char*) = core().sym<char* (*)(const char*)>("dravi_egress_traffic");

  // The session's close summaries among the pending (or all recent) ones, once there are `count`.
  json flowsOf(const std::string& session, size_t count, bool pendingOnly) {
    json found = json::array();
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      json document = json::parse(core().take(pendingOnly ? pending(500) : recent(10000)));
      found = json::array();
      for (const json& flow : document["flows"]) {
        if (flow.value("connection_session_id", "") == session) found.push_back(flow);
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return found;
  }
  json traffic(const std::string& tag) {
    char* text = egress(json{{"outbound_tag", tag}}.dump().c_str());
    return text ? json::parse(core().take(text)) : json();
  }
};

// One GET through the HTTP listener by curl, which keeps its connection open for another request
// until it leaves: the engine sees that end and says so.
bool curlThrough(int httpPort, int targetPort) {
  const std::string command = "/usr/bin/curl --silent --fail --max-time 10 -o /dev/null -x http://127.0.0.1:" +
                              std::to_string(httpPort) + " http://127.0.0.1:" + std::to_string(targetPort) + "/bytes/4096";
  return std::system(command.c_str()) == 0;
}

json withSession(json document, const std::string& session) {
  document["observability"] = {{"connection_session_id", session}};
  return document;
}

class FlowRecord : public ::testing::Test {
 protected:
  void TearDown() override { core().end(); }
  LoopbackHttpTarget target_;
  FlowCalls calls_;
};

TEST_F(FlowRecord, EachConnectionBecomesOneCloseSummaryWithTheEnginesReasonUntilAcknowledged) {
  const int port = freeLoopbackPort();
  auto upstream = shadowsocksServer(port, "flow-pass");
  ASSERT_TRUE(upstream->ready()) << upstream->output();
  const int httpPort = freeLoopbackPort();
  const std::string session = "flow-e2e-" + std::to_string(::getpid());
  ASSERT_EQ(core().begin(withSession(compactDocument(shadowsocks(port, "flow-pass"), freeLoopbackPort(), httpPort), session).dump().c_str()), 0)
      << core().lastError();
  ASSERT_TRUE(curlThrough(httpPort, target_.port()));
  json flows = calls_.flowsOf(session, 1, true);
  ASSERT_EQ(flows.size(), 1u) << core().take(calls_.recent(5));
  const json carried = flows[0];
  EXPECT_EQ(carried["outbound_tag"], "proxy");
  EXPECT_EQ(carried["network"], "tcp");
  EXPECT_EQ(carried["target_host"], "127.0.0.1");
  EXPECT_EQ(carried["close_reason"], "closed");
  EXPECT_EQ(carried["record_revision"], 1);
  EXPECT_TRUE(carried["duration_ms"].is_number_integer());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(carried["close_unix_ms"].get<int64_t>(), now);
  EXPECT_GT(carried["close_unix_ms"].get<int64_t>(), now - 60000);
  // The engine's info lines feed the record; the log shows the level the client asked for.
  EXPECT_EQ(core().take(core().qlog()).find("[Info]"), std::string::npos);

  // A request that asks for the connection's close ends it cleanly, which the engine does not
  // report: the flow closes with the session, its duration unknown.
  ASSERT_EQ(fetchViaHttpProxy(httpPort, target_.port(), 4096), 4096);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls_.flowsOf(session, 2, true).size(), 1u);
  ASSERT_EQ(core().end(), 0);
  flows = calls_.flowsOf(session, 2, true);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1]["close_reason"], "session_ended");
  EXPECT_FALSE(flows[1].contains("duration_ms"));

  // A server nobody listens on: the engine's dial is refused.
  const std::string refusedSession = session + "-refused";
  ASSERT_EQ(core().begin(withSession(compactDocument(shadowsocks(freeLoopbackPort(), "x"), freeLoopbackPort(), httpPort), refusedSession).dump().c_str()), 0)
      << core().lastError();
  EXPECT_NE(fetchViaHttpProxy(httpPort, target_.port(), 4096), 4096);
  json refused = calls_.flowsOf(refusedSession, 1, true);
  ASSERT_EQ(refused.size(), 1u) << core().take(core().qlog());
  EXPECT_EQ(refused[0]["close_reason"], "outbound_connect_refused");
  EXPECT_EQ(refused[0]["bytes_down"], 0) << "nothing came down a refused dial";
  EXPECT_FALSE(carried.contains("bytes_down")) << "the log tells no byte count of a carried flow";

  const json key = {{"flow_id", carried["flow_id"]}, {"record_revision", 1}};
  EXPECT_EQ(calls_.acknowledge(json::array({key}).dump().c_str()), 1);
  EXPECT_EQ(calls_.acknowledge(json::array({key}).dump().c_str()), 0);
  EXPECT_EQ(calls_.acknowledge("[{\"flow_id\": 1}]"), -1);
  EXPECT_NE(core().lastError().find("flow_id"), std::string::npos);
  EXPECT_EQ(calls_.flowsOf(session, 2, true).size(), 1u);
  EXPECT_EQ(calls_.flowsOf(session, 2, false).size(), 2u);  // recent flows keep what was uploaded
  const json pending = json::parse(core().take(calls_.pending(1)));
  EXPECT_LE(pending["flows"].size(), 1u);
  EXPECT_GE(pending["pending"].get<int64_t>(), 1);
  EXPECT_TRUE(pending["dropped"].is_number_unsigned());
}

TEST_F(FlowRecord, EgressTrafficCountsTheOutboundAndNamesItsInstallGeneration) {
  const int port = freeLoopbackPort();
  const int otherPort = freeLoopbackPort();
  auto upstream = shadowsocksServer(port, "egress-pass");
  auto other = shadowsocksServer(otherPort, "egress-other");
  ASSERT_TRUE(upstream->ready() && other->ready());
  EXPECT_TRUE(calls_.traffic("p0").is_null());  // no session
  const int httpPort = freeLoopbackPort();
  ASSERT_EQ(core().begin(withSession(compactDocument(shadowsocks(port, "egress-pass"), freeLoopbackPort(), httpPort), "egress-1").dump().c_str()), 0)
      << core().lastError();
  ASSERT_EQ(fetchViaHttpProxy(httpPort, target_.port(), 64 * 1024), 64 * 1024);
  const json first = calls_.traffic("p0");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["outbound_tag"], "proxy");
  EXPECT_EQ(first["connection_session_id"], "egress-1");
  EXPECT_GE(first["download_bytes"].get<int64_t>(), 64 * 1024);
  EXPECT_GE(first["upload_bytes"].get<int64_t>(), 0);  // the shadowsocks client does not count its uplink
  EXPECT_FALSE(first.contains("breaker"));
  const std::string scope = first["scope_id"].get<std::string>();
  EXPECT_EQ(calls_.traffic("proxy")["scope_id"], scope);
  EXPECT_EQ(calls_.traffic("direct")["outbound_tag"], "direct");
  EXPECT_NE(calls_.traffic("direct")["scope_id"], scope);
  EXPECT_TRUE(calls_.traffic("p2").is_null());  // not installed
  EXPECT_TRUE(core().sym<char* (*)(const char*)>("dravi_egress_traffic")("not json") == nullptr);

  // Swapping the same outbound in again keeps its generation; another server gives a new one.
  ASSERT_EQ(core().swapOutbound(shadowsocks(port, "egress-pass").dump().c_str()), 0) << core().lastError();
  EXPECT_EQ(calls_.traffic("p0")["scope_id"], scope);
  ASSERT_EQ(core().swapOutbound(shadowsocks(otherPort, "egress-other").dump().c_str()), 0) << core().lastError();
  const json swapped = calls_.traffic("p0");
  EXPECT_NE(swapped["scope_id"], scope);
  EXPECT_EQ(fetchViaHttpProxy(httpPort, target_.port(), 1024), 1024);
  ASSERT_EQ(core().end(), 0);
  EXPECT_TRUE(calls_.traffic("p0").is_null());
}

}  // namespace
}  // namespace zuv::testing
