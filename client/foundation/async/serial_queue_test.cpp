/*
 * Checks the queue's order, error isolation and stack use with actions that sleep on a fake clock.
 * The actions write to logs or counters, and the tests compare these after the clock has moved and
 * the queue has drained.
 */
#include "client/foundation/async/serial_queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

TEST(SerialQueueTest, ActionsRunOneAtATimeInCallOrderWhateverTheyTakeOrThrow) {
  test::FakeClock clock;
  SerialQueue queue;
  std::vector<std::string> log;
  int running = 0;
  auto action = [&](std::string name, std::chrono::milliseconds takes, bool fail) {
    // Name, takes and fail are copied because the outer call's parameters are gone by the time the
    // queue runs this. The queue's step keeps the callable in its frame, so the copies outlast the
    // sleep.
    return [&, name, takes, fail]() -> QCoro::Task<int> {
      // The post-increment yields the old count, so anything but 0 means another action is between
      // its start and its end.
      EXPECT_EQ(running++, 0) << name << " overlapped another action";
      log.push_back(name + "+");
      co_await clock.sleep(takes);
      log.push_back(name + "-");
      --running;
      if (fail) throw std::runtime_error(name);
      co_return static_cast<int>(name.size());
    };
  };
  auto a = queue.enqueue(action("a", 300ms, false));
  auto b = queue.enqueue(action("bb", 10ms, true));
  auto c = queue.enqueue(action("ccc", 0ms, false));
  auto drained = queue.drain();
  clock.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "bb+", "bb-", "ccc+", "ccc-"}));
  EXPECT_EQ(test::waitFor(std::move(a)), 1);
  EXPECT_THROW(test::waitFor(std::move(b)), std::runtime_error);  // fails only its own caller
  EXPECT_EQ(test::waitFor(std::move(c)), 3);
  test::waitFor(std::move(drained));
}

TEST(SerialQueueTest, OrderHoldsForDroppedTasksAndActionsThatEnqueueMore) {
  test::FakeClock clock;
  SerialQueue queue;
  std::vector<int> order;
  (void)queue.enqueue<void>([&]() -> QCoro::Task<void> {
    co_await clock.sleep(10ms);
    order.push_back(1);
    // Enqueued from inside an action: runs after everything handed in before it.
    (void)queue.enqueue<void>([&]() -> QCoro::Task<void> {
      order.push_back(3);
      co_return;
    });
  });
  (void)queue.enqueue<void>([&]() -> QCoro::Task<void> {
    order.push_back(2);
    co_return;
  });
  // The first action is asleep and the second waits behind it. The nested one is not counted yet,
  // as it is enqueued only after the sleep.
  EXPECT_EQ(queue.pending(), 2u);
  clock.advance(10ms);
  test::waitFor(queue.drain());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.pending(), 0u);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// A long backlog of actions that finish at once must not grow the stack with each one.
TEST(SerialQueueTest, LongBacklogOfInstantActionsRunsWithoutDeepRecursion) {
  test::FakeClock clock;
  SerialQueue queue;
  (void)queue.enqueue<void>([&]() -> QCoro::Task<void> { co_await clock.sleep(1ms); });
  int done = 0;
  // The sleeping action ahead is what builds the backlog: with an idle queue each of these would
  // finish inside its own enqueue call.
  for (int i = 0; i < 50000; ++i)
    (void)queue.enqueue<void>([&]() -> QCoro::Task<void> {
      ++done;
      co_return;
    });
  clock.advance(1ms);
  test::waitFor(queue.drain());
  EXPECT_EQ(done, 50000);
}

}  // namespace
}  // namespace kq
