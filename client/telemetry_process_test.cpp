// The real program's connection telemetry, end to end: bramo on an X server of its own, signed in
// against the local test panel, connects from its home screen to a loopback vmess node of the
// user's subscription over the stand-in core and disconnects again, both pressed through the
// accessibility tree. What the panel recorded of the session is its start, connected and ended
// events, in rising sequence, those from the claim on carrying the connect's operation id; and no
// telemetry request's parameters name the account's e-mail, password, session token or refresh
// credential, nor the node's name. A fetch through the local listener becomes a flow the core
// records (curl through the listener), and the panel receives its close summary once; signing
// out resets the flow outbox.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "client/foundation/classify/request_ids.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// A node name no other text of the program or the panel carries.
constexpr const char* kCanaryNode = "CanaryNode-7f3e91";
const QString kStart = QStringLiteral("Start secure connection");
const QString kDisconnect = QStringLiteral("Disconnect secure connection");

// The panel's recorded session events, by session id and then by event type.
std::map<std::string, std::map<std::string, json>> sessionEvents(const test::TestPanel& panel) {
  std::map<std::string, std::map<std::string, json>> sessions;
  const json recorded = panel.controlGet("/telemetry");
  for (const auto& [id, event] : recorded["events"].items()) {
    const std::string type = event.value("event_type", "");
    if (type.rfind("connection_session_", 0) != 0 || !event.contains("event_data")) continue;
    sessions[event["event_data"].value("connection_session_id", "")][type] = event;
  }
  return sessions;
}

// The flow outbox files under the program's home, wherever its data folder puts them.
std::vector<fs::path> flowOutboxFiles(const fs::path& home) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind("flow-observability-outbox", 0) == 0) found.push_back(it->path());
  return found;
}

class TelemetryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    ports = test::freeStackPorts();
    server_ = test::startVmessServer(ports.node);
    ASSERT_TRUE(server_->ready()) << server_->output();
    user_ = shell_.addUser(test::vmessShareLink(ports.node, kCanaryNode) + "\n");
    shell_.writeStore({{"settings_local_http_port", ports.http},
                       {"settings_local_socks_port", ports.socks},
                       {"settings_tunnel_mode", "proxy_only"}});
  }

  test::StackPorts ports;
  std::unique_ptr<zuv::testing::PeerProcess> server_;
  json user_;
  // Last: the program ends before the node does.
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(TelemetryProcessTest, ASessionsEventsReachThePanelWithTheConnectsOpIdAndNoCanary) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  test::BramoProgram& program = shell_.program();
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(test::kPushButton, kDisconnect, {}, 60s);
  ASSERT_NO_FATAL_FAILURE(shell_.press(kDisconnect));
  shell_.expectShown(test::kPushButton, kStart, {}, 30s);

  // One session with its whole life recorded.
  const std::vector<std::string> life{"connection_session_start", "connection_session_connected",
                                      "connection_session_ended"};
  std::map<std::string, std::map<std::string, json>> sessions;
  const bool recorded = test::waitUntil(
      [&] {
        sessions = sessionEvents(shell_.panel());
        for (const auto& [id, events] : sessions)
          if (events.size() == life.size()) return true;
        return false;
      },
      30s);
  ASSERT_TRUE(recorded) << shell_.panel().controlGet("/telemetry").dump(1) << "\n" << program.output().constData();
  ASSERT_EQ(sessions.size(), 1u) << shell_.panel().controlGet("/telemetry").dump(1);
  const auto& [sessionId, events] = *sessions.begin();
  EXPECT_FALSE(sessionId.empty());

  std::int64_t lastSequence = -1;
  for (const std::string& type : life) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(events.count(type)) << json(events).dump(1);
    const json& event = events.at(type);
    ASSERT_TRUE(event.contains("event_sequence")) << event.dump(1);
    EXPECT_GT(event["event_sequence"].get<std::int64_t>(), lastSequence);
    lastSequence = event["event_sequence"].get<std::int64_t>();
    EXPECT_EQ(event.value("trace_id", ""), sessionId);
  }
  // The connect's request scope claims the session, so its op id is on every event from the claim on.
  const std::string opId = events.at("connection_session_connected")["event_data"].value("op_id", "");
  EXPECT_TRUE(isLowerHex(opId, 10)) << json(events).dump(1);
  EXPECT_EQ(events.at("connection_session_ended")["event_data"].value("op_id", ""), opId);
  EXPECT_EQ(events.at("connection_session_ended")["event_data"].value("protocol", ""), "vmess");

  // The secrets of the account and the node's name, in none of the telemetry requests' parameters
  // (the envelope around them carries the session token as every signed-in request does).
  const std::vector<json> logins = test::entriesOfAction(shell_.panel(), "auth.login");
  ASSERT_FALSE(logins.empty());
  const json& granted = logins.back()["answer"]["d"];
  const std::string email = user_["email"].get<std::string>();
  const std::map<std::string, std::string> canaries{
      {"e-mail", email},
      {"e-mail's local part", email.substr(0, email.find('@'))},
      {"password", user_["password"].get<std::string>()},
      {"session token", granted["s"].get<std::string>()},
      {"refresh credential", granted["refresh_credential"].get<std::string>()},
      {"node name", kCanaryNode},
  };
  std::string sent;
  for (const char* action : {"client.telemetry.ingest", "client.telemetry.preauth"})
    for (const json& entry : test::entriesOfAction(shell_.panel(), action)) sent += entry["request"]["p"].dump();
  ASSERT_NE(sent.find(sessionId), std::string::npos) << "the telemetry requests were not read: " << sent;
  for (const auto& [what, canary] : canaries) {
    ASSERT_FALSE(canary.empty()) << what;
    EXPECT_EQ(sent.find(canary), std::string::npos) << what << " \"" << canary << "\" in " << sent;
  }
}

TEST_F(TelemetryProcessTest, AFetchThroughTheListenerReachesThePanelAsOneFlowAndSignOutResetsTheOutbox) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  test::BramoProgram& program = shell_.program();
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(test::kPushButton, kDisconnect, {}, 60s);
  zuv::testing::LoopbackHttpTarget target;
  const std::string curl = "/usr/bin/curl --silent --fail --max-time 10 -o /dev/null -x http://127.0.0.1:" +
                           std::to_string(ports.http) + " http://127.0.0.1:" + std::to_string(target.port()) + "/bytes/4096";
  ASSERT_EQ(std::system(curl.c_str()), 0) << curl;
  ASSERT_NO_FATAL_FAILURE(shell_.press(kDisconnect));
  shell_.expectShown(test::kPushButton, kStart, {}, 30s);

  // The disconnect uploads the session's closed flows.
  std::string sessionId;
  std::vector<json> flows;
  const auto uploaded = [&] {
    const auto sessions = sessionEvents(shell_.panel());
    if (sessions.size() != 1) return false;
    sessionId = sessions.begin()->first;
    flows.clear();
    const json recorded = shell_.panel().controlGet("/telemetry");
    for (const auto& [payloadId, payload] : recorded["payloads"].items())
      if (payload["kind"] == "flow")
        for (const json& flow : payload["events"])
          if (flow.value("connection_session_id", "") == sessionId) flows.push_back(flow);
    return !flows.empty();
  };
  ASSERT_TRUE(test::waitUntil(uploaded, 60s)) << shell_.panel().controlGet("/telemetry").dump(1) << "\n"
                                              << program.output().constData();
  ASSERT_EQ(flows.size(), 1u) << json(flows).dump(1);
  const json& flow = flows.front();
  EXPECT_EQ(flow["outbound_tag"], "direct");  // the client's rules keep loopback off the node
  EXPECT_EQ(flow["close_reason"], "closed");
  EXPECT_EQ(flow["record_revision"], 1);
  EXPECT_TRUE(flow["duration_ms"].is_number_integer());
  EXPECT_TRUE(flow["close_unix_ms"].is_number_integer());
  // The destination is the core's to know, not the panel's; and the batch's own keys stay home.
  EXPECT_FALSE(flow.contains("target_host")) << flow.dump();
  for (const json& entry : test::entriesOfAction(shell_.panel(), "client.telemetry.ingest")) {
    if (!entry["request"].is_object() || entry["request"]["p"].value("kind", "") != "flow") continue;
    for (const char* key : {"flow_ids", "record_keys", "account_scope"})
      EXPECT_FALSE(entry["request"]["p"].contains(key)) << key << " in " << entry["request"]["p"].dump();
  }
  EXPECT_FALSE(flowOutboxFiles(program.home()).empty()) << "no flow outbox was written";

  // Signed out: the flow outbox of the account is gone.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Profile")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Sign out")));
  EXPECT_TRUE(test::waitUntil([&] { return flowOutboxFiles(program.home()).empty(); }, 30s))
      << testing::PrintToString(flowOutboxFiles(program.home())) << "\n" << program.output().constData();
}

