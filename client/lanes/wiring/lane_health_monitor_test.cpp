// The lane health tick and its decisions over the scripted core and a real entry pool with a
// lane split pool (two members per lane), on one fake clock.
#include "client/lanes/wiring/lane_health_monitor.h"

#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/lanes/entry_endpoints.h"
#include "client/lanes/lane_split.h"
#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/routing/routing_wiring.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Pool = test::EntryPoolFixture;

// The host name fills both of the first two arguments, and the same uuid is passed inside the JSON
// and on its own, so two nodes made here differ by host alone.
ServerNode vless(const std::string& server) {
  return ServerNode(server, server, 443, "vless", Json{{"uuid", "8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"}},
                    std::string("8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"), std::nullopt, std::nullopt, std::nullopt);
}

// One diagnostic as the hook received it. The extras are ordered JSON, whose comparison also looks
// at key order, so expected extras must list their keys in the order the monitor writes them.
struct Record {
  std::string code;
  Json extras;
};

// Cases call start() first, since the pool and the monitor are null until then. After that they
// script the fake core, raise a signal or advance the clock, and read the result from records,
// connects, probed and the core's lane state.
class LaneHealthMonitorTest : public test::MirdCoreFixture {
 protected:
  void SetUp() override { wireRouting(); }

  // A running lane split session of origin.example: dedicated lane on d1, public lane on pub1.
  MirdCore& start(const std::string& secondPublic = "203.0.113.11") {
    // Each diagnostic is appended as it arrives, so codes() gives them in the order they were
    // raised and records.back() is the latest one.
    moreHooks = [this](MirdCoreHooks& hooks) {
      hooks.recordLaneDiagnostic = [this](const std::string& code, const Json& extras) { records.push_back({code, extras}); };
    };
    MirdCore& mird = make();
    EntryPoolParts parts = side.parts();
    // The pool reads the clock that the cases advance, so its back-off and the lane intervals move
    // together.
    parts.clock = &clock;
    // The member is noted before the outcome is chosen, so failed probes count in probed as well.
    // It is taken by value, which gives the coroutine its own copy.
    parts.probeLiveness = [this](ServerNode member) -> QCoro::Task<LivenessProbeOutcome> {
      probed.push_back(member.server());
      // The set is read at each probe, so a case can bring a member back to life halfway through.
      // It starts out empty, which means every probe fails until a case fills it.
      if (alive.contains(member.server())) co_return LivenessProbeOutcome{true, false, std::nullopt, 40, std::nullopt};
      co_return LivenessProbeOutcome{false, false, "target_unreachable", std::nullopt, std::string("dial")};
    };
    pool = std::make_unique<EntryPool>(parts);
    Json answer = Pool::poolAnswer("v1", {Pool::member("203.0.113.1", 40), Pool::member("203.0.113.2", 30),
                                          Pool::member("203.0.113.10", 20), Pool::member(secondPublic, 10)});
    // Two members carry the label d and two the label p, and each type names the other as its
    // fallback. The addresses and ports must match those of the pool answer above for the labels
    // to apply to its members.
    std::string lanes = R"({"v": 1, "unlabelled": "d",
      "types": [{"id": "d", "kind": "dedicated", "fallback": "p"}, {"id": "p", "kind": "public", "fallback": "d"}],
      "download_rules": [{"domain": "dl.example", "match_kind": "suffix", "ports": [443]}],
      "members": {"p1": [{"a": "203.0.113.1", "p": 443, "l": "d"}, {"a": "203.0.113.2", "p": 443, "l": "d"},
                         {"a": "203.0.113.10", "p": 443, "l": "p"}, {"a": "SECOND", "p": 443, "l": "p"}]}})";
    // The placeholder has six characters and must be present: if find() returned npos, replace()
    // would throw. Filling it in before the parse keeps the label on the same address as the
    // pool's fourth member.
    lanes.replace(lanes.find("SECOND"), 6, secondPublic);
    answer["ext"] = {{"lanes", Json::parse(lanes)}};
    // The answer is captured by value, so it outlives start(), and a later refresh gets the same
    // snapshot again.
    side.panel.answer = [answer](const std::string&, const Json&) { return answer; };
    test::waitFor(pool->refresh("timer"));  // a later case finds the snapshot already cached
    const auto readiness = laneSplitReadiness(*pool, origin, side.lanes.reasons);
    // This is an EXPECT because ASSERT macros return without a value and so do not compile in a
    // function that returns a reference.
    EXPECT_EQ(readiness.reason, "split_ready");
    // Both lane nodes are origin with a member's endpoint put in, so the session keeps one node
    // while its lanes dial different addresses.
    const ServerNode dedicated = ServerNode::withEntryEndpoint(origin, *readiness.dedicated);
    const ServerNode publicNode = ServerNode::withEntryEndpoint(origin, *readiness.public_);
    monitor = std::make_unique<LaneHealthMonitor>(mird, *pool, side.lanes.reasons);
    monitor->install();
    // A reconnect is noted and reported as successful without touching the session, so connects
    // shows how many were asked for and to which node.
    mird.setConnectAction([this](const MirdCore::ConnectRequest& request) -> QCoro::Task<bool> {
      connects.push_back(request.node.server());
      co_return true;
    });
    // The session is filled in by hand as a finished connect would leave it. The active and
    // requested nodes are origin, while the effective one is the dialled member; a reconnect is
    // therefore expected to ask for origin.example and not for a member address.
    mird.session.isRunning = true;
    mird.session.activeNode = origin;
    mird.session.requestedNode = origin;
    mird.session.effectiveNode = dedicated;
    mird.session.connectionSessionId = "s1";
    // The connect's lane pin, as the production hook makes it.
    bind(mird, dedicated, LaneSplitPlan(publicNode, {}, false));
    EXPECT_TRUE(mird.lanes.laneState.pinned);
    EXPECT_EQ(mird.lanes.laneState.poolKey, "p1");
    return mird;
  }
  void bind(MirdCore& mird, const ServerNode& dedicated, const LaneSplitPlan& plan) {
    mird.hooks().selectLanePoolEntry(mird.lanes.laneState, dedicated, origin, std::nullopt, true, plan);
  }
  ServerNode at(const std::string& address) const {
    return ServerNode::withEntryEndpoint(origin, EntryAddress{address, 443, 0, false});
  }

  // Hands the signal straight to the monitor, so a case needs neither a running tick nor scripted
  // flows. It waits for the decision to finish, and takes the disconnect generation as it is at
  // the call.
  LaneDecisionOutcome decide(MirdCore& mird, EntryLaneKind lane, const std::string& code) {
    return test::waitFor(monitor->decideLaneSignal(origin, LaneSignal{lane, code}, mird.recovery.userDisconnectGeneration));
  }
  // The scripted answer stays in force for later swaps. An rc of 0 or more is an applied swap and
  // reappears as the number of terminated flows; a negative one comes with an error text.
  void swapAnswer(int rc, const char* error = nullptr) { script<void (*)(int, const char*)>("fake_script_swap")(rc, error); }
  int swaps() { return script<int (*)()>("fake_swaps_returned")(); }
  std::string lastSwapRequest() { return script<const char* (*)()>("fake_last_swap_request")(); }
  // Passing nullopt hands the core a null pointer, which the tick cases use for a tag that has no
  // telemetry.
  void traffic(const char* tag, const std::optional<std::string>& json) {
    script<void (*)(const char*, const char*)>("fake_script_egress_traffic_for")(tag, json ? json->c_str() : nullptr);
  }
  void flows(const Json& list) { script<void (*)(const char*)>("fake_script_flows")(Json{{"flows", list}}.dump().c_str()); }

  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.code);
    return out;
  }
  // Returns the first record with the code, or null if there is none. The pointer goes into the
  // records vector, so it must not be kept across a new diagnostic or a clear().
  const Record* find(const std::string& code) const {
    for (const auto& r : records)
      if (r.code == code) return &r;
    return nullptr;
  }

  static std::string status(const std::string& tag) {
    return Json{{"schema_version", 1}, {"outbound_tag", tag}, {"scope_id", "7"}, {"upload_bytes", 0}, {"download_bytes", 0}}.dump();
  }
  // The flow failed to connect and received nothing. Its close time is one second ahead of the
  // fake clock, so a tick 5 s later sees it as closed 4 s ago.
  Json failedFlow(const std::string& id, const std::string& host) const {
    const auto closed = std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() + 1s).time_since_epoch()).count();
    return Json{{"flow_id", id},   {"record_revision", 1}, {"outbound_tag", "proxy"}, {"target_host", host},
                {"close_reason", "outbound_connect_timeout"}, {"bytes_down", 0}, {"close_unix_ms", closed},
                {"duration_ms", 100}, {"network", "tcp"}};
  }

  const ServerNode origin = vless("origin.example");
  // Members are destroyed in reverse order, so the monitor goes before the pool it refers to, and
  // the pool before the fixture its parts came from.
  test::EntryPoolFixture side;
  std::unique_ptr<EntryPool> pool;
  std::unique_ptr<LaneHealthMonitor> monitor;
  std::vector<Record> records;
  std::vector<std::string> connects;
  std::set<std::string> alive;        // members whose failback probe succeeds
  std::vector<std::string> probed;    // members probed, in order
};

