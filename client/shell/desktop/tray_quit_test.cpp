/*
 * Runs the quit sequence against scripted operations and checks its outcome together with the
 * exact order of the calls it makes. The script's lambdas append to one shared list and read the
 * script's fields at the moment they run, so a test can still change an answer while a quit is in
 * progress. One test walks a table of single runs; the other holds the disconnect open to show
 * that a second request shares the running quit and that a later one starts afresh.
 */
#include "client/shell/desktop/tray_quit.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// The quit's operations, each recording its call; the disconnect can be held open.
struct QuitScript {
  std::optional<bool> confirmed = true;  // none: the disconnect throws
  std::optional<bool> joined = true;     // none: the join throws
  bool holdDisconnect = false;
  std::vector<std::string> calls;
  Completer<bool> disconnectGate;

  // The lambdas hold a pointer to this script, so it has to stay in place and outlive the quit
  // built from them.
  TrayQuit::Operations operations() {
    TrayQuit::Operations ops;
    ops.disconnectTunnel = [this]() -> QCoro::Task<bool> {
      calls.push_back("disconnect");
      // The gate takes precedence over `confirmed`: while the hold is on, the answer is whatever
      // the gate is completed with.
      if (holdDisconnect) co_return co_await disconnectGate.future();
      if (!confirmed) throw StateError("native stop hung");
      co_return *confirmed;
    };
    ops.joinRetainedCleanup = [this](std::chrono::milliseconds limit) -> QCoro::Task<bool> {
      calls.push_back("join " + std::to_string(limit.count()));
      if (!joined) throw StateError("join failed");
      co_return *joined;
    };
    ops.showWindow = [this]() -> QCoro::Task<void> {
      calls.push_back("show");
      co_return;
    };
    ops.clearPreventClose = [this]() -> QCoro::Task<void> {
      calls.push_back("clear");
      throw StateError("flag stuck");  // logged; the exit still happens
      // Never reached, but it makes the lambda a coroutine, so the error comes out of the awaited
      // task and not out of the call itself.
      co_return;
    };
    ops.exitProcess = [this]() -> QCoro::Task<void> {
      calls.push_back("exit");
      co_return;
    };
    return ops;
  }
};

TEST(TrayQuit, ExitsOnlyOnceTheTeardownIsConfirmed) {
  struct Case {
    const char* name;
    std::optional<bool> confirmed, joined;
    TrayQuitOutcome outcome;
    std::vector<std::string> calls;
  };
  // The 30000 in the expected calls is the default join budget, which the script leaves unchanged.
  const std::vector<Case> cases = {
      {"confirmed at once", true, true, TrayQuitOutcome::exited, {"disconnect", "clear", "exit"}},
      {"confirmed by the join", false, true, TrayQuitOutcome::exited,
       {"disconnect", "show", "join 30000", "clear", "exit"}},
      {"disconnect threw, join confirms", std::nullopt, true, TrayQuitOutcome::exited,
       {"disconnect", "show", "join 30000", "clear", "exit"}},
      {"never confirmed", false, false, TrayQuitOutcome::deferredTeardownUnfinished,
       {"disconnect", "show", "join 30000"}},
      {"join threw", false, std::nullopt, TrayQuitOutcome::deferredTeardownUnfinished,
       {"disconnect", "show", "join 30000"}},
  };
  for (const auto& c : cases) {
    QuitScript script;
    script.confirmed = c.confirmed;
    script.joined = c.joined;
    TrayQuit quit(script.operations());
    EXPECT_EQ(test::waitFor(quit.run()), c.outcome) << c.name;
    EXPECT_EQ(script.calls, c.calls) << c.name;
  }
}

TEST(TrayQuit, SecondClickJoinsTheRunningQuit) {
  QuitScript script;
  script.holdDisconnect = true;
  TrayQuit quit(script.operations());
  SharedTask<TrayQuitOutcome> first = quit.runTrayQuitOnce();
  SharedTask<TrayQuitOutcome> second = quit.runTrayQuitOnce();
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(quit.running());
  // Still in time: the join reads this only when it runs, after the gate opens with false.
  script.joined = false;
  script.disconnectGate.complete(false);
  EXPECT_EQ(test::waitFor(second.get()), TrayQuitOutcome::deferredTeardownUnfinished);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "disconnect"), 1);
  EXPECT_FALSE(quit.running());

  // After a refused exit the user quits again: a fresh teardown.
  script.holdDisconnect = false;
  script.confirmed = true;
  // `joined` is still false here, so this exit rests on the disconnect's own confirmation.
  EXPECT_EQ(test::waitFor(quit.runTrayQuitOnce().get()), TrayQuitOutcome::exited);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "disconnect"), 2);
}

}  // namespace
}  // namespace kq
