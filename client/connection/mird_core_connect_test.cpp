// The connect under the lifecycle lock, over the scripted core, with injected core starts.
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/core_failure.h"
#include "client/connection/mird_core.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/app_paths.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using test::MirdCoreFixture;

// The nodes share one address and port, so the tests tell them apart by name.
ServerNode node(const std::string& name) {
  return ServerNode("198.51.100.7", name, 443, "vless", json::object(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

// The tests replace the core start with setConnectAction, so what they check is the work around
// it: the lock, the resets before the start, and the outcome and diagnosis after it.
class MirdCoreConnectTest : public MirdCoreFixture {
 protected:
  // Each call makes a manager with the hooks set so far, so a test fills `moreHooks` before
  // calling it.
  MirdCore& core() {
    MirdCore& mird = make();
    mird.setConnectFailures(&failures);
    return mird;
  }
  LastConnectFailure failures{clock};
};

TEST_F(MirdCoreConnectTest, ConnectRunsUnderTheLockAndStartsFromACleanSlate) {
  MirdCore& mird = core();
  // This and the lines down to the fail-closed flag leave the marks of an earlier connect, which
  // the new one has to clear.
  mird.session.lastConnectOutcome = NodeSwitchOutcome::plain(true);
  mird.session.connectingNode = node("old");
  mird.session.killSwitchEngagedAtConnect = true;
  mird.routingUpdateDeferred = true;
  mird.setFailClosed(true);
  int attached = 0;
  mird.setManagerListenersAttach([&attached] { ++attached; });
  std::vector<MirdCore::ConnectRequest> seen;
  bool lockedDuring = false;
  // The resets are checked inside the action, because they must be done before the core starts;
  // checked after the connect, a late reset would pass as well.
  mird.setConnectAction([&](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
    seen.push_back(request);
    lockedDuring = mird.lifecycleLockHeld();
    EXPECT_FALSE(mird.session.lastConnectOutcome);
    EXPECT_FALSE(mird.session.connectingNode);
    EXPECT_FALSE(mird.session.killSwitchEngagedAtConnect);
    EXPECT_FALSE(mird.routingUpdateDeferred);
    co_return true;
  });
  // Taken before the connect, so that the check below measures one explicit connect: it raises the
  // serial by exactly one, while an internal reconnect leaves it alone.
  const std::int64_t serial = mird.recovery.userDisconnectGeneration;

  const NodeSwitchOutcome outcome =
      test::waitFor(mird.connectWithPolicy(node("a"), true, "intent-1", RouteMode::global, "plomtar-fixed"));
  EXPECT_EQ(outcome, NodeSwitchOutcome::plain(true));
  EXPECT_TRUE(lockedDuring);
  EXPECT_FALSE(mird.lifecycleLockHeld());
  EXPECT_EQ(mird.recovery.userDisconnectGeneration, serial + 1);
  // An explicit connect lifts the fail-closed state, in contrast to the internal reconnect tested
  // further down.
  EXPECT_FALSE(mird.recovery.failClosed);
  ASSERT_TRUE(mird.session.requestedNode);
  EXPECT_EQ(mird.session.requestedNode->name(), "a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].inPlace);
  EXPECT_EQ(seen[0].connectionSessionId, "intent-1");
  EXPECT_EQ(seen[0].routeMode, RouteMode::global);
  EXPECT_EQ(seen[0].coreSessionId, "plomtar-fixed");
  // The request carries the epoch that is current for this connect, so a newer one can be told
  // from it later.
  EXPECT_EQ(seen[0].epoch, mird.fences().connectEpoch);
  EXPECT_FALSE(seen[0].recovering);
  EXPECT_EQ(failures.current().state, "connected");

  // A second connect makes its own core session id and attaches no listeners again.
  test::waitFor(mird.connectWithPolicy(node("b"), false, std::nullopt, RouteMode::rule));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].coreSessionId.starts_with("plomtar-"));
  // Longer than the bare prefix, so a generated part really follows it.
  EXPECT_GT(seen[1].coreSessionId.size(), std::string("plomtar-").size());
  EXPECT_EQ(attached, 1);
}

TEST_F(MirdCoreConnectTest, TheOutcomeTheConnectStoredWins) {
  MirdCore& mird = core();
  mird.setConnectAction([&mird](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> {
    // Stored while the action runs. The connect clears the field before the start, so an outcome
    // found afterwards belongs to this connect, and it is returned in place of the plain success
    // that `true` would give.
    mird.session.lastConnectOutcome = NodeSwitchOutcome::appliedWithNotice("TUN fell back to the system proxy");
    co_return true;
  });
  EXPECT_EQ(test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule)),
            NodeSwitchOutcome::appliedWithNotice("TUN fell back to the system proxy"));
}

TEST_F(MirdCoreConnectTest, AFailingConnectReleasesTheLockAndPassesItsError) {
  MirdCore& mird = core();
  mird.setConnectAction([&mird](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> {
    EXPECT_TRUE(mird.lifecycleLockHeld());
    throw std::runtime_error("core start broke");
    // Not reached; it makes the lambda a coroutine, so the error travels through the awaited task
    // as one from a real start would.
    co_return true;
  });
  EXPECT_THROW(test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule)), std::runtime_error);
  EXPECT_FALSE(mird.lifecycleLockHeld());
  // The lock is free for the next one.
  mird.setConnectAction([](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> { co_return false; });
  // A second connect can finish only if the failed one gave the lock back; otherwise this would
  // wait for it without end.
  EXPECT_FALSE(test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule)).targetConnected);
}

