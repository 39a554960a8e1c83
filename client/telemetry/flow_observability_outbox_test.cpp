/*
 * Queues several operations without waiting for them and checks that they take effect in call
 * order, that a refused one leaves the others alone, and that invalid input throws before a task
 * exists.
 */
#include "client/telemetry/flow_observability_outbox.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/telemetry/flow_batch.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const std::string kOutboxScope = "cccccccccccccccccccccccccccccccc";

// source() hands out a lambda that holds this, so the object is declared before the outbox and
// outlives it.
struct CountingKey {
  int loads = 0;
  JournalKeySource source() {
    return [this]() -> QCoro::Task<JournalKeyBytes> {
      ++loads;
      co_return std::make_shared<const std::vector<std::uint8_t>>(32, 3);
    };
  }
};

// Makes two flows with ids first + 1 and first + 2, so batches from 0 and 4 share no flow.
// alreadyAcknowledged stays unset, which buildBatch has to accept.
json outboxBatch(int first) {
  json flows = json::array();
  for (int i = first; i < first + 2; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    flows.push_back({{"flow_id", id}, {"close_unix_ms", 5}});
  }
  FlowBatchContext c;
  c.accountScope = kOutboxScope;
  return buildBatch(json{{"flows", flows}}.dump(), c)->toJson();
}

TEST(FlowObservabilityOutbox, RunsInCallOrderAndAFailureFailsOnlyItsCaller) {
  test::TempDir dir;
  CountingKey key;
  FlowObservabilityOutbox outbox(dir.path() / "logs" / FlowObservabilityOutbox::kFileName, key.source());
  auto bad = outboxBatch(0);
  bad["account_scope"] = "nope";
  EXPECT_THROW((void)outbox.putPending(bad), ArgumentError);
  EXPECT_THROW((void)outbox.acknowledge("-bad"), ArgumentError);

  const auto first = outboxBatch(0);
  // Queued without waiting: the conflicting put fails, the acknowledgement after it still runs.
  auto put = outbox.putPending(first);
  auto conflicting = outbox.putPending(outboxBatch(4));
  auto ack = outbox.acknowledge(first["payload_id"]);
  auto read = outbox.load();
  test::waitFor(std::move(put));
  EXPECT_THROW(test::waitFor(std::move(conflicting)), StateError);
  test::waitFor(std::move(ack));
  const auto state = test::waitFor(std::move(read));
  EXPECT_FALSE(state.pending);
  // One key for each of the two flows in the acknowledged batch; the refused batch left none.
  EXPECT_EQ(state.acknowledgedKeys.size(), 2u);
  // Four operations needed the key, yet its source was asked once.
  EXPECT_EQ(key.loads, 1);

  test::waitFor(outbox.reset());
  EXPECT_TRUE(test::waitFor(outbox.load()).nothingStored());
}

}  // namespace
}  // namespace kq
