/*
 * Checks how whenAll orders values and errors, and how Generation tokens go stale. Tasks with
 * different delays run side by side on a fake clock and note their completion in a shared vector,
 * so the order in time can be told apart from the order in the list.
 */
#include "client/foundation/async/when_all.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/foundation/async/generation.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

QCoro::Task<int> after(Clock& clock, std::chrono::milliseconds d, int value, std::vector<int>& finished) {
  co_await clock.sleep(d);
  // Noted before the throw, so that failing tasks show up in the record as well.
  finished.push_back(value);
  if (value < 0) throw std::runtime_error("failed " + std::to_string(value));
  co_return value;
}

TEST(WhenAllTest, ValuesInTaskOrderAndFirstErrorOnlyAfterAllFinished) {
  test::FakeClock clock;
  std::vector<int> finished;
  std::vector<QCoro::Task<int>> tasks;
  tasks.push_back(after(clock, 30ms, 1, finished));
  tasks.push_back(after(clock, 10ms, 2, finished));
  tasks.push_back(after(clock, 20ms, 3, finished));
  auto all = whenAll(std::move(tasks));
  clock.advance(30ms);
  // The tasks end in the order 2, 3, 1, but each value is stored under its task's index.
  EXPECT_EQ(test::waitFor(std::move(all)), (std::vector<int>{1, 2, 3}));

  finished.clear();
  std::vector<QCoro::Task<int>> failing;
  failing.push_back(after(clock, 5ms, -1, finished));   // index 0, fails second
  failing.push_back(after(clock, 1ms, -2, finished));   // fails first in time
  failing.push_back(after(clock, 50ms, 9, finished));
  auto failed = whenAll(std::move(failing));
  // By 49ms both failures have happened, at 1ms and 5ms; the task due at 50ms holds the result
  // back.
  clock.advance(49ms);
  EXPECT_FALSE(failed.isReady());  // still waits for the slow one
  clock.advance(1ms);
  try {
    test::waitFor(std::move(failed));
    FAIL() << "expected the first failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed -2");
  }
  EXPECT_EQ(finished, (std::vector<int>{-2, -1, 9}));

  // With no tasks the remaining count starts at zero, so the awaiter does not suspend; no task
  // would be there to resume it.
  EXPECT_TRUE(test::waitFor(whenAll(std::vector<QCoro::Task<int>>{})).empty());
  test::waitFor(whenAll(std::vector<QCoro::Task<void>>{}));
}

TEST(GenerationTest, BumpMakesEarlierTokensStaleEvenAfterTheGenerationIsGone) {
  auto gen = std::make_unique<Generation>();
  auto first = gen->token();
  EXPECT_TRUE(first.isCurrent());
  EXPECT_EQ(gen->bump(), 1u);
  auto second = gen->token();
  EXPECT_FALSE(first.isCurrent());
  EXPECT_TRUE(second.isCurrent());
  EXPECT_EQ(second.value(), gen->current());
  gen.reset();
  // The token still answers after its Generation is destroyed, and destruction does not count as a
  // bump.
  EXPECT_TRUE(second.isCurrent());
}

}  // namespace
}  // namespace kq