TEST_F(MirdCoreConnectTest, AnInternalReconnectKeepsTheSerialAndTheRequestedNode) {
  MirdCore& mird = core();
  mird.session.requestedNode = node("user-choice");
  // Set so that the check below can show that a reconnect nobody asked for does not lift the
  // fail-closed state.
  mird.setFailClosed(true);
  std::vector<MirdCore::ConnectRequest> seen;
  mird.setConnectAction([&seen](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
    seen.push_back(request);
    co_return true;
  });
  const std::int64_t serial = mird.recovery.userDisconnectGeneration;
  // The node switch takes the same connect action but marks the request as recovering. The serial
  // and the user's own choice of node stay, so a failback does not pass for something the user
  // wanted.
  EXPECT_TRUE(test::waitFor(mird.switchNodeAsync(node("failback"), RouteMode::rule, "intent-2")));
  EXPECT_EQ(mird.recovery.userDisconnectGeneration, serial);
  EXPECT_EQ(mird.session.requestedNode->name(), "user-choice");
  EXPECT_TRUE(mird.recovery.failClosed);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].recovering);
  EXPECT_FALSE(seen[0].inPlace);
  EXPECT_EQ(seen[0].node.name(), "failback");
}

TEST_F(MirdCoreConnectTest, AnAutomaticConnectGivesWayToAnExplicitOneAskedForWhileItWaited) {
  MirdCore& mird = core();
  int starts = 0;
  mird.setConnectAction([&starts](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> {
    ++starts;
    co_return true;
  });
  // The test takes the lock itself, so the connect below has to queue behind it.
  test::waitFor(mird.acquireLifecycleLock());  // a disconnect holds the lock
  auto waiting = mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule);
  // Raised after the connect began to wait and before it gets the lock. The waiting connect finds
  // a newer epoch than the one it started with and has to give way.
  ++mird.fences().userConnectEpoch;  // the user asked for another connect meanwhile
  mird.releaseLifecycleLock();
  const NodeSwitchOutcome outcome = test::waitFor(std::move(waiting));
  EXPECT_EQ(outcome, NodeSwitchOutcome::plain(false));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(mird.session.lastErrorMessage, "transactional_egress_automatic_reconnect_blocked");
  // Giving way happens after the lock was obtained, so it has to be released on this path too.
  EXPECT_FALSE(mird.lifecycleLockHeld());
}

// --- connect policy ---

TEST_F(MirdCoreConnectTest, AFailedConnectIsAnEntryAttemptUnlessTheKillSwitchRefusedIt) {
  std::vector<EntryAttempt> attempts;
  // Assigned before core(), since the hooks are handed over when the manager is made.
  moreHooks = [&attempts](MirdCoreHooks& hooks) {
    hooks.recordEntryAttempt = [&attempts](const EntryAttempt& attempt) { attempts.push_back(attempt); };
  };
  storedMode = TunnelMode::proxyOnly;
  MirdCore& mird = core();
  bool connects = false;
  bool killSwitch = false;
  // Plays the core start. It captures `connects` and `killSwitch` by reference, so the test steers
  // later connects by changing them and sets no new action.
  mird.setConnectAction([&](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> {
    EXPECT_FALSE(mird.session.effectiveNode);  // cleared before the start
    // The one step the virtual clock takes during the connect, so the attempt's elapsed time is
    // exactly 250 ms.
    clock.advance(std::chrono::milliseconds(250));
    // A start may end up on another node than the one asked for; the attempt has to report both,
    // "a" as requested and "a-resolved" as effective.
    mird.session.effectiveNode = node("a-resolved");
    mird.session.killSwitchEngagedAtConnect = killSwitch;
    mird.session.lastErrorMessage = "core start timed out";
    co_return connects;
  });

  // A leftover of an earlier session. If it were not cleared, a connect that fails early would
  // blame the wrong node.
  mird.session.effectiveNode = node("previous");
  test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule, "plomtar-attempt"));
  ASSERT_EQ(attempts.size(), 1u);
  const EntryAttempt& attempt = attempts[0];
  EXPECT_EQ(attempt.elapsedMs, 250);
  // The attempt is named by the core session id given to the connect, which ties it to that start.
  EXPECT_EQ(attempt.attemptId, "plomtar-attempt");
  EXPECT_EQ(attempt.failureText, "core start timed out");
  EXPECT_EQ(attempt.tunnelMode, "proxy_only");
  EXPECT_EQ(attempt.outcome, "connect_failed");
  ASSERT_TRUE(attempt.effectiveNode);
  EXPECT_EQ(attempt.effectiveNode->name(), "a-resolved");
  EXPECT_EQ(attempt.coreVersion, "fake-core 1.0");
  ASSERT_TRUE(attempt.requestedNode);
  EXPECT_EQ(attempt.requestedNode->name(), "a");
  EXPECT_EQ(failures.current().message, "core start timed out");

  // Refused by the remote kill switch: the entry is not at fault; the diagnosis still records it.
  killSwitch = true;
  mird.session.lastErrorMessage = "paused";
  test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule));
  // Still the one attempt from before, while the failure state below does change: the two records
  // follow different rules.
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_EQ(failures.current().state, "failed");

  // A core that calls its version "unknown" gives none; a success records nothing.
  killSwitch = false;
  // The attempt is still recorded when the core gives no usable version; that field alone stays
  // empty.
  script<void (*)(const char*)>("fake_script_version")("unknown");
  test::waitFor(mird.connectWithPolicy(node("b"), false, std::nullopt, RouteMode::rule));
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].coreVersion, std::nullopt);
  // The connect now succeeds with everything else unchanged, so the count has to stay at two.
  connects = true;
  test::waitFor(mird.connectWithPolicy(node("b"), false, std::nullopt, RouteMode::rule));
  EXPECT_EQ(attempts.size(), 2u);
  EXPECT_EQ(failures.current().state, "connected");
  // Puts back the version text that the first attempt above was checked against, so the changed
  // answer does not linger in the scripted core.
  script<void (*)(const char*)>("fake_script_version")("fake-core 1.0");
}

