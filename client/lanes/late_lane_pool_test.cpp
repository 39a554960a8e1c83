// The late entry pool's reconnect over scripted checks on a fake clock.
#include "client/lanes/late_lane_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Scripts what the pool sees and counts what it asks for. The callbacks read the fields at each
// call, so a case can change the connection, the scope or an answer between two steps without
// building a new pool.
class LateLanePoolTest : public ::testing::Test {
 public:  // the cases' set-ups reach the fixture's fields
  // Builds the pool on first use. Clearing pool_ therefore gives the next call a fresh pool with
  // no held plan and no remembered key, while the fixture's counters and log lines stay.
  LateLanePool& pool() {
    if (pool_) return *pool_;
    LateLanePoolSetup setup;
    setup.owner = "MirdCore";
    setup.clock = &clock;
    setup.connectionState = [this] { return state; };
    setup.scopeKey = [this] { return scope; };
    setup.isDesired = [this](LaneRuleSetDescriptor descriptor) -> QCoro::Task<bool> {
      // Thrown inside a coroutine, the error reaches the pool where it awaits the task, within the
      // try block of check.
      if (desiredThrows) throw StateError("state unreadable");
      co_return descriptor.generation == desiredGeneration;
    };
    setup.planCheck = [this](EntryLanesPlan) -> QCoro::Task<bool> {
      ++planChecks;
      co_return splitReady;
    };
    setup.reconnect = [this] {
      ++reconnectCalls;
      return canReconnect;
    };
    setup.log = [this](const std::string& line) { lines.push_back(line); };
    pool_ = std::make_unique<LateLanePool>(std::move(setup));
    return *pool_;
  }
  // The defaults fit the fixture's: scope "scope-a" and generation 3 pass every check, so a case
  // changes only the value it is about.
  static EntryLanesPlan plan(std::int64_t generation = 3, std::string version = "v1", std::string scopeKey = "scope-a") {
    EntryLanesPlan out;
    out.scopeKey = std::move(scopeKey);
    out.snapshotVersion = std::move(version);
    LaneRuleSetDescriptor ruleSet;
    ruleSet.generation = generation;
    ruleSet.rawSha256 = std::string(64, 'a');
    out.ruleSet = ruleSet;
    return out;
  }
  void offer(const EntryLanesPlan& p) {
    pool().onLanesPlan(p);
    // A check first sleeps for 0 ms, so the clock has to move, even by nothing, before it runs.
    clock.advance(0ms);
  }
  std::size_t logged(const std::string& text) const {
    std::size_t n = 0;
    // Compares the whole line, prefix and owner included; each match adds 1.
    for (const auto& line : lines) n += line == "[LateLanePool] MirdCore: " + text;
    return n;
  }

  test::FakeClock clock;
  LateLanePoolConnection state = LateLanePoolConnection::connected;
  std::optional<std::string> scope = "scope-a";
  std::int64_t desiredGeneration = 3;
  bool desiredThrows = false;
  bool splitReady = true;
  bool canReconnect = true;
  int planChecks = 0;
  int reconnectCalls = 0;
  std::vector<std::string> lines;
  // Declared last and so destroyed first, while the clock and the fields its callbacks use still
  // exist.
  std::unique_ptr<LateLanePool> pool_;
};

TEST_F(LateLanePoolTest, ARuleSetThatArrivesWhileConnectedReconnectsOncePerPlanKey) {
  offer(plan());
  EXPECT_EQ(reconnectCalls, 1);
  EXPECT_EQ(logged("reconnecting (reason=late_entry_pool_rule_set, count=1)"), 1u);
  offer(plan());  // the same scope, snapshot version and rule set
  EXPECT_EQ(reconnectCalls, 1);
  EXPECT_EQ(planChecks, 1) << "not eligible: nothing is asked";
  // Without this the plan of generation 4 would stop at isDesired, and the case would not show
  // that a changed rule set makes a new key.
  desiredGeneration = 4;
  offer(plan(4));
  EXPECT_EQ(reconnectCalls, 2);
  offer(plan(4, "v2"));
  EXPECT_EQ(pool().reconnectCount(), 3) << "a new snapshot version may reconnect again";
}

