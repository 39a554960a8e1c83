/*
 * Drives the service by its own timer on a fake clock, five minutes per flush, and looks at the
 * remaining events, the batches and the console lines. One test uses the delivery that fails each
 * time; the other scripts an outcome per delivery to show that retries are counted per event and
 * not per batch.
 */
#include "client/net/anomaly_event_service.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/debug_console.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kUnavailable =
    "AnomalyEventService: 事件上报失败: UnsupportedError: anomaly event delivery is not available in this build";

TEST(AnomalyEventService, AnEventLeavesWithTheFlushOfItsThirdFailedDelivery) {
  test::FakeClock clock;
  AnomalyEventService service(clock, AnomalyEventService::unavailableDelivery());
  test::DebugConsole console;
  service.record({{"kind", "burst"}});
  // After flush 1 the count is 1, after flush 2 it is 2, and the event is still listed because
  // both are below the limit of 3.
  for (int flush = 1; flush <= 2; ++flush) {
    clock.advance(5min);
    EXPECT_EQ(console.lines(), (Lines{"AnomalyEventService: 准备上报 1 个事件", kUnavailable})) << flush;
    ASSERT_EQ(service.events().size(), 1u) << flush;
    EXPECT_FALSE(service.events()[0]->reported);
    EXPECT_EQ(service.events()[0]->retryCount, flush);
    console.clear();
  }
  clock.advance(5min);
  EXPECT_EQ(console.lines(), (Lines{"AnomalyEventService: 准备上报 1 个事件", kUnavailable}));
  EXPECT_TRUE(service.events().empty());
  console.clear();
  // The list is empty, so flush() returns before it logs.
  clock.advance(5min);  // no fourth attempt
  EXPECT_TRUE(console.lines().empty());
}

TEST(AnomalyEventService, EachBatchCarriesTheUnreportedEventsAndCountsRetriesPerEvent) {
  test::FakeClock clock;
  // One entry is used up per delivery: three refusals, then a success.
  std::deque<bool> outcomes{false, false, false, true};
  std::vector<std::vector<nlohmann::ordered_json>> batches;
  AnomalyEventService service(clock, [&](std::vector<nlohmann::ordered_json> events) -> QCoro::Task<void> {
    batches.push_back(std::move(events));
    const bool ok = outcomes.front();
    outcomes.pop_front();
    if (!ok) throw StateError("refused");
    co_return;
  });
  std::vector<std::size_t> reported;
  service.setBatchReported([&](const AnomalyEventService::Events& batch) { reported.push_back(batch.size()); });
  test::DebugConsole console;

  service.record({{"n", 1}});
  // Two intervals in one step, so the timer fires twice and the first event stands at 2 retries.
  clock.advance(10min);  // two failures for the first event
  service.record({{"n", 2}});
  // This batch holds both events. The refusal takes the first from 2 to 3, which removes it, and
  // the second from 0 to 1, which keeps it.
  clock.advance(5min);  // the first event's third failure, the second's first
  ASSERT_EQ(service.events().size(), 1u);
  EXPECT_EQ(service.events()[0]->content, (nlohmann::ordered_json{{"n", 2}}));
  EXPECT_EQ(service.events()[0]->retryCount, 1);
  clock.advance(5min);  // delivered: it leaves with this flush
  EXPECT_TRUE(service.events().empty());
  // Nothing is left to send, so the fourth batch stays the last one.
  clock.advance(5min);

  using Batch = std::vector<nlohmann::ordered_json>;
  const Batch first{{{"n", 1}}}, both{{{"n", 1}}, {{"n", 2}}}, second{{{"n", 2}}};
  EXPECT_EQ(batches, (std::vector<Batch>{first, first, both, second}));
  // Failed batches are in this list as well: sizes 1, 1 and 2 were refused, the final 1 got
  // through.
  EXPECT_EQ(reported, (std::vector<std::size_t>{1, 1, 2, 1}));
  EXPECT_EQ(console.lines().back(), "AnomalyEventService: 1 个事件上报成功");
}

}  // namespace
}  // namespace kq