// The words "unknown" and "null", an empty text and a null pointer are all read as no version; a
// real text is passed on unchanged.
TEST_F(MirdCoreConnectTest, TheCoreVersionLabel) {
  struct Case {
    const char* answer;
    std::optional<std::string> label;
  };
  MirdCore& mird = core();
  for (const Case& c : {Case{"dravi 2.4.1", "dravi 2.4.1"}, Case{"unknown", std::nullopt}, Case{"null", std::nullopt},
                        Case{"", std::nullopt}, Case{nullptr, std::nullopt}}) {
    // The last row answers with a null pointer, which must not be turned into a string, so the
    // trace shows a placeholder.
    SCOPED_TRACE(c.answer ? c.answer : "(no text)");
    script<void (*)(const char*)>("fake_script_version")(c.answer);
    EXPECT_EQ(mird.coreVersionLabel(), c.label);
  }
  script<void (*)(const char*)>("fake_script_version")("fake-core 1.0");
}

// With no core there is nothing to ask, and the label has to be empty instead of failing.
TEST_F(MirdCoreConnectTest, WithoutALoadedCoreThereIsNoVersion) { EXPECT_EQ(make("none").coreVersionLabel(), std::nullopt); }

TEST_F(MirdCoreConnectTest, PolicyBundlesRefreshOnlyWithAConfiguredFetcher) {
  // No fetcher hook is set at this point, so the refresh has nothing to run and says so with
  // false.
  EXPECT_FALSE(test::waitFor(core().refreshPolicyBundlesNow()));
  int kicks = 0;
  // Takes effect for the next core() call; the refresh below therefore runs on a second manager
  // that has the fetcher.
  moreHooks = [&kicks](MirdCoreHooks& hooks) {
    hooks.kickPolicyBundlesAfterConnect = [&kicks]() -> QCoro::Task<void> {
      ++kicks;
      co_return;
    };
  };
  EXPECT_TRUE(test::waitFor(core().refreshPolicyBundlesNow()));
  EXPECT_EQ(kicks, 1);
}

// Sets up the gate's inputs: the sign-in, the airport, the egress journal and the core's replay
// interface. The hooks read the fields when called, so a test can change the scope in the middle
// of its run. `replayAbi` is different: it is passed to the core once, inside gate().
class ConnectGateTest : public MirdCoreConnectTest {
 protected:
  MirdCore& gate() {
    // Comes before the manager is made, so that whatever it keeps in the app support directory
    // lands in the test's own temporary one.
    setAppSupportDirForTesting(support.path());
    moreHooks = [this](MirdCoreHooks& hooks) {
      hooks.loginGeneration = [this] { return std::optional<std::int64_t>(login); };
      hooks.currentAirportId = [this] { return airport; };
      hooks.pendingEgressJournalEntries = [this]() -> QCoro::Task<std::size_t> {
        // Counted before a possible error, so an unreadable journal is a read as well.
        ++journalReads;
        if (journalBroken) throw StateError("journal locked");
        co_return pending;
      };
      // Runs last, so a test's own hooks can add to the ones above or replace them.
      if (extraHooks) extraHooks(hooks);
    };
    MirdCore& mird = core();
    // The scripted core has to be loaded before it can be told its interface, so this follows
    // core().
    script<void (*)(int)>("fake_script_egress_abi")(replayAbi ? 1 : 0);
    mird_ = &mird;
    return mird;
  }
  void TearDown() override {
    // gate() may have switched the replay interface off; it goes back to 1 so that the setting
    // does not reach other tests.
    script<void (*)(int)>("fake_script_egress_abi")(1);
    // The initialisation's last log bridge pass runs on a worker; let it end with the test.
    if (mird_) {
      // Waits before the base teardown, while the manager is certain to be there.
      EXPECT_TRUE(test::waitUntil([this] { return !mird_->logBridgePassInFlight(); }));
    }
    MirdCoreConnectTest::TearDown();
  }
  test::TempDir support;
  std::int64_t login = 3;
  // The blanks around the id are deliberate: such an id still counts as an airport, while one made
  // of blanks alone does not.
  std::string airport = " airport-a ";
  std::size_t pending = 0;
  bool journalBroken = false;
  bool replayAbi = false;
  int journalReads = 0;
  std::function<void(MirdCoreHooks&)> extraHooks;
  MirdCore* mird_ = nullptr;
};

