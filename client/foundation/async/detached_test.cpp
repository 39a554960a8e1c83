/*
 * Runs one failing and one succeeding detached task on a fake clock and checks that only the
 * failure reaches the installed handler, prefixed with its name.
 */
#include "client/foundation/async/detached.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/test_support/fake_clock.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

QCoro::Task<void> failAfter(Clock& clock, std::chrono::milliseconds delay, bool fail) {
  co_await clock.sleep(delay);
  if (fail) throw std::runtime_error("late failure");
}

TEST(SpawnDetachedTest, EscapedErrorsReachTheHandlerWithTheirName) {
  std::vector<std::string> reports;
  setDetachedErrorHandler([&](std::exception_ptr error, const std::string& what) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reports.push_back(what + ": " + e.what());
    }
  });
  test::FakeClock clock;
  spawnDetached(failAfter(clock, 10ms, true), "refresh");
  spawnDetached(failAfter(clock, 20ms, false), "quiet");
  EXPECT_TRUE(reports.empty());
  clock.advance(30ms);
  EXPECT_EQ(reports, std::vector<std::string>{"refresh: late failure"});
  // The handler holds a reference to the local reports, so it has to be gone before the test
  // returns. Removing it here also sends the next failure to the log, which leaves reports at one
  // entry.
  setDetachedErrorHandler({});
  spawnDetached(failAfter(clock, 0ms, true), "default handler logs");  // must not throw or crash
  clock.advance(1ms);
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace kq
