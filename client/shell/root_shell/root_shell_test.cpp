/*
 * Checks the root shell's behaviour apart from its live connection: tabs and sub-pages, refreshes
 * and their timers, node and plan loading, revoked access, external links, shell commands and
 * release. The fixture's fakes answer at once, or hold their answers until the test releases them,
 * which lets a test change the airport, the login or the tab while the shell is waiting. Time
 * moves only through the fixture's clock, so delays are checked one millisecond before and exactly
 * at their end. Work queued by an answer may need test::drainEvents() or a wait before its effect
 * can be seen.
 */
#include "client/shell/root_shell/root_shell.h"

#include <gtest/gtest.h>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/routing/rule_blob.h"
#include "client/routing/rules/routing_rules_cache_files.h"
#include "tools/test_support/temp_dir.h"
#include "client/shell/root_shell/testing/root_shell_fixture.h"

namespace kq {
namespace {

using namespace root_shell_test;

using RootShellNavigation = Fixture;

// A switch waits 90 ms before it takes effect: at 89 ms the tab is still 0, one millisecond later
// it is 1. Requests during the pause are dropped, not queued.
TEST_F(RootShellNavigation, TabSwitchPausesNinetyMillisecondsAndIgnoresRequestsMeanwhile) {
  RootShell& s = make();
  // The current tab with no sub-page: nothing at all.
  test::waitFor(s.switchTab(0));
  EXPECT_TRUE(breadcrumbs.empty());
  EXPECT_FALSE(s.switching());

  auto first = s.switchTab(1);
  // Set as soon as the call returns, which is what makes the next request an ignored one.
  EXPECT_TRUE(s.switching());
  test::waitFor(s.switchTab(2));  // ignored during the pause
  clock.advance(89ms);
  EXPECT_EQ(s.tabIndex(), 0);
  clock.advance(1ms);
  test::waitFor(std::move(first));
  EXPECT_EQ(s.tabIndex(), 1);
  EXPECT_FALSE(s.switching());
  // Tab 2 left no breadcrumb, so the ignored request had no effect at all.
  EXPECT_EQ(breadcrumbs, (std::vector<std::string>{"Subscription"}));

  // The current tab while a sub-page is shown closes the sub-page after the pause.
  s.openSubPage(SubPage::orderHistory, "OrderHistory");
  // The tab does not change here, yet the switch is not idle as in the first step, because a
  // sub-page covers the tab.
  auto back = s.switchTab(1);
  clock.advance(90ms);
  test::waitFor(std::move(back));
  EXPECT_EQ(s.subPage(), SubPage::none);
  EXPECT_EQ(s.tabIndex(), 1);
  EXPECT_EQ(breadcrumbs, (std::vector<std::string>{"Subscription", "OrderHistory", "Subscription"}));
  // An index without a name of its own gets a made-up one instead of failing.
  EXPECT_EQ(shellTabName(9), "Tab9");

  // A released shell drops the switch.
  auto late = s.switchTab(3);
  s.release();
  clock.advance(90ms);
  test::waitFor(std::move(late));
  // The pause ended after the release, so the switch to tab 3 was not applied.
  EXPECT_EQ(s.tabIndex(), 1);
}

// Going back asks the registered handlers first. One that returns true has dealt with the action
// and the sub-page stays; only when none does is the sub-page closed, and leaving the checkout
// then reloads the user data.
TEST_F(RootShellNavigation, BackActionAsksInnerViewsFirstAndCheckoutReloadsUserData) {
  RootShell& s = make();
  bool detailOpen = true;
  int id = 0;
  id = SubPageBackHandlers::instance().add([&] {
    if (!detailOpen) return false;
    detailOpen = false;
    // The handler list is shared by the whole process, so the handler takes itself out, here while
    // it is being called. Left in, it would be asked in later tests, after its captured locals are
    // gone.
    SubPageBackHandlers::instance().remove(id);
    return true;
  });
  s.choosePlan(proPlan());
  EXPECT_EQ(s.subPage(), SubPage::checkout);
  s.closeSubPage();  // closes only the inner view
  EXPECT_EQ(s.subPage(), SubPage::checkout);
  EXPECT_FALSE(detailOpen);
  const int before = subscriptionFetch.calls;
  s.closeSubPage();
  test::drainEvents();
  EXPECT_EQ(s.subPage(), SubPage::none);
  // Exactly one reload, caused by the close of the checkout and not by that of the inner view.
  EXPECT_EQ(subscriptionFetch.calls, before + 1);
  EXPECT_TRUE(SubPageBackHandlers::instance().empty());
}

// A purchase starts a series of refresh passes at 0, 4 and 12 s. The fetches go from base + 2 at
// once to base + 3 after 3999 + 1 ms and base + 4 after another 7999 + 1 ms. A second success
// during the series starts none of its own.
TEST_F(RootShellNavigation, PurchaseGoesHomeAndRefreshesAtZeroFourAndTwelveSeconds) {
  RootShell& s = make();
  // Starts from another tab, so that going home is a visible change.
  auto toSubscription = s.switchTab(1);
  clock.advance(90ms);
  test::waitFor(std::move(toSubscription));
  s.choosePlan(proPlan());
  const int base = subscriptionFetch.calls;
  s.onCheckoutSuccess();
  test::drainEvents();
  EXPECT_EQ(s.tabIndex(), 0);
  EXPECT_EQ(s.subPage(), SubPage::none);
  // One refresh pass and the back action's reload at once.
  EXPECT_EQ(subscriptionFetch.calls, base + 2);
  s.onCheckoutSuccess();  // joins the running series
  test::drainEvents();
  clock.advance(3999ms);
  EXPECT_EQ(subscriptionFetch.calls, base + 2);
  clock.advance(1ms);
  EXPECT_EQ(subscriptionFetch.calls, base + 3);
  clock.advance(7999ms);
  EXPECT_EQ(subscriptionFetch.calls, base + 3);
  clock.advance(1ms);
  EXPECT_EQ(subscriptionFetch.calls, base + 4);
  clock.advance(60s);
  // A further minute adds nothing: the series has ended, and the second success has not lengthened
  // it.
  EXPECT_EQ(subscriptionFetch.calls, base + 4);
  // One forced node load for each of the passes; the back action's reload fetches only user data.
  EXPECT_EQ(subscriptions.forcedFetches, 3);
}

using RootShellRefresh = Fixture;

// A change during a pass only marks that another one is needed. The first change starts a pass,
// the two that follow while it is held share one more, which makes base + 2 and not base + 3.
TEST_F(RootShellRefresh, VersionChangesDuringARefreshGiveExactlyOneMorePass) {
  RootShell& s = make();
  s.initState();
  // Lets the start-up's own loads and timers pass, so that they do not count towards `base`.
  clock.advance(1s);
  subscriptionFetch.hold = true;
  const int base = subscriptionFetch.calls;
  ASSERT_TRUE(subscriptions.versionListener);
  subscriptions.versionListener();
  test::drainEvents();
  EXPECT_EQ(subscriptionFetch.calls, base + 1);
  subscriptions.versionListener();
  subscriptions.versionListener();
  // Switched off before the release, so that the follow-up pass gets its answer at once instead of
  // being held too.
  subscriptionFetch.hold = false;
  subscriptionFetch.release(ShellSubscription{});
  test::drainEvents();
  EXPECT_EQ(subscriptionFetch.calls, base + 2);
  EXPECT_TRUE(logged(appLines, "[RootShell] subscription_version changed"));
}

// The real pack store over a temporary support folder holding the cached pack of "air-1", and a
// manifest whose inline lists name the airport that asked.
TEST_F(RootShellRefresh, TheRoutingRulesPackIsLoadedAndFetchedAtStartAndAgainForANewAirport) {
  // Declared before the store that writes into it, so the folder is removed after the store is
  // gone.
  test::TempDir support;
  RoutingRuleLists cached;
  cached.version = "cached";
  cached.airportId = "air-1";
  cached.directDomains = {"cached.cn"};
  // Written before the store exists, so that its first load finds this pack on disk.
  RoutingRulesCacheFiles(support.path()).writeBinary(encodeRoutingRulesBinary(cached));
  std::vector<std::string> asked;  // the airport in force at each manifest request
  RoutingRulesParts rulesParts = RoutingRulesParts::unavailable(clock);
  rulesParts.supportDir = [&support] { return support.path(); };
  rulesParts.sessionToken = []() -> QCoro::Task<std::optional<std::string>> { co_return std::string("t"); };
  rulesParts.airportId = [this] { return airport; };
  rulesParts.loginGeneration = [this] { return generation; };
  rulesParts.geoCaps = []() -> QCoro::Task<Json> { co_return Json::object(); };
  rulesParts.query = [this, &asked](std::string, Json) -> QCoro::Task<Json> {
    // Records the airport at the time of the request, which proves the request was made after the
    // change and not on behalf of the old airport.
    asked.push_back(airport);
    co_return Json{{"format", "json"}, {"version", "live-" + airport}, {"direct_domains", Json::array({"live.cn"})}};
  };
  rulesParts.log = [](const std::string&) {};
  RoutingRules rules(std::move(rulesParts));
  // Waits until the workers are done, then for the pack's writes, and last runs the events these
  // have queued. The pack is looked at only after this, as loading and fetching go on outside the
  // test's own calls.
  auto idle = [&rules] {
    test::waitUntil([] { return workersInFlight() == 0; });
    test::waitFor(rules.writesSettled());
    test::drainEvents();
  };

  RootShellParts p = parts();
  p.routingRules = &rules;
  {
    // The shell uses `rules` through a pointer, so it lives in a scope of its own and is destroyed
    // before it.
    RootShell s(std::move(p));
    s.initState();
    test::drainEvents();
    idle();
    EXPECT_EQ(asked, std::vector<std::string>{"air-1"});
    ASSERT_TRUE(rules.currentPack());
    // The fetched pack has taken the place of the cached one, whose version was "cached".
    EXPECT_EQ(rules.currentPack()->version, "live-air-1");

    // Changed before the shell is told, because the store reads the airport from here as soon as
    // it asks again.
    airport = "air-2";
    s.onAirportConfigChanged("air-2");
    EXPECT_FALSE(rules.currentPack());  // the old scope's pack is gone at once
    test::drainEvents();
    idle();
    EXPECT_EQ(asked, (std::vector<std::string>{"air-1", "air-2"}));
    ASSERT_TRUE(rules.currentPack());
    EXPECT_EQ(rules.currentPack()->version, "live-air-2");
  }
  // Work begun under the shell may still be writing, and must end before the folder is removed.
  idle();
}

// The first check comes after 2 s, the next ones 6 h apart. By 6 h after the third there have been
// five: three scheduled, one manual, and the scheduled one that failed. The failed manual check is
// the sixth, and after the release no more follow.
TEST_F(RootShellRefresh, UpdateChecksAtTwoSecondsThenEverySixHours) {
  RootShell& s = make();
  s.scheduleUpdateCheck();
  clock.advance(1999ms);
  EXPECT_EQ(updates.checks, 0);
  clock.advance(1ms);
  test::drainEvents();
  EXPECT_EQ(updates.checks, 1);
  clock.advance(6h - 1ms);
  EXPECT_EQ(updates.checks, 1);
  clock.advance(1ms);
  EXPECT_EQ(updates.checks, 2);
  clock.advance(6h);
  EXPECT_EQ(updates.checks, 3);
  // The manual check says so when there is nothing new.
  test::waitFor(s.checkForUpdateManually());
  // The scheduled checks before it found nothing new either but gave no notice, so this single
  // entry is the manual one's.
  EXPECT_EQ(infos, (std::vector<std::string>{"Already up to date"}));
  // A check that fails: the scheduled one stays silent, the manual one says it failed, with its code.
  updates.fail = true;
  clock.advance(6h);
  test::drainEvents();
  EXPECT_EQ(updates.checks, 5);
  EXPECT_TRUE(errors.empty()) << errors.front();
  test::waitFor(s.checkForUpdateManually());
  EXPECT_EQ(infos.size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 looks only at the start of the text, so this is a test for the prefix;
  // the code behind it is left open.
  EXPECT_EQ(errors[0].rfind("Check for Updates: Request failed, please try again\nDiagnostic code: ", 0), 0u) << errors[0];
  updates.fail = false;
  s.release();
  clock.advance(6h);
  // Six hours after the release the timer would have been due again, so an unchanged count shows
  // that it was stopped.
  EXPECT_EQ(updates.checks, 6);
}

// An empty first list triggers one forced load 750 ms later: none at 749 ms, one a millisecond
// after. Whether that load brings nodes or stays empty, no second retry follows.
TEST_F(RootShellRefresh, EmptyFirstNodeListIsRetriedOnceWithForceAfter750Milliseconds) {
  struct Case {
    std::vector<ServerNode> retried;
    bool remainsEmpty;
  };
  for (const Case& c : {Case{{}, true}, Case{nodes({"x"}), false}}) {
    appLines.clear();
    subscriptions.fast.immediate = [] { return FastLoadResult{std::vector<ServerNode>{}, false}; };
    // The case is copied into the answer, because the fixture keeps the function after the loop's
    // temporary list is gone.
    subscriptions.fetch.immediate = [c] { return c.retried; };
    // The fake counts on from case to case, so it is set back for the exact counts below.
    subscriptions.forcedFetches = 0;
    RootShell& s = make();
    s.initState();
    test::drainEvents();
    clock.advance(749ms);
    EXPECT_EQ(subscriptions.forcedFetches, 0);
    clock.advance(1ms);
    EXPECT_EQ(subscriptions.forcedFetches, 1);
    EXPECT_EQ(logged(appLines, "[RootShell] Initial node recovery remained empty"), c.remainsEmpty);
    EXPECT_EQ(s.nodes()->empty(), c.remainsEmpty);
    // The durable node restore is not built: the pending reconnect is skipped.
    EXPECT_TRUE(logged(appLines, "[RootShell] Pending reconnect skipped"));
    // Also holds for the case that stays empty: the recovery does not repeat itself.
    clock.advance(10s);
    EXPECT_EQ(subscriptions.forcedFetches, 1);
  }
}

using RootShellNodes = Fixture;

// The node load learns that access has expired and takes the tunnel down before it shows so. A
// disconnect that is confirmed or fails quickly ends at once; a hanging one is given up after 12
// s. In each case nodes and selection are gone, and an extra error appears only if the teardown is
// incomplete.
TEST_F(RootShellNodes, RevokedAccessTakesTheTunnelDownWithinTwoBoundedSteps) {
  struct Case {
    const char* name;
    bool disconnectHangs, stillActive;
    // How long the teardown keeps the error state waiting; zero means it is there without the
    // clock moving.
    std::chrono::milliseconds errorAfter;
    bool incompleteNotice;
  };
  const Case cases[] = {
      {"confirmed", false, false, 0ms, false},
      {"still connected", false, true, 0ms, true},
      {"disconnect hangs", true, false, 12s, true},
  };
  for (const Case& c : cases) {
    warnings.clear();
    errors.clear();
    if (c.disconnectHangs) holdDisconnect.emplace();
    // A disconnect that returns without confirming leaves the tunnel counted as active.
    disconnectConfirms = !c.stillActive;
    // The engine runs; the teardown asks it to stop.
    tunnel();
    mird().session.isRunning = true;
    subscriptions.fast.immediate = [] () -> FastLoadResult { throw SubscriptionAccessException(SubscriptionAccessReason::expired); };
    RootShell& s = make();
    auto load = s.loadNodes();
    test::drainEvents();
    // Only the hanging disconnect still has its teardown open after the drain.
    EXPECT_EQ(fences.boundedTeardownsInFlight, c.errorAfter > 0ms ? 1 : 0) << c.name;
    if (c.errorAfter > 0ms) {
      clock.advance(c.errorAfter - 1ms);
      // At 11,999 ms the wait is not over yet, so the error must not show.
      EXPECT_NE(s.status(), ShellStatus::error) << c.name;
      clock.advance(1ms);
    }
    const NodeLoadResult result = test::waitFor(std::move(load));
    EXPECT_TRUE(result.failed) << c.name;
    EXPECT_EQ(s.status(), ShellStatus::error) << c.name;
    EXPECT_EQ(s.statusText(), "Subscription expired") << c.name;
    EXPECT_TRUE(s.nodes() && s.nodes()->empty()) << c.name;
    EXPECT_FALSE(s.selectedNode()) << c.name;
    EXPECT_TRUE(s.nodeChoice().loadFailed()) << c.name;
    EXPECT_EQ(warnings, (std::vector<std::string>{"Subscription expired"})) << c.name;
    // The user is warned of the expiry in every case, and told separately only when the tunnel may
    // still be up.
    EXPECT_EQ(errors.size(), c.incompleteNotice ? 1u : 0u) << c.name;
    EXPECT_EQ(fences.boundedTeardownsInFlight, 0) << c.name;
    // Lets a held disconnect end, so that it does not reach into the next case.
    releaseDisconnect();
    mird().session.isRunning = false;
  }
  EXPECT_EQ(fences.connectEpoch, 6u);  // two steps per teardown
}

// A load remembers the airport, the login and its own turn when it starts, and compares them again
// when the answer arrives. An answer that no longer fits is dropped without touching what the
// shell shows.
TEST_F(RootShellNodes, SupersededLoadsApplyNothing) {
  // A node load whose airport changed while it waited.
  subscriptions.fast.hold = true;
  RootShell& s = make();
  auto load = s.loadNodes();
  // Comes while the load is held, so the answer released next belongs to an airport no longer in
  // force.
  s.onAirportConfigChanged("air-2");
  subscriptions.fast.release(FastLoadResult{nodes({"a"}), false});
  const NodeLoadResult result = test::waitFor(std::move(load));
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(s.nodes());
  // The dropped load still has to clear its in-progress flag, or later loads would be turned away.
  EXPECT_FALSE(s.nodeChoice().refreshing());

  // Two overlapping user data loads: only the later one applies.
  users.info.hold = true;
  auto older = s.loadUserData();
  auto newer = s.loadUserData();
  // The held calls are answered in the order they were made, so the older load gets this one.
  users.info.release(UserInfo{"old@example.com", "", 100});
  users.info.release(UserInfo{"new@example.com", "", 500});
  EXPECT_FALSE(test::waitFor(std::move(older)).first);
  auto [complete, version] = test::waitFor(std::move(newer));
  EXPECT_TRUE(complete);
  EXPECT_EQ(version, 7);
  ASSERT_TRUE(s.userInfo());
  EXPECT_EQ(s.userInfo()->email, "new@example.com");
  // The account's 500 is in hundredths: 500 / 100 = 5.0.
  EXPECT_DOUBLE_EQ(s.balance(), 5.0);

  // A login change while waiting drops the result as well.
  users.info.hold = true;
  auto stale = s.loadUserData();
  // The login changes while the call is open, without a newer load being started.
  generation = 2;
  users.info.release(UserInfo{"other@example.com", "", 1});
  EXPECT_EQ(test::waitFor(std::move(stale)), (std::pair<bool, std::optional<std::int64_t>>{false, std::nullopt}));
  // The account of the load before is kept, neither replaced nor cleared.
  EXPECT_EQ(s.userInfo()->email, "new@example.com");
}

// Node loads run one at a time. A plain call during a load returns empty-handed, a forced one
// waits its turn and then fetches. The last used node "b" is selected although "a" comes first.
TEST_F(RootShellNodes, LoadsAreSerialisedAndSelectTheLastUsedNode) {
  subscriptions.fast.hold = true;
  lastUsed = "b";
  RootShell& s = make();
  auto running = s.loadNodes();
  // A plain load while one runs returns at once, neither failed nor with nodes.
  const NodeLoadResult plain = test::waitFor(s.loadNodes());
  EXPECT_FALSE(plain.hasNodes);
  EXPECT_FALSE(plain.failed);
  // A forced one waits for the running load and then fetches.
  auto forced = s.loadNodes(std::nullopt, true);
  test::drainEvents();
  // The forced load has been called but must not fetch while the plain one is still open.
  EXPECT_EQ(subscriptions.forcedFetches, 0);
  subscriptions.fast.release(FastLoadResult{nodes({"a", "b", "c"}), false});
  EXPECT_TRUE(test::waitFor(std::move(running)).hasNodes);
  EXPECT_TRUE(test::waitFor(std::move(forced)).hasNodes);
  EXPECT_EQ(subscriptions.forcedFetches, 1);
  ASSERT_TRUE(s.selectedNode());
  EXPECT_EQ(s.selectedNode()->name(), "b");  // kept over the forced list a, b

  // Same nodes in the same order: stored without a rebuild.
  subscriptions.fast.hold = false;
  subscriptions.fast.immediate = [] { return FastLoadResult{nodes({"a", "b"}), false}; };
  test::waitFor(s.loadNodes());
  // Taken after a load of the same list, so the next load brings no change.
  const int before = rebuilds;
  test::waitFor(s.loadNodes());
  EXPECT_EQ(rebuilds - before, 2);  // only the in-progress flag going on and off
  subscriptions.fast.immediate = [] { return FastLoadResult{nodes({"a", "z"}), false}; };
  test::waitFor(s.loadNodes());
  // Twice again for the flag and once for the changed list: 2 + 3 = 5.
  EXPECT_EQ(rebuilds - before, 5);
}

// An expired cache is shown at once while a fetch runs behind it. The fetch replaces the list when
// it arrives, unless a forced load has started since; then its result is discarded, whichever of
// the two answers first.
TEST_F(RootShellNodes, ExpiredCacheShowsCachedNodesAndABackgroundRefreshReplacesThem) {
  subscriptions.fast.immediate = [] { return FastLoadResult{nodes({"old"}), true}; };
  subscriptions.fetch.hold = true;
  RootShell& s = make();
  // Returns with the cached list although the fetch behind it is still held.
  test::waitFor(s.loadNodes());
  EXPECT_EQ(s.nodes()->front().name(), "old");
  subscriptions.fetch.release(nodes({"new1", "new2"}));
  EXPECT_EQ(s.nodes()->size(), 2u);
  EXPECT_TRUE(logged(debugLines, "[RootShellNew] Background refresh completed: 2 nodes"));

  // A forced load in between makes the background result stale.
  test::waitFor(s.loadNodes());
  auto forced = s.loadNodes(std::nullopt, true);
  ASSERT_EQ(subscriptions.fetch.pending.size(), 2u);  // the background fetch, then the forced one
  // Answers the background fetch first. Its three nodes must not appear, even though the forced
  // load has no result yet.
  subscriptions.fetch.release(nodes({"bg1", "bg2", "bg3"}));
  subscriptions.fetch.release(nodes({"forced"}));
  test::waitFor(std::move(forced));
  EXPECT_EQ(s.nodes()->size(), 1u);
  EXPECT_EQ(s.nodes()->front().name(), "forced");
  EXPECT_TRUE(logged(debugLines, "[RootShellNew] Background refresh superseded by forced refresh, discarding 3 nodes"));
}

// For speed of comparison the shell looks at a sample of positions to decide on a rebuild. A
// change between them must still be stored, and the picker is told through its revision, as it
// would otherwise go on showing the old entry.
TEST_F(RootShellNodes, AReloadTheSampleMissesIsStoredAndThePickerShowsItWithoutARebuild) {
  const auto ten = [](const char* second) {
    return nodes({"n0", second, "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"});
  };
  subscriptions.fast.immediate = [&] { return FastLoadResult{ten("n1"), false}; };
  RootShell& s = make();
  test::waitFor(s.loadNodes());
  std::vector<std::int64_t> revisions;
  // Kept in a local, because the subscription ends with this object.
  Subscription listening = s.nodeChoice().pickerRevision().subscribe([&](const std::int64_t& r) { revisions.push_back(r); });
  const int before = rebuilds;
  // Only position 1 changed: the sample (0, 2, 5, 7, 9) does not see it.
  subscriptions.fast.immediate = [&] { return FastLoadResult{ten("replaced"), false}; };
  test::waitFor(s.loadNodes());
  EXPECT_EQ(rebuilds - before, 2);  // the in-progress flag only
  EXPECT_EQ(revisions.size(), 1u);  // the picker reads the list again
  // The list itself holds the new node, whatever the sample said.
  EXPECT_EQ(s.nodes()->at(1).name(), "replaced");
}

// A failed load is recorded, and an answer that ends the session is handed on as well: 2002 asks
// for a new verification, but with the reason "device_removed" it logs out, as 3002 does. In the
// background refresh the hand-over is the same, while the load itself has already succeeded with
// the cached nodes.
TEST_F(RootShellNodes, AFailedLoadIsRecordedAndASessionEndingAnswerGoesToTheSignInGate) {
  struct Case {
    const char* name;
    int code;
    std::optional<std::string> reason;
    bool inBackground;
    std::vector<std::string> handOvers;
  };
  const Case cases[] = {
      {"2002", 2002, std::nullopt, false, {"reverify"}},
      {"3002", 3002, std::nullopt, false, {"logout"}},
      {"2002 device removed", 2002, "device_removed", false, {"logout"}},
      {"not a session end", 500, std::nullopt, false, {}},
      {"2002 in the background refresh", 2002, std::nullopt, true, {"reverify"}},
  };
  for (const auto& c : cases) {
    handOvers.clear();
    EncryptedHttpException::Fields f;
    f.message = "rejected";
    f.code = c.code;
    f.isBusinessError = true;
    f.reason = c.reason;
    // Made once and rethrown by the fake, so the shell meets the same exception on either path.
    const auto error = std::make_exception_ptr(EncryptedHttpException(f));
    if (c.inBackground) {
      subscriptions.fast.immediate = [] { return FastLoadResult{nodes({"cached"}), true}; };
      subscriptions.fetch.immediate = [error]() -> std::vector<ServerNode> { std::rethrow_exception(error); };
    } else {
      subscriptions.fast.immediate = [error]() -> FastLoadResult { std::rethrow_exception(error); };
    }
    RootShell& s = make();
    // The epoch counts on over the cases, so only its growth within this one is compared.
    const std::uint64_t epoch = fences.connectEpoch;
    const NodeLoadResult result = test::waitFor(s.loadNodes());
    test::drainEvents();
    EXPECT_EQ(result.failed, !c.inBackground) << c.name;
    EXPECT_EQ(s.nodeChoice().loadFailed(), !c.inBackground) << c.name;
    EXPECT_EQ(s.nodeChoice().loadErrorCode().has_value(), !c.inBackground) << c.name;
    EXPECT_EQ(handOvers, c.handOvers) << c.name;
    // Each hand-over moves the connect epoch by one, and a plain failure leaves it alone: one for
    // 2002, none for 500.
    EXPECT_EQ(fences.connectEpoch - epoch, c.handOvers.size()) << c.name;
    EXPECT_FALSE(s.nodeChoice().refreshing()) << c.name;
  }
  // The last case left a fetch that throws; this puts an answer with nodes back.
  subscriptions.fetch.immediate = [] { return nodes({"a", "b"}); };
}

// A refresh asked for during a load only waits for that load: no configuration refresh and no
// notice of its own. With nothing running it refreshes the configuration, the account and the
// nodes, and confirms at the end.
TEST_F(RootShellNodes, ARefreshJoinsARunningLoadOrRunsTheConfigurationAccountAndNodesInTurn) {
  subscriptions.fast.hold = true;
  RootShell& s = make();
  auto loading = s.loadNodes();
  auto joining = s.nodeChoice().onRefreshNodes();
  test::drainEvents();
  // Still zero before the load ends, and again after it: the joined refresh does not catch up
  // later.
  EXPECT_EQ(configRefreshes, 0);
  subscriptions.fast.release(FastLoadResult{nodes({"a"}), false});
  test::waitFor(std::move(loading));
  test::waitFor(std::move(joining));
  EXPECT_EQ(configRefreshes, 0);
  EXPECT_TRUE(successes.empty());

  subscriptions.fast.hold = false;
  const int userLoads = users.info.calls;
  test::waitFor(s.nodeChoice().onRefreshNodes());
  EXPECT_EQ(configRefreshes, 1);
  EXPECT_EQ(users.info.calls, userLoads + 1);
  EXPECT_EQ(subscriptions.forcedFetches, 1);  // the refresh's own load, not waiting for itself
  EXPECT_FALSE(s.nodeChoice().refreshing());
  EXPECT_EQ(s.nodes()->size(), 2u);
  EXPECT_EQ(successes, std::vector<std::string>{"Node list refreshed"});
}

TEST_F(RootShellNodes, AForcedLoadDuringARunningOneAsksTheReloadLoopForOneMorePass) {
  subscriptions.fast.hold = true;
  RootShell& s = make();
  auto plain = s.loadNodes();
  // Counts subscription fetches, of which each pass makes one.
  const int userLoads = subscriptionFetch.calls;
  auto refresh = s.requestRefresh();  // its pass's forced load finds the plain one running
  test::drainEvents();
  subscriptions.fast.release(FastLoadResult{nodes({"a"}), false});
  test::waitFor(std::move(plain));
  test::waitFor(std::move(refresh));
  // The pass that met the running load, and one more after it.
  EXPECT_EQ(subscriptionFetch.calls, userLoads + 2);
  // Both passes ended in a forced fetch, so the one that had to wait was not lost.
  EXPECT_EQ(subscriptions.forcedFetches, 2);
}

// A missing field is allowed and a missing id reads as 0, but a field of the wrong type fails the
// entry: the text "3" does not pass for the number 3.
TEST(RootShellPlans, LenientPlanReading) {
  struct Case {
    Json item;
    bool fails;
    std::int64_t id;
  };
  const Case cases[] = {
      {Json{{"id", 3}, {"name", "Basic"}, {"month_price", 100}}, false, 3},
      {Json{{"name", "No id"}}, false, 0},
      {Json{{"id", "3"}, {"name", "Basic"}}, true, 0},
      {Json{{"id", 3}, {"name", 5}}, true, 0},
      {Json{{"id", 3}, {"year_price", "9"}}, true, 0},
      {Json{{"id", 3}, {"content", Json::array()}}, true, 0},
  };
  for (const auto& c : cases) {
    if (c.fails) {
      EXPECT_THROW(planFromJsonLenient(c.item), FormatException) << c.item.dump();
    } else {
      EXPECT_EQ(planFromJsonLenient(c.item).id, c.id) << c.item.dump();
    }
  }
  // The list keeps the panel's order; one unreadable entry fails it whole.
  const std::vector<Plan> plans = readPlanList({Json{{"id", 2}, {"name", "B"}}, Json{{"id", 1}, {"name", "A"}}});
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].name, "B");
  EXPECT_EQ(plans[1].id, 1);
  EXPECT_THROW(readPlanList({Json{{"id", 1}}, Json{{"id", "x"}}}), FormatException);
  EXPECT_TRUE(readPlanList({}).empty());
  // Text is trimmed and blank text counts as none. Other values come back as their JSON text, so
  // [1] gives "[1]" and 5 gives "5", while null gives nothing.
  EXPECT_EQ(textOrJson(Json("  x ")), "x");
  EXPECT_EQ(textOrJson(Json("  ")), std::nullopt);
  EXPECT_EQ(textOrJson(Json::array({1})), "[1]");
  EXPECT_EQ(textOrJson(Json(5)), "5");
  EXPECT_EQ(textOrJson(Json()), std::nullopt);
}

TEST_F(RootShellNodes, PlanLoadFailureShowsFailedStateAndRetriesOnNextLoad) {
  // An entry with an unreadable id, which fails the whole list.
  planAnswer = Json{{"items", Json::array({Json{{"id", "bad"}}})}};
  RootShell& s = make();
  test::waitFor(s.loadUserData());
  // Ready means that the load has ended, not that it went well; the failure is a state of its own.
  EXPECT_TRUE(s.plansReady());
  EXPECT_TRUE(s.plansFailed());
  // An entry that is no object is skipped, unlike an object with a bad field, so one plan remains.
  planAnswer = Json{{"items", Json::array({Json{{"id", 2}, {"name", "Ok"}}, "not a map"})}};
  test::waitFor(s.loadUserData());
  EXPECT_FALSE(s.plansFailed());
  ASSERT_EQ(s.plans().size(), 1u);
  EXPECT_EQ(s.plans()[0].name, "Ok");
  test::waitFor(s.loadUserData());
  // The failed load was tried again and the good one was kept: three loads of the user data, two
  // plan queries.
  EXPECT_EQ(planQueries, 2);  // fetched once they are ready
  planAnswer = Json{{"items", "nope"}};
}

// Fails in two ways: openExternal() answers false, openDefault() throws. A caller has to take both
// as a reason to try the next way.
struct FakeLauncher : UrlLauncher {
  bool external = false, fallback = false;
  std::vector<std::string> opened;
  QCoro::Task<bool> openExternal(std::string url) override {
    opened.push_back("external " + url);
    co_return external;
  }
  QCoro::Task<bool> openDefault(std::string url) override {
    opened.push_back("default " + url);
    if (!fallback) throw std::runtime_error("no handler");
    co_return true;
  }
};

// A refused address never reaches the launcher. The others are tried externally, then with the
// default handler, then with the last resort, and the first success ends the row. With both
// launcher ways failing, the last resort's exit code decides: 0 counts as opened, 3 does not.
TEST(OpenExternalUrl, RefusesPlainAndLocalAddressesAndFallsBackInOrder) {
  struct Case {
    const char* url;
    bool external, fallback;
    int lastResortCode;
    bool opened;
    // 0 for a refused address, 1 if the external way worked, 2 if the default handler was asked
    // too.
    std::size_t launcherCalls;
    bool lastResortRan;
  };
  const Case cases[] = {
      {"http://example.com/", true, true, 0, false, 0, false},
      {"https://localhost/x", true, true, 0, false, 0, false},
      {"https://127.0.0.1/", true, true, 0, false, 0, false},
      {"https://10.0.0.1/", true, true, 0, false, 0, false},
      {"https://192.168.4.2/", true, true, 0, false, 0, false},
      {"https://LOCALHOST/", true, true, 0, false, 0, false},
      {"not a url", true, true, 0, false, 0, false},
      {"https://172.16.0.1/", true, false, 0, true, 1, false},
      {"https://example.com/help", false, true, 0, true, 2, false},
      {"https://example.com/help", false, false, 0, true, 2, true},
      {"https://example.com/help", false, false, 3, false, 2, true},
  };
  for (const auto& c : cases) {
    FakeLauncher launcher;
    launcher.external = c.external;
    launcher.fallback = c.fallback;
    std::vector<std::string> lastResort;
    const bool opened = test::waitFor(openExternalUrl(
        c.url, launcher,
        [&](std::string url) -> QCoro::Task<int> {
          lastResort.push_back(url);
          co_return c.lastResortCode;
        },
        {}));
    EXPECT_EQ(opened, c.opened) << c.url;
    EXPECT_EQ(launcher.opened.size(), c.launcherCalls) << c.url;
    EXPECT_EQ(!lastResort.empty(), c.lastResortRan) << c.url;
  }
}

// Whether rule mode is blocked depends on the tunnel mode and on the last probe's answer. Under
// the system proxy it is free; under TUN it stays blocked until a probe has said yes, so no answer
// counts as no.
TEST_F(RootShellNodes, RuleModeIsBlockedUnderTunUntilTheProbeReportsSupport) {
  bool supported = false;
  RootShellParts p = parts();
  // Reads `supported` at each probe, so the test can change the answer while the shell lives.
  p.connection.hooks.probeTunRuleRouting = [&]() -> QCoro::Task<bool> { co_return supported; };
  RootShell s(std::move(p));
  storedMode = TunnelMode::systemProxy;
  EXPECT_FALSE(s.isRuleModeBlocked());
  storedMode = TunnelMode::tun;
  EXPECT_TRUE(s.isRuleModeBlocked());  // no probe before the start
  s.initState();
  test::drainEvents();
  EXPECT_TRUE(s.isRuleModeBlocked());
  // With rule mode blocked, the start has put global in force.
  EXPECT_EQ(s.routeModeController().routeMode(), RouteMode::global);
  supported = true;
  // Old enough for the first answer to be read again; the question that finds it stale only starts
  // the new probe, and its result shows after the drain.
  clock.advance(15s);
  (void)s.isRuleModeBlocked();  // stale: starts a read
  test::drainEvents();
  EXPECT_FALSE(s.isRuleModeBlocked());
  // The route controller takes the stored mode again, which support now allows.
  s.routeModeController().syncFromSettings();
  EXPECT_EQ(s.routeModeController().routeMode(), RouteMode::rule);
}

// Posts each command to a shell of its own and checks that it has its one effect and no other.
// After the release the same command is posted again and must do nothing.
TEST_F(RootShellNavigation, ShellCommandsOpenSettingsToggleOrShowTheWindow) {
  struct Case {
    ShellCommand command;
    std::size_t toggles;
    int shows;
    bool settings;
  };
  for (const Case& c : {Case{ShellCommand::openNetworkSettings, 0, 0, true}, Case{ShellCommand::toggleConnection, 1, 0, false},
                        Case{ShellCommand::showWindow, 0, 1, false}}) {
    // Declared before the shell, which listens on it, and so destroyed after it.
    ShellCommandBus bus;
    int shows = 0;
    RootShellParts p = parts();
    p.commands = &bus;
    p.showWindow = [&] { ++shows; };
    breadcrumbs.clear();
    starts.clear();
    // A connect that fails: the shell shows it and stays up.
    startPlan.assign({Start::fail});
    RootShell s(std::move(p));
    s.initState();
    bus.post(c.command);
    pass(1s);
    EXPECT_EQ(starts.size(), c.toggles) << enumName(c.command);
    EXPECT_EQ(shows, c.shows) << enumName(c.command);
    // Index 5 is the settings tab; the other commands leave the shell on its first tab.
    EXPECT_EQ(s.tabIndex() == 5, c.settings) << enumName(c.command);
    if (c.settings) {
      EXPECT_EQ(breadcrumbs, (std::vector<std::string>{"NetworkSettings", "Settings"}));
    }
    s.release();
    bus.post(c.command);  // no longer listening
    pass(1s);
    // The count has not grown, so the released shell took no second toggle.
    EXPECT_EQ(starts.size(), c.toggles);
    clock.advance(7h);
  }
}

// Destroying the shell has to ask a running tunnel to stop but must not wait for it: the
// disconnect is held open, and the reset returns all the same. With nothing running no disconnect
// is asked for.
TEST_F(RootShellNodes, ReleaseDisconnectsARunningTunnelWithoutWaiting) {
  // Nothing runs: nothing to take down.
  make().initState();
  test::drainEvents();
  shell.reset();
  test::drainEvents();
  EXPECT_EQ(disconnects, 0);

  holdDisconnect.emplace();
  // Set before the start, so that the new shell finds a running session to take down later.
  mird().session.isRunning = true;
  make().initState();
  test::drainEvents();
  shell.reset();
  test::drainEvents();
  EXPECT_EQ(disconnects, 1);
  // Lets the held disconnect end now that the shell is gone, instead of leaving its task open.
  releaseDisconnect();
}

}  // namespace
}  // namespace kq