// Runs the same signal against four core answers. Only an applied swap may move the lane; a
// refusal leaves node and timer alone, and an unknown outcome also stops the timer and reconnects.
TEST_F(LaneHealthMonitorTest, EachSwapAnswerLeavesTheLaneAsTheCoreLeftIt) {
  struct Case {
    const char* name;
    int rc;
    const char* error;
    LaneDecisionOutcome outcome;
    std::vector<std::string> codes;
    Json lastExtras;                 // the last record's extras
    const char* dedicatedAfter;      // the dedicated lane's node afterwards
    bool monitorStopped;
  };
  const Json swapped{{"tags", "proxy"}, {"rc", 2}, {"terminated", 2}, {"terminate_displaced", true}};
  // The core_code is the error text after its "swap_outbounds:" prefix, so
  // "swap_outbounds:lane:p0" gives "lane:p0". The rc -5 text has no such prefix, and its extras
  // have no core_code.
  const Case cases[] = {
      {"applied", 2, nullptr, LaneDecisionOutcome::swapped, {"lane_fail_dedicated", "lane_fail_dedicated", "lane_swap_ok"},
       swapped, "203.0.113.2", false},
      {"busy core", -1, "swap_outbounds:busy", LaneDecisionOutcome::noop, {"lane_fail_dedicated", "lane_swap_rejected"},
       {{"tags", "proxy"}, {"rc", -1}, {"terminated", 0}, {"terminate_displaced", true}, {"core_code", "busy"}},
       "203.0.113.1", false},
      {"entry refused, another left", -1, "swap_outbounds:lane:p0", LaneDecisionOutcome::noop,
       {"lane_fail_dedicated", "lane_swap_rejected"},
       {{"tags", "proxy"}, {"rc", -1}, {"terminated", 0}, {"terminate_displaced", true}, {"core_code", "lane:p0"}},
       "203.0.113.1", false},
      {"outcome unknown", -5, "fake: swap failed", LaneDecisionOutcome::reconnectScheduled,
       {"lane_fail_dedicated", "lane_swap_state_unknown"},
       {{"tags", "proxy"}, {"rc", -5}, {"terminated", 0}, {"terminate_displaced", true}}, "203.0.113.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records.clear();
    connects.clear();
    MirdCore& mird = start();
    // The timer must be running before the decision, or finding it inactive afterwards would not
    // show that the decision stopped it.
    mird.startLaneHealthTick();
    ASSERT_TRUE(mird.lanes.laneHealthTimer.active());
    swapAnswer(c.rc, c.error);
    EXPECT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), c.outcome);
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(records.back().extras, c.lastExtras);
    EXPECT_EQ(mird.lanes.laneState.dedicatedNode->server(), c.dedicatedAfter);
    EXPECT_EQ(mird.lanes.laneState.plan->node.server(), "203.0.113.10") << "the public lane stays";
    EXPECT_NE(lastSwapRequest().find("203.0.113.2"), std::string::npos) << "the swap asked for the next member";
    EXPECT_EQ(!mird.lanes.laneHealthTimer.active(), c.monitorStopped);
    if (c.outcome == LaneDecisionOutcome::reconnectScheduled) {
      EXPECT_TRUE(mird.lanes.laneSwapStateUnknown);
      // The decision returns once the reconnect is scheduled, so the connect itself has to be
      // waited for.
      EXPECT_TRUE(test::waitUntil([&] { return !connects.empty(); }));
      EXPECT_EQ(connects, std::vector<std::string>{"origin.example"}) << "one reconnect to the session's node";
    } else {
      EXPECT_TRUE(connects.empty()) << "a swap the core answered needs no reconnect";
    }
  }
}

// The dedicated lane swaps at 0 s, the public lane at 30 s, and the dedicated lane again at 30 s
// because it has run out of members. At 91 s the public lane is past its own interval but has
// nowhere different to go.
TEST_F(LaneHealthMonitorTest, ALaneSwapsOncePerIntervalUnlessItsMembersAreExhausted) {
  MirdCore& mird = start();
  swapAnswer(1);
  ASSERT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  ASSERT_EQ(swaps(), 1);
  clock.advance(30s);
  // The public lane has its own interval.
  records.clear();
  EXPECT_EQ(decide(mird, EntryLaneKind::public_, "lane_fail_public"), LaneDecisionOutcome::swapped);
  EXPECT_EQ(mird.lanes.laneState.plan->node.server(), "203.0.113.11");
  // The dedicated lane's last member failing 30 s after its swap: nothing is left, so it collapses
  // onto the public lane's node inside the interval.
  records.clear();
  EXPECT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  EXPECT_EQ(codes(), (std::vector<std::string>{"lane_fail_dedicated", "lane_collapsed_dedicated", "lane_swap_ok"}));
  // A missing key reads as false here, so the check also fails if the exemption is not recorded at
  // all.
  EXPECT_EQ(records[1].extras.value("interval_exempt", false), true);
  EXPECT_EQ(mird.lanes.laneState.dedicatedNode->server(), "203.0.113.11");
  EXPECT_EQ(swaps(), 3);
  // Both lanes now dial the same node: the public lane's collapse would change nothing.
  clock.advance(61s);
  // The public lane swapped 61 s ago, outside the 60 s interval, so the noop below comes from the
  // identical node and not from the interval.
  records.clear();
  EXPECT_EQ(decide(mird, EntryLaneKind::public_, "lane_fail_public"), LaneDecisionOutcome::noop);
  EXPECT_EQ(codes(), (std::vector<std::string>{"lane_fail_public", "lane_swap_noop_skipped"}));
  EXPECT_EQ(swaps(), 3) << "no core call";
}

TEST_F(LaneHealthMonitorTest, InsideTheIntervalASignalOfALaneWithMembersLeftIsIgnored) {
  MirdCore& mird = start();
  swapAnswer(1);
  ASSERT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  clock.advance(30s);
  // The first member is usable again, so the lane is not exhausted.
  pool->rotation().selectEntry("p1#dedicated", EntryAddress{"203.0.113.1", 443, 40, false});
  records.clear();
  EXPECT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::noop);
  // A signal held back by the interval leaves no trace, not even its own lane_fail code.
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(swaps(), 1);
  EXPECT_EQ(mird.lanes.laneState.dedicatedNode->server(), "203.0.113.2");
}

TEST_F(LaneHealthMonitorTest, ASuppressedLaneAndAnUnbypassableMemberSwapNothing) {
  MirdCore& mird = start("pub2.example");
  swapAnswer(1);
  // With the flag set, the suppression code is recorded in place of the failure code and the
  // decision ends there.
  mird.laneStatus.lane(EntryLaneKind::dedicated).suppressed = true;
  EXPECT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::noop);
  EXPECT_EQ(codes(), std::vector<std::string>{"lane_monitor_suppressed"});
  records.clear();
  // In a TUN session the public lane's next member is a host name: the bypass cannot hold it.
  mird.session.activeMode = TunnelMode::tun;
  // Then, with no member left, the collapse onto the dedicated lane's node waits for a bypass this
  // session cannot confirm.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decide(mird, EntryLaneKind::public_, "lane_fail_public"), LaneDecisionOutcome::noop);
  EXPECT_EQ(swaps(), 0);
  std::vector<std::string> pending;
  for (const auto& r : records)
    if (r.code == "lane_swap_bypass_pending") pending.push_back(r.extras.dump());
  EXPECT_EQ(pending, (std::vector<std::string>{R"({"reason":"unsupported_literal","address":"pub2.example"})",
                                               R"({"reason":"prepare_failed","address":"203.0.113.1"})"}))
      << "once per host";
  // Members are remembered as address, bar and port, the same form the pool uses for its failed
  // keys.
  EXPECT_TRUE(monitor->unsupportedMembers().contains("pub2.example|443"));
  EXPECT_EQ(mird.lanes.laneState.plan->node.server(), "203.0.113.10");
}