TEST_F(ConnectGateTest, StaysClosedWhileTheJournalHasWorkOrCannotBeRead) {
  struct Case {
    const char* name;
    std::size_t pending;
    bool broken;
    bool replayAbi;
    const char* line;
  };
  // Each row has a single obstacle. One pending entry and two check the singular and the plural
  // wording; in the last row the journal is empty and readable, yet the replay interface alone
  // keeps the gate closed.
  for (const Case& c : {
           Case{"one pending", 1, false, false,
                "[MirdCore] Connect gate stays closed: transactional egress journal has 1 pending entry to replay"},
           Case{"two pending", 2, false, false,
                "[MirdCore] Connect gate stays closed: transactional egress journal has 2 pending entries to replay"},
           Case{"unreadable", 0, true, false,
                "[MirdCore] Connect gate stays closed: transactional egress journal unreadable (StateError)"},
           Case{"replay interface", 0, false, true,
                "[MirdCore] Connect gate not armed by the fast path: the core has the replay ABI, so only a real "
                "recovery can prove it is clean"},
       }) {
    SCOPED_TRACE(c.name);
    pending = c.pending;
    journalBroken = c.broken;
    replayAbi = c.replayAbi;
    lines.clear();
    // A new manager for each row, so no row starts with a gate that an earlier one has touched,
    // and the core gets this row's `replayAbi`.
    MirdCore& mird = gate();
    EXPECT_FALSE(test::waitFor(mird.armConnectGate()));
    EXPECT_EQ(logged(c.line), 1u);
    EXPECT_FALSE(mird.connectGateArmedForCurrentScope());
  }
}

TEST_F(ConnectGateTest, ArmsOncePerLoginGenerationAndAirport) {
  MirdCore& mird = gate();
  auto first = mird.armConnectGate();
  // Both calls are made before either is awaited. The second has to join the running check, so the
  // journal is read once for two answers.
  auto joined = mird.armConnectGate();  // shares the check in flight
  EXPECT_TRUE(test::waitFor(std::move(first)));
  EXPECT_TRUE(test::waitFor(std::move(joined)));
  EXPECT_EQ(journalReads, 1);
  EXPECT_TRUE(test::waitFor(mird.armConnectGate()));
  EXPECT_EQ(journalReads, 1);  // armed: the journal is not read again

  // The arming belongs to the sign-in and airport it was made for, so a change of either leaves
  // the gate unarmed without any call to close it.
  ++login;  // a new sign-in
  EXPECT_FALSE(mird.connectGateArmedForCurrentScope());
  pending = 1;
  EXPECT_FALSE(test::waitFor(mird.armConnectGate()));
  EXPECT_EQ(journalReads, 2);
  // A refusal is not remembered: once the entry is gone, the same sign-in can arm the gate at the
  // next try.
  pending = 0;
  EXPECT_TRUE(test::waitFor(mird.armConnectGate()));
  airport = "airport-b";
  EXPECT_FALSE(mird.connectGateArmedForCurrentScope());
  airport = "  ";  // no airport at all never counts as armed
  // The call itself answers true, because the journal is empty, but without an airport there is no
  // scope to which the arming could belong.
  EXPECT_TRUE(test::waitFor(mird.armConnectGate()));
  EXPECT_FALSE(mird.connectGateArmedForCurrentScope());
}

