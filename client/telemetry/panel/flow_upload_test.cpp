// Closed flows through the test panel's ingest as "flow" payloads: each flow arrives once, the
// core is told what was delivered, and a payload the panel already holds is not counted again.
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/account_boundary_flush.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/flow_observability_outbox.h"
#include "client/telemetry/operational_error_outbox.h"
#include "client/telemetry/flow_observability_uploader.h"
#include "client/telemetry/panel/observation_sender.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* const kDeviceId = "0123456789abcdef0123456789abcdef";

std::string flowId(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

class FlowUploadTest : public testing::Test {
 protected:
  FlowUploadTest() {
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn("flows@example.com", "secret-pass");
  }

  void TearDown() override {
    test::waitUntil([&] { return !uploader.uploading() && !events.flushing(); });
    test::waitFor(operational.drain());
  }

  void attach() {
    FlowObservabilityUploader::FetchPendingFlows fetch = [this](int limit) -> QCoro::Task<std::optional<std::string>> {
      json out = json::array();
      for (std::size_t i = 0; i < flows.size() && static_cast<int>(i) < limit; ++i) out.push_back(flows[i]);
      co_return json{{"flows", out}, {"pending", flows.size()}}.dump();
    };
    FlowObservabilityUploader::AcknowledgeFlows acknowledge = [this](std::vector<std::string> keys) -> QCoro::Task<bool> {
      acknowledged.insert(keys.begin(), keys.end());
      std::erase_if(flows, [&](const json& f) { return acknowledged.count(f["flow_id"].get<std::string>() + ":1") > 0; });
      co_return true;
    };
    test::waitFor(uploader.attachCore(std::move(acknowledge), std::move(fetch), "core-1"));
  }

  json payloads() const { return panel.controlGet("/telemetry")["payloads"]; }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), kDeviceId};
  ObservationRoutes routes{client.actions, client.mutations, {}, [] { return std::int64_t{0}; }, true};
  std::vector<json> flows;
  std::set<std::string> acknowledged;
  FlowObservabilityOutbox outbox{dir.path() / "logs" / FlowObservabilityOutbox::kFileName,
                                 []() -> QCoro::Task<JournalKeyBytes> {
                                   static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 3);
                                   co_return key;
                                 }};
  FlowObservabilityUploader uploader{{outbox, clock,
                                      [this](json body) { return sendFlowObservation(routes, std::move(body)); },
                                      [] { return std::optional<std::string>(flowAccountScope("airport", "user-7")); },
                                      "1.2.52", "linux", makeRandomSource(3)}};
  OperationalErrorOutbox operational{dir.path() / "logs" / OperationalErrorOutbox::kFileName,
                                     []() -> QCoro::Task<JournalKeyBytes> {
                                       static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 4);
                                       co_return key;
                                     },
                                     clock};
  EventReportService events{{
      .clock = clock,
      .random = makeRandomSource(4),
      .send = [this](std::string op, json body) { return sendClientObservation(routes, std::move(op), std::move(body)); },
      .deviceId = [] { return std::string(kDeviceId); },
      .userId = [] { return std::optional<std::string>("user-7"); },
      .buildInfo = [] { return BuildInfoMap{}; },
      .outbox = operational,
  }};
};

TEST_F(FlowUploadTest, EachClosedFlowArrivesOnceAsAFlowPayloadAndTheCoreForgetsIt) {
  for (int i = 0; i < 230; ++i)
    flows.push_back({{"flow_id", flowId(i)}, {"close_unix_ms", 1000 + i}, {"host", "canary.example.com"}});
  attach();
  const json held = payloads();
  ASSERT_EQ(held.size(), 2u);
  std::set<std::string> seen;
  for (const auto& [id, payload] : held.items()) {
    EXPECT_EQ(payload["kind"], "flow");
    EXPECT_EQ(payload["operation"], "client.telemetry.ingest");
    for (const auto& event : payload["events"]) {
      EXPECT_TRUE(seen.insert(event["flow_id"].get<std::string>()).second);
      EXPECT_FALSE(event.contains("host"));
    }
  }
  EXPECT_EQ(seen.size(), 230u);
  EXPECT_EQ(acknowledged.size(), 230u);
  EXPECT_TRUE(flows.empty());
  EXPECT_EQ(payloads().dump().find("canary"), std::string::npos);
}

TEST_F(FlowUploadTest, AtTheAccountBoundaryTheLeavingAccountsFlowsGoOutAndTheOutboxStartsEmpty) {
  for (int i = 0; i < 3; ++i) flows.push_back({{"flow_id", flowId(i)}, {"close_unix_ms", 1000 + i}});
  attach();
  for (int i = 3; i < 6; ++i) flows.push_back({{"flow_id", flowId(i)}, {"close_unix_ms", 1000 + i}});
  test::waitFor(events.enqueueOperationalEvent(
      json{{"event_id", "leaving"}, {"device_id", kDeviceId}, {"event_type", "connection_session_ended"},
           {"event_level", "info"}, {"timestamp", 1700000000}, {"user_id", "user-7"}},
      false));
  test::waitFor(flushTelemetryAtAccountBoundary(events, &uploader));
  const json held = payloads();
  std::set<std::string> seen;
  for (const auto& [id, payload] : held.items())
    if (payload["kind"] == "flow")
      for (const auto& event : payload["events"]) seen.insert(event.value("flow_id", ""));
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_TRUE(flows.empty());
  EXPECT_TRUE(panel.controlGet("/telemetry")["events"].contains("leaving"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / FlowObservabilityOutbox::kFileName));
  EXPECT_FALSE(uploader.disabled());
}

}  // namespace
}  // namespace kq
