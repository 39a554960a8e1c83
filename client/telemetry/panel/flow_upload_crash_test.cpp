// A client killed at each step of a flow upload (the batch stored, not sent; accepted by the panel,
// not acknowledged in the outbox; acknowledged, the core not told) and started again over the same
// outbox, its core holding the same summaries again: the panel holds each flow once, the core is
// told of each flow once and has none pending, and no side file of the outbox is left.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "client/core/testing/core_variant.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/panel/observation_sender.h"
#include "client/telemetry/panel/testing/debug_core_flows.h"
#include "client/telemetry/panel/testing/held_payloads.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* const kDevice = "0123456789abcdef0123456789abcdef";

struct Row {
  const char* name;
  const char* step;
  bool atPanelBeforeRestart;
};

class FlowObservabilityUploadCrash : public testing::TestWithParam<Row> {};

TEST_P(FlowObservabilityUploadCrash, TheRestartFinishesTheUploadOnce) {
  const Row& row = GetParam();
  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
  test::CoreVariant standIn{""};
  test::waitFor(standIn.core().initialize());
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), kDevice};
  ASSERT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
  client.signIn("flows@example.com", "secret-pass");
  const auto outbox = dir.path() / "logs" / FlowObservabilityOutbox::kFileName;
  // Ids of this row's own: rows may share one loaded debug core.
  const int first = 0x100 * static_cast<unsigned char>(row.step[0]);
  json summaries = json::array();
  for (int i = 0; i < 3; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", first + i);
    summaries.push_back({{"flow_id", id}, {"record_revision", 1 + i}, {"close_unix_ms", 1000 + i}});
  }
  const auto held = [&] { return test::heldIds(panel.controlGet("/telemetry")["payloads"], "flow_id"); };

  std::filesystem::create_directories(dir.file("child"));
  const test::ChildRun run = test::runChild(
      {KQ_FLOW_UPLOAD_CRASH_CHILD, (panel.stateDir() / "settings.json").string(), dir.file("child").string(), outbox.string(),
       kDevice, client.session.owner, client.session.token.value_or(""), summaries.dump(), row.step},
      dir.file("child.out"));
  ASSERT_TRUE(run.killed()) << run.out;
  EXPECT_EQ(held().size(), row.atPanelBeforeRestart ? 3u : 0u);

  // The restart: a fresh core holds the same summaries again, as nothing told the killed one's.
  test::DebugCoreFlows debug;
  ASSERT_NE(debug.push, nullptr);
  ASSERT_EQ(debug.push(summaries.dump().c_str()), 3);
  ObservationRoutes routes{client.actions, client.mutations, {}, [] { return std::int64_t{0}; }, true};
  test::FlowUploadRun restart{outbox, clock, [&](json body) { return sendFlowObservation(routes, std::move(body)); }};
  std::map<std::string, int> told;
  test::waitFor(restart.uploader.attachCore(debug.countingAcknowledge(told), debug.fetch(), "debug-core"));
  test::waitUntil([&] { return !restart.uploader.uploading(); });

  const std::map<std::string, int> atPanel = held();
  ASSERT_EQ(atPanel.size(), 3u);
  for (const auto& summary : summaries) {
    const std::string id = summary["flow_id"].get<std::string>();
    EXPECT_EQ(atPanel.at(id), 1) << id;
    EXPECT_EQ(told[id + ":" + std::to_string(summary["record_revision"].get<int>())], 1) << id;
  }
  EXPECT_EQ(told.size(), 3u);
  EXPECT_EQ(debug.pending()["pending"], 0);
  for (const char* suffix : {".tmp", ".bak"})
    EXPECT_FALSE(std::filesystem::exists(outbox.string() + suffix)) << suffix;
}

INSTANTIATE_TEST_SUITE_P(Steps, FlowObservabilityUploadCrash,
                         testing::Values(Row{"batchStoredNotSent", "stored", false},
                                         Row{"acceptedNotAcknowledgedInTheOutbox", "accepted", true},
                                         Row{"acknowledgedCoreNotTold", "recorded", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq
