// A child stores or acknowledges a flow batch and is SIGKILLed after a chosen step of the write;
// the program then starts again over the same outbox and uploads to the test panel. Whatever the
// step, the outbox holds the state from before the write or the one after it, no companion file
// stays, each flow reaches the panel once, the core is told of each once and no batch is left pending.
#include <gtest/gtest.h>

#include <map>

#include "client/foundation/text/byte_text.h"
#include "client/telemetry/flow_batch.h"
#include "client/telemetry/flow_outbox_file.h"
#include "client/telemetry/panel/testing/debug_core_flows.h"
#include "client/telemetry/panel/testing/signed_in_telemetry_panel.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The key and the account of the restarted program's upload run.
const std::vector<std::uint8_t> kKey(32, 5);
const std::string kScope = flowAccountScope("airport", "user-7");
const char* const kOutboxDevice = "0123456789abcdef0123456789abcdef";
const std::vector<std::string> kRecordKeys{"0000000000000000000000000000000a:1", "0000000000000000000000000000000b:1"};

struct OutboxRow {
  const char* name;
  const char* action;
  const char* step;
  bool pendingAfter;  // the write's outcome that must read back
};

class FlowObservabilityOutboxCrash : public ::testing::TestWithParam<OutboxRow>, protected test::SignedInTelemetryPanel {
 protected:
  FlowObservabilityOutboxCrash() : SignedInTelemetryPanel("flows@example.com", kOutboxDevice) {}
  std::map<std::string, int> atPanel() const { return SignedInTelemetryPanel::atPanel("flow_id"); }

  fs::path file = dir.path() / "logs" / FlowObservabilityOutbox::kFileName;
};

TEST_P(FlowObservabilityOutboxCrash, TheOldOrTheNewStateReadsBackAndTheRestartDeliversEachFlowOnce) {
  const auto& row = GetParam();
  FlowOutboxFile outbox(file, kKey);
  std::string arg = kScope;
  if (std::string(row.action) == "ack") {
    const auto run = test::runChild({KQ_FLOW_OUTBOX_CRASH_CHILD, file.string(), hexEncode(kKey), "put", kScope, "none"},
                                    dir.path() / "put.out");
    ASSERT_FALSE(run.killed()) << run.out;
    // A batch is acknowledged once the panel took it: the earlier run delivered it.
    const json stored = outbox.load().pending.value();
    test::waitFor(sendFlowObservation(routes, FlowBatch::fromJson(stored, true).uploadBody()));
    ASSERT_EQ(atPanel().size(), 2u);
    arg = stored["payload_id"].get<std::string>();
  }
  const auto run = test::runChild({KQ_FLOW_OUTBOX_CRASH_CHILD, file.string(), hexEncode(kKey), row.action, arg, row.step},
                                  dir.path() / "child.out");
  EXPECT_TRUE(run.killed()) << run.out;

  auto state = outbox.load();
  for (const char* suffix : {".tmp", ".bak"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
  ASSERT_EQ(state.pending.has_value(), row.pendingAfter);
  EXPECT_EQ(state.scope, kScope);
  // The delivered keys are there exactly when the batch is not pending any more: none lost, none twice.
  EXPECT_EQ(state.acknowledgedKeys, row.pendingAfter ? std::vector<std::string>{} : kRecordKeys);

  // The restart: a fresh core holds the same summaries again, as nothing told the killed one's.
  test::DebugCoreFlows debug;
  ASSERT_NE(debug.push, nullptr);
  ASSERT_EQ(debug.push(R"([{"flow_id":"0000000000000000000000000000000a","record_revision":1,"close_unix_ms":1},
                           {"flow_id":"0000000000000000000000000000000b","record_revision":1,"close_unix_ms":2}])"),
            2);
  test::FlowUploadRun restart{file, clock, [&](json body) { return sendFlowObservation(routes, std::move(body)); }};
  std::map<std::string, int> told;
  test::waitFor(restart.uploader.attachCore(debug.countingAcknowledge(told), debug.fetch(), "debug-core"));
  test::waitUntil([&] { return !restart.uploader.uploading(); });

  EXPECT_EQ(atPanel(), (std::map<std::string, int>{{"0000000000000000000000000000000a", 1},
                                                   {"0000000000000000000000000000000b", 1}}));
  EXPECT_EQ(told, (std::map<std::string, int>{{kRecordKeys[0], 1}, {kRecordKeys[1], 1}}));
  state = outbox.load();
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(debug.pending()["pending"], 0);
  for (const char* suffix : {".tmp", ".bak"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FlowObservabilityOutboxCrash,
    ::testing::Values(OutboxRow{"firstStoreTmpWritten", "put", "tmpWritten", true},
                      OutboxRow{"firstStoreTmpMovedIn", "put", "tmpMovedToFile", true},
                      OutboxRow{"acknowledgeTmpWritten", "ack", "tmpWritten", true},
                      OutboxRow{"acknowledgeFileMovedAside", "ack", "fileMovedToBak", false},
                      OutboxRow{"acknowledgeTmpMovedIn", "ack", "tmpMovedToFile", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq
