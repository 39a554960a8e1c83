// The routing hot reload over the scripted core: coalescing, the lifecycle lock, the fences and
// the lane candidate bookkeeping; the reload answers are the core's own (taken, refused, held).
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iostream>

#include "client/connection/mird_core.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/routing/routing_wiring.h"

namespace kq {
namespace {

// With these capabilities a reload gets as far as the core; with kNoReloadCaps it stops at the
// capability check and is marked deferred.
constexpr const char* kReloadCaps =
    R"({"routing":{"schema_version":1,"ip_if_non_match_supported":true,"regex_supported":true,)"
    R"("hot_reload_supported":true},"lane_rule_set":{"schema_version":1}})";
constexpr const char* kNoReloadCaps =
    R"({"routing":{"schema_version":1,"ip_if_non_match_supported":true,"regex_supported":true,)"
    R"("hot_reload_supported":false}})";

// Nodes differ by name only, so two lane plans made with the same name differ just in their rules
// when samePlan compares them.
ServerNode node(const std::string& name) {
  return ServerNode("198.51.100.7", name, 443, "vless", json::object(), std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt);
}

// Makes one exact rule with 443 for each domain; an empty list gives a plan without rules.
LaneSplitPlan lanePlan(const std::string& name, const std::vector<std::string>& domains) {
  std::vector<LaneDownloadRule> rules;
  for (const auto& domain : domains) rules.push_back(LaneDownloadRule{domain, EntryDownloadMatchKind::exact, {443}});
  return LaneSplitPlan(node(name), std::move(rules), true);
}

// Drives a MirdCore against a fake core whose functions are looked up by name. Most hooks read or
// write the fixture's fields when they are called, so a test can change the login, airport or
// candidate in the middle of a reload and then compare what the hooks recorded.
class MirdCoreReloadTest : public test::MirdCoreFixture {
 protected:
  // Builds a core that counts as connected without running a connect. loadRules and buildSection
  // are copied while the hooks are set up, so a test must set them before this call; the other
  // fields may change later.
  MirdCore& connected(const char* caps = kReloadCaps) {
    moreHooks = [this](MirdCoreHooks& hooks) {
      hooks.loginGeneration = [this] { return std::optional<std::int64_t>(login); };
      hooks.currentAirportId = [this] { return airport; };
      hooks.laneReloadDue = [this] { return laneDue; };
      hooks.laneRulesGeneration = [this] { return laneGeneration; };
      hooks.advanceLaneRulesGeneration = [this] { ++laneGeneration; };
      hooks.laneReloadCandidate = [this](bool) { return candidate; };
      hooks.laneRulesApplied = [this](std::uint64_t generation, bool taken) { applied.push_back({generation, taken}); };
      hooks.recordLaneReloadOutcome = [this](const std::string& outcome) { outcomes.push_back(outcome); };
      hooks.recordLaneReloadFailure = [this](const std::string& reason, const std::string& kind) {
        // Stored as one string, so a refusal with code 7 reads "rc_7/core_rejected".
        failures.push_back(reason + "/" + kind);
      };
      hooks.recordLaneDiagnostic = [this](const std::string& reason, const json& details) {
        // Empty details leave the bare reason, as with "reload_kept_split".
        diagnostics.push_back(reason + (details.empty() ? "" : " " + details.dump()));
      };
      if (loadRules) hooks.loadRoutingRules = loadRules;
      if (buildSection) hooks.buildRoutingSection = buildSection;
    };
    MirdCore& mird = make();
    // Starts the fake's reload state afresh, which lets each row of the failure table count its
    // core calls from zero.
    script<void (*)()>("fake_reload_reset")();
    script<void (*)(const char*)>("fake_script_capabilities")(caps);
    // Set by hand, because hotReloadUnderLock answers true without calling the core when no
    // session is running.
    mird.session.isRunning = true;
    return mird;
  }
  // Sets the core's answer; with hold the call stays waiting until releaseReload, which gives a
  // test time to act during the reload.
  void scriptReload(int code, bool hold) { script<void (*)(int, int)>("fake_reload_script")(code, hold); }
  void releaseReload() { script<void (*)()>("fake_reload_release")(); }
  int reloadCalls() { return script<int (*)()>("fake_reload_calls")(); }
  int reloadWaiting() { return script<int (*)()>("fake_reload_waiting")(); }
  json lastReload() { return json::parse(script<const char* (*)()>("fake_reload_last_json")()); }

