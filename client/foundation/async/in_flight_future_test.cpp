/*
 * Takes one guard through three runs on a fake clock: a value that is kept, a failure, and a value
 * without a keep test. The start counter shows which calls really began a new run.
 */
#include "client/foundation/async/in_flight_future.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

TEST(InFlightFutureTest, CallersShareOneRunAndOnlyAcceptedValuesStayHeld) {
  test::FakeClock clock;
  int starts = 0;
  // The run number is taken before the wait and doubles as the result, so 1 passes keepOdd, 2
  // throws and 3 is returned.
  InFlightFuture<int>::Start start = [&]() -> QCoro::Task<int> {
    const int run = ++starts;
    co_await clock.sleep(1s);
    if (run == 2) throw std::runtime_error("second run failed");
    co_return run;
  };
  const InFlightFuture<int>::Keep keepOdd = [](const int& v) { return v % 2 == 1; };

  InFlightFuture<int> guard;
  const SharedTask<int> first = InFlightFuture<int>::run(guard, start, keepOdd);
  EXPECT_TRUE(InFlightFuture<int>::run(guard, start, keepOdd) == first);  // the same future
  clock.advance(1s);
  EXPECT_EQ(test::waitFor(first.get()), 1);
  EXPECT_TRUE(InFlightFuture<int>::run(guard, start, keepOdd) == first);  // kept once completed

  // Without this the guard would hand out the completed first future again and run 2 would not
  // start.
  guard.clear();
  const SharedTask<int> failing = InFlightFuture<int>::run(guard, start, keepOdd);
  clock.advance(1s);
  EXPECT_THROW(test::waitFor(failing.get()), std::runtime_error);
  EXPECT_FALSE(guard.holds());  // a failure lets go

  const SharedTask<int> unkept = InFlightFuture<int>::run(guard, start);  // no keep test: nothing stays
  clock.advance(1s);
  EXPECT_EQ(test::waitFor(unkept.get()), 3);
  EXPECT_FALSE(guard.holds());
  EXPECT_EQ(starts, 3);
}

}  // namespace
}  // namespace kq
