#include "client/foundation/async/single_flight.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

TEST(SingleFlightTaskTest, CallersDuringARunJoinItAndTheNextCallRunsAgain) {
  test::FakeClock clock;
  SingleFlightTask<int> flight;
  int starts = 0;
  bool fail = false;
  std::function<QCoro::Task<int>()> action = [&]() -> QCoro::Task<int> {
    const int n = ++starts;
    co_await clock.sleep(1s);
    if (fail) throw std::runtime_error("run " + std::to_string(n) + " failed");
    co_return n;
  };
  auto a = flight.run(action);
  auto b = flight.run([]() -> QCoro::Task<int> { co_return -1; });  // joins; its action never runs
  EXPECT_TRUE(flight.running());
  clock.advance(1s);
  EXPECT_FALSE(flight.running());
  EXPECT_EQ(test::waitFor(std::move(a)), 1);
  EXPECT_EQ(test::waitFor(std::move(b)), 1);

  fail = true;
  auto c = flight.run(action);
  auto d = flight.run(action);
  clock.advance(1s);
  EXPECT_THROW(test::waitFor(std::move(c)), std::runtime_error);
  EXPECT_THROW(test::waitFor(std::move(d)), std::runtime_error);
  EXPECT_EQ(starts, 2);

  // An awaiter that calls run() from its continuation starts a fresh run, it does not rejoin.
  fail = false;
  auto chained = [](SingleFlightTask<int>& f, std::function<QCoro::Task<int>()> act) -> QCoro::Task<int> {
    co_await f.run(act);
    co_return co_await f.run(act);
  }(flight, action);
  clock.advance(1s);
  clock.advance(1s);
  EXPECT_EQ(test::waitFor(std::move(chained)), 4);
}

// Requests arriving while a pass runs, however many, give exactly one more pass; each request is
// answered by a pass that started after it.
TEST(CoalescingSingleFlightTest, RequestsDuringARunGiveExactlyOneMorePass) {
  struct Case {
    const char* name;
    int requestsDuringFirstPass;
    int expectedPasses;
  };
  const Case cases[] = {{"alone", 0, 1}, {"one during", 1, 2}, {"many during", 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    int passes = 0;
    std::vector<int> answeredBy;  // pass number running when each request completed
    CoalescingSingleFlight flight([&]() -> QCoro::Task<void> {
      ++passes;
      co_await clock.sleep(100ms);
    });
    auto track = [&](QCoro::Task<void> t) -> QCoro::Task<void> {
      co_await t;
      answeredBy.push_back(passes);
    };
    std::vector<QCoro::Task<void>> waits;
    waits.push_back(track(flight.request()));
    clock.advance(50ms);
    for (int i = 0; i < c.requestsDuringFirstPass; ++i) waits.push_back(track(flight.request()));
    clock.advance(1s);
    for (auto& w : waits) test::waitFor(std::move(w));
    EXPECT_EQ(passes, c.expectedPasses);
    EXPECT_EQ(answeredBy, std::vector<int>(waits.size(), c.expectedPasses));
    EXPECT_FALSE(flight.running());
  }
}

TEST(CoalescingSingleFlightTest, APendingMarkStartsNothingButARunningLoopRunsOnceMore) {
  test::FakeClock clock;
  int passes = 0;
  CoalescingSingleFlight flight([&]() -> QCoro::Task<void> {
    ++passes;
    co_await clock.sleep(100ms);
  });
  flight.markPending();
  clock.advance(1s);
  EXPECT_EQ(passes, 0);
  EXPECT_FALSE(flight.running());
  auto run = flight.request();  // one pass, the earlier mark included
  clock.advance(50ms);
  flight.markPending();
  flight.markPending();
  clock.advance(1s);
  test::waitFor(std::move(run));
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(flight.running());
}

TEST(CoalescingSingleFlightTest, FailedPassStillRunsTheRequestedPassThenFails) {
  test::FakeClock clock;
  int passes = 0;
  CoalescingSingleFlight flight([&]() -> QCoro::Task<void> {
    const int n = ++passes;
    co_await clock.sleep(100ms);
    if (n == 1) throw std::runtime_error("first pass failed");
  });
  auto first = flight.request();
  clock.advance(50ms);
  auto during = flight.request();
  clock.advance(100ms);  // the first pass fails; the requested pass starts
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(first.isReady());  // waits for the requested pass before failing
  auto later = flight.request();  // joins the new pass and asks for one more after it
  clock.advance(200ms);
  EXPECT_THROW(test::waitFor(std::move(first)), std::runtime_error);
  EXPECT_THROW(test::waitFor(std::move(during)), std::runtime_error);
  test::waitFor(std::move(later));
  EXPECT_EQ(passes, 3);  // `later` arrived during pass 2, so it got one more pass
}

}  // namespace
}  // namespace kq