  void SetUp() override { wireRouting(); }  // node identity, which the plan comparison reads
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : lines) std::cerr << "log: " << line << "\n";
    // Frees a reload still held when an assertion ended the test early, before the base fixture
    // tears down.
    if (make_called_) releaseReload();
    MirdCoreFixture::TearDown();
  }

  std::int64_t login = 4;
  std::string airport = "airport-a";
  bool laneDue = false;
  std::uint64_t laneGeneration = 10;
  std::optional<LaneRulesCandidate> candidate;
  std::function<QCoro::Task<RoutingRulesPack>()> loadRules;
  std::function<json(const RoutingSectionRequest&)> buildSection;
  // One laneRulesApplied call: the generation reported, and whether the candidate's rules were
  // merged into the live plan.
  struct Applied {
    std::uint64_t generation;
    bool taken;
    bool operator==(const Applied&) const = default;
  };
  std::vector<Applied> applied;
  std::vector<std::string> outcomes;
  std::vector<std::string> failures;
  std::vector<std::string> diagnostics;
  // Cleared by the test that builds its core with "none", so that TearDown does not look up the
  // fake's release function there.
  bool make_called_ = true;
};

// The first pass is held in the core while three more requests join it. They leave one request
// flag between them, so the loop makes a second pass and the core sees two calls, not four.
TEST_F(MirdCoreReloadTest, RequestsDuringAReloadMakeExactlyOneMorePass) {
  MirdCore& mird = connected();
  scriptReload(0, true);
  // Set directly because laneDue is false here; without a reason the loop would skip the pass and
  // never reach the core.
  mird.routingReload.routingRulesChanged = true;
  auto first = mird.requestRoutingReload();
  // Waits until the call is really inside the core, so the lock and the running flag are checked
  // during the reload.
  ASSERT_TRUE(test::waitUntil([this] { return reloadWaiting() == 1; }));
  EXPECT_TRUE(mird.lifecycleLockHeld());
  EXPECT_TRUE(mird.routingReload.routingReloadRunning);
  std::vector<QCoro::Task<bool>> joined;
  for (int i = 0; i < 3; ++i) {
    // Set again because the loop cleared it before the first pass; without it the second turn
    // would find no reason to reload.
    mird.routingReload.routingRulesChanged = true;
    joined.push_back(mird.requestRoutingReload());
  }
  // No further release is needed: the second pass has to finish as well before the four tasks can
  // answer.
  releaseReload();
  EXPECT_TRUE(test::waitFor(std::move(first)));
  for (auto& task : joined) EXPECT_TRUE(test::waitFor(std::move(task)));
  EXPECT_EQ(reloadCalls(), 2);
  EXPECT_FALSE(mird.routingReload.routingReloadRunning);
  EXPECT_FALSE(mird.lifecycleLockHeld());
  ASSERT_TRUE(mird.session.acceptedRouting);
  // The snapshot the session keeps must be the very section that was last sent to the core under
  // "R".
  EXPECT_EQ(lastReload().at("R"), *mird.session.acceptedRouting);

  // A later request starts a new loop.
  mird.routingReload.routingRulesChanged = true;
  EXPECT_TRUE(test::waitFor(mird.requestRoutingReload()));
  EXPECT_EQ(reloadCalls(), 3);
}

