#include "client/foundation/async/init_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

// init answers `outcomes[run]`: a value, or an error for negative entries.
struct Fixture {
  test::FakeClock clock;
  std::vector<int> outcomes;
  int runs = 0;
  std::function<QCoro::Task<int>()> init = [this]() -> QCoro::Task<int> {
    const int outcome = outcomes.at(static_cast<std::size_t>(runs++));
    co_await clock.sleep(1s);
    if (outcome < 0) throw std::runtime_error("init failed");
    co_return outcome;
  };
};

TEST(InitGuardTest, KeepsOnlyAcceptedResultsAndRetriesAfterFailuresOrRejections) {
  Fixture f;
  f.outcomes = {-1, 0, 7, 99};
  InitGuard<int> guard(f.init, [](const int& v) { return v > 0; });

  auto a = guard.get();
  auto b = guard.get();  // joins the running init
  f.clock.advance(1s);
  EXPECT_THROW(test::waitFor(std::move(a)), std::runtime_error);
  EXPECT_THROW(test::waitFor(std::move(b)), std::runtime_error);

  auto rejected = guard.get();  // runs again after the failure; 0 is rejected
  f.clock.advance(1s);
  EXPECT_EQ(test::waitFor(std::move(rejected)), 0);

  auto kept = guard.get();
  f.clock.advance(1s);
  EXPECT_EQ(test::waitFor(std::move(kept)), 7);
  auto again = guard.get();
  EXPECT_TRUE(again.isReady());  // kept: no new run
  EXPECT_EQ(test::waitFor(std::move(again)), 7);
  EXPECT_EQ(f.runs, 3);
}

TEST(InitGuardTest, ResetDuringARunIsNotUndoneWhenTheRunEnds) {
  Fixture f;
  f.outcomes = {-1, 5};
  InitGuard<int> guard(f.init);  // no keep test: every value is kept
  auto stale = guard.get();
  guard.reset();
  auto fresh = guard.get();  // a second run, started while the first still runs
  f.clock.advance(1s);
  EXPECT_THROW(test::waitFor(std::move(stale)), std::runtime_error);  // must not clear the fresh run
  EXPECT_EQ(test::waitFor(std::move(fresh)), 5);
  EXPECT_EQ(test::waitFor(guard.get()), 5);
  EXPECT_EQ(f.runs, 2);
}

}  // namespace
}  // namespace kq