// bramo killed while the panel holds the answer to the ingest of the session's last event, which
// the panel took: started again, it sends that event from its journal under the same event id,
// and the panel counts every event of the session once.
TEST_F(TelemetryProcessTest, AnIngestHeldWhileTheProgramIsKilledArrivesOnceAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  test::BramoProgram& program = shell_.program();
  ASSERT_NO_FATAL_FAILURE(shell_.press(kStart));
  shell_.expectShown(test::kPushButton, kDisconnect, {}, 60s);
  const auto connectedRecorded = [&] {
    for (const auto& [id, events] : sessionEvents(shell_.panel()))
      if (events.count("connection_session_connected")) return true;
    return false;
  };
  ASSERT_TRUE(test::waitUntil(connectedRecorded, 30s)) << shell_.panel().controlGet("/telemetry").dump(1);

  const json hold = shell_.panel().control(
      "/faults", {{"kind", "delay"}, {"action", "client.telemetry.ingest"}, {"hold", true}});
  ASSERT_NO_FATAL_FAILURE(shell_.press(kDisconnect));
  ASSERT_TRUE(test::waitUntil([&] { return shell_.panel().controlGet("/faults/held")["held"] == 1; }, 30s));
  program.process().kill();
  ASSERT_TRUE(program.process().waitForFinished(30000));
  shell_.panel().control("/faults/release", {{"id", hold["id"]}});

  // The panel took the ended event before it held the answer: it is recorded, not acknowledged.
  const auto sessions = sessionEvents(shell_.panel());
  ASSERT_EQ(sessions.size(), 1u) << shell_.panel().controlGet("/telemetry").dump(1);
  ASSERT_TRUE(sessions.begin()->second.count("connection_session_ended"));
  const std::string endedId = sessions.begin()->second.at("connection_session_ended")["event_id"];
  const std::vector<json> before = test::panelLog(shell_.panel());
  const std::int64_t mark = before.empty() ? 0 : before.back()["seq"].get<std::int64_t>();

  // Started again, it sends the event from its journal once more, and the panel knows it.
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  const auto resent = [&] {
    for (const json& entry : test::entriesOfAction(shell_.panel(), "client.telemetry.ingest")) {
      if (entry["seq"].get<std::int64_t>() <= mark || !entry["request"].is_object()) continue;
      for (const json& event : entry["request"]["p"].value("events", json::array()))
        if (event.value("event_id", "") == endedId) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::waitUntil(resent, 150s)) << program.output().constData();

  // Each event id of the session in exactly one payload the panel took as new.
  std::map<std::string, int> taken;
  const json recorded = shell_.panel().controlGet("/telemetry");
  for (const auto& [payloadId, payload] : recorded["payloads"].items())
    for (const json& event : payload["events"])
      if (event.value("event_type", "").rfind("connection_session_", 0) == 0) ++taken[event.value("event_id", "")];
  EXPECT_EQ(taken.size(), 3u) << json(taken).dump();
  for (const auto& [eventId, times] : taken) EXPECT_EQ(times, 1) << eventId;
}

}  // namespace
}  // namespace kq
