/*
 * Checks that one result, value or error, reaches several awaiters of a SharedTask or a Completer,
 * whether they join before or after it is settled. Helper coroutines append what they observe to a
 * vector owned by the test, and the assertions compare that record. The first test advances a fake
 * clock by hand, so it can look at the state while the work is still suspended. The last one
 * covers completeLater, which settles the result at once but resumes the awaiters later.
 */
#include "client/foundation/async/shared_task.h"

#include <gtest/gtest.h>

#include <QtCore/QObject>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

QCoro::Task<std::string> slowValue(Clock& clock, std::string value, bool fail) {
  co_await clock.sleep(1s);
  if (fail) throw FormatException("bad " + value);
  co_return value;
}

// Each awaiter records what it got: the value or the error's text.
QCoro::Task<void> collect(SharedTask<std::string> task, std::vector<std::string>& out) {
  try {
    out.push_back(co_await task);
  } catch (const FormatException& e) {
    out.push_back(std::string("error: ") + e.what());
  }
}

TEST(SharedTaskTest, EveryAwaiterGetsTheValueOrTheSameError) {
  struct Case {
    bool fail;
    std::string expected;
  };
  // In the failing case "v" becomes FormatException("bad v"), whose what() puts the type name in
  // front, and collect() adds "error: " before that.
  for (const Case& c : {Case{false, "v"}, Case{true, "error: FormatException: bad v"}}) {
    SCOPED_TRACE(c.expected);
    test::FakeClock clock;
    std::vector<std::string> got;
    // Held in an optional so that the handle can be destroyed in the middle of the test.
    std::optional<SharedTask<std::string>> shared;
    shared.emplace(slowValue(clock, "v", c.fail));
    std::vector<QCoro::Task<void>> awaiters;
    // Tasks start eagerly, so all three awaiters are already suspended on the shared result before
    // the clock moves.
    for (int i = 0; i < 3; ++i) awaiters.push_back(collect(*shared, got));
    EXPECT_FALSE(shared->isDone());
    auto late = shared->get();
    shared.reset();  // the handle goes away; awaiters keep the state alive
    clock.advance(1s);
    awaiters.push_back(collect(SharedTask<std::string>(std::move(late)), got));  // joins after completion
    for (auto& a : awaiters) test::waitFor(std::move(a));
    // Three early awaiters and the late one make four equal entries.
    EXPECT_EQ(got, std::vector<std::string>(4, c.expected));
  }
}

TEST(SharedTaskTest, CompleterCompletesOnceForAllAwaitersIncludingVoid) {
  Completer<int> completer;
  auto first = completer.future().get();
  auto second = completer.future().get();
  EXPECT_FALSE(completer.isCompleted());
  completer.complete(7);
  EXPECT_TRUE(completer.isCompleted());
  EXPECT_TRUE(completer.future().isDone());
  EXPECT_EQ(test::waitFor(std::move(first)), 7);
  EXPECT_EQ(test::waitFor(std::move(second)), 7);
  EXPECT_THROW(completer.complete(8), StateError);
  EXPECT_THROW(completer.fail(std::make_exception_ptr(std::runtime_error("x"))), StateError);
  // Still 7: the rejected complete(8) and fail() left the stored result as it was.
  EXPECT_EQ(test::waitFor(completer.future().get()), 7);

  Completer<void> done;
  auto waiter = done.future().get();
  done.fail(std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_THROW(test::waitFor(std::move(waiter)), std::runtime_error);
  // The failure stays stored, so an awaiter that comes after it gets the same error as the one
  // that was waiting.
  EXPECT_THROW(test::waitFor(done.future().get()), std::runtime_error);
}

// The awaiter owns the signal's sender and drops it as soon as it resumes.
QCoro::Task<void> takeAnswerAndDropSender(SharedTask<int> answer, std::unique_ptr<QObject>& sender,
                                          std::vector<std::string>& events) {
  const int value = co_await answer;
  events.push_back("resumed " + std::to_string(value));
  // Deletes the object whose signal led here. Inside the emission this would destroy it while its
  // own setObjectName() is still on the stack.
  sender.reset();
}

TEST(SharedTaskTest, CompleteLaterResumesAwaitersOnlyAfterTheSignalHasReturned) {
  auto sender = std::make_unique<QObject>();
  std::vector<std::string> events;
  Completer<int> answer;
  QObject::connect(sender.get(), &QObject::objectNameChanged, [answer]() mutable { answer.completeLater(7); });
  auto awaiter = takeAnswerAndDropSender(answer.future(), sender, events);
  sender->setObjectName(QStringLiteral("done"));  // the signal is emitted inside this call
  events.push_back("emitted");
  EXPECT_TRUE(answer.isCompleted());
  // The result is already fixed between completeLater() and the resumption, so a second completion
  // is refused even though the awaiter has not run yet.
  EXPECT_THROW(answer.complete(8), StateError);
  test::waitFor(std::move(awaiter));
  EXPECT_EQ(events, (std::vector<std::string>{"emitted", "resumed 7"}));
  EXPECT_FALSE(sender);

  Completer<void> done;
  auto waiter = done.future().get();
  done.completeLater();
  EXPECT_TRUE(done.future().isDone());
  test::waitFor(std::move(waiter));
}

}  // namespace
}  // namespace kq
