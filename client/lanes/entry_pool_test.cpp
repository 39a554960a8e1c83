/*
 * Runs an EntryPool against a scripted panel, a key-value store, an account and a clock that the
 * tests set by hand. A test usually sets the panel's answer, runs a coroutine such as refresh to
 * its end, and then checks the requests sent, the stored records, the log and what the pool holds.
 * An app restart is played by building a second EntryPool from parts(), which reads the same
 * store. Cache writes and deletions go through a queue, so tests that look at the store after one
 * first run an empty operation through enqueueCacheOperation to wait for those queued before it.
 */
#include "client/lanes/entry_pool.h"

#include <gtest/gtest.h>

#include "client/lanes/testing/entry_pool_fixture.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using F = test::EntryPoolFixture;

struct EntryPoolTest : ::testing::Test, test::EntryPoolFixture {
  // Gives the same answer to each action except entry.probe, which gets an empty object, so a
  // probe report never receives a pool document as its reply.
  void answerWith(Json answer) {
    panel.answer = [answer](const std::string& action, const Json&) {
      if (action == "entry.probe") return Json::object();
      return answer;
    };
  }
  // Reads the scope saved beside the snapshot. It throws when no record is stored, so a missing
  // record fails the test too.
  std::string cachedScope() { return Json::parse(store.values.at(EntryPool::kSnapshotKey))["scope"].get<std::string>(); }
};

// Spaces around the account id do not change the digest, so " user-1 " and "user-1" share one
// scope. The key is the JSON text of an array, and without an account there is no key at all
// rather than one with an empty digest.
TEST(EntryPoolScopeTest, ScopeKeyIsAirportAndAccountDigest) {
  EXPECT_EQ(accountScopeDigest(" user-1 "), accountScopeDigest("user-1"));
  EXPECT_EQ(accountScopeDigest("user-1").size(), 64u);
  EXPECT_EQ(dataScopeKeyFor("A", std::string("u")), Json::array({"A", accountScopeDigest("u")}).dump());
  EXPECT_FALSE(dataScopeKeyFor("A", std::nullopt));
}

// The panel has a good answer ready, so the empty request list shows that refresh stopped before
// asking. The scope check fails even for the pool's own current values, because there is no scope
// key without an account.
TEST_F(EntryPoolTest, WithoutAnAccountNothingIsFetchedOrRestored) {
  account.reset();
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  EXPECT_FALSE(run(pool.refresh("timer")));
  EXPECT_TRUE(panel.requests.empty());
  EXPECT_EQ(store.reads, 0);
  EXPECT_FALSE(pool.isScopeCurrent(pool.scopeGeneration(), pool.currentDataScopeKey()));
}

TEST_F(EntryPoolTest, FetchAdoptsPersistsAndAnnouncesTheVersion) {
  test::LogCapture log;
  answerWith(poolAnswer("v1", {member("e1", 10), member("e2", 5)}));
  EXPECT_TRUE(run(pool.refresh("timer")));
  ASSERT_EQ(panel.count("entry.pool"), 1u);
  // Nothing is held yet, so the known version is empty. The second refresh below sends "v1".
  EXPECT_EQ(panel.requests[0].params["known_version"], "");
  EXPECT_EQ(panel.requests[0].params["network_context"]["protocol"], "entry-network@1");
  // ordered_json compares objects in key order, so entry_lanes has to come before lane_ip here as
  // in the request.
  EXPECT_EQ(panel.requests[0].params["caps"], (Json{{"entry_lanes", 2}, {"lane_ip", 1}}));
  EXPECT_EQ(pool.liveSnapshotVersion(), "v1");
  EXPECT_EQ(cachedScope(), *pool.currentDataScopeKey());
  // The two members belong to one pool that serves one host, hence pools=1 hosts=1.
  EXPECT_EQ(log.count("[EntryPool] candidate set updated reason=timer pools=1 hosts=1 truncated=false"), 1u);
  // The same version in full is a reload.
  EXPECT_FALSE(run(pool.refresh("timer")));
  EXPECT_EQ(panel.requests.back().params["known_version"], "v1");
  EXPECT_EQ(log.count("[EntryPool] candidate set reloaded reason=timer"), 1u);
  const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
  // Both members are usable; e1, listed first and with 10 against 5, is the one picked.
  EXPECT_EQ(pool.resolveEntryForNode(node).server(), "e1");
}

TEST_F(EntryPoolTest, SingleFlightsPerNetworkGeneration) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  // The delay keeps the first request open while the next calls are made. With an immediate answer
  // they could each start a run of their own.
  panel.delay = 1s;
  auto a = pool.refresh("timer");
  auto b = pool.refresh("timer");
  auto c = pool.refresh("timer");
  run(std::move(a));
  run(std::move(b));
  run(std::move(c));
  EXPECT_EQ(panel.count("entry.pool"), 1u);

  auto first = pool.refresh("timer");
  // A subscription refresh does not join the timer refresh in flight. It sends its own request,
  // which takes the count from 1 to 3 for this pair.
  auto subscription = pool.refresh("subscription");
  run(std::move(first));
  run(std::move(subscription));
  ASSERT_EQ(panel.count("entry.pool"), 3u);
  EXPECT_EQ(panel.requests.back().params["known_version"], "");  // forced

  auto before = pool.refresh("timer");
  // The change of network between the two calls stops the second from joining the first, although
  // both are timer refreshes: 3 + 2 = 5 requests.
  pool.onNetworkChange();
  auto after = pool.refresh("timer");
  run(std::move(before));
  run(std::move(after));
  EXPECT_EQ(panel.count("entry.pool"), 5u);
}

// For each rejected answer refresh returns false and the snapshot from the first run stays in
// place. The loop uses the subscription reason, so each case sends a full request and does not
// depend on the one before it.
TEST_F(EntryPoolTest, FailedRunsKeepTheHeldSnapshot) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  const auto held = pool.heldSnapshot();
  const struct {
    const char* what;
    Json answer;
  } cases[] = {
      {"unchanged with another version", Json{{"version", "v9"}, {"unchanged", true}, {"pools", Json::object()}, {"hosts", Json::object()}}},
      {"network of another request", [] {
         // The document itself is good and newer. It is refused because its network block carries
         // a request_id other than the one this refresh sent.
         Json a = poolAnswer("v2", {member("e2", 10)});
         a["ext"] = {{"network", {{"protocol", "entry-network@1"}, {"request_id", "entry-other"}, {"policy_enabled", false},
                                  {"source_region", "mainland_cn"}, {"observation", "fresh"}}}};
         return a;
       }()},
      {"unparseable", Json{{"version", "v3"}, {"pools", Json::array()}, {"hosts", Json::object()}}},
  };
  for (const auto& c : cases) {
    answerWith(c.answer);
    EXPECT_FALSE(run(pool.refresh("subscription"))) << c.what;
    EXPECT_EQ(pool.heldSnapshot(), held) << c.what;
  }
  // The unparseable case has to stay last in the table, since this looks at the newest journal
  // line.
  EXPECT_EQ(errorJournal.back(), "entry-pool: unparseable entry.pool payload (reason=subscription)");
}

// An unchanged answer carries no pools, yet it renews the held snapshot: fetchedAt moves forward
// by the hour and the probe policy is replaced. refresh still returns false because the version is
// the same.
TEST_F(EntryPoolTest, UnchangedAnswerConfirmsTheHeldSnapshot) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  std::vector<EntryLanesPlan> plans;
  // Subscribing after the first refresh leaves only the plan of the unchanged answer in the list.
  // Earlier plans are not replayed, so exactly one is expected.
  auto sub = pool.lanePlans().subscribe([&](const EntryLanesPlan& plan) { plans.push_back(plan); });
  clock.advance(1h);
  answerWith(Json{{"version", "v1"}, {"unchanged", true}, {"probe", {{"backoff_ms", {2000}}, {"failback_successes", 1}, {"dwell_ms", 0}}}});
  EXPECT_FALSE(run(pool.refresh("timer")));
  EXPECT_EQ(pool.heldSnapshot()->fetchedAt, clock.now());
  EXPECT_EQ(pool.heldSnapshot()->policy.backoffMs, std::vector<std::int64_t>{2000});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans[0].unchanged);
  // Subscribers are told of the confirmation without being handed the snapshot again.
  EXPECT_FALSE(plans[0].carriesSnapshot);
}

TEST_F(EntryPoolTest, CacheServesItsOwnScopeOnly) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  const std::string record = store.values.at(EntryPool::kSnapshotKey);

  EntryPool restarted(parts());
  run(restarted.ensureLoaded());
  EXPECT_EQ(restarted.liveSnapshotVersion(), "v1");

  account = "user-2";
  EntryPool other(parts());
  run(other.ensureLoaded());
  EXPECT_EQ(other.liveSnapshotVersion(), "");
  EXPECT_EQ(store.values.at(EntryPool::kSnapshotKey), record);  // another account's record stays
  account = "user-1";
  // The same instance that found nothing for user-2 loads again once the account is back, so a
  // finished load counts for its scope and not for the life of the pool.
  run(other.ensureLoaded());
  EXPECT_EQ(other.liveSnapshotVersion(), "v1");
}

// The age limit is inclusive: at exactly 7 × 24 hours the record is still served, and one second
// later it is dropped. Each check builds a new pool, since only a pool with nothing loaded reads
// the record.
TEST_F(EntryPoolTest, StaleCacheIsDeletedAtSevenDaysAndASecond) {
  test::LogCapture log;
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  clock.advance(std::chrono::hours(24 * 7));
  EntryPool exactly(parts());
  run(exactly.ensureLoaded());
  EXPECT_EQ(exactly.liveSnapshotVersion(), "v1");
  clock.advance(1s);
  EntryPool stale(parts());
  run(stale.ensureLoaded());
  // The expired record is deleted through the cache queue, so this empty operation has to finish
  // before the store is checked.
  run(stale.enqueueCacheOperation([]() -> QCoro::Task<void> { co_return; }));
  EXPECT_EQ(stale.liveSnapshotVersion(), "");
  EXPECT_FALSE(store.values.contains(EntryPool::kSnapshotKey));
  EXPECT_EQ(log.count("[EntryPool] cached candidate set expired (older than 7d) — discarded"), 1u);
}

// A record without lanes_schema is still restored and held, but its version is reported as empty,
// and the reason is journalled.
TEST_F(EntryPoolTest, PreSchemaCacheIsUsedButAnnouncedEmpty) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  Json record = Json::parse(store.values.at(EntryPool::kSnapshotKey));
  record["snapshot"].erase("lanes_schema");
  store.values[EntryPool::kSnapshotKey] = record.dump();
  EntryPool restored(parts());
  auto a = restored.ensureLoaded();
  auto b = restored.ensureLoaded();
  // QCoro tasks start when called, so the one read has begun by now. Taking the count before the
  // two calls would include it and break the check below.
  const int readsBefore = store.reads;
  run(std::move(a));
  run(std::move(b));
  EXPECT_LE(store.reads - readsBefore, 0);  // both waited on the one read already started
  EXPECT_TRUE(restored.heldSnapshot());
  EXPECT_EQ(restored.liveSnapshotVersion(), "");
  EXPECT_TRUE(lanes.journalled("lanes_cache_pre_schema pool=-"));
}

// Follows three changes in turn: a new login drops the snapshot, a missing selection keeps it, and
// a selection whose read actions list only user.info drops it and deletes the stored record.
TEST_F(EntryPoolTest, ScopeChangesAndWithdrawnReads) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  const int generation = pool.scopeGeneration();
  // The account is still the same. The login generation alone is enough for syncScope to open a
  // new scope.
  ++loginGeneration;
  pool.syncScope();
  EXPECT_GT(pool.scopeGeneration(), generation);
  EXPECT_FALSE(pool.heldSnapshot());
  // Fetches again so that the selection steps below start with a snapshot that could be lost.
  run(pool.refresh("timer"));
  ASSERT_TRUE(pool.heldSnapshot());
  selection.reset();  // a configuration without a selection leaves the snapshot alone
  pool.syncScope();
  EXPECT_TRUE(pool.heldSnapshot());
  selection = Json{{"decision", "use_v3"}, {"authenticated_read_actions", {"user.info"}}};
  pool.syncScope();
  EXPECT_FALSE(pool.heldSnapshot());
  run(pool.enqueueCacheOperation([]() -> QCoro::Task<void> { co_return; }));
  EXPECT_FALSE(store.values.contains(EntryPool::kSnapshotKey));
}

// A failed write is logged once and goes no further: the next queued operation still runs, and a
// later refresh can store the record.
TEST_F(EntryPoolTest, CacheWritesFailWithoutBlockingTheChain) {
  test::LogCapture log;
  store.failWrites = true;
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  run(pool.enqueueCacheOperation([]() -> QCoro::Task<void> { co_return; }));
  EXPECT_EQ(log.count("[EntryPool] cache operation failed: "), 1u);
  store.failWrites = false;
  // The answer is still v1, yet this refresh writes it, so the record lost to the failed write is
  // made good without waiting for a new version.
  run(pool.refresh("subscription"));
  run(pool.enqueueCacheOperation([]() -> QCoro::Task<void> { co_return; }));
  EXPECT_TRUE(store.values.contains(EntryPool::kSnapshotKey));
}

TEST_F(EntryPoolTest, ProbeReportsCarryTheNewestSamples) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  // Opens the scope before any sample is added, so the refresh below finds it already current.
  pool.syncScope();
  for (int i = 0; i < 70; ++i) {
    EntryProbeSample sample;
    sample.addr = "e" + std::to_string(i);
    pool.appendSample(sample);
  }
  run(pool.refresh("timer"));
  ASSERT_EQ(panel.count("entry.probe"), 1u);
  // The probe report is request 0, so it goes out ahead of the pool request of the same refresh.
  const Json& samples = panel.requests[0].params["samples"];
  // Of the 70 samples e0 to e69 the report takes the newest 64. The six oldest, e0 to e5, are left
  // out and the list starts at e6.
  ASSERT_EQ(samples.size(), 64u);
  EXPECT_EQ(samples[0]["addr"], "e6");
  // An unknown region is sent as an explicit null, whereas a missing diagnostic leaves its key out
  // altogether.
  EXPECT_TRUE(samples[0].contains("client_region") && samples[0]["client_region"].is_null());
  EXPECT_FALSE(samples[0].contains("diagnostic"));

  // With no mutations listed the refresh sends no second report, and the waiting sample is dropped
  // rather than kept for later.
  mutations.clear();
  pool.appendSample(EntryProbeSample{});
  run(pool.refresh("timer"));
  EXPECT_EQ(panel.count("entry.probe"), 1u);
  EXPECT_TRUE(pool.probeSamples().empty());
}

// The reply to the probe report names a pool version while a refresh is already running. One
// entry.pool request in total shows that the news joined that run and did not start another.
TEST_F(EntryPoolTest, ProbeAnswerVersionJoinsTheRunningRefresh) {
  panel.answer = [](const std::string& action, const Json&) {
    if (action == "entry.probe") return Json{{"pool_version", " v2 "}};
    return poolAnswer("v2", {member("e1", 10)});
  };
  pool.syncScope();
  pool.appendSample(EntryProbeSample{});
  run(pool.refresh("timer"));
  EXPECT_EQ(panel.count("entry.pool"), 1u);
}

TEST_F(EntryPoolTest, RecheckPastItsBudgetFailsAndIsNotApplied) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  // The answer takes longer than the recheck is prepared to wait, so the recheck gives up while
  // the request is still open.
  panel.delay = 16s;
  pool.setTunnelActive(false);
  const auto result = run(pool.recheckNetwork(true), 1s, 40);
  EXPECT_EQ(result.status, EntryNetworkRecheckStatus::failed);
  EXPECT_EQ(result.reason, "observation_failed");
  EXPECT_FALSE(pool.heldSnapshot());
  // The flag is cleared on failure as well, otherwise anything watching it would show a recheck
  // without end.
  EXPECT_FALSE(pool.rechecking().value());
  clock.advance(2s);  // the late answer arrives and is dropped
  test::drainEvents();
  EXPECT_FALSE(pool.heldSnapshot());
}

// The user's recheck starts while the preflight one is waiting and does not share its request, so
// two are sent. Both tasks still finish, including the one that was replaced.
TEST_F(EntryPoolTest, UserRecheckReplacesAPreflightRecheck) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  panel.delay = 1s;
  auto preflight = pool.recheckNetwork(false, false);
  auto user = pool.recheckNetwork(true);
  run(std::move(user));
  run(std::move(preflight));
  EXPECT_EQ(panel.count("entry.pool"), 2u);
}

// The panel could answer, so the empty request list shows that a preflight through the tunnel is
// settled without asking it.
TEST_F(EntryPoolTest, ConnectPreflightThroughTheTunnelReturnsAtOnce) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  EXPECT_FALSE(run(pool.connectPreflight(true)));
  EXPECT_TRUE(panel.requests.empty());
}

// Builds an answer that raises the network hint. It has to be made per request, because the
// request_id is echoed from the params and an answer with another id is refused.
Json hintAnswer(const std::string& action, const Json& params) {
  if (action == "entry.probe") return Json::object();
  Json a = F::poolAnswer("v1", {F::member("e1", 10)});
  a["ext"] = {{"network", {{"protocol", "entry-network@1"}, {"request_id", params["network_context"]["request_id"]},
                           {"policy_enabled", true}, {"source_region", "non_mainland_cn"}, {"observation", "fresh"},
                           {"hint_key", "hk-1"}}}};
  return a;
}

TEST_F(EntryPoolTest, NetworkHintIsRaisedOncePerNetworkAndStaysDismissed) {
  panel.answer = hintAnswer;
  pool.setTunnelActive(false);
  run(pool.refresh("timer"));
  ASSERT_TRUE(pool.hint().value());
  EXPECT_EQ(pool.hint().value()->hintKey, "hk-1");
  run(pool.dismissNetworkHint());
  EXPECT_FALSE(pool.hint().value());
  // Waits until the dismissal is stored. The next pool knows of it only through the store.
  run(pool.enqueueCacheOperation([]() -> QCoro::Task<void> { co_return; }));

  EntryPool restarted(parts());
  restarted.setTunnelActive(false);
  run(restarted.refresh("timer"));
  EXPECT_FALSE(restarted.hint().value());

  // A dismissal belongs to the account's scope, so the same hint key is raised again for another
  // account.
  account = "user-2";
  EntryPool otherAccount(parts());
  otherAccount.setTunnelActive(false);
  run(otherAccount.refresh("timer"));
  EXPECT_TRUE(otherAccount.hint().value());
}

TEST_F(EntryPoolTest, RestoredDismissalsSkipWhatIsNotAKey) {
  // Without a synced scope there would be no scope key to dereference on the next line.
  pool.syncScope();
  const std::string key = Json::array({"AIRPORT_TEST", *pool.currentDataScopeKey(), "hk-1"}).dump();
  // Two entries that are not usable keys, a string of 513 characters and a number, stand before
  // the good one. They are skipped one by one and do not spoil the rest of the list.
  store.values[EntryPool::kDismissalsKey] = Json::array({std::string(513, 'k'), 7, key}).dump();
  panel.answer = hintAnswer;
  pool.setTunnelActive(false);
  run(pool.refresh("timer"));
  EXPECT_FALSE(pool.hint().value());
  // A record that is not JSON counts as no dismissals, so the hint is shown again and the refresh
  // still works.
  store.values[EntryPool::kDismissalsKey] = "not json";
  EntryPool damaged(parts());
  damaged.setTunnelActive(false);
  run(damaged.refresh("timer"));
  EXPECT_TRUE(damaged.hint().value());
}

// Local failures leave a sample but no mark on the entry. Path failures move the node from e1 to
// e2, and then to its own address once both entries have failed.
TEST_F(EntryPoolTest, AttemptsMarkEntriesUnlessLocal) {
  test::LogCapture log;
  answerWith(poolAnswer("v1", {member("e1", 10), member("e2", 5)}));
  run(pool.refresh("timer"));
  const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
  EntryAttemptReport local(node, "core_unexpected_stop");
  // A core that stops by itself says nothing about the entry, so no mark is returned and e1 stays
  // first.
  EXPECT_FALSE(pool.recordAttempt(local));
  EXPECT_EQ(pool.probeSamples().back().errorCode, "config_invalid");
  EXPECT_EQ(pool.resolveEntryForNode(node).server(), "e1");
  EXPECT_EQ(log.count("[EntryPool] entry failed"), 0u);
  // Far more reports than the sample list holds; its size stops at the cap.
  for (int i = 0; i < 70; ++i) pool.recordAttempt(local);
  EXPECT_EQ(pool.probeSamples().size(), EntryPool::kMaxSamples);

  EntryAttemptReport failed(node, "connect_failed");
  failed.connectFailure = EntryFailureDiagnosis{"connect", "refused", "path"};
  EXPECT_EQ(pool.recordAttempt(failed)->addr, "e1");
  EXPECT_EQ(log.count("[EntryPool] entry failed pool=p1 addr=e1 next=e2"), 1u);
  EXPECT_EQ(pool.resolveEntryForNode(node).server(), "e2");
  EXPECT_EQ(pool.probeSamples().back().diagnostic->at("client_version"), "1.2.52");
  // Tells the pool that this attempt went out through e2, so the mark falls on e2. With no entry
  // left, the log names dns-fallback as the next step.
  failed.dialledNode = pool.resolveEntryForNode(node);
  pool.recordAttempt(failed);
  EXPECT_EQ(log.count("[EntryPool] entry failed pool=p1 addr=e2 next=dns-fallback"), 1u);
  EXPECT_EQ(pool.resolveEntryForNode(node).server(), "origin.example");
}

TEST(EntryPoolRecoveryTest, ARecoveryMarksTheEntryUnlessTheFailureWasLocal) {
  struct Case {
    const char* trigger;
    Json probeDetail;
    const char* nextEntry;
    Json diagnostic;  // stage, reason, scope
  };
  // The first case has no stage, so its reason comes from tunnel_probe. The second has no detail
  // and falls back to the trigger as its reason; its unknown scope still marks e1. The third is
  // local because of its build stage. In the fourth the core's stop outweighs the tunnel timeout,
  // so the entry is kept.
  const Case cases[] = {
      {"liveness_probe_failed", Json{{"liveness_signal", "tunnel"}, {"tunnel_probe", "timeout"}, {"elapsed_ms", 5000}},
       "e2", Json{{"stage", "unknown"}, {"reason", "timeout"}, {"scope", "path"}}},
      {"liveness_probe_failed", Json::object(), "e2", Json{{"stage", "liveness"}, {"reason", "liveness_probe_failed"}, {"scope", "unknown"}}},
      {"liveness_probe_failed", Json{{"stage", "build"}, {"reason", "config"}}, "e1",
       Json{{"stage", "build"}, {"reason", "config"}, {"scope", "local"}}},
      {"core_unexpected_stop", Json{{"tunnel_probe", "timeout"}}, "e1",
       Json{{"stage", "local_runtime"}, {"reason", "core_unexpected_stop"}, {"scope", "local"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probeDetail.dump());
    // A fresh fixture for each case, as a mark left on e1 by one case would decide the next entry
    // of the following one.
    F f;
    f.panel.answer = [](const std::string& action, const Json&) {
      return action == "entry.probe" ? Json::object() : F::poolAnswer("v1", {F::member("e1", 10), F::member("e2", 5)});
    };
    f.run(f.pool.refresh("timer"));
    const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
    f.pool.recordAttempt(recoveryAttemptReport(node, c.trigger, c.probeDetail, "tun", "core-1"));
    EXPECT_EQ(f.pool.resolveEntryForNode(node).server(), c.nextEntry);
    const Json& diagnostic = *f.pool.probeSamples().back().diagnostic;
    // Only these three keys are compared, since the diagnostic also holds mode and core_version.
    // They are rebuilt in the table's order because ordered_json compares objects in order.
    EXPECT_EQ(Json({{"stage", diagnostic["stage"]}, {"reason", diagnostic["reason"]}, {"scope", diagnostic["scope"]}}), c.diagnostic);
    EXPECT_EQ(diagnostic["mode"], "tun");
    EXPECT_EQ(diagnostic["core_version"], "core-1");
  }
}

// Without a probe function the outcome is inconclusive, which is not the same as a failed node.
// With one, its result is passed on and it is given the node as it stands.
TEST_F(EntryPoolTest, GeneralProbesGoToTheLatencyTestsProbe) {
  const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
  const LivenessProbeOutcome unset = run(pool.probeNodeGeneral(node));
  EXPECT_TRUE(unset.inconclusive);
  EXPECT_EQ(unset.failureKind, "probe_inconclusive");
  std::vector<std::string> probed;
  EntryPoolParts p = parts();
  // The node is taken by value so that the coroutine owns its copy. The list it writes to is
  // declared before the pool and so outlives it.
  p.probeLiveness = [&probed](ServerNode n) -> QCoro::Task<LivenessProbeOutcome> {
    probed.push_back(n.server());
    co_return LivenessProbeOutcome{true, false, std::nullopt, 31, std::nullopt};
  };
  EntryPool probing(std::move(p));
  const LivenessProbeOutcome answered = run(probing.probeNodeGeneral(node));
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(answered.returnedMs, 31);
  EXPECT_EQ(probed, std::vector<std::string>{"origin.example"});
}

// A member with port 0 is dialled on the node's own port, here 443, and the engagement stores that
// resolved endpoint. A path failure then removes the engagement.
TEST_F(EntryPoolTest, EngagementUsesTheOriginPortForPortZero) {
  answerWith(poolAnswer("v1", {member("203.0.113.7", 10, 0)}));
  run(pool.refresh("timer"));
  const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
  EXPECT_EQ(pool.resolveEntryForNode(node).port(), 443);
  EXPECT_EQ(pool.engagements().at("p1").endpoint, "203.0.113.7:443");
  EntryAttemptReport failed(node, "connect_failed");
  failed.connectFailure = EntryFailureDiagnosis{"connect", "refused", "path"};
  pool.recordAttempt(failed);
  EXPECT_FALSE(pool.engagements().contains("p1"));
}

// Ten minutes on the pool's pinned member write one success sample; a session on another member,
// or a stay cut short by a failure, writes none.
TEST_F(EntryPoolTest, TenMinutesOnThePinnedMemberWriteOneEngagedSample) {
  answerWith(poolAnswer("v1", {member("203.0.113.7", 10, 0), member("203.0.113.8", 5, 0)}));
  run(pool.refresh("timer"));
  const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
  const ServerNode entry = pool.resolveEntryForNode(node);
  ASSERT_EQ(entry.server(), "203.0.113.7");
  // The same node sent through the second member, which is not the one the pool has pinned.
  const ServerNode other = ServerNode::withEntryEndpoint(node, EntryAddress{"203.0.113.8", 0, 5, false});
  // Later counts are taken relative to this one, so samples written earlier do not matter.
  const auto samples = pool.probeSamples().size();

  clock.advance(9min);
  pool.noteEngagedUse(node, entry);
  EXPECT_EQ(pool.probeSamples().size(), samples);
  // The stay is now 9 + 1 = 10 minutes long, which is enough, but the session on the other member
  // must not claim it.
  clock.advance(1min);
  pool.noteEngagedUse(node, other);
  EXPECT_EQ(pool.probeSamples().size(), samples);
  pool.noteEngagedUse(node, entry);
  ASSERT_EQ(pool.probeSamples().size(), samples + 1);
  const EntryProbeSample& sample = pool.probeSamples().back();
  EXPECT_TRUE(sample.success);
  EXPECT_EQ(sample.addr, "203.0.113.7");
  EXPECT_EQ(sample.port, 443);
  EXPECT_EQ(sample.poolId, "p1");
  // Another 30 minutes in the same stay add nothing: a stay is credited once, not once per ten
  // minutes.
  clock.advance(30min);
  pool.noteEngagedUse(node, entry);
  EXPECT_EQ(pool.probeSamples().size(), samples + 1);

  // A failure ends the stay: the next one starts from nothing.
  EntryAttemptReport failed(node, "connect_failed");
  failed.connectFailure = EntryFailureDiagnosis{"connect", "refused", "path"};
  pool.recordAttempt(failed);
  // Counted after recordAttempt, which may add a sample of its own.
  const auto afterFailure = pool.probeSamples().size();
  // The entry is resolved before the clock moves, so the new stay has its full ten minutes when it
  // is noted.
  const ServerNode next = pool.resolveEntryForNode(node);
  clock.advance(10min);
  pool.noteEngagedUse(node, next);
  EXPECT_EQ(pool.probeSamples().size(), afterFailure + 1);
}

TEST_F(EntryPoolTest, LogoutClearsTheScopeAndItsRecord) {
  answerWith(poolAnswer("v1", {member("e1", 10)}));
  run(pool.refresh("timer"));
  // Comes before the logout so that the request count below also covers anything the foreground
  // call has set going.
  pool.onForeground();
  run(pool.clearOnLogout());
  EXPECT_FALSE(pool.heldSnapshot());
  EXPECT_FALSE(store.values.contains(EntryPool::kSnapshotKey));
  const auto requests = panel.requests.size();
  // Goes one second past the refresh period, and draining the events gives a timer that is still
  // alive the chance to fire.
  clock.advance(EntryPool::kPeriodicRefresh + 1s);
  test::drainEvents();
  EXPECT_EQ(panel.requests.size(), requests);  // the periodic timer is gone
}

}  // namespace
}  // namespace kq