// The in-place switch gate over the manager's own state: each row makes one more condition hold,
// so the next one refuses, until the switch is accepted.
TEST_F(ConnectGateTest, TheTransactionalGateReadsTheRunningSessionTheSettingsAndTheRecovery) {
  auto parts = std::make_shared<ConnectStageParts>();
  bool subscriptionsLoaded = false;
  parts->subscriptionsLoaded = [&subscriptionsLoaded] { return subscriptionsLoaded; };
  parts->chainExitIsHostOwned = [] { return false; };
  // Set before gate(), which passes it on while the manager is made. The parts are shared, so the
  // flag captured above can still be flipped later.
  extraHooks = [parts](MirdCoreHooks& hooks) { hooks.connectStages = parts; };
  replayAbi = true;
  storedMode = TunnelMode::proxyOnly;
  MirdCore& mird = gate();
  const ServerNode target("198.51.100.8", "t2", 443, "tovaque", json{{"security", "tls"}});
  // Returns the reason from the log, for example "engine_not_running" for a line that ends in it.
  // The log is cleared first, so the reason belongs to this call and not to an earlier one.
  auto refusal = [&]() -> std::string {
    lines.clear();
    if (mird.enqueueTransactionalEgressSwitch(target, RouteMode::rule)) return "accepted";
    for (const auto& line : lines) {
      const std::string prefix = "[MirdCore] Transactional egress enqueue rejected: ";
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "(no line)";
  };

  EXPECT_EQ(refusal(), "engine_not_running");
  mird.session.isRunning = true;
  mird.session.activeMode = TunnelMode::systemProxy;
  mird.session.routeMode = RouteMode::rule;
  // The replay interface is taken away for one check and given back, which shows that the gate
  // asks the core each time and does not rely on what it saw at the start.
  script<void (*)(int)>("fake_script_egress_abi")(0);
  EXPECT_EQ(refusal(), "ffi_replay_abi_unavailable");
  script<void (*)(int)>("fake_script_egress_abi")(1);
  EXPECT_EQ(refusal(), "startup_recovery_incomplete");
  mird.egressRecovery().markComplete();
  // The running session uses the system proxy while the stored mode is proxy only, so a switch in
  // place would keep a mode the user has left.
  EXPECT_EQ(refusal(), "tunnel_mode_changed");
  storedMode = TunnelMode::systemProxy;
  // Called directly because the helper asks for rule mode. The session runs in rule mode, so
  // asking for global is the mismatch under test.
  EXPECT_EQ(mird.enqueueTransactionalEgressSwitch(target, RouteMode::global), false);
  EXPECT_EQ(logged("[MirdCore] Transactional egress enqueue rejected: route_mode_changed"), 1u);
  EXPECT_EQ(refusal(), "subscription_state_uninitialized");
  subscriptionsLoaded = true;
  EXPECT_EQ(refusal(), "current_node_missing");
  mird.session.activeNode = node("vless-running");
  // The running node is "vless" and the target "tovaque". The next row changes the running node to
  // the target's protocol and TLS setting, and the pair is then accepted.
  EXPECT_EQ(refusal(), "node_pair_has_no_proven_preflight");
  mird.session.activeNode = ServerNode("198.51.100.7", "t1", 443, "tovaque", json{{"security", "tls"}});
  EXPECT_EQ(refusal(), "accepted");
  EXPECT_EQ(logged("[MirdCore] Transactional egress enqueue accepted"), 1u);

  ++login;  // another sign-in: the recovery proved nothing for it
  // Completion was marked under the previous sign-in and does not carry over, so even the switch
  // that was just accepted is refused again.
  EXPECT_EQ(refusal(), "startup_recovery_incomplete");
  // The flag was set by hand without an engine behind it, so it is taken back before the teardown.
  mird.session.isRunning = false;
}
// --- end connect policy ---

}  // namespace
}  // namespace kq