// Ticks come every 5 s. The gaps at 5 and 10 s are followed by a good tick at 15 s, so the gaps at
// 20, 25 and 30 s are needed to reach three in a row. Only p2 loses its status, which shows that
// one silent tag is enough for a gap.
TEST_F(LaneHealthMonitorTest, ThreeTicksWithoutTelemetryStopTheMonitorAndAGoodOneResetsTheCount) {
  MirdCore& mird = start();
  traffic("proxy", status("proxy"));
  traffic("p2", std::nullopt);
  mird.startLaneHealthTick();
  clock.advance(10s);
  EXPECT_TRUE(records.empty()) << "two gaps are tolerated";
  traffic("p2", status("p2"));
  clock.advance(5s);
  traffic("p2", std::nullopt);
  clock.advance(10s);
  EXPECT_TRUE(records.empty()) << "the good tick started the count over";
  EXPECT_TRUE(mird.lanes.laneHealthTimer.active());
  clock.advance(5s);
  ASSERT_EQ(codes(), std::vector<std::string>{"lane_monitor_unavailable"});
  EXPECT_EQ(records[0].extras, (Json{{"reason", "telemetry_unavailable"}}));
  EXPECT_FALSE(mird.lanes.laneHealthTimer.active());
  // Six more tick periods pass, so a timer that was still alive would have reported again.
  clock.advance(30s);
  EXPECT_EQ(records.size(), 1u);
}

TEST_F(LaneHealthMonitorTest, ATickWhileALifecycleOperationRunsOnlyDefers) {
  MirdCore& mird = start();
  traffic("proxy", status("proxy"));
  traffic("p2", status("p2"));
  mird.startLaneHealthTick();
  // The lock is taken before the clock moves, so the first tick already finds it held.
  test::waitFor(mird.acquireLifecycleLock());
  clock.advance(5s);
  EXPECT_EQ(codes(), std::vector<std::string>{"lane_swap_deferred_busy"});
  mird.releaseLifecycleLock();
  EXPECT_EQ(swaps(), 0);
}

TEST_F(LaneHealthMonitorTest, FailingFlowsOnTheDedicatedLaneMoveItToItsNextMemberInPlace) {
  MirdCore& mird = start();
  swapAnswer(0);
  traffic("proxy", status("proxy"));
  traffic("p2", status("p2"));
  mird.startLaneHealthTick();
  clock.advance(5s);
  // Three failures over two hosts, as x.example appears twice. They are scripted after the tick at
  // 5 s and dated 6 s, so the tick at 10 s is the first that can see them.
  flows(Json::array({failedFlow("a", "x.example"), failedFlow("b", "y.example"), failedFlow("c", "x.example")}));
  for (int i = 0; i < 3 && swaps() == 0; ++i) {
    clock.advance(5s);
    // Each tick works asynchronously. Waiting for its flag to fall keeps the next clock step from
    // landing on a tick that is still running.
    test::waitUntil([&] { return !mird.lanes.laneHealthTickRunning; });
  }
  ASSERT_EQ(swaps(), 1);
  EXPECT_NE(find("lane_swap_ok"), nullptr);
  EXPECT_EQ(mird.lanes.laneState.dedicatedNode->server(), "203.0.113.2");
  // The pool's rotation has to move along with the lane state, or the next connect would choose
  // the dead member again.
  EXPECT_EQ(pool->laneEntryOf("p1", EntryLaneKind::dedicated)->addr, "203.0.113.2");
  EXPECT_TRUE(connects.empty());
  EXPECT_FALSE(mird.lifecycleLockHeld());
}

