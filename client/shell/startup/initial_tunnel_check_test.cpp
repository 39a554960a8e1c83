/*
 * Checks the tunnel check against a table of recovery, status and cleanup outcomes, plus a host
 * with hardly any callbacks. Each case builds a fresh host whose callbacks write to local
 * variables, runs recoverAndCheckTunnel alone for its result, then runs initialTunnelCheck for the
 * visible effects.
 */
#include "client/shell/startup/initial_tunnel_check.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/lanes/entry_pool.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Keeps the sequence of setScope calls rather than the last value, so a repeated or unexpected
// call shows up as well.
class ScopeRecordingPool : public UnavailableEntryPool {
 public:
  void setScope(bool scoped) override { scopes.push_back(scoped); }
  std::vector<bool> scopes;
};

TEST(InitialTunnelCheck, OutcomesOfRecoveryAndStatusCheck) {
  struct Case {
    std::string name;
    bool recoveryFails;
    bool checkFails;
    bool cleanupPending;
    std::optional<std::string> teardownError;
    bool shown;
    // expected
    bool clean;
    std::optional<std::string> statusText;
    bool scoped;
    bool done;
  };
  // With no teardown error, StateError("no route") becomes the text "StateError: no route", and
  // failureMessage turns that into "failed: StateError: no route". With "route stuck" reported,
  // that text replaces the recovery error.
  const std::vector<Case> cases{
      {"clean start", false, false, false, std::nullopt, true, true, std::nullopt, false, true},
      {"clean but a cleanup is pending", false, false, true, std::nullopt, true, true, std::nullopt, true, true},
      {"recovery fails with a pending cleanup and its teardown error", true, false, true, "route stuck", true, false,
       "failed: route stuck", true, true},
      {"recovery fails with a pending cleanup, no teardown error", true, false, true, std::nullopt, true, false,
       "failed: StateError: no route", true, true},
      {"recovery fails, nothing pending", true, false, false, std::nullopt, true, false, std::nullopt, true, true},
      {"status check fails", false, true, false, std::nullopt, true, false, std::nullopt, true, true},
      {"shell gone meanwhile", true, false, true, std::nullopt, false, false, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeRecordingPool pool;
    std::optional<std::string> status;
    std::optional<bool> cleanupShown;
    bool done = false;
    int foreground = 0;
    InitialTunnelCheckHost host;
    host.recoverDesktopNetwork = [&]() -> QCoro::Task<void> {
      if (c.recoveryFails) throw StateError("no route");
      co_return;
    };
    host.initialStatusCheck = [&]() -> QCoro::Task<void> {
      if (c.checkFails) throw StateError("status unreadable");
      co_return;
    };
    host.cleanupPending = [&] { return c.cleanupPending; };
    host.lastTeardownError = [&] { return c.teardownError; };
    host.shown = [&] { return c.shown; };
    host.presentCleanupPending = [&](bool on) { cleanupShown = on; };
    host.setStatusText = [&](const std::string& text) { status = text; };
    host.failureMessage = [](const std::string& error) { return "failed: " + error; };
    host.entryPool = &pool;
    host.markCheckDone = [&] { done = true; };
    host.startForegroundOnce = [&] { ++foreground; };

    EXPECT_EQ(test::waitFor(recoverAndCheckTunnel(host)), c.clean);
    // The first run may already have set the status and the cleanup flag, so both are cleared to
    // make the next expectations speak for the second run alone.
    status.reset();
    cleanupShown.reset();
    test::waitFor(initialTunnelCheck(host));
    EXPECT_EQ(status, c.statusText);
    // The cleanup state and the status text are shown together or not at all.
    EXPECT_EQ(cleanupShown.has_value(), c.statusText.has_value());
    // The pool is not reset between the two runs, so a single entry also proves that
    // recoverAndCheckTunnel leaves the scope alone.
    EXPECT_EQ(pool.scopes, c.scoped ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(foreground, c.done ? 1 : 0);
  }
}

// The recovery callback is unset as well, which counts as a recovery that succeeded.
TEST(InitialTunnelCheck, WithoutAStatusCheckTheShellShowsDisconnected) {
  int disconnected = 0;
  InitialTunnelCheckHost host;
  host.showDisconnected = [&] { ++disconnected; };
  EXPECT_TRUE(test::waitFor(recoverAndCheckTunnel(host)));
  EXPECT_EQ(disconnected, 1);
}

}  // namespace
}  // namespace kq
