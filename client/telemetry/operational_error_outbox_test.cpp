/*
 * Runs the outbox on a real journal file in a temporary folder, with a key source that counts its
 * loads. One test fixes when the key is needed, the other that bad arguments fail at once and that
 * queued operations run in call order.
 */
#include "client/telemetry/operational_error_outbox.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The source captures `this`, so the object must outlive the outbox that uses it.
struct CountingKey {
  int loads = 0;
  JournalKeySource source() {
    return [this]() -> QCoro::Task<JournalKeyBytes> {
      ++loads;
      co_return std::make_shared<const std::vector<std::uint8_t>>(32, 9);
    };
  }
};

json event(const std::string& id) {
  return {{"event_id", id}, {"trace_id", "t-" + id}, {"event_type", "operational_error"}};
}

// Reading and acknowledging before the first put must succeed without asking for a key. The four
// operations after it share a single load.
TEST(OperationalErrorOutbox, NoJournalNeedsNoKeyAndTheKeyIsLoadedOnce) {
  test::TempDir dir;
  test::FakeClock clock;
  CountingKey key;
  OperationalErrorOutbox outbox(dir.path() / "logs" / OperationalErrorOutbox::kFileName, key.source(), clock);
  EXPECT_TRUE(test::waitFor(outbox.readForUpload(10)).empty());
  test::waitFor(outbox.ack("absent"));
  EXPECT_EQ(key.loads, 0);
  test::waitFor(outbox.put(event("a")));
  test::waitFor(outbox.put(event("b")));
  test::waitFor(outbox.ack("a"));
  const auto live = test::waitFor(outbox.readForUpload(10));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["event_id"], "b");
  EXPECT_EQ(key.loads, 1);
}

TEST(OperationalErrorOutbox, RefusesAtOnceAndRunsInCallOrder) {
  test::TempDir dir;
  test::FakeClock clock;
  CountingKey key;
  OperationalErrorOutbox outbox(dir.path() / OperationalErrorOutbox::kFileName, key.source(), clock);
  // The event has no event_id. The result is cast away unawaited because the exception has to come
  // from the call itself.
  EXPECT_THROW((void)outbox.put(json{{"event_type", "operational_error"}}), ArgumentError);
  EXPECT_THROW((void)outbox.ack("not an id"), ArgumentError);
  // Queued without waiting: the read sees the put and the ack before it, not the put after it.
  auto put = outbox.put(event("x"));
  auto ack = outbox.ack("x");
  auto put2 = outbox.put(event("y"));
  auto read = outbox.readForUpload(0);  // clamped to one
  auto put3 = outbox.put(event("z"));
  test::waitFor(std::move(put));
  test::waitFor(std::move(ack));
  test::waitFor(std::move(put2));
  const auto seen = test::waitFor(std::move(read));
  test::waitFor(std::move(put3));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["event_id"], "y");
  // "x" was acknowledged, so "y" and "z" are left; the limit of 500 is clamped to 100 and
  // accepted.
  EXPECT_EQ(test::waitFor(outbox.readForUpload(500)).size(), 2u);
}

}  // namespace
}  // namespace kq