// The request is made while no session runs and the test itself holds the lock. A check made
// before taking the lock would answer true with no core call; the one call expected at the end
// shows that the session is read afterwards.
TEST_F(MirdCoreReloadTest, AReloadWaitsForTheLifecycleLockAndSeesTheNewSession) {
  MirdCore& mird = connected();
  mird.session.isRunning = false;
  test::waitFor(mird.acquireLifecycleLock());  // a connect is running
  mird.routingReload.routingRulesChanged = true;
  auto reload = mird.requestRoutingReload();
  // Lets pending events run, so the zero below means that the reload is blocked on the lock and
  // not merely unstarted.
  test::drainEvents();
  EXPECT_EQ(reloadCalls(), 0);
  mird.session.isRunning = true;  // the connect brought the session up
  mird.releaseLifecycleLock();
  EXPECT_TRUE(test::waitFor(std::move(reload)));
  EXPECT_EQ(reloadCalls(), 1);
}

// One reload per row, from a connected session with a lane candidate unless the row says otherwise.
TEST_F(MirdCoreReloadTest, EveryFailureKeepsTheLiveTable) {
  // The defaults describe a connected session with a candidate and a core that accepts, so a row
  // names only what differs. An empty line skips the log check.
  struct Row {
    const char* name;
    const char* caps = kReloadCaps;
    bool running = true;
    bool withCandidate = true;
    int coreCode = 0;
    // What goes wrong during the pass: the first two change the login or airport around an await,
    // the last two make the section builder throw.
    enum { none, signOutWhileLoading, airportChangeDuringCall, regexBudget, brokenBuilder } disturbance = none;
    bool result = false;
    int calls = 0;
    const char* line = "";
    std::vector<std::string> outcomes = {};
    std::vector<std::string> failures = {};
    bool deferred = false;
  };
  // Only the row without a session answers true, and only rows that reach the core expect a call.
  // Rows without a candidate expect no outcome and no failure, even where the same error with a
  // candidate records one.
  const std::vector<Row> rows = {
      {.name = "not connected", .running = false, .result = true},
      {.name = "core without routing hot reload", .caps = kNoReloadCaps,
       .line = "[MirdCore] Routing update deferred: loaded core does not advertise routing-only hot reload; active "
               "tunnel is preserved",
       .deferred = true},
      {.name = "sign-out while the rules load", .disturbance = Row::signOutWhileLoading,
       .line = "[MirdCore] Routing hot reload fenced by account/airport change", .outcomes = {"fenced"}},
      {.name = "airport changed during the core call", .disturbance = Row::airportChangeDuringCall, .calls = 1,
       .line = "[MirdCore] Routing reload completed across an account/airport boundary; caller must not publish success",
       .outcomes = {"fenced"}},
      {.name = "core refuses with 7", .coreCode = 7, .calls = 1,
       .line = "[MirdCore] Routing candidate rejected; live table preserved: fake: scripted routing rejection",
       .failures = {"rc_7/core_rejected"}},
      {.name = "core refuses without a candidate", .withCandidate = false, .coreCode = 3, .calls = 1,
       .line = "[MirdCore] Routing candidate rejected; live table preserved: "},
      {.name = "candidate over the regex budget", .disturbance = Row::regexBudget,
       .line = "[MirdCore] Routing candidate not built (routing_regex_budget_exceeded); live table preserved",
       .failures = {"routing_regex_budget_exceeded/build_error"}},
      {.name = "regex budget without a candidate", .withCandidate = false, .disturbance = Row::regexBudget,
       .line = "[MirdCore] Routing-only hot reload failed; live tunnel preserved: routing_regex_budget_exceeded"},
      {.name = "builder breaks", .disturbance = Row::brokenBuilder,
       .line = "[MirdCore] Routing-only hot reload failed; live tunnel preserved: ", .outcomes = {"exception"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    login = 4;
    airport = "airport-a";
    outcomes.clear();
    failures.clear();
    lines.clear();
    candidate.reset();
    // Generation 11 should never reach laneRulesApplied in this table, since no row gets as far as
    // accepting the candidate.
    if (row.withCandidate) candidate = LaneRulesCandidate{lanePlan("lane", {"dl.example"}), "d", lanePlan("lane", {}), 11};
    loadRules = nullptr;
    buildSection = nullptr;
    if (row.disturbance == Row::signOutWhileLoading) {
      // The login goes from 4 to 5 inside the loader, after the pass has noted 4 and before its
      // first comparison, so the core is never called.
      loadRules = [this]() -> QCoro::Task<RoutingRulesPack> {
        ++login;
        co_return RoutingRulesPack{};
      };
    }
    if (row.disturbance == Row::regexBudget) {
      // The same exception serves two rows: with a candidate it is recorded as a build error,
      // without one it is rethrown and logged by hotReloadRoutingOnce.
      buildSection = [](const RoutingSectionRequest&) -> json {
        throw RoutingRegexCapabilityException(std::string(RoutingRegexCapabilityException::kBudgetExceeded), 900,
                                              "download", "server_block");
      };
    }
    if (row.disturbance == Row::brokenBuilder) {
      buildSection = [](const RoutingSectionRequest&) -> json { throw std::runtime_error("builder broke"); };
    }
    // Comes after loadRules and buildSection are chosen for the row, because the hooks copy them
    // at this point.
    MirdCore& mird = connected(row.caps);
    mird.session.isRunning = row.running;
    // A marker no builder produces, so any overwrite of the accepted snapshot shows up in the
    // comparison below.
    const json live = {{"ds", "live"}};
    mird.session.acceptedRouting = live;
    // Only the airport row holds the call, since its change must fall between sending the section
    // and the core's answer.
    scriptReload(row.coreCode, row.disturbance == Row::airportChangeDuringCall);

    // Called directly, past the request loop, so the rows need no change flag and see the answer
    // of exactly one pass.
    auto reload = mird.hotReloadRoutingOnce();
    if (row.disturbance == Row::airportChangeDuringCall) {
      ASSERT_TRUE(test::waitUntil([this] { return reloadWaiting() == 1; }));
      airport = "airport-b";
      releaseReload();
    }
    EXPECT_EQ(test::waitFor(std::move(reload)), row.result);
    EXPECT_EQ(reloadCalls(), row.calls);
    if (*row.line) {
      EXPECT_EQ(logged(row.line), 1u);
    }
    EXPECT_EQ(outcomes, row.outcomes);
    EXPECT_EQ(failures, row.failures);
    EXPECT_EQ(mird.routingUpdateDeferred, row.deferred);
    // Holds for the airport row too, where the core answered 0 but the result belongs to the
    // earlier airport.
    EXPECT_EQ(mird.session.acceptedRouting, live);
    EXPECT_FALSE(mird.lifecycleLockHeld());
    mird.session.isRunning = false;
  }
}

// With no change flag and laneDue false the loop skips its only turn and answers with its initial
// true.
TEST_F(MirdCoreReloadTest, ALaneOnlyRequestWithoutAReadyCandidateReloadsNothing) {
  MirdCore& mird = connected();
  laneDue = false;
  EXPECT_TRUE(test::waitFor(mird.requestRoutingReload()));
  EXPECT_EQ(reloadCalls(), 0);
  // Once the scheduler's plan is due the same request reloads.
  laneDue = true;
  EXPECT_TRUE(test::waitFor(mird.requestRoutingReload()));
  EXPECT_EQ(reloadCalls(), 1);
  EXPECT_EQ(applied, (std::vector<Applied>{{10, false}}));  // no candidate: the noted generation
  // Although the reload was accepted without a merge, "accepted_replaced" is recorded only when a
  // candidate took part.
  EXPECT_TRUE(outcomes.empty());
}

// The live plan equals the candidate's previousPlan at first, so its two rules are merged and its
// own generation 12 is reported. In the second half the live plan is another one, and the
// generation 10 noted by the pass is reported with false.
TEST_F(MirdCoreReloadTest, AnAcceptedCandidateBecomesTheLivePlan) {
  MirdCore& mird = connected();
  mird.lanes.laneState.plan = lanePlan("lane", {"old.example"});
  mird.lanes.laneState.splitActive = true;
  candidate = LaneRulesCandidate{lanePlan("lane", {"new.example", "two.example"}), "0123456789abcdef0123",
                                 lanePlan("lane", {"old.example"}), 12};
  // Stays true for both halves, so each request passes the loop's check without a change flag.
  laneDue = true;
  EXPECT_TRUE(test::waitFor(mird.requestRoutingReload()));
  ASSERT_EQ(reloadCalls(), 1);
  EXPECT_EQ(mird.lanes.laneState.plan->downloadRules, candidate->plan.downloadRules);
  EXPECT_EQ(applied, (std::vector<Applied>{{12, true}}));
  // The 20-character digest is cut to its first 16 characters, and the kept-split note follows
  // because splitActive is set.
  EXPECT_EQ(diagnostics, (std::vector<std::string>{R"(lane_rules_hot_reloaded {"rules":2,"digest":"0123456789abcdef"})",
                                                   "reload_kept_split"}));
  EXPECT_NE(lastReload().at("R").dump().find("new.example"), std::string::npos);

  // The live plan moved on meanwhile: the routing is taken, the candidate's rules are not.
  diagnostics.clear();
  applied.clear();
  mird.lanes.laneState.splitActive = false;
  mird.lanes.laneState.plan = lanePlan("lane", {"elsewhere.example"});
  EXPECT_TRUE(test::waitFor(mird.requestRoutingReload()));
  // The plan set just above must survive, although the core was sent a section built from the
  // candidate.
  EXPECT_EQ(mird.lanes.laneState.plan->downloadRules, lanePlan("lane", {"elsewhere.example"}).downloadRules);
  EXPECT_EQ(applied, (std::vector<Applied>{{10, false}}));
  EXPECT_EQ(outcomes, std::vector<std::string>{"accepted_replaced"});
  EXPECT_TRUE(diagnostics.empty());
}

// laneDue is false, so the rebuild flag alone carries this request to the core. The candidate is
// ready but never asked for, which is why its domain is missing from the section and no outcome is
// recorded.
TEST_F(MirdCoreReloadTest, AFullRebuildIgnoresTheLaneCandidate) {
  MirdCore& mird = connected();
  candidate = LaneRulesCandidate{lanePlan("lane", {"candidate.example"}), "d", lanePlan("lane", {}), 12};
  EXPECT_TRUE(test::waitFor(mird.requestFullRoutingRebuild()));
  EXPECT_EQ(reloadCalls(), 1);
  EXPECT_EQ(lastReload().at("R").dump().find("candidate.example"), std::string::npos);
  // Used up by the pass, so the next lane-only request may use a candidate again.
  EXPECT_FALSE(mird.routingReload.laneRulesChanged);
  EXPECT_TRUE(outcomes.empty());
}

// The generation goes from 10 to 11 before onRoutingRulesChanged returns, while the reload itself
// runs detached and has to be waited for.
TEST_F(MirdCoreReloadTest, ARulesChangeAdvancesTheLaneGenerationAndReloads) {
  MirdCore& mird = connected();
  mird.onRoutingRulesChanged();
  EXPECT_EQ(laneGeneration, 11u);
  ASSERT_TRUE(test::waitUntil([this] { return reloadCalls() == 1; }));
  // The core counts the call before the loop is done, so the loop's end is awaited separately
  // before its flags are read.
  ASSERT_TRUE(test::waitUntil([&mird] { return !mird.routingReload.routingReloadRunning; }));
  EXPECT_FALSE(mird.routingReload.routingRulesChanged);
}

// Calls the wrapper on its own, without a session: -2 comes from its check for the function,
// before anything is sent to the core.
TEST_F(MirdCoreReloadTest, TheWrapperAnswersMinusTwoWithoutTheCoreFunction) {
  MirdCore& mird = make("none");
  EXPECT_EQ(test::waitFor(mird.reloadCoreRouting(R"({"R":{}})")), -2);
  make_called_ = false;
}

}  // namespace
}  // namespace kq