// Each row breaks one condition. Only the throwing check writes a log line; the others must end
// silently.
TEST_F(LateLanePoolTest, APlanThatFailsAnyCheckDoesNothingAndIsNotHeld) {
  struct Case {
    const char* name;
    EntryLanesPlan plan;
    std::function<void(LateLanePoolTest&)> arrange;
    const char* line;
  };
  EntryLanesPlan noRuleSet = plan();
  noRuleSet.ruleSet.reset();
  EntryLanesPlan noSnapshot = plan();
  noSnapshot.carriesSnapshot = false;
  const Case cases[] = {
      {"another data scope", plan(3, "v1", "scope-b"), [](LateLanePoolTest&) {}, nullptr},
      {"no rule set", noRuleSet, [](LateLanePoolTest&) {}, nullptr},
      {"no snapshot", noSnapshot, [](LateLanePoolTest&) {}, nullptr},
      {"not the desired rule set", plan(), [](LateLanePoolTest& t) { t.desiredGeneration = 2; }, nullptr},
      {"no split for the node", plan(), [](LateLanePoolTest& t) { t.splitReady = false; }, nullptr},
      {"a check that throws", plan(), [](LateLanePoolTest& t) { t.desiredThrows = true; }, "check failed (StateError)"},
      {"no session", plan(), [](LateLanePoolTest& t) { t.state = LateLanePoolConnection::idle; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the whole pool, so no state passes from one row to the next. reconnectCalls is not
    // cleared, which makes the expected 0 hold over all rows so far.
    pool_.reset();
    lines.clear();
    state = LateLanePoolConnection::connected;
    desiredGeneration = 3;
    desiredThrows = false;
    splitReady = true;
    c.arrange(*this);
    offer(c.plan);
    EXPECT_EQ(reconnectCalls, 0);
    EXPECT_FALSE(pool().heldPlan());
    if (c.line) {
      EXPECT_EQ(logged(c.line), 1u);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // A later plan that passes every check reconnects.
  pool_.reset();
  state = LateLanePoolConnection::connected;
  desiredGeneration = 3;
  desiredThrows = false;
  splitReady = true;
  offer(plan());
  EXPECT_EQ(reconnectCalls, 1);
}

TEST_F(LateLanePoolTest, APlanHeldWhileTheConnectionSettlesIsExaminedOnceWhenItSettles) {
  state = LateLanePoolConnection::settling;
  offer(plan());
  EXPECT_EQ(logged("connection settling, pool held"), 1u);
  ASSERT_TRUE(pool().heldPlan());
  // A settling connection ends the check at the first eligibility test, before either question is
  // asked.
  EXPECT_EQ(planChecks, 0);
  state = LateLanePoolConnection::connected;
  pool().scheduleRecheck();
  pool().scheduleRecheck();  // one re-examination is queued at most
  // This one step has to cover both the recheck timer and the 0 ms sleep of the check that it
  // starts.
  clock.advance(0ms);
  EXPECT_EQ(planChecks, 1);
  EXPECT_EQ(reconnectCalls, 1);
  EXPECT_FALSE(pool().heldPlan());
  pool().scheduleRecheck();  // nothing held: nothing to do
  clock.advance(0ms);
  EXPECT_EQ(planChecks, 1);
}

TEST_F(LateLanePoolTest, ARefusedReconnectHoldsThePlanAndADisconnectDropsIt) {
  canReconnect = false;
  offer(plan());
  EXPECT_EQ(logged("reconnect busy, pool held"), 1u);
  ASSERT_TRUE(pool().heldPlan());
  // The count rises only when reconnect returns true, whereas reconnectCalls also counts the
  // refused attempt.
  EXPECT_EQ(pool().reconnectCount(), 0);
  canReconnect = true;
  pool().scheduleRecheck();
  clock.advance(0ms);
  EXPECT_EQ(pool().reconnectCount(), 1) << "the held plan went through once the reconnect could start";

  // A check under way when the user disconnects does nothing.
  canReconnect = false;
  // Makes the new plan pass isDesired, so that only the generation raised by reset can stop it.
  // With reconnect refusing, a check that got through would show twice: as a third call and as a
  // held plan.
  desiredGeneration = 5;
  pool().onLanesPlan(plan(5));
  pool().reset();
  clock.advance(0ms);
  // One refused call and one that started; the dropped check adds none.
  EXPECT_EQ(reconnectCalls, 2);
  EXPECT_FALSE(pool().heldPlan());
}

}  // namespace
}  // namespace kq