TEST_F(LaneHealthMonitorTest, AFailedMemberThatAnswersAgainTakesItsLaneBackInPlaceAfterThreeSuccessesAndTheDwell) {
  MirdCore& mird = start();
  swapAnswer(1);
  ASSERT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  alive = {"203.0.113.1"};
  records.clear();
  int rounds = 0;
  // At most 30 rounds of 31 s, about 15 minutes of fake time. The back-off skips many of them,
  // which is why the probe count is checked separately below.
  while (!find("lane_failback") && rounds++ < 30) {
    clock.advance(31s);
    test::waitFor(mird.probeEntryPoolAfterLiveness(origin));
  }
  ASSERT_NE(find("lane_failback"), nullptr);
  EXPECT_EQ(find("lane_failback")->extras,
            (Json{{"tags", "proxy"}, {"rc", 1}, {"terminated", 1}, {"terminate_displaced", false}}));
  // The count covers the whole loop, so it also shows that no probe was made beyond the three
  // needed.
  EXPECT_EQ(std::count(probed.begin(), probed.end(), "203.0.113.1"), 3) << "three successes, spaced by the back-off";
  EXPECT_EQ(mird.lanes.laneState.dedicatedNode->server(), "203.0.113.1");
  EXPECT_EQ(mird.lanes.laneState.plan->node.server(), "203.0.113.10");
  const Json request = Json::parse(lastSwapRequest());
  EXPECT_EQ(request["terminate_displaced"], false) << "a failback keeps the running transfers";
  EXPECT_EQ(request["connection_session_id"], "s1");
  EXPECT_FALSE(monitor->pendingFailback());
  EXPECT_TRUE(connects.empty()) << "no reconnect";
  // Back on its preferred member, the lane has nothing to fail back to.
  const std::size_t swapsBefore = static_cast<std::size_t>(swaps());
  // Longer than the whole loop above, so neither the swap interval nor the back-off can be what
  // prevents another swap.
  clock.advance(20min);
  test::waitFor(mird.probeEntryPoolAfterLiveness(origin));
  EXPECT_EQ(static_cast<std::size_t>(swaps()), swapsBefore);
}

TEST_F(LaneHealthMonitorTest, AFailbackWaitsForTheSwapIntervalAndAnUnknownSwapStateDefersIt) {
  MirdCore& mird = start();
  swapAnswer(1);
  ASSERT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  // A pending failback found while the lane swapped less than 60 s ago stays pending.
  mird.laneStatus.recordSwap(EntryLaneKind::dedicated, clock.now(), true, LaneSwapKind::disruptive);
  const std::int64_t before = swaps();
  std::map<EntryLaneKind, EntryAddress> members{{EntryLaneKind::dedicated, EntryAddress{"203.0.113.1", 443, 40, false}}};
  // The context names the running session by lane generation, endpoint key and connection id.
  // These must match the session that start() set up for the failback to be applied.
  LaneHealthMonitor::LaneContext context{mird.lanes.laneHealthGeneration, nodeEndpointKey(origin), "s1"};
  // The result is the set of lanes that were moved back. An empty one leaves the failback for a
  // later attempt.
  EXPECT_TRUE(test::waitFor(monitor->applyLaneFailbacks(origin, members, context)).empty());
  EXPECT_EQ(swaps(), before);
  records.clear();
  mird.lanes.laneSwapStateUnknown = true;
  test::waitFor(mird.probeEntryPoolAfterLiveness(origin));
  // The deferral comes before any probing, so no member is contacted while the swap state is
  // unknown.
  EXPECT_EQ(codes(), std::vector<std::string>{"lane_swap_deferred_busy"});
  EXPECT_TRUE(probed.empty());
  mird.lanes.laneSwapStateUnknown = false;
  clock.advance(61s);
  // The same members and context now succeed. Only the clock has moved, so the interval was what
  // held the first attempt back.
  EXPECT_EQ(test::waitFor(monitor->applyLaneFailbacks(origin, members, context)),
            std::set<EntryLaneKind>{EntryLaneKind::dedicated});
  EXPECT_EQ(swaps(), before + 1);
}

TEST_F(LaneHealthMonitorTest, TheConnectPinStartsTheTickAndADurablePinSurvivesAReconnectToThePool) {
  MirdCore& mird = start();
  EXPECT_TRUE(pool->isLaneSplitPool("p1"));
  EXPECT_TRUE(mird.lanes.laneState.splitActive);
  mird.startLaneHealthTick();
  EXPECT_TRUE(mird.lanes.laneHealthTimer.active());
  swapAnswer(1);
  ASSERT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  ASSERT_EQ(pool->laneEntryOf("p1", EntryLaneKind::dedicated)->addr, "203.0.113.2");

  // A reconnect to the same pool keeps the pin and its rotation: the failed member stays failed.
  bind(mird, at("203.0.113.2"), LaneSplitPlan(at("203.0.113.10"), {}, false));
  EXPECT_TRUE(mird.lanes.laneState.pinned);
  EXPECT_EQ(pool->laneEntryOf("p1", EntryLaneKind::dedicated)->addr, "203.0.113.2");
  // Binding again must not wipe the failure marks, or the lane would be offered the member it has
  // just left.
  EXPECT_TRUE(pool->recentlyFailedKeys("p1#dedicated").contains("203.0.113.1|443"));

  // A reset releases the pool's lane keys; without a durable pin the tick does not run.
  mird.resetLaneState();
  EXPECT_FALSE(pool->isLaneSplitPool("p1"));
  mird.startLaneHealthTick();
  EXPECT_FALSE(mird.lanes.laneHealthTimer.active());

  // A public lane node outside the pool's public members binds the plan without a pin.
  bind(mird, at("203.0.113.1"), LaneSplitPlan(at("203.0.113.2"), {}, false));
  EXPECT_TRUE(mird.lanes.laneState.plan);
  EXPECT_FALSE(mird.lanes.laneState.pinned);
  EXPECT_FALSE(pool->isLaneSplitPool("p1"));
}

