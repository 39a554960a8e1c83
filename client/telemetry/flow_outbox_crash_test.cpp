// A child stores or acknowledges a flow batch and is SIGKILLed after a chosen step of the write; a
// fresh reader then loads the outbox. Whatever the step, the outbox holds the state from before
// the write or the one after it, no companion file stays, and it goes on working.
#include <gtest/gtest.h>

#include "client/telemetry/flow_batch.h"
#include "client/telemetry/flow_outbox_file.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::vector<std::uint8_t> kKey(32, 0x3c);
const std::string kScope = "dddddddddddddddddddddddddddddddd";

std::string keyHex() {
  std::string hex;
  for (auto b : kKey) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

struct Row {
  const char* name;
  const char* action;
  const char* step;
  bool pendingAfter;  // the write's outcome that must read back
};

class FlowObservabilityOutboxCrash : public ::testing::TestWithParam<Row> {
 protected:
  test::TempDir dir;
  fs::path file = dir.path() / "logs" / "flow-observability-outbox.enc";
};

TEST_P(FlowObservabilityOutboxCrash, TheOldOrTheNewStateReadsBackAndNoCompanionStays) {
  const auto& row = GetParam();
  FlowOutboxFile outbox(file, kKey);
  std::string arg = kScope;
  if (std::string(row.action) == "ack") {
    const auto run = test::runChild({KQ_FLOW_OUTBOX_CRASH_CHILD, file.string(), keyHex(), "put", kScope, "none"},
                                    dir.path() / "put.out");
    ASSERT_FALSE(run.killed()) << run.out;
    arg = outbox.load().pending.value()["payload_id"].get<std::string>();
  }
  const auto run = test::runChild({KQ_FLOW_OUTBOX_CRASH_CHILD, file.string(), keyHex(), row.action, arg, row.step},
                                  dir.path() / "child.out");
  EXPECT_TRUE(run.killed()) << run.out;

  auto state = outbox.load();
  for (const char* suffix : {".tmp", ".bak"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
  ASSERT_EQ(state.pending.has_value(), row.pendingAfter);
  EXPECT_EQ(state.scope, kScope);
  // The delivered keys are there exactly when the batch is not pending any more: none lost, none twice.
  EXPECT_EQ(state.acknowledgedKeys.size(), row.pendingAfter ? 0u : 2u);
  if (state.pending) outbox.acknowledge((*state.pending)["payload_id"].get<std::string>());
  state = outbox.load();
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.acknowledgedKeys, (std::vector<std::string>{"0000000000000000000000000000000a:1",
                                                               "0000000000000000000000000000000b:1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FlowObservabilityOutboxCrash,
    ::testing::Values(Row{"firstStoreTmpWritten", "put", "tmpWritten", true},
                      Row{"firstStoreTmpMovedIn", "put", "tmpMovedToFile", true},
                      Row{"acknowledgeTmpWritten", "ack", "tmpWritten", true},
                      Row{"acknowledgeFileMovedAside", "ack", "fileMovedToBak", false},
                      Row{"acknowledgeTmpMovedIn", "ack", "tmpMovedToFile", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq
