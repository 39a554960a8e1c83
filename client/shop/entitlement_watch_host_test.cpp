/*
 * Drives the host with a real cache, fences and watch, and with hand-written parts in place of the
 * shell, the panel and the core. Polls stay open until a test completes them, and capabilities or
 * the subscription generation can be held the same way, which lets a test change the login,
 * airport or shell exactly while a start is waiting. Completing a held answer runs the code behind
 * it at once, so several tests check the outcome without waiting. The counters and recorded lines
 * then show which parts were called.
 */
#include "client/shop/entitlement_watch_host.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "client/account/session/session_data_cache.h"
#include "client/connection/connect_fences.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const Json kWatchEntry{{"schema_version", 1}, {"transport", "long_poll"}, {"default_wait_ms", 12000}, {"max_wait_ms", 15000}};

Json capsWith(Json entry) { return Json{{"caps", {{"shop_checkout", true}, {"entitlement_watch", std::move(entry)}}}}; }

// Derives the flags from the two generations, so the answer always fits the cursor given: after 5,
// generation 6 is changed but not coalesced, 7 is both, and 5 is neither.
Json step(std::int64_t after, std::int64_t generation, const char* state, Json reason = nullptr) {
  const bool changed = generation > after;
  return Json{{"schema_version", 1},           {"changed", changed},       {"generation", generation},
              {"coalesced", changed && generation - after > 1},
              {"access_state", state},         {"reason_code", reason},    {"snapshot_required", changed}};
}

// The shell, the panel and the core as the host sees them; the panel's answers wait for the test
// where a case holds them.
class EntitlementWatchHostTest : public ::testing::Test {
 protected:
  // Shared between the suspended query and the test, so a test can keep a poll and answer it after
  // the host has moved on.
  struct Poll {
    Json params;
    Completer<Json> answer;
  };

  EntitlementWatchHostTest() {
    cache.nextGeneration();
    host = std::make_unique<EntitlementWatchHost>(parts());
  }
  // The host first: the polls it leaves held then end, so no coroutine stays suspended.
  ~EntitlementWatchHostTest() override {
    host.reset();
    for (auto& poll : polls)
      if (!poll->answer.isCompleted()) poll->answer.complete(Json());
    test::drainEvents();
  }

  EntitlementWatchHostParts parts() {
    EntitlementWatchHostParts p;
    p.clock = &clock;
    p.cache = &cache;
    p.fences = &fences;
    p.mounted = [this] { return mounted; };
    p.airportId = [this] { return airport; };
    p.query = [this](std::string action, Json params) -> QCoro::Task<Json> {
      if (action == "system.caps") {
        // A held answer takes precedence over a set failure, and both over the ready answer.
        if (capsHeld) co_return co_await capsHeld->future();
        if (capsFailure) std::rethrow_exception(capsFailure);
        co_return Json(capsAnswer);  // an lvalue would be moved from
      }
      EXPECT_EQ(action, "user.entitlement.watch");
      auto poll = std::make_shared<Poll>();
      poll->params = params;
      polls.push_back(poll);
      co_return co_await poll->answer.future();
    };
    p.route = [this](const std::string&) {
      // An empty route stands for a query that cannot be sent, which the part reports by throwing.
      if (!route) throw ProviderV3ContractIncompatibility("client_v3_action_unsupported");
      return *route;
    };
    p.validate = [this](const std::string& action, bool fallback, int status, const std::string& body) {
      // Recorded before the verdict, so the sample can be inspected whether or not it is accepted.
      validated.push_back(Json::parse(body));
      EXPECT_EQ(action, "user.entitlement.watch");
      EXPECT_FALSE(fallback);
      EXPECT_EQ(status, 200);
      if (!validatorAccepts) throw ProviderV3ContractIncompatibility("provider_v3_validator_response_invalid");
      return ProviderV3ResponseDecision::accept;
    };
    p.subscriptionGeneration = [this]() -> QCoro::Task<std::optional<std::int64_t>> {
      ++subscriptionFetches;
      if (subscriptionHeld) co_return co_await subscriptionHeld->future();
      co_return subscriptionGeneration;
    };
    p.refreshUserData = [this]() -> QCoro::Task<std::pair<bool, std::optional<std::int64_t>>> {
      ++userDataLoads;
      // The load itself succeeds here; a test makes a snapshot too old by lowering
      // loadedGeneration.
      co_return std::pair<bool, std::optional<std::int64_t>>{true, loadedGeneration};
    };
    p.refreshNodes = [this]() -> QCoro::Task<bool> {
      ++nodeRefreshes;
      co_return true;
    };
    p.teardown = [this](std::function<QCoro::Task<void>()> afterStep) -> QCoro::Task<TunnelTeardownResult> {
      ++teardowns;
      // Keeps the epoch as it was on entry, since the final value alone could not show that it
      // moved before the teardown.
      epochAtTeardown = fences.connectEpoch;
      // Runs the after-step whatever result is returned, so an incomplete teardown can be tested
      // together with its notice.
      co_await afterStep();
      co_return teardownResult;
    };
    p.clearSubscriptionCache = [this]() -> QCoro::Task<void> {
      ++cacheClears;
      co_return;
    };
    p.presentRevocation = [this](const std::string& message) { revocations.push_back(message); };
    p.dispatchError = [this](std::exception_ptr) { ++dispatched; };
    p.log = [this](const std::string& line) { logs.push_back(line); };
    // Draws the upper bound, which takes the randomness out of the back-off.
    p.random = [](std::uint64_t max) { return max; };
    return p;
  }

  EntitlementWatchStart start() { return test::waitFor(host->start()); }
  // False both when no watch was ever created and when one exists but has stopped.
  bool watching() const { return host->watch() && host->watch()->isRunning(); }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

  test::FakeClock clock;
  SessionDataCache cache{clock};
  ConnectFences fences;
  bool mounted = true;
  std::string airport = "air";
  Json capsAnswer = capsWith(kWatchEntry);
  std::exception_ptr capsFailure;
  std::optional<Completer<Json>> capsHeld;
  std::optional<QueryRoute> route = QueryRoute::requiredV3();
  bool validatorAccepts = true;
  std::vector<Json> validated;
  std::optional<std::int64_t> subscriptionGeneration = 5;
  std::optional<Completer<std::optional<std::int64_t>>> subscriptionHeld;
  std::optional<std::int64_t> loadedGeneration = 6;
  TunnelTeardownResult teardownResult;
  std::uint64_t epochAtTeardown = 0;
  int subscriptionFetches = 0, userDataLoads = 0, nodeRefreshes = 0, teardowns = 0, cacheClears = 0, dispatched = 0;
  std::vector<std::shared_ptr<Poll>> polls;
  std::vector<std::string> revocations;
  std::vector<std::string> logs;
  std::unique_ptr<EntitlementWatchHost> host;
};

TEST_F(EntitlementWatchHostTest, TheWatchStartsOnlyForExactCapsARouteAndAnAcceptingValidator) {
  struct Case {
    const char* name;
    Json caps;
    std::optional<QueryRoute> route;
    bool validator;
    bool watch;
  };
  Json longer = kWatchEntry;
  longer["default_wait_ms"] = 20000;
  longer["max_wait_ms"] = 30000;
  Json socket = kWatchEntry;
  socket["transport"] = "websocket";
  // The last two rows differ in the route alone: the same refusing validator stops the watch on V3
  // and is ignored on V2.
  const Case cases[] = {
      {"required caps on V3", capsWith(kWatchEntry), QueryRoute::requiredV3(), true, true},
      {"longer waits", capsWith(longer), QueryRoute::requiredV3(), true, false},
      {"another transport", capsWith(socket), QueryRoute::requiredV3(), true, false},
      {"no caps", Json{{"caps", nullptr}}, QueryRoute::requiredV3(), true, false},
      {"no route", capsWith(kWatchEntry), std::nullopt, true, false},
      {"validator refuses on V3", capsWith(kWatchEntry), QueryRoute::requiredV3(), false, false},
      {"validator refuses on V2", capsWith(kWatchEntry), QueryRoute::v2(), false, true},
  };
  for (const Case& c : cases) {
    capsAnswer = c.caps;
    route = c.route;
    validatorAccepts = c.validator;
    const EntitlementWatchStart result = start();
    // Ok in each row, with or without a watch, since it tells that the start finished for its
    // scope.
    EXPECT_TRUE(result.ok) << c.name;
    EXPECT_EQ(watching(), c.watch) << c.name;
    // The rows share one host, so the watch and the cached baseline of one must be gone before the
    // next.
    host->stop();
  }
  ASSERT_FALSE(validated.empty());
  // step(0, 0, ...) gives the unchanged, uncoalesced answer at generation 0, the same fields the
  // host puts into its sample.
  EXPECT_EQ(validated[0], (Json{{"v", 2}, {"c", 0}, {"m", ""}, {"d", step(0, 0, "active")}}));
}

TEST_F(EntitlementWatchHostTest, TheCapsAreStoredForTheLoginTheyWereAskedFor) {
  const EntitlementWatchStart result = start();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.loginGeneration, cache.generation());
  EXPECT_EQ(result.airportId, "air");
  EXPECT_TRUE(cache.hasCapability("shop_checkout"));

  // Answered after the account changed: nothing is stored for the new login.
  host->stop();
  capsHeld.emplace();
  // The start has run up to the held query when this returns, so the login change falls into that
  // wait.
  auto starting = host->start();
  cache.nextGeneration();
  capsHeld->complete(capsWith(kWatchEntry));
  const EntitlementWatchStart late = test::waitFor(std::move(starting));
  EXPECT_FALSE(late.ok);
  // The first start did store capabilities; after the login change neither those nor the late
  // answer may be visible.
  EXPECT_FALSE(cache.capabilities());
  EXPECT_FALSE(watching());
}

TEST_F(EntitlementWatchHostTest, CapsThatAreNoObjectFailTheDiscoveryAndLeaveTheOlderRefreshes) {
  // A list under "caps" makes the fetch throw, unlike null, which would count as no capabilities.
  capsAnswer = Json{{"caps", Json::array()}};
  const EntitlementWatchStart result = start();
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(host->watch());
  ASSERT_EQ(logs.size(), 1u);
  // Searching backwards from position 0 matches a prefix alone; the error text behind it is left
  // open.
  EXPECT_EQ(logs[0].rfind("[EntitlementWatch] Capability discovery failed; using legacy refresh signals: ", 0), 0u);
}

TEST_F(EntitlementWatchHostTest, ARejectedSessionAtDiscoveryGoesToTheShell) {
  // An error the host takes for a session rejection, so the start fails instead of falling back to
  // the older refreshes.
  capsFailure = std::make_exception_ptr(EncryptedHttpException({"expired", 3002, true}));
  const std::uint64_t epoch = fences.connectEpoch;
  EXPECT_FALSE(start().ok);
  EXPECT_EQ(dispatched, 1);
  EXPECT_GT(fences.connectEpoch, epoch);
  EXPECT_FALSE(host->watch());
}

TEST_F(EntitlementWatchHostTest, AStaleScopeAtEachAwaitStartsNoWatch) {
  struct Case {
    const char* name;
    bool holdCaps;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"airport changed during discovery", true, [this] { airport = "other"; }},
      {"login changed during the subscription fetch", false, [this] { cache.nextGeneration(); }},
      {"airport changed during the subscription fetch", false, [this] { airport = "other"; }},
      {"shell gone during the subscription fetch", false, [this] { mounted = false; }},
  };
  for (const Case& c : cases) {
    airport = "air";
    mounted = true;
    // A new host per row starts without a cached baseline, which the rows on the subscription
    // fetch need: with one cached, the held fetch would never be reached.
    host = std::make_unique<EntitlementWatchHost>(parts());
    if (c.holdCaps) capsHeld.emplace(); else subscriptionHeld.emplace();
    auto starting = host->start();
    // Made between the start and its answer, so the host can notice the change just by checking
    // again after the wait.
    c.change();
    if (c.holdCaps) capsHeld->complete(capsWith(kWatchEntry)); else subscriptionHeld->complete(5);
    EXPECT_FALSE(test::waitFor(std::move(starting)).ok) << c.name;
    EXPECT_FALSE(host->watch()) << c.name;
    // No poll may have gone out either, as a watch that was started and then reset would leave one
    // behind.
    EXPECT_TRUE(polls.empty()) << c.name;
    capsHeld.reset();
    subscriptionHeld.reset();
  }
}

