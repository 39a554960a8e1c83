// The production runner: its threads are kept for the next run, yet no run waits for another, and
// each run's failure and captures stay its own.
#include "client/rule_subscriptions/rule_work_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// A run that waits for a later one: with a fixed set of busy threads the later run would never start.
TEST(ThreadRuleWorkRunner, ARunNeverWaitsForAnother) {
  RuleWorkRunner& runner = threadRuleWorkRunner();
  constexpr int kWaiting = 6;
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::vector<QCoro::Task<void>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    auto wait = [released] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!released->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!released->load()) throw std::runtime_error("never released");
    };
    waiting.push_back(runner.run("rule-test-wait", std::move(wait)));
  }
  auto release = [released] { released->store(true); };
  test::waitFor(runner.run("rule-test-release", std::move(release)));
  for (QCoro::Task<void>& run : waiting) EXPECT_NO_THROW(test::waitFor(std::move(run)));
}

// Where a run's captures end: off the UI thread, whether the run succeeded or threw, and what it
// threw reaches its awaiter.
TEST(ThreadRuleWorkRunner, FailuresReachTheAwaiterAndCapturesEndOnTheWorker) {
  enum Ended { notYet, onTheUiThread, elsewhere };
  struct Witness {
    std::shared_ptr<std::atomic<Ended>> ended;
    std::thread::id ui;
    ~Witness() { ended->store(std::this_thread::get_id() == ui ? onTheUiThread : elsewhere); }
  };
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "succeeds");
    auto ended = std::make_shared<std::atomic<Ended>>(notYet);
    auto witness = std::make_shared<Witness>(ended, std::this_thread::get_id());
    auto work = [witness, throws] {
      if (throws) throw StateError("disk full");
    };
    witness.reset();
    QCoro::Task<void> run = threadRuleWorkRunner().run("rule-test-run", std::move(work));
    if (throws) {
      EXPECT_THROW(test::waitFor(std::move(run)), StateError);
    } else {
      EXPECT_NO_THROW(test::waitFor(std::move(run)));
    }
    ASSERT_TRUE(test::waitUntil([&] { return ended->load() != notYet; }));
    EXPECT_EQ(ended->load(), elsewhere);
  }
}

}  // namespace
}  // namespace kq
