#include "client/shell/desktop/signal_quit.h"

#include <gtest/gtest.h>

#include "client/shell/desktop/tray_quit.h"
#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// The tray's quit over scripted operations: the disconnect confirms or not (and can be held), the
// join of the retained cleanup confirms or not; every call is recorded.
struct SignalQuitScript {
  bool confirmed = true;
  bool joined = true;
  bool holdDisconnect = false;
  Completer<bool> disconnectGate;
  std::vector<std::string> calls;

  TrayQuit::Operations operations() {
    TrayQuit::Operations ops;
    ops.disconnectTunnel = [this]() -> QCoro::Task<bool> {
      calls.push_back("disconnect");
      if (holdDisconnect) co_return co_await disconnectGate.future();
      co_return confirmed;
    };
    ops.joinRetainedCleanup = [this](std::chrono::milliseconds) -> QCoro::Task<bool> {
      calls.push_back("join");
      co_return joined;
    };
    ops.showWindow = []() -> QCoro::Task<void> { co_return; };
    ops.clearPreventClose = []() -> QCoro::Task<void> { co_return; };
    ops.exitProcess = [this]() -> QCoro::Task<void> {
      calls.push_back("exit");
      co_return;
    };
    return ops;
  }
};

// What the runner sends when a signal reaches the process, and the kind of answer it got.
MethodReply::Kind sendFromRunner(LocalMessenger& messenger, const std::string& method, const EncodableValue& signal) {
  MethodChannel runner(messenger, kProcessSignalChannel);
  std::optional<MethodReply::Kind> kind;
  runner.invokeMethod(method, signal, [&](const MethodReply& reply) { kind = reply.kind; });
  test::waitUntil([&] { return kind.has_value(); });
  return kind.value_or(MethodReply::Kind::error);
}

// Each signal ends the process through the teardown; one whose teardown stays unconfirmed after
// the join ends it too (the tray's own quit would refuse), and says so.
TEST(SignalQuit, EverySignalQuitsThroughTheTeardownAndEndsTheProcessEvenUnconfirmed) {
  struct Case {
    const char* signal;
    bool confirmed, joined;
    std::vector<std::string> calls;
    bool unconfirmedLine;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", true, true, {"disconnect", "exit"}, false},
      {"SIGINT", false, true, {"disconnect", "join", "exit"}, false},
      {"SIGHUP", false, false, {"disconnect", "join", "exit"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    test::LogCapture log;
    LocalMessenger messenger;
    SignalQuitScript script;
    script.confirmed = c.confirmed;
    script.joined = c.joined;
    TrayQuit quit(script.operations());
    SignalQuit signals(messenger, quit, [&] { script.calls.push_back("exit"); });
    EXPECT_EQ(sendFromRunner(messenger, "quit", EncodableValue(c.signal)), MethodReply::Kind::success);
    ASSERT_TRUE(test::waitUntil([&] { return !script.calls.empty() && script.calls.back() == "exit"; }));
    test::drainEvents();
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(log.count(std::string("[TrayQuit] ") + c.signal + " received"), 1u);
    EXPECT_EQ(log.count(std::string("[TrayQuit] exiting on ") + c.signal + " with the tunnel teardown unconfirmed"),
              c.unconfirmedLine ? 1u : 0u);
  }
}

// A signal while the tray's quit runs joins it: one teardown, one exit.
TEST(SignalQuit, ASignalDuringATrayQuitJoinsIt) {
  LocalMessenger messenger;
  SignalQuitScript script;
  script.holdDisconnect = true;
  TrayQuit quit(script.operations());
  SignalQuit signals(messenger, quit, [&] { script.calls.push_back("exit"); });
  SharedTask<TrayQuitOutcome> clicked = quit.runTrayQuitOnce();
  EXPECT_EQ(sendFromRunner(messenger, "quit", EncodableValue("SIGTERM")), MethodReply::Kind::success);
  test::drainEvents();
  EXPECT_EQ(script.calls, std::vector<std::string>{"disconnect"});
  script.disconnectGate.complete(true);
  EXPECT_EQ(test::waitFor(clicked.get()), TrayQuitOutcome::exited);
  test::drainEvents();
  EXPECT_EQ(script.calls, (std::vector<std::string>{"disconnect", "exit"}));
}

// Anything else on the channel is not this side's: the runner ends its loop itself.
TEST(SignalQuit, OtherCallsAreNotImplemented) {
  LocalMessenger messenger;
  SignalQuitScript script;
  TrayQuit quit(script.operations());
  SignalQuit signals(messenger, quit, [&] { script.calls.push_back("exit"); });
  EXPECT_EQ(sendFromRunner(messenger, "stop", EncodableValue("SIGTERM")), MethodReply::Kind::notImplemented);
  EXPECT_EQ(sendFromRunner(messenger, "quit", EncodableValue()), MethodReply::Kind::notImplemented);
  test::drainEvents();
  EXPECT_TRUE(script.calls.empty());
}

}  // namespace
}  // namespace kq