TEST_F(EntitlementWatchHostTest, AnExpiredAccountIsTornDownWithItsNotice) {
  ASSERT_TRUE(start().ok);
  ASSERT_EQ(polls.size(), 1u);
  // The cursor of the first poll is the subscription's generation 5, and the wait is the default
  // of the capability entry.
  EXPECT_EQ(polls[0]->params, (Json{{"after_generation", 5}, {"wait_ms", 12000}}));
  const std::uint64_t epoch = fences.connectEpoch;
  loadedGeneration = 6;
  // Generation 6 is one step after 5 and the load reports 6 as well, so this snapshot is safely
  // applied before the account is torn down.
  polls[0]->answer.complete(step(5, 6, "expired", "R"));
  EXPECT_GT(epochAtTeardown, epoch);  // a connect in flight gave up first
  EXPECT_EQ(teardowns, 1);
  EXPECT_EQ(cacheClears, 1);
  EXPECT_EQ(revocations, std::vector<std::string>{"Access revoked: expired (R)"});
  EXPECT_EQ(userDataLoads, 1);
  EXPECT_EQ(nodeRefreshes, 1);
  EXPECT_EQ(host->lastApply(), (EntitlementApplyResult{6, true}));
  EXPECT_EQ(host->watch()->appliedGeneration(), 6);
  EXPECT_TRUE(watching());  // its next answers are ordinary
}

TEST_F(EntitlementWatchHostTest, AnIncompleteTeardownIsLoggedAndTheAfterStepStillRuns) {
  teardownResult.stillConnected = true;
  ASSERT_TRUE(start().ok);
  // The load still reports 6, which is older than 7, so the snapshot is not safely applied; the
  // revocation goes ahead regardless.
  polls[0]->answer.complete(step(5, 7, "over_quota"));
  // The message uses the value name overQuota, not the wire text over_quota, and has no brackets
  // because the reason is null.
  EXPECT_EQ(revocations, std::vector<std::string>{"Access revoked: overQuota"});
  EXPECT_TRUE(logged("[EntitlementWatch] Revocation teardown incomplete: error=null, stillConnected=true"));
}

TEST_F(EntitlementWatchHostTest, AnOlderSnapshotIsNotSafelyApplied) {
  // The load answers with 5 while the poll announces 6, as if the snapshot lagged behind the
  // watch.
  loadedGeneration = 5;
  ASSERT_TRUE(start().ok);
  polls[0]->answer.complete(step(5, 6, "active"));
  // The loaded generation is reported even though it was not enough, so the caller sees both 5 and
  // false.
  EXPECT_EQ(host->lastApply(), (EntitlementApplyResult{5, false}));
  EXPECT_TRUE(logged("[EntitlementWatch] Entitlement snapshot did not safely apply generation 6; keeping the previous "
                     "applied cursor."));
  EXPECT_EQ(host->watch()->appliedGeneration(), 5);
  EXPECT_EQ(teardowns, 0);
}

TEST_F(EntitlementWatchHostTest, AnAirportChangeEndsAHeldPollAndWatchesTheNewAirport) {
  ASSERT_TRUE(start().ok);
  // Holds on to the first watch's poll so it can be answered after the restart.
  auto held = polls[0];
  airport = "other";
  const EntitlementWatchStart restarted = test::waitFor(host->restart());
  EXPECT_TRUE(restarted.ok);
  EXPECT_EQ(restarted.airportId, "other");
  EXPECT_EQ(subscriptionFetches, 2);  // the baseline is read again for the new scope
  ASSERT_EQ(polls.size(), 2u);
  // A ban at generation 9 would cause a refresh and a teardown in a live scope; here it belongs to
  // the old airport and must change nothing.
  held->answer.complete(step(5, 9, "banned"));
  EXPECT_EQ(teardowns, 0);
  EXPECT_EQ(userDataLoads, 0);
  EXPECT_EQ(polls.size(), 2u);
  EXPECT_TRUE(watching());
}

TEST_F(EntitlementWatchHostTest, ABaselineOfTheSameLoginIsReused) {
  ASSERT_TRUE(start().ok);
  // A second start without a stop keeps the cached baseline, so the subscription is not fetched
  // again.
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(subscriptionFetches, 1);
  // The cached baseline is filed under the previous login and no longer matches, which forces the
  // second fetch.
  cache.nextGeneration();
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(subscriptionFetches, 2);
}

}  // namespace
}  // namespace kq
