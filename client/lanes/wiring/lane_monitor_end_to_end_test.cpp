// The lane monitors of a lane split session on the stand-in core, end to end, over the lane
// monitor stack: loopback vmess members, the service's own connect steps, the entry pool hooks,
// the lane health monitor and the lane rules scheduler as the lanes wiring fills them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/lanes/wiring/testing/lane_monitor_stack.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class LaneMonitorEndToEnd : public ::testing::Test, protected test::LaneMonitorStack {
 protected:
  void SetUp() override { ASSERT_EQ(setUp(), ""); }
  void TearDown() override {
    settleLaneServices();
    shutDown();
  }

  // Connected through the first dedicated member, whose server then dies: the first health tick
  // after its third failed flow moves the lane to the next member in place, and the next fetch
  // goes through that member on the same engine.
  void swapAwayFromADeadDedicatedMember() {
    const NodeSwitchOutcome connected = connect();
    ASSERT_TRUE(connected.targetConnected) << allLines();
    ASSERT_TRUE(mird->lanes.laneState.pinned) << allLines();
    ASSERT_TRUE(mird->lanes.laneHealthTimer.active());
    ASSERT_EQ(laneSplitReadiness(*pool, *node, side.lanes.reasons).dedicated->port, serverPort);
    enginePidAtConnect = enginePid();

    // No flow of the lane received anything within the breaker's 20 s window (one that did would
    // vouch for the lane and hold the signal back).
    server.reset();
    for (const char* host : {"a.kq.test", "b.kq.test", "c.kq.test"}) EXPECT_FALSE(fetch(host));
    const auto thirdFailure = side.clock.now();
    const auto wallAtThirdFailure = std::chrono::steady_clock::now();
    EXPECT_LE(ticksUntil([&] { return recorded("lane_swap_ok"); }), 1) << testing::PrintToString(codes()) << "\n" << flows();
    ASSERT_TRUE(recorded("lane_swap_ok"));
    EXPECT_LE(*recordedAt("lane_swap_ok") - thirdFailure, 5s) << "within one health tick";
    EXPECT_EQ(codes().front(), "lane_fail_dedicated");
    EXPECT_EQ(mird->lanes.laneState.dedicatedNode->port(), dedicatedPort2);
    EXPECT_TRUE(fetch("after.kq.test"));
    // Only reported: the real time the tick's core answers, the swap and the fetch took.
    RecordProperty("third_failure_to_next_member_wall_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - wallAtThirdFailure)
                                      .count()));
    EXPECT_TRUE(test::waitUntil([&] { return carried(*dedicated2, "after.kq.test"); }, 5s)) << dedicated2->output();
    EXPECT_EQ(enginePid(), enginePidAtConnect) << "no reconnect";
    EXPECT_FALSE(recorded("lane_swap_state_unknown"));
  }

  int enginePidAtConnect = 0;
};

TEST_F(LaneMonitorEndToEnd, ADeadDedicatedMemberIsSwappedInPlaceForTheNextOne) { swapAwayFromADeadDedicatedMember(); }

// When the dead member answers again, its lane goes back to it in place once its probes
// succeeded three times and the lane's last swap is a minute old; running transfers stay.
TEST_F(LaneMonitorEndToEnd, AReturningDedicatedMemberTakesItsLaneBackInPlace) {
  swapAwayFromADeadDedicatedMember();
  if (HasFatalFailure()) return;
  server = test::startVmessServer(serverPort);
  ASSERT_TRUE(server->ready()) << server->output();
  // The status polls' liveness probes lead to the lane's failback probes.
  pollsUntil([&] { return recorded("lane_failback"); }, 120);
  ASSERT_TRUE(recorded("lane_failback")) << testing::PrintToString(codes()) << "\nprobes " << livenessProbes << "\n"
                                         << allLines();
  EXPECT_EQ(mird->lanes.laneState.dedicatedNode->port(), serverPort);
  EXPECT_TRUE(fetch("back.kq.test"));
  EXPECT_TRUE(test::waitUntil([&] { return carried(*server, "back.kq.test"); }, 5s)) << server->output();
  EXPECT_EQ(enginePid(), enginePidAtConnect) << "no reconnect";
  EXPECT_FALSE(recorded("lane_swap_state_unknown"));
}

