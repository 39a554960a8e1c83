/*
 * Checks the home screen's records and actions against a root shell run by the test fixture,
 * following an action through the shell to the state read back. The account figures are tested
 * alone, from a table of subscriptions. The shell tests begin with startShell, which adds a rule
 * store over a temporary preferences file to the shell's parts. Time moves through the fixture's
 * pass, whose steps let the detached work go on.
 */
#include "client/shell/root_shell/home_binding.h"

#include <gtest/gtest.h>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/shell/root_shell/testing/root_shell_fixture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace root_shell_test;

TEST(HomeAccountSummary, FromTheShellsSubscription) {
  constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
  constexpr std::int64_t now = 1'741'300'000;  // 2025-03-06
  ShellSubscription running;
  running.planId = 3;
  running.expiresAt = now + 86'400;
  running.upload = GiB;
  running.download = GiB / 2;
  running.total = 10 * GiB;
  // A copy of the running plan that ended one second ago, which is enough to make it inactive.
  ShellSubscription lapsed = running;
  lapsed.expiresAt = now - 1;
  ShellSubscription endless = running;
  // Zero means no end, so this plan is active without a date.
  endless.expiresAt = 0;
  struct Case {
    const char* name;
    std::optional<ShellSubscription> subscription;
    bool dated;
    bool active;
  };
  // The case without a subscription expects an active plan, and planExpired must still be false
  // for it.
  for (const Case& c : {Case{"none loaded", std::nullopt, false, true}, Case{"running", running, true, true},
                        Case{"lapsed", lapsed, true, false}, Case{"never expires", endless, false, true}}) {
    SCOPED_TRACE(c.name);
    const HomeAccountSummary s = homeAccountSummary(c.subscription, now);
    EXPECT_EQ(s.planActive, c.active);
    EXPECT_EQ(s.planExpired(), c.subscription && !c.active);
    if (c.dated) {
      ASSERT_EQ(s.expiryText.size(), 10u) << s.expiryText;
      // Only the year and a separator are compared, because the day depends on the time zone of
      // the machine.
      EXPECT_EQ(s.expiryText.substr(0, 5), "2025-");
      EXPECT_EQ(s.expiryText[7], '-');
    } else {
      EXPECT_EQ(s.expiryText, "");
    }
    if (c.subscription) {
      EXPECT_EQ(s.planId, 3);
      EXPECT_DOUBLE_EQ(s.totalTrafficGb, 10.0);
      EXPECT_DOUBLE_EQ(s.usedTrafficGb, 1.5);
    } else {
      EXPECT_FALSE(s.planId);
      EXPECT_DOUBLE_EQ(s.totalTrafficGb, 0.0);
    }
  }
}

// The rule store over a temporary preferences file; its panel stops knowing the rule actions.
struct RuleStoreWithout {
  // Once a test sets this, each later query fails with code 1004 as an action the panel does not
  // know.
  bool unknownAction = false;
  test::TempDir dir;
  // The order of these members matters: the preferences need the directory's path and the store
  // keeps a pointer to the preferences. Members are built from top to bottom and destroyed in
  // reverse.
  PreferencesStore prefs{dir.file("prefs.json")};
  RuleSubscriptions store;
  explicit RuleStoreWithout(const std::string& airport)
      : store(RuleSubscriptionsDeps{
            .preferences = &prefs,
            .query = [this](std::string, nlohmann::ordered_json) -> QCoro::Task<nlohmann::ordered_json> {
              if (unknownAction) throw EncryptedHttpException({.message = "未知的 Action", .code = 1004});
              co_return nlohmann::ordered_json::object();
            },
            .currentAirportIdOrDefault = [airport] { return airport; },
            .loginGeneration = [] { return std::int64_t{0}; },
            .accountOwnerId = [] { return std::optional<std::string>("u1"); }}) {}
  // The shell's refreshes run detached; their writes, and a load still reading the file on its
  // worker, end before the file goes.
  ~RuleStoreWithout() {
    test::waitUntil([&] { return store.writesPending() == 0 && store.drainsRunning() == 0 && workersInFlight() == 0; });
  }
};

