// The production runner: its threads are kept for the next run, yet no run waits for another, and
// each run's failure and captures stay its own.
#include "client/rule_subscriptions/rule_work_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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

// Runs that each wait for the last stay on one thread while others idle: the thread idle last
// takes the next run, so a chain reuses the heap its last results were freed to.
TEST(ThreadRuleWorkRunner, AChainOfRunsStaysOnTheThreadIdleLast) {
  RuleWorkRunner& runner = threadRuleWorkRunner();
  // Three threads at once, so two more stand idle while the chain runs.
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<QCoro::Task<void>> side;
  for (int i = 0; i < 3; ++i) {
    auto meet = [started] {
      started->fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started->load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    side.push_back(runner.run("rule-test-meet", std::move(meet)));
  }
  for (QCoro::Task<void>& run : side) test::waitFor(std::move(run));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 8; ++i) {
    auto id = std::make_shared<std::thread::id>();
    auto where = [id] { *id = std::this_thread::get_id(); };
    test::waitFor(runner.run("rule-test-chain", std::move(where)));
    threads.insert(*id);
    // The thread hands the result over before it goes idle: give it that moment, as any UI turn does.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(threads.size(), 1u);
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
