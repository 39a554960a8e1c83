/*
 * Drives a Tunnel whose collaborators are scripted hooks, so a test decides when a connect
 * finishes and what it reports. The usual path is to queue requests, drain the event loop until
 * the running connect is parked on its Completer, complete it by hand, and then check the outcome,
 * the counters and the log. A sign-out is played by advancing the epoch of the shared
 * ConnectFences instance or by raising its count of bounded teardowns. Tests that need a
 * misbehaving hook build a Tunnel of their own over the fixture's manager instead of using
 * tunnel(). Since the fences are shared by the whole process, whatever count a test raises has to
 * come down again before the next one.
 */
#include "client/connection/tunnel.h"

#include <deque>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/connection/connect_fences.h"
#include "client/connection/core_failure.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/linux_tun_preflight.h"
#include "client/system_route/tun_preflight.h"

namespace kq {
namespace {

// The nodes differ in name alone, so a test can tell them apart by name in order, stored and
// lastConnectedNode().
ServerNode tunnelNode(const std::string& name) {
  return ServerNode("198.51.100.7", name, 443, "vless", json::object(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

// A tunnel over a manager without a core, whose connect, disconnect and stop wait are scripted:
// every connect waits until the test completes it.
class TunnelTest : public test::MirdCoreFixture {
 protected:
  // One started connect: the request as the tunnel built it and the completer that answers it. It
  // is shared between the test's deque and the suspended coroutine, so calls.clear() cannot
  // destroy a completer that is still awaited.
  struct Call {
    TunnelConnectRequest request;
    Completer<NodeSwitchOutcome> done;
  };

  // Static, with self and the request as parameters, because a coroutine copies its parameters
  // into its frame. A capturing lambda written as a coroutine would reach its captures through the
  // closure object, which may be gone by the time it resumes.
  static QCoro::Task<NodeSwitchOutcome> scripted(TunnelTest* self, TunnelConnectRequest request) {
    auto call = std::make_shared<Call>(Call{std::move(request), {}});
    self->calls.push_back(call);
    // Written before the suspension and matched by an "end" entry after it, so two overlapping
    // connects would show as "start a", "start b" with no "end a" between them.
    self->order.push_back("start " + call->request.node.name());
    // A call answered with fail() leaves here by exception and therefore has no "end" entry.
    NodeSwitchOutcome outcome = co_await call->done.future();
    self->order.push_back("end " + call->request.node.name());
    co_return outcome;
  }
  static QCoro::Task<bool> scriptedDisconnect(TunnelTest* self) {
    // Counted before the throw, so a teardown that fails still counts as attempted.
    ++self->disconnects;
    if (self->disconnectThrows) throw std::runtime_error("teardown broke");
    co_return self->disconnectConfirms;
  }
  static QCoro::Task<bool> scriptedStopWait(TunnelTest* self, std::chrono::milliseconds limit) {
    // The limit is recorded and not waited for, which lets a test check the tunnel's time limit
    // without spending that time.
    self->stopWaits.push_back(limit);
    co_return self->stopConfirms;
  }

  // Builds the manager and the tunnel on first use and keeps them. Flags that the hooks read
  // through this, such as gateAccepts, tunnelMode or storeSucceeds, may change at any moment, but
  // recovered is read once here and has no effect after the first call.
  Tunnel& tunnel() {
    if (!tunnel_) {
      moreHooks = [this](MirdCoreHooks& hooks) {
        // Reads login at the time of the call, so a test moves to another sign-in by raising the
        // field.
        hooks.loginGeneration = [this] { return std::optional<std::int64_t>(login); };
        hooks.currentAirportId = [] { return std::string("airport-a"); };
      };
      MirdCore& mird = make("none");
      // Recovery has run for this sign-in unless a test says otherwise.
      if (recovered) mird.egressRecovery().markComplete();
      TunnelSetup setup;
      setup.manager = &mird;
      setup.connectAction = [this](TunnelConnectRequest r) { return scripted(this, std::move(r)); };
      setup.disconnectAction = [this] { return scriptedDisconnect(this); };
      setup.waitForStop = [this](std::chrono::milliseconds limit) { return scriptedStopWait(this, limit); };
      setup.transactionalGate = [this](const ServerNode&, RouteMode) { return gateAccepts; };
      setup.tunnelMode = [this] { return tunnelMode; };
      setup.failures = &failures;
      setup.setLastUsedNode = [this](const ServerNode& n) -> QCoro::Task<bool> {
        stored.push_back(n.name());
        co_return storeSucceeds;
      };
      setup.fastLoadNodes = [this]() -> QCoro::Task<std::vector<ServerNode>> { co_return cachedNodes; };
      // A platform without TUN: what this host offers must not decide the outcome.
      setup.tunPreflight = [this] { return unavailableTun.ensureReady(); };
      tunnel_ = std::make_unique<Tunnel>(std::move(setup));
    }
    return *tunnel_;
  }
  // QCoro tasks start eagerly: by the time this returns, the request has its place in the queue
  // and the gate has given its answer. That is why a test may flip gateAccepts between two
  // requests without draining events first.
  QCoro::Task<NodeSwitchOutcome> request(const std::string& name, bool explicitConnect = true) {
    return tunnel().connect(tunnelNode(name), "intent-" + name, explicitConnect, RouteMode::rule);
  }

  // A test that leaves early, for instance by an exception, may skip its own decrement. The saved
  // count keeps that from making later connects in the process look signed out.
  void SetUp() override { savedTeardowns_ = fences().boundedTeardownsInFlight; }
  void TearDown() override {
    fences().boundedTeardownsInFlight = savedTeardowns_;
    // The tunnel holds a pointer to the manager, so it goes before the base fixture tears down.
    tunnel_.reset();
    MirdCoreFixture::TearDown();
  }
  static ConnectFences& fences() { return ConnectFences::instance(); }

  // Holds connects that have really started, in start order; a request still waiting in the queue
  // has no entry, so calls.size() shows how far the queue has moved.
  std::deque<std::shared_ptr<Call>> calls;
  std::vector<std::string> order;
  int disconnects = 0;
  bool disconnectThrows = false;
  bool disconnectConfirms = true;
  bool stopConfirms = true;
  std::vector<std::chrono::milliseconds> stopWaits;
  bool gateAccepts = false;
  // Set it to false before the first tunnel() call to get a manager whose egress recovery is still
  // open.
  bool recovered = true;
  std::int64_t login = 1;
  std::vector<std::string> stored;  // the last-used node writes
  // The answer of the last-used node write; the name goes into stored even when this is false.
  bool storeSucceeds = true;
  std::vector<ServerNode> cachedNodes;
  TunnelMode tunnelMode = TunnelMode::systemProxy;
  UnavailableTunPreflight unavailableTun;
  LastConnectFailure failures{clock};

 private:
  std::unique_ptr<Tunnel> tunnel_;
  int savedTeardowns_ = 0;
};

// Requests are counted as soon as they are made, but the next one starts only when the one before
// has ended. A connect that ends without reaching its target hands the queue on just as a
// successful one does.
TEST_F(TunnelTest, ConnectsRunOneAtATimeInRequestOrder) {
  Tunnel& t = tunnel();
  auto a = request("a");
  auto b = request("b");
  auto c = request("c");
  test::drainEvents();
  // ASSERT and not EXPECT, since the indexing below would run past the end of the deque if the
  // connect had not started.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(t.connectsInFlight(), 3);
  EXPECT_EQ(t.connectRequestCount.value(), 3);
  EXPECT_TRUE(t.connectRequested());
  EXPECT_TRUE(t.manager().hasConnectActivity());

  calls[0]->done.complete(NodeSwitchOutcome::plain(false));
  test::drainEvents();
  ASSERT_EQ(calls.size(), 2u);
  calls[1]->done.complete(NodeSwitchOutcome::plain(false));
  test::drainEvents();
  ASSERT_EQ(calls.size(), 3u);
  calls[2]->done.complete(NodeSwitchOutcome::plain(true));
  // Waiting for c first is fine: it started only after a and b had ended, so their tasks are
  // already finished or about to be.
  const NodeSwitchOutcome last = test::waitFor(std::move(c));
  test::waitFor(std::move(a));
  test::waitFor(std::move(b));

  EXPECT_EQ(order, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  EXPECT_TRUE(last.targetConnected);
  ASSERT_TRUE(t.lastConnectedNode());
  EXPECT_EQ(t.lastConnectedNode()->name(), "c");
  EXPECT_EQ(t.connectsInFlight(), 0);
  // The generation counts requests and does not come down again, unlike connectsInFlight(): three
  // requests leave 3 and 0.
  EXPECT_EQ(t.connectGeneration(), 3);
  EXPECT_EQ(calls[0]->request.connectionSessionId, "intent-a");
  EXPECT_TRUE(calls[0]->request.coreSessionId.starts_with("plomtar-"));
  // The caller's intent id is passed through unchanged, while the core session id is made anew for
  // each connect.
  EXPECT_NE(calls[0]->request.coreSessionId, calls[1]->request.coreSessionId);
  EXPECT_FALSE(t.manager().hasConnectActivity());
}

// The exclusive mark is settled when a request is queued. With a accepted by the gate and b
// refused, the count is 2 because b inherits the mark from the waiting a; it falls to 1 when a
// ends and to 0 when b ends. A later c finds nothing exclusive ahead of it and stays unmarked.
TEST_F(TunnelTest, ConnectQueuedBehindAnExclusiveOneIsExclusiveItself) {
  Tunnel& t = tunnel();
  gateAccepts = true;
  auto first = request("a");
  gateAccepts = false;
  auto second = request("b");
  test::drainEvents();
  EXPECT_EQ(t.exclusivePending(), 2);  // the gate refused b, yet it must not overtake a
  EXPECT_TRUE(calls[0]->request.inPlace);
  calls[0]->done.complete(NodeSwitchOutcome::plain(false));
  test::drainEvents();
  EXPECT_EQ(t.exclusivePending(), 1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1]->request.inPlace);  // the mark orders it; the in-place flag stays the gate's
  calls[1]->done.complete(NodeSwitchOutcome::plain(false));
  test::waitFor(std::move(second));
  test::waitFor(std::move(first));
  EXPECT_EQ(t.exclusivePending(), 0);

  auto plainOne = request("c");
  test::drainEvents();
  EXPECT_EQ(t.exclusivePending(), 0);
  calls[2]->done.complete(NodeSwitchOutcome::plain(false));
  test::waitFor(std::move(plainOne));
}

// An exception belongs to the caller whose connect raised it; the queue, the in-flight count and
// the exclusive marks must come through as after a normal end.
TEST_F(TunnelTest, ThrowingConnectFailsOnlyItsCallerAndTheNextRuns) {
  Tunnel& t = tunnel();
  gateAccepts = true;  // an exclusive one: its mark must be lowered on the error too
  auto failing = request("a");
  gateAccepts = false;
  auto next = request("b");
  test::drainEvents();
  calls[0]->done.fail(std::make_exception_ptr(std::runtime_error("core start broke")));
  EXPECT_THROW(test::waitFor(std::move(failing)), std::runtime_error);
  // Already lowered from 2 to 1 when the caller sees the exception, before events are drained for
  // b.
  EXPECT_EQ(t.connectsInFlight(), 1);
  test::drainEvents();
  ASSERT_EQ(calls.size(), 2u);
  calls[1]->done.complete(NodeSwitchOutcome::plain(true));
  EXPECT_TRUE(test::waitFor(std::move(next)).targetConnected);
  EXPECT_EQ(t.connectsInFlight(), 0);
  EXPECT_EQ(t.exclusivePending(), 0);
}

// A sign-out can show itself in two ways, as a newer epoch or as a bounded teardown still running.
// Either must stop a connect that was queued before it, even though its turn comes afterwards.
TEST_F(TunnelTest, SignOutWhileQueuedStartsNothing) {
  struct Case {
    const char* name;
    bool boundedTeardown;
  };
  for (const Case& c : {Case{"epoch moved on", false}, Case{"bounded teardown running", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one tunnel, so the list is emptied to let calls[0] mean this case's first
    // connect again.
    calls.clear();
    Tunnel& t = tunnel();
    auto running = request("a");
    auto queued = request("b");
    test::drainEvents();
    if (c.boundedTeardown) {
      ++fences().boundedTeardownsInFlight;
    } else {
      fences().advanceEpoch();
    }
    // Completed without a connection, so a itself leaves nothing to tear down and disconnects must
    // stay at 0.
    calls[0]->done.complete(NodeSwitchOutcome::plain(false));
    const NodeSwitchOutcome outcome = test::waitFor(std::move(queued));
    test::waitFor(std::move(running));
    EXPECT_EQ(calls.size(), 1u);  // b never reached the manager
    EXPECT_FALSE(outcome.targetConnected);
    EXPECT_TRUE(outcome.failed);
    // Failed but not superseded: no newer connect took b's place, the lifecycle simply ended under
    // it.
    EXPECT_FALSE(outcome.superseded);
    EXPECT_EQ(disconnects, 0);
    if (c.boundedTeardown) --fences().boundedTeardownsInFlight;
    EXPECT_EQ(t.connectsInFlight(), 0);
  }
}

// Here the core did start, but for a sign-in that is over. The tunnel must disconnect it and
// report no connection, and a teardown that throws is logged while the caller still gets an
// ordinary outcome.
TEST_F(TunnelTest, ConnectCompletingAfterSignOutIsTornDown) {
  for (bool teardownFails : {false, true}) {
    SCOPED_TRACE(teardownFails);
    calls.clear();
    lines.clear();
    disconnects = 0;
    disconnectThrows = teardownFails;
    Tunnel& t = tunnel();
    auto pending = request("a");
    test::drainEvents();
    fences().advanceEpoch();  // signed out while the core started
    calls[0]->done.complete(NodeSwitchOutcome::plain(true));
    const NodeSwitchOutcome outcome = test::waitFor(std::move(pending));
    EXPECT_FALSE(outcome.targetConnected);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(logged("[Tunnel] Desktop connect completed after lifecycle change; tearing it down"), 1u);
    // The fragment ends where the exception text begins; the text itself is looked for separately
    // below.
    EXPECT_EQ(logged("[Tunnel] Desktop stale-connect teardown failed: "), teardownFails ? 1u : 0u);
    if (teardownFails) {
      EXPECT_EQ(logged("teardown broke"), 1u);
    }
    EXPECT_FALSE(t.lastConnectedNode());
  }
}

// A connect is superseded as soon as a newer one has been requested, even if that one has not
// started. So a, completed while b waits, gets the superseded outcome although its own core start
// succeeded.
TEST_F(TunnelTest, EarlierGuardedConnectFinishingAfterANewerOneIsSuperseded) {
  Tunnel& t = tunnel();
  auto first = request("a");
  auto second = request("b");
  test::drainEvents();
  calls[0]->done.complete(NodeSwitchOutcome::plain(true));
  const NodeSwitchOutcome outcome = test::waitFor(std::move(first));
  EXPECT_EQ(outcome, NodeSwitchOutcome::supersededOutcome());
  EXPECT_TRUE(outcome.failed && outcome.superseded && outcome.previousRetained && !outcome.targetConnected);
  // It did connect and survived the fences: its node is the tunnel's, until b lands.
  ASSERT_TRUE(t.lastConnectedNode());
  EXPECT_EQ(t.lastConnectedNode()->name(), "a");
  test::drainEvents();
  ASSERT_EQ(calls.size(), 2u);
  calls[1]->done.complete(NodeSwitchOutcome::plain(true));
  EXPECT_EQ(test::waitFor(std::move(second)), NodeSwitchOutcome::plain(true));
  EXPECT_EQ(t.lastConnectedNode()->name(), "b");
}

// An in-place switch that left the data plane unavailable. It returns a fresh, equal value on
// every call, so a test can both feed it in and compare the answer with it.
NodeSwitchOutcome unusableSwitch() {
  NodeSwitchOutcome outcome;
  outcome.switchOutcome = NativeEgressSwitchResult{EgressSwitchStatus::dataPlaneUnavailable, "op-1", 7};
  outcome.failed = true;
  return outcome;
}

// The path is in-place attempt, disconnect, stop wait, then a second connect in full. The caller
// waits through all of it and sees just the outcome of the retry.
TEST_F(TunnelTest, UnusableInPlaceSwitchRetriesThroughAFullReconnectOnceCleanupIsConfirmed) {
  Tunnel& t = tunnel();
  gateAccepts = true;
  disconnectConfirms = false;  // the disconnect leaves cleanup pending; the stop wait confirms it
  auto pending = request("a");
  test::drainEvents();
  calls[0]->done.complete(unusableSwitch());
  test::drainEvents();
  EXPECT_EQ(disconnects, 1);
  // The wait is asked for once, with a limit of 12 seconds, because the disconnect itself returned
  // false.
  EXPECT_EQ(stopWaits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(12)}));
  EXPECT_EQ(logged("[Tunnel] Transactional switch was unavailable but cleanup was confirmed; retrying through a full reconnect"), 1u);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0]->request.inPlace);
  // The gate still accepts at this point, so the retry must set the flag aside; asking the gate
  // again would lead back to the same in-place switch.
  EXPECT_FALSE(calls[1]->request.inPlace);
  EXPECT_NE(calls[1]->request.coreSessionId, calls[0]->request.coreSessionId);
  calls[1]->done.complete(NodeSwitchOutcome::plain(true));
  EXPECT_EQ(test::waitFor(std::move(pending)), NodeSwitchOutcome::plain(true));
  EXPECT_EQ(t.lastConnectedNode()->name(), "a");
}

// When neither the disconnect nor the stop wait confirms the cleanup, a second core start could
// meet the first one, so there is no retry. The recorded message is the session's own error if it
// has one and "cleanup_pending" if it has none.
TEST_F(TunnelTest, UnusableSwitchWithoutConfirmedCleanupRecordsTheFailure) {
  struct Case {
    std::optional<std::string> lastError;
    std::string recorded;
  };
  for (const Case& c : {Case{std::nullopt, "cleanup_pending"}, Case{"core stop timed out", "core stop timed out"}}) {
    SCOPED_TRACE(c.recorded);
    calls.clear();
    Tunnel& t = tunnel();
    gateAccepts = true;
    disconnectConfirms = false;
    stopConfirms = false;
    // Set before the request, to stand for an error the manager already holds when the tunnel
    // looks for something to record.
    t.manager().session.lastErrorMessage = c.lastError;
    auto pending = request("a");
    test::drainEvents();
    calls[0]->done.complete(unusableSwitch());
    const NodeSwitchOutcome outcome = test::waitFor(std::move(pending));
    EXPECT_EQ(outcome, unusableSwitch());  // answered unchanged
    EXPECT_EQ(calls.size(), 1u);           // no retry
    EXPECT_EQ(t.manager().session.lastErrorMessage, c.recorded);
    // The same text goes to the session and to the failure record, so the two cannot tell
    // different stories.
    EXPECT_EQ(failures.current().message, c.recorded);
    EXPECT_EQ(failures.current().state, "failed");
  }
}

// The epoch is still current when the core start completes and moves during the write that
// follows, so this reaches the check after the write. Its log line differs from that of a connect
// found stale on completion.
TEST_F(TunnelTest, LifecycleChangeDuringFinalizationTearsTheSessionDown) {
  // Called for its side effect too: it creates the manager, with recovery marked complete, that
  // the second tunnel below is built over.
  Tunnel& t = tunnel();
  // The selection write is where the lifecycle moves on: a sign-out lands during it.
  TunnelSetup setup;
  setup.manager = &t.manager();
  setup.connectAction = [this](TunnelConnectRequest r) { return scripted(this, std::move(r)); };
  setup.disconnectAction = [this] { return scriptedDisconnect(this); };
  setup.transactionalGate = [](const ServerNode&, RouteMode) { return false; };
  setup.tunnelMode = [] { return TunnelMode::systemProxy; };
  setup.setLastUsedNode = [](const ServerNode&) -> QCoro::Task<bool> {
    ConnectFences::instance().advanceEpoch();
    co_return true;
  };
  Tunnel finalizing(std::move(setup));
  auto pending = finalizing.connect(tunnelNode("a"), std::nullopt, true, RouteMode::rule);
  test::drainEvents();
  calls[0]->done.complete(NodeSwitchOutcome::plain(true));
  const NodeSwitchOutcome outcome = test::waitFor(std::move(pending));
  EXPECT_FALSE(outcome.targetConnected);
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(logged("[Tunnel] Desktop connection lifecycle changed during durable state finalization; tearing it down"), 1u);
  // The node must not be kept as connected although both the core start and the write reported
  // success.
  EXPECT_FALSE(finalizing.lastConnectedNode());
}

// The refusal comes from the fixture's unavailable preflight, so the result is the same on a host
// that does offer TUN. It leaves connect() as an exception and not as an outcome.
TEST_F(TunnelTest, TunModeIsRefusedOnAPlatformWithoutItBeforeAnythingStarts) {
  Tunnel& t = tunnel();
  // The hook reads this field when asked, so changing it after the tunnel is built still counts.
  tunnelMode = TunnelMode::tun;
  try {
    test::waitFor(request("a"));
    ADD_FAILURE() << "TUN connect went through";
  } catch (const UnsupportedError& error) {
    EXPECT_EQ(error.message(), "TUN mode is unavailable on this platform");
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(t.connectsInFlight(), 0);
}

// The preflight is awaited, so a sign-out can land in it. Its success is then worth nothing: the
// connect must end as failed before the core is asked to start.
TEST_F(TunnelTest, LifecycleChangeDuringTheTunPreflightTearsDownAndFails) {
  MirdCore& mird = make("none");
  TunnelSetup setup;
  setup.manager = &mird;
  setup.connectAction = [this](TunnelConnectRequest r) { return scripted(this, std::move(r)); };
  setup.disconnectAction = [this] { return scriptedDisconnect(this); };
  setup.tunnelMode = [] { return TunnelMode::tun; };
  setup.tunPreflight = []() -> QCoro::Task<void> {
    ConnectFences::instance().advanceEpoch();  // signed out while the preflight ran
    co_return;
  };
  Tunnel guarded(std::move(setup));
  const NodeSwitchOutcome outcome = test::waitFor(guarded.connect(tunnelNode("a"), std::nullopt, true, RouteMode::rule));
  EXPECT_EQ(outcome, NodeSwitchOutcome::failedOutcome());
  EXPECT_TRUE(calls.empty());
  // The disconnect runs even though no connect was started.
  EXPECT_EQ(disconnects, 1);
  // The text names Windows although the preflight here is a plain lambda.
  EXPECT_EQ(logged("[Tunnel] Connection lifecycle changed during Windows TUN preflight"), 1u);
}

// The third argument of connect() is false, which marks the request as automatic. The hold turns
// it away with an outcome and a log line, not with an exception.
TEST_F(TunnelTest, AutomaticReconnectIsBlockedByTheEgressFailClosedHold) {
  MirdCore& mird = make("none");
  TunnelSetup setup;
  setup.manager = &mird;
  setup.connectAction = [this](TunnelConnectRequest r) { return scripted(this, std::move(r)); };
  setup.tunnelMode = [] { return TunnelMode::systemProxy; };
  setup.egressFailClosedHold = [] { return true; };
  Tunnel held(std::move(setup));
  const NodeSwitchOutcome outcome = test::waitFor(held.connect(tunnelNode("a"), std::nullopt, false, RouteMode::rule));
  EXPECT_FALSE(outcome.targetConnected);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(logged("[Tunnel] Automatic reconnect blocked by egress fail-closed hold"), 1u);
}

// --- egress recovery ---

TEST_F(TunnelTest, StartUpRecoveryIsAnExclusiveQueuedOperationThatLaterCallersJoin) {
  // Has to come before tunnel(), which would otherwise mark recovery as complete.
  recovered = false;
  Tunnel& t = tunnel();
  auto connecting = request("a");
  test::drainEvents();
  ASSERT_EQ(calls.size(), 1u);
  auto recovery = t.recoverEgress({tunnelNode("a")});
  // Joins the recovery already queued even though it names another node, so both callers get the
  // same answer and one exclusive mark is held for the two of them.
  auto joined = t.recoverEgress({tunnelNode("b")});
  test::drainEvents();
  EXPECT_EQ(t.exclusivePending(), 1);  // queued once, behind the connect
  // The connect queued after it must not overtake it, whatever the gate says.
  auto later = request("c");
  calls[0]->done.complete(NodeSwitchOutcome::plain(false));
  // This manager has no core: recovery cannot be proven, so the app stays closed.
  EXPECT_FALSE(test::waitFor(std::move(recovery)));
  EXPECT_FALSE(test::waitFor(std::move(joined)));
  test::waitFor(std::move(connecting));
  test::drainEvents();
  ASSERT_EQ(calls.size(), 2u);
  calls[1]->done.complete(NodeSwitchOutcome::plain(false));
  test::waitFor(std::move(later));
  EXPECT_EQ(t.exclusivePending(), 0);

  // Complete for this sign-in: answered at once; a running engine never recovers underneath.
  t.manager().egressRecovery().markComplete();
  EXPECT_TRUE(test::waitFor(t.recoverEgress({})));
  // Completion was marked for sign-in 1. At sign-in 2 it no longer answers the call, which leaves
  // the running engine as the reason for the refusal.
  ++login;
  t.manager().session.isRunning = true;
  EXPECT_FALSE(test::waitFor(t.recoverEgress({tunnelNode("a")})));
  t.manager().session.isRunning = false;
}

// The gate accepts in both cases, yet the request must arrive with inPlace false: open recovery
// outranks the gate. The connect itself still goes through, so a user is not locked out by it.
TEST_F(TunnelTest, AConnectWithoutRecoveryRunsAsAnOrderedFullReconnect) {
  struct Case {
    const char* name;
    bool cached;
    // A null pointer means that no extra line is looked for, just the one common to both cases.
    const char* line;
  };
  for (const Case& c : {Case{"nothing cached", false,
                             "[Tunnel] Transactional egress recovery has debt but no cached nodes to resolve it against"},
                        Case{"cached nodes", true, nullptr}}) {
    SCOPED_TRACE(c.name);
    // Takes effect on the first pass, when the tunnel is built. The second pass reuses that tunnel
    // and relies on recovery still being open after a successful full connect.
    recovered = false;
    gateAccepts = true;
    stored.clear();
    cachedNodes = c.cached ? std::vector<ServerNode>{tunnelNode("a")} : std::vector<ServerNode>{};
    calls.clear();
    lines.clear();
    auto pending = request("a");
    test::drainEvents();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0]->request.inPlace);
    calls[0]->done.complete(NodeSwitchOutcome::plain(true));
    EXPECT_TRUE(test::waitFor(std::move(pending)).targetConnected);
    if (c.line) {
      EXPECT_EQ(logged(c.line), 1u);
    }
    EXPECT_EQ(logged("[Tunnel] Transactional egress recovery is not ready; continuing with an ordered full reconnect"), 1u);
  }
}

// Three connects on one tunnel, without clearing calls, so they are calls[0], calls[1] and
// calls[2]. They take the three ways to finish: a full connect, one whose preference write fails,
// and a switch committed in place.
TEST_F(TunnelTest, AFullConnectKeepsTheSelectionAndATransactionalOneIsAcknowledged) {
  Tunnel& t = tunnel();
  auto full = request("a");
  test::drainEvents();
  calls[0]->done.complete(NodeSwitchOutcome::plain(true));
  EXPECT_EQ(test::waitFor(std::move(full)), NodeSwitchOutcome::plain(true));
  EXPECT_EQ(stored, std::vector<std::string>{"a"});
  // No account scope in this test: the durable record is skipped, the connect stands.
  EXPECT_EQ(logged("[MirdCore] Durable selection has no account/device scope; continuing best-effort"), 1u);

  // A failed preference write turns the outcome into a plain success.
  storeSucceeds = false;
  auto unsaved = request("b");
  test::drainEvents();
  // The notice is given so that its loss can be seen: the answer below equals a plain success,
  // without it.
  NodeSwitchOutcome withNotice = NodeSwitchOutcome::appliedWithNotice("degraded");
  calls[1]->done.complete(withNotice);
  EXPECT_EQ(test::waitFor(std::move(unsaved)), NodeSwitchOutcome::plain(true));

  // A committed switch: stored, acknowledged (here the acknowledgement fails: logged, still connected).
  storeSucceeds = true;
  auto switched = request("c");
  test::drainEvents();
  NodeSwitchOutcome committed = NodeSwitchOutcome::plain(true);
  committed.switchOutcome = NativeEgressSwitchResult{EgressSwitchStatus::committedButNotPersisted, "op-9", 12};
  calls[2]->done.complete(committed);
  const NodeSwitchOutcome outcome = test::waitFor(std::move(switched));
  // The answer is rebuilt from the switch result, so it differs from the plain(true) based value
  // that the scripted connect returned.
  EXPECT_EQ(outcome, NodeSwitchOutcome::fromEgressSwitch(*committed.switchOutcome));
  EXPECT_EQ(stored.back(), "c");
  EXPECT_EQ(logged("[Tunnel] Transactional egress ACK failed: "), 1u);
  EXPECT_FALSE(t.manager().egressRecovery().complete());  // the failed acknowledgement closes the gate
}

// --- connect policy ---

TEST_F(TunnelTest, TheSupersessionGuardRunsAStepOnlyWhileItsConnectIsCurrent) {
  struct Case {
    const char* name;
    bool staleBefore;       // superseded before the step
    bool staleDuring;       // superseded while it ran
    bool accepted;          // the accept predicate takes the result
    bool teardownThrows;
    std::optional<int> answer;
    int steps, teardowns, stale, errors;
  };
  for (const Case& c : {
           Case{"current", false, false, true, false, 7, 1, 0, 0, 0},
           Case{"superseded before", true, false, true, false, std::nullopt, 0, 0, 0, 0},
           Case{"superseded during", false, true, true, false, std::nullopt, 1, 1, 1, 0},
           Case{"superseded during, teardown fails", false, true, true, true, std::nullopt, 1, 1, 1, 1},
           Case{"result not accepted", false, true, false, false, 7, 1, 0, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    Tunnel& t = tunnel();
    // Taken before the epoch can move, as a connect would take it, so one advanceEpoch() is enough
    // to make it stale.
    std::uint64_t epoch = fences().connectEpoch;
    if (c.staleBefore) fences().advanceEpoch();
    int steps = 0, teardowns = 0, stale = 0, errors = 0;
    std::function<QCoro::Task<int>()> step = [&]() -> QCoro::Task<int> {
      ++steps;
      if (c.staleDuring) fences().advanceEpoch();
      co_return 7;
    };
    std::function<QCoro::Task<void>()> teardown = [&]() -> QCoro::Task<void> {
      ++teardowns;
      // A failing teardown goes to the error callback and not to the caller, so the row that uses
      // it still expects an empty answer.
      if (c.teardownThrows) throw std::runtime_error("teardown broke");
      co_return;
    };
    const std::optional<int> answer = test::waitFor(t.runConnectStepIfCurrent<int>(
        [&c](const int&) { return c.accepted; }, epoch, step, teardown, [&] { ++stale; },
        [&](std::exception_ptr) { ++errors; }));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(teardowns, c.teardowns);
    EXPECT_EQ(stale, c.stale);
    EXPECT_EQ(errors, c.errors);
  }
  // A bounded teardown in flight counts as superseded.
  ++fences().boundedTeardownsInFlight;
  int teardowns = 0;
  // The epoch passed is the current one, so the teardown count alone makes the check fail. The
  // helper then runs the teardown itself and returns false.
  EXPECT_FALSE(test::waitFor(Tunnel::confirmConnectCurrent(fences(), fences().connectEpoch, [&]() -> QCoro::Task<void> {
    ++teardowns;
    co_return;
  })));
  EXPECT_EQ(teardowns, 1);
  --fences().boundedTeardownsInFlight;
}

// The lifecycle lock stands between queueing and core start. An automatic reconnect waits there
// while the user asks for a connect, and must notice on waking that it is no longer wanted.
TEST_F(TunnelTest, AStaleAutomaticReconnectNeverStartsTheCore) {
  // The tunnel over the manager's own connectWithPolicy: only the core start is scripted.
  MirdCore& mird = make("none");
  int starts = 0;
  mird.setConnectAction([&starts](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> {
    ++starts;
    co_return true;
  });
  TunnelSetup setup;
  // The connect action is left unset on purpose: a scripted one would bypass the policy under
  // test.
  setup.manager = &mird;
  setup.disconnectAction = [this] { return scriptedDisconnect(this); };
  setup.transactionalGate = [](const ServerNode&, RouteMode) { return false; };
  setup.tunnelMode = [] { return TunnelMode::systemProxy; };
  setup.setLastUsedNode = [](const ServerNode&) -> QCoro::Task<bool> { co_return true; };
  Tunnel real(std::move(setup));

  // Must be held before the automatic connect is queued, or that connect would run through to the
  // core start before the user's request exists.
  test::waitFor(mird.acquireLifecycleLock());  // a disconnect is running
  auto automatic = real.connect(tunnelNode("auto"), std::nullopt, false, RouteMode::rule);
  test::drainEvents();
  auto user = real.connect(tunnelNode("user"), "intent-user", true, RouteMode::rule);
  test::drainEvents();
  mird.releaseLifecycleLock();
  const NodeSwitchOutcome stale = test::waitFor(std::move(automatic));
  EXPECT_FALSE(stale.targetConnected);
  EXPECT_EQ(mird.session.lastErrorMessage, "transactional_egress_automatic_reconnect_blocked");
  // Read while the user's connect is still to be waited for, so the 0 belongs to the automatic one
  // and the 1 below to the user's.
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(test::waitFor(std::move(user)).targetConnected);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(real.lastConnectedNode()->name(), "user");
}

TEST_F(TunnelTest, TheRuleMetadataGateRefusesBeforeAnythingStarts) {
  MirdCore& mird = make("none");
  std::vector<std::string> stages;
  TunnelSetup setup;
  setup.manager = &mird;
  setup.connectAction = [this](TunnelConnectRequest r) { return scripted(this, std::move(r)); };
  setup.tunnelMode = [] { return TunnelMode::systemProxy; };
  setup.markStage = [&stages](std::string_view stage) { stages.emplace_back(stage); };
  setup.rulesMetadataGate = []() -> QCoro::Task<void> {
    throw StateError("rule metadata unavailable");
    // Unreachable, but its presence makes the lambda a coroutine. The exception is therefore
    // stored in the task and thrown at the await, as from a real asynchronous gate.
    co_return;
  };
  Tunnel gated(std::move(setup));
  EXPECT_THROW(test::waitFor(gated.connect(tunnelNode("a"), std::nullopt, true, RouteMode::rule)), StateError);
  // The stage is marked before the gate runs, and the list shows that no later stage was reached.
  EXPECT_EQ(stages, std::vector<std::string>{"rules_metadata"});
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(gated.connectsInFlight(), 0);
}

// Linux offers TUN to a process that holds the capability, and never an elevated restart.
TEST_F(TunnelTest, ThisPlatformOffersTunByTheCapabilityWithoutElevation) {
  TunPreflight& preflight = TunPreflight::platform();
  // The expectation is worked out from the rights of the test process itself, so the test holds
  // with the capability and without it.
  EXPECT_EQ(preflight.status(TunnelMode::tun), LinuxTunPreflight::processHoldsNetAdmin() ? WindowsTunPreflightStatus::ready
                                                                                         : WindowsTunPreflightStatus::needsAdmin);
  EXPECT_EQ(preflight.status(TunnelMode::systemProxy), WindowsTunPreflightStatus::notApplicable);
  EXPECT_EQ(test::waitFor(preflight.restartElevated()), ElevatedRestartResult::failed);
}

// The hook is called when the rates are asked for and its values are passed on unaltered: one
// read, one sample.
TEST_F(TunnelTest, TrafficRatesComeFromTheManagersSampler) {
  MirdCore& mird = make("none");
  TunnelSetup setup;
  setup.manager = &mird;
  int samples = 0;
  setup.trafficRates = [&samples] {
    ++samples;
    return TunnelTrafficRates{0.5, 2.25};
  };
  Tunnel sampled(std::move(setup));
  EXPECT_EQ(sampled.trafficRates(), (TunnelTrafficRates{0.5, 2.25}));
  EXPECT_EQ(samples, 1);
  // By default the manager samples: nothing running, nothing moved.
  TunnelSetup plain;
  plain.manager = &mird;
  EXPECT_EQ(Tunnel(std::move(plain)).trafficRates(), TunnelTrafficRates{});
}
// --- end connect policy ---

}  // namespace
}  // namespace kq
