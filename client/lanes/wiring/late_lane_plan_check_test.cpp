// The late lane plan check over the scripted core (its capability document) and a real entry pool
// whose pool serves the session's node with two members per lane: each condition is driven to its
// refusal from a state in which a reconnect would build the split.
#include "client/lanes/wiring/late_lane_plan_check.h"

#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"
#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/routing/routing_wiring.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using Pool = test::EntryPoolFixture;

// The server text also fills the first argument, so two nodes made from different servers differ
// in both.
ServerNode lateVless(const std::string& server) {
  return ServerNode(server, server, 443, "vless", Json{{"uuid", "8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"}},
                    std::string("8f1c1d4e-3a0b-4f5e-9c1d-2b3a4c5d6e7f"), std::nullopt, std::nullopt, std::nullopt);
}

// Declares everything the check needs. Engine version 1 exactly meets the engineMin of 1 that
// SetUp gives the plan, so raising the plan's minimum to 2 is enough for a refusal.
Json capabilities() {
  return Json::parse(R"({"lane_split": {"schema_version": 1, "installed_proxy_tag": "proxy"},
    "routing": {"schema_version": 1, "ip_if_non_match_supported": true, "regex_supported": true},
    "lane_rule_set": {"schema_version": 1, "formats": ["lrb1"], "async_reload": true, "inline_source": true,
                      "engine_version": 1, "memory_relief": false}})");
}

// Erases from a fresh document, so one case's missing key cannot leak into the next.
Json without(const char* key) {
  Json document = capabilities();
  document.erase(key);
  return document;
}

class LateLanePlanCheckTest : public test::MirdCoreFixture {
 public:
  // Builds the state in which the check says yes: a refreshed pool with two lanes, a running
  // session on the origin node, and a plan with a rule set. Each case then spoils one part of it.
  void SetUp() override {
    wireRouting();
    MirdCore& mird = make();
    core = &mird;
    EntryPoolParts parts = side.parts();
    // Replaces the clock from side.parts() with the fixture's own before the pool is built from
    // the parts.
    parts.clock = &clock;
    pool = std::make_unique<EntryPool>(parts);
    Json answer = Pool::poolAnswer("v1", {Pool::member("203.0.113.1", 40), Pool::member("203.0.113.2", 30),
                                          Pool::member("203.0.113.10", 20), Pool::member("203.0.113.11", 10)});
    answer["ext"] = {{"lanes", Json::parse(R"({"v": 1, "unlabelled": "d",
      "types": [{"id": "d", "kind": "dedicated", "fallback": "p"}, {"id": "p", "kind": "public", "fallback": "d"}],
      "download_rules": [{"domain": "dl.example", "match_kind": "suffix", "ports": [443]}],
      "members": {"p1": [{"a": "203.0.113.1", "p": 443, "l": "d"}, {"a": "203.0.113.2", "p": 443, "l": "d"},
                         {"a": "203.0.113.10", "p": 443, "l": "p"}, {"a": "203.0.113.11", "p": 443, "l": "p"}]}})")}};
    // The answer is captured by value because the panel keeps this function after SetUp's local is
    // gone. It has to be in place before the refresh below asks for it.
    side.panel.answer = [answer](const std::string&, const Json&) { return answer; };
    test::waitFor(pool->refresh("timer"));
    mird.session.isRunning = true;
    // Both nodes are set, and the check falls back from the requested to the active one, so the
    // case without a node must clear both.
    mird.session.requestedNode = origin;
    mird.session.activeNode = origin;
    plan.ruleSet = LaneRuleSetDescriptor{};
    plan.ruleSet->generation = 2;
    plan.ruleSet->engineMin = 1;
  }

  // The core's capability document as the connect read it.
  void declare(const Json& document) {
    // Scripting the document is not enough: the check reads only the cached capabilities, so the
    // core has to refresh them too. A failed assertion here ends this helper but not the calling
    // test.
    script<void (*)(const char*)>("fake_script_capabilities")(document.dump().c_str());
    ASSERT_TRUE(core->refreshCapabilities());
  }
  // The context is built anew for each call, and the bundle flag is passed in because it is not
  // part of the session that the cases change.
  bool check(bool bundleActive = false) {
    return lateLanePlanCheck(LateLanePlanContext{*core, *pool, side.lanes.reasons, bundleActive}, plan);
  }

  const ServerNode origin = lateVless("origin.example");
  // Declared before the pool, so it is destroyed after it; the pool is built from this fixture's
  // parts.
  test::EntryPoolFixture side;
  std::unique_ptr<EntryPool> pool;
  EntryLanesPlan plan;
  MirdCore* core = nullptr;
};

// Runs one table of changes, each from the same ready state. The first row changes nothing and
// proves that the starting state passes, without which the refusals would show nothing.
TEST_F(LateLanePlanCheckTest, EachConditionRefusesTheReconnectOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(LateLanePlanCheckTest&)> change;
    bool bundleActive = false;
  };
  NodeSwitchOutcome failedSwitch = NodeSwitchOutcome::failedOutcome();
  // Both switch outcomes need a switchOutcome, since the check ignores a failed or superseded
  // result that has none.
  failedSwitch.switchOutcome = NativeEgressSwitchResult{};
  NodeSwitchOutcome supersededSwitch;
  supersededSwitch.switchOutcome = NativeEgressSwitchResult{};
  supersededSwitch.superseded = true;
  const Case cases[] = {
      {"ready", [](auto&) {}},
      {"no rule set in the plan", [](auto& t) { t.plan.ruleSet.reset(); }},
      {"no node", [](auto& t) { t.core->session.requestedNode.reset(), t.core->session.activeNode.reset(); }},
      {"the session has a lane rule set", [](auto& t) { t.core->lanes.laneRuleSet = Json::object(); }},
      {"the session has a chain exit", [](auto& t) { t.core->session.chainExitActive = true; }},
      {"a swap of unknown outcome", [](auto& t) { t.core->lanes.laneSwapStateUnknown = true; }},
      {"an active policy bundle", [](auto&) {}, true},
      {"a failed egress switch", [failedSwitch](auto& t) { t.core->session.lastConnectOutcome = failedSwitch; }},
      {"a superseded egress switch", [supersededSwitch](auto& t) { t.core->session.lastConnectOutcome = supersededSwitch; }},
      {"no rule set declaration", [](auto& t) { t.declare(without("lane_rule_set")); }},
      {"an engine older than the rule set needs", [](auto& t) { t.plan.ruleSet->engineMin = 2; }},
      {"no routing capability", [](auto& t) { t.declare(without("routing")); }},
      {"the node outside every pool", [](auto& t) { t.core->session.requestedNode = lateVless("elsewhere.example"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session and the plan are copied before the change and put back after it, so the rows do
    // not depend on their order.
    const MirdCore::Session session = core->session;
    const EntryLanesPlan kept = plan;
    // Declared again for every row, because an earlier row may have left the core with a document
    // that lacks a key.
    declare(capabilities());
    c.change(*this);
    // Only the row named "ready" expects true, so renaming it would turn its expectation round.
    EXPECT_EQ(check(c.bundleActive), std::string(c.name) == "ready");
    core->session = session;
    // These two lane fields lie outside the session copy and are reset by hand; a new row that
    // changes another lane field must add its reset here.
    core->lanes.laneRuleSet.reset();
    core->lanes.laneSwapStateUnknown = false;
    plan = kept;
  }
  // A plain connect whose outcome was fine does not stand in the way.
  core->session.lastConnectOutcome = NodeSwitchOutcome::plain(true);
  EXPECT_TRUE(check());
}

}  // namespace
}  // namespace kq