// The download rules change while connected: the routing is reloaded in the running engine, and
// the new rules' hosts go through the public lane from then on without a reconnect.
TEST_F(LaneMonitorEndToEnd, NewLaneRulesWhileConnectedAreReloadedWithoutAReconnect) {
  ASSERT_TRUE(connect().targetConnected) << allLines();
  ASSERT_TRUE(mird->lanes.laneState.pinned) << allLines();
  const int enginePidBefore = enginePid();
  download("file.dl.kq.test");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*public1, "file.dl.kq.test", 443); }, 5s)) << public1->output();
  download("file.big.kq.test");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*server, "file.big.kq.test", 443); }, 5s)) << server->output();

  answer["version"] = "v2";
  answer["ext"]["lanes"]["download_rules"].push_back(
      Json{{"domain", "big.kq.test"}, {"match_kind", "suffix"}, {"ports", Json::array({443})}});
  paced(pool->refresh("timer"));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        side.clock.advance(1s);
        return mird->lanes.laneState.plan && mird->lanes.laneState.plan->downloadRules.size() == 2;
      },
      20s))
      << allLines();
  download("next.big.kq.test");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*public1, "next.big.kq.test", 443); }, 5s)) << public1->output();
  EXPECT_FALSE(carried(*server, "next.big.kq.test", 443));
  EXPECT_EQ(enginePid(), enginePidBefore) << "no reconnect";
}

// A pool without lanes: when the entry the session dials dies, three liveness probes in a row
// fail, and the recovery tells the pool, whose rotation moves on, and reconnects through the next
// entry.
TEST_F(LaneMonitorEndToEnd, APlainPoolsDeadEntryIsLeftByTheRecoveryForTheNextEntry) {
  answer["version"] = "v2";
  answer.erase("ext");
  paced(pool->refresh("timer"));
  ASSERT_FALSE(pool->isLaneSplitPool("p1"));
  ASSERT_NE(laneSplitReadiness(*pool, *node, side.lanes.reasons).reason, "split_ready");
  ASSERT_TRUE(connect().targetConnected) << allLines();
  ASSERT_FALSE(mird->lanes.laneState.pinned);
  ASSERT_EQ(mird->session.effectiveNode->port(), serverPort);
  const int enginePidBefore = enginePid();
  EXPECT_TRUE(fetch("before.kq.test"));

  server.reset();
  const auto reconnected = [&] {
    return mird->session.isRunning && !mird->recovery.crashRecoveryActive && enginePid() != enginePidBefore;
  };
  ASSERT_TRUE(pollsUntil(reconnected)) << allLines();
  EXPECT_EQ(logged("In-tunnel liveness probe FAILED"), 3u) << allLines();
  EXPECT_EQ(logged("Tunnel appears stale"), 1u);
  EXPECT_EQ(mird->session.effectiveNode->port(), dedicatedPort2) << allLines();
  EXPECT_TRUE(fetch("after.kq.test"));
  EXPECT_TRUE(test::waitUntil([&] { return carried(*dedicated2, "after.kq.test"); }, 5s)) << dedicated2->output();
}

// A connect made before the pool had lanes runs without a split. When the lanes arrive with a
// published rule set while connected, the rule set service fetches it, and once it is the desired
// one the session reconnects, once, to the same node, now split with the rule set in the core; a
// later snapshot with the same rule set changes nothing.
TEST_F(LaneMonitorEndToEnd, ALateRuleSetReconnectsTheSessionOnceIntoItsSplit) {
  wireLaneRuleSet();
  const Json lanes = answer["ext"]["lanes"];
  answer["version"] = "v0";
  answer.erase("ext");
  paced(pool->refresh("timer"));
  ASSERT_TRUE(connect().targetConnected) << allLines();
  ASSERT_FALSE(mird->lanes.laneState.pinned);
  const int enginePidBefore = enginePid();

  answer["version"] = "v1";
  answer["ext"]["lanes"] = lanes;
  answer["ext"]["lanes"]["rule_set"] = publishRuleSet(1, {"big.kq.test"});
  paced(pool->refresh("timer"));
  const auto split = [&] {
    return latePool->latePool().reconnectCount() == 1 && mird->session.isRunning && !mird->lifecycleLockHeld() &&
           mird->lanes.laneState.pinned;
  };
  ASSERT_TRUE(pacedUntil(split)) << allLines() << testing::PrintToString(side.lanes.journal);
  const int enginePidAfter = enginePid();
  EXPECT_NE(enginePidAfter, enginePidBefore);
  EXPECT_TRUE(mird->lanes.laneRuleSet.has_value());
  download("file.big.kq.test");
  EXPECT_TRUE(test::waitUntil([&] { return carried(*public1, "file.big.kq.test", 443); }, 5s)) << public1->output();

  answer["version"] = "v2";
  paced(pool->refresh("timer"));
  pacedUntil([] { return false; }, 2s);
  EXPECT_EQ(latePool->latePool().reconnectCount(), 1);
  EXPECT_EQ(enginePid(), enginePidAfter) << "one reconnect";
}

}  // namespace
}  // namespace kq
