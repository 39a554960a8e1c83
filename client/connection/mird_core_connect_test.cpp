// The connect under the lifecycle lock, over the scripted core, with injected core starts.
#include <stdexcept>

#include <gtest/gtest.h>

#include "client/connection/core_failure.h"
#include "client/connection/mird_core.h"
#include "client/connection/testing/mird_core_fixture.h"

namespace kq {
namespace {

using test::MirdCoreFixture;

ServerNode node(const std::string& name) {
  return ServerNode("198.51.100.7", name, 443, "vless", json::object(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

class MirdCoreConnectTest : public MirdCoreFixture {
 protected:
  MirdCore& core() {
    MirdCore& mird = make();
    mird.setConnectFailures(&failures);
    return mird;
  }
  LastConnectFailure failures{clock};
};

TEST_F(MirdCoreConnectTest, ConnectRunsUnderTheLockAndStartsFromACleanSlate) {
  MirdCore& mird = core();
  mird.session.lastConnectOutcome = NodeSwitchOutcome::plain(true);
  mird.session.connectingNode = node("old");
  mird.session.killSwitchEngagedAtConnect = true;
  mird.setFailClosed(true);
  int attached = 0;
  mird.setManagerListenersAttach([&attached] { ++attached; });
  std::vector<MirdCore::ConnectRequest> seen;
  bool lockedDuring = false;
  mird.setConnectAction([&](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
    seen.push_back(request);
    lockedDuring = mird.lifecycleLockHeld();
    EXPECT_FALSE(mird.session.lastConnectOutcome);
    EXPECT_FALSE(mird.session.connectingNode);
    EXPECT_FALSE(mird.session.killSwitchEngagedAtConnect);
    co_return true;
  });
  const std::int64_t serial = mird.recovery.userDisconnectGeneration;

  const NodeSwitchOutcome outcome =
      test::waitFor(mird.connectWithPolicy(node("a"), true, "intent-1", RouteMode::global, "plomtar-fixed"));
  EXPECT_EQ(outcome, NodeSwitchOutcome::plain(true));
  EXPECT_TRUE(lockedDuring);
  EXPECT_FALSE(mird.lifecycleLockHeld());
  EXPECT_EQ(mird.recovery.userDisconnectGeneration, serial + 1);
  EXPECT_FALSE(mird.recovery.failClosed);
  ASSERT_TRUE(mird.session.requestedNode);
  EXPECT_EQ(mird.session.requestedNode->name(), "a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].inPlace);
  EXPECT_EQ(seen[0].connectionSessionId, "intent-1");
  EXPECT_EQ(seen[0].routeMode, RouteMode::global);
  EXPECT_EQ(seen[0].coreSessionId, "plomtar-fixed");
  EXPECT_EQ(seen[0].epoch, mird.fences().connectEpoch);
  EXPECT_FALSE(seen[0].recovering);
  EXPECT_EQ(failures.current().state, "connected");

  // A second connect makes its own core session id and attaches no listeners again.
  test::waitFor(mird.connectWithPolicy(node("b"), false, std::nullopt, RouteMode::rule));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].coreSessionId.starts_with("plomtar-"));
  EXPECT_GT(seen[1].coreSessionId.size(), std::string("plomtar-").size());
  EXPECT_EQ(attached, 1);
}

TEST_F(MirdCoreConnectTest, TheOutcomeTheConnectStoredWins) {
  MirdCore& mird = core();
  mird.setConnectAction([&mird](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> {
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
    co_return true;
  });
  EXPECT_THROW(test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule)), std::runtime_error);
  EXPECT_FALSE(mird.lifecycleLockHeld());
  // The lock is free for the next one.
  mird.setConnectAction([](const MirdCore::ConnectRequest&) -> QCoro::Task<bool> { co_return false; });
  EXPECT_FALSE(test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule)).targetConnected);
}

TEST_F(MirdCoreConnectTest, AnInternalReconnectKeepsTheSerialAndTheRequestedNode) {
  MirdCore& mird = core();
  mird.session.requestedNode = node("user-choice");
  mird.setFailClosed(true);
  std::vector<MirdCore::ConnectRequest> seen;
  mird.setConnectAction([&seen](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
    seen.push_back(request);
    co_return true;
  });
  const std::int64_t serial = mird.recovery.userDisconnectGeneration;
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
  test::waitFor(mird.acquireLifecycleLock());  // a disconnect holds the lock
  auto waiting = mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule);
  ++mird.fences().userConnectEpoch;  // the user asked for another connect meanwhile
  mird.releaseLifecycleLock();
  const NodeSwitchOutcome outcome = test::waitFor(std::move(waiting));
  EXPECT_EQ(outcome, NodeSwitchOutcome::plain(false));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(mird.session.lastErrorMessage, "transactional_egress_automatic_reconnect_blocked");
  EXPECT_FALSE(mird.lifecycleLockHeld());
}

TEST_F(MirdCoreConnectTest, WithoutACoreStartTheConnectFailsHonestly) {
  MirdCore& mird = core();
  const NodeSwitchOutcome outcome = test::waitFor(mird.connectWithPolicy(node("a"), false, std::nullopt, RouteMode::rule));
  EXPECT_FALSE(outcome.targetConnected);
  EXPECT_FALSE(mird.session.isRunning);
  EXPECT_EQ(mird.session.lastErrorMessage, MirdCore::kConnectUnavailableText);
  EXPECT_EQ(failures.current().state, "failed");
  EXPECT_EQ(failures.current().message, MirdCore::kConnectUnavailableText);
  EXPECT_FALSE(mird.lifecycleLockHeld());
}

TEST_F(MirdCoreConnectTest, TheTransactionalGateRefusesForNow) {
  MirdCore& mird = core();
  EXPECT_FALSE(mird.enqueueTransactionalEgressSwitch(node("a"), RouteMode::rule));
  EXPECT_EQ(logged("[MirdCore] Transactional egress enqueue rejected: engine_not_running"), 1u);
  mird.session.isRunning = true;
  EXPECT_FALSE(mird.enqueueTransactionalEgressSwitch(node("a"), RouteMode::rule));
  EXPECT_EQ(logged("[MirdCore] Transactional egress enqueue rejected: "), 2u);
  mird.session.isRunning = false;
}

}  // namespace
}  // namespace kq