TEST_F(LaneHealthMonitorTest, ATunLaneSwapBypassesTheNewMemberThroughTheLiveReconcile) {
  MirdCore& mird = start();
  std::vector<std::vector<std::string>> updates;
  mird.hooks().updateTunBypass = [&updates](std::vector<std::string> list) -> QCoro::Task<std::int64_t> {
    updates.push_back(std::move(list));
    co_return 0;
  };
  // These sources give no host name, so the addresses checked below can only come from the session
  // and its lanes.
  mird.hooks().controlPlaneUrls = [] { return std::vector<std::string>{}; };
  mird.hooks().builtInApiEndpoint = [] { return std::string("https://198.51.100.80"); };
  mird.hooks().apiRealityEntries = [] { return std::vector<std::pair<std::string, std::vector<std::string>>>{}; };
  mird.useOwnTunBypassReconcile();
  mird.session.activeMode = TunnelMode::tun;
  mird.session.nativeTunActive = true;
  mird.bypass.beginSession({"203.0.113.1"}, {"203.0.113.1"}, {});
  swapAnswer(1);
  EXPECT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  EXPECT_EQ(find("lane_swap_bypass_pending"), nullptr);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(mird.bypass.bypassList()->contains("203.0.113.2")) << "the new member leaves the tunnel";
  EXPECT_TRUE(mird.bypass.bypassList()->contains("203.0.113.10")) << "so does the public lane's node";
  EXPECT_TRUE(mird.bypass.laneEntryBypass().empty()) << "the swap is done";
  EXPECT_EQ(mird.lanes.laneState.dedicatedNode->server(), "203.0.113.2");
}

TEST_F(LaneHealthMonitorTest, AMemberThatFailsWhileItsFailbackIsPendingIsNoLongerPending) {
  MirdCore& mird = start();
  swapAnswer(1);
  ASSERT_EQ(decide(mird, EntryLaneKind::dedicated, "lane_fail_dedicated"), LaneDecisionOutcome::swapped);
  alive = {"203.0.113.1"};
  // The first member answers again, but the lane keeps having swapped just now: its failback waits.
  for (int round = 0; round < 30 && !monitor->pendingFailback(); ++round) {
    clock.advance(31s);
    // Moving the last swap to the present in every round keeps the interval from running out, so
    // the failback becomes pending instead of being applied.
    mird.laneStatus.lane(EntryLaneKind::dedicated).lastSwapAt = clock.now();
    test::waitFor(mird.probeEntryPoolAfterLiveness(origin));
  }
  ASSERT_TRUE(monitor->pendingFailback());
  ASSERT_TRUE(monitor->pendingFailback()->lanes.contains(EntryLaneKind::dedicated));
  // Nothing else fails it: a member that is not the pending one leaves it alone.
  monitor->clearPendingLaneEntry(origin, EntryLaneKind::dedicated, EntryAddress{"203.0.113.2", 443, 30, false});
  ASSERT_TRUE(monitor->pendingFailback());
  // Dropping the pending entry empties the failback, since this was its one lane. The lane itself
  // is not touched and goes on dialling 203.0.113.2.
  monitor->clearPendingLaneEntry(origin, EntryLaneKind::dedicated, EntryAddress{"203.0.113.1", 443, 40, false});
  EXPECT_FALSE(monitor->pendingFailback());
  EXPECT_EQ(pool->laneEntryOf("p1", EntryLaneKind::dedicated)->addr, "203.0.113.2") << "the lane stays where it dials";
}

}  // namespace
}  // namespace kq