struct HomeBindingTest : Fixture {
  RuleStoreWithout ruleStore{airport};
  RuleSubscriptions& rules = ruleStore.store;
  // Creates the shell with the rule store in its parts and counts its rebuild notices. initState
  // only launches detached work, so queued events are drained before the shell is handed out.
  RootShell& startShell() {
    RootShellParts p = parts();
    p.ruleSubscriptions = &rules;
    shell = std::make_unique<RootShell>(std::move(p));
    shell->onChanged = [this] { ++rebuilds; };
    shell->initState();
    test::drainEvents();
    return *shell;
  }
};

TEST_F(HomeBindingTest, TheScreensActionsDriveTheShellAndItsStateComesBack) {
  RootShell& s = startShell();
  HomeBinding home(s);
  HomeNodeState nodes = home.nodes();
  ASSERT_EQ(nodes.nodeList().size(), 2u);
  EXPECT_EQ(nodes.nodes, s.nodes());  // the shell's own list, not a copy
  ASSERT_TRUE(nodes.selectedNode);
  EXPECT_EQ(nodes.selectedNode->name(), "a");
  EXPECT_TRUE(nodes.ruleModeAllowed);
  EXPECT_FALSE(home.status().connected);

  const HomeActions actions = home.actions();
  const int revision = home.pickerRevision().value();
  // Choosing a node also connects to it: after one second the shell is connected and the last
  // start names "b".
  actions.onSelectNode(nodes.nodeList()[1]);
  pass(1s);
  EXPECT_EQ(s.status(), ShellStatus::connected);
  EXPECT_EQ(home.nodes().selectedNode->name(), "b");
  EXPECT_TRUE(home.status().connected);
  EXPECT_EQ(starts.back(), "b");

  // The one-second tick reaches the screen's sample; the route mode goes to the shell's handler.
  rates = {{1.5, 3.0}};
  pass(1s);
  EXPECT_EQ(home.trafficSamples().value().uploadMbps, s.connection().uploadRate());
  EXPECT_GE(home.trafficSamples().value().elapsedSeconds, 1);
  actions.onRouteModeChanged(RouteMode::global);
  pass(1s);
  EXPECT_EQ(home.nodes().routeMode, RouteMode::global);

  actions.onSearchChanged("hk");
  EXPECT_EQ(home.nodes().searchQuery, "hk");
  s.nodeChoice().setNodes(nodes.nodeList());
  EXPECT_NE(home.pickerRevision().value(), revision);

  actions.onToggleConnection();
  pass(1s);
  EXPECT_EQ(s.status(), ShellStatus::disconnected);
  EXPECT_FALSE(home.status().connected);
}

TEST_F(HomeBindingTest, HistoryAndRoutingRulesOpenTheirSubPagesUnlessTheAirportHasNone) {
  RootShell& s = startShell();
  HomeBinding home(s);
  home.openHistory()();
  EXPECT_EQ(s.subPage(), SubPage::connectionHistory);
  s.closeSubPage();
  // Taken while the airport still offers rules. The later call, after the rejected refresh, must
  // return an empty function instead.
  const auto manage = home.manageRoutingRules();
  ASSERT_TRUE(manage);
  manage();
  EXPECT_EQ(s.subPage(), SubPage::ruleSubscription);
  test::waitFor(rules.refresh());  // joins the shell's own start-up refresh
  // The start-up refresh has to be over by now, or the next refresh could join it and share its
  // success. The rejected query then marks the airport as one without rule subscriptions.
  ruleStore.unknownAction = true;
  test::waitFor(rules.refresh());
  EXPECT_TRUE(rules.unsupportedFor(airport));
  EXPECT_FALSE(home.manageRoutingRules());
}

}  // namespace
}  // namespace kq
