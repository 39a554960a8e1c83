/*
 * Checks the session cache against a clock that the tests move by hand, so lifetimes can be probed
 * to the microsecond. Setting the time shows how the readers judge age, while advancing it also
 * fires the sweep that drops expired entries. Other tests move the login generation on and check
 * which writes are refused and which entries go. The transaction tests run serialize() over a
 * small asynchronous store whose writes can be held or made to fail, and read its log to see the
 * order of reads, writes and rollbacks.
 */
#include "client/account/session/session_data_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

ServerNode node(const std::string& name) { return ServerNode("a.example.test", name, 443, "vless", json::object()); }

NoticeItem titledNotice(std::int64_t id, std::string title) {
  NoticeItem item;
  item.id = id;
  item.title = std::move(title);
  return item;
}

// Each test gets a new instance, so its cache starts empty and at generation 0, which some tests
// rely on by passing a literal 0.
struct SessionDataCacheTest : testing::Test {
  // Moves the wall time only: no timer fires, so the readers' own rules are what is seen.
  void at(std::chrono::microseconds sinceStart) { clock.setNow(start + sinceStart); }

  // The cache keeps a reference to this clock, so the clock must stay declared before it: built
  // first and destroyed last.
  test::FakeClock clock;
  // The fixed origin that at() adds to. Times given to at() are therefore absolute, not
  // cumulative: at(24min) followed by at(36min) stands 36 minutes after the start, not 60.
  const std::chrono::system_clock::time_point start = clock.now();
  SessionDataCache cache{clock};
};

// Pins the boundary as inclusive. User info stored at 0 is still served at exactly 300 s and
// refused at 300.000001 s.
TEST_F(SessionDataCacheTest, EntriesAreFreshUpToTheirLifetimeAndStaleOneMicrosecondLater) {
  struct Case {
    const char* name;
    std::chrono::microseconds lifetime;
    std::function<void(SessionDataCache&)> store;
    std::function<bool(SessionDataCache&)> fresh;
    bool readerDrops;  // a stale read drops the entry: stepping back does not bring it back
  };
  // The lifetimes are written out here rather than taken from the cache's constants, so changing a
  // constant makes its case fail.
  const Case cases[] = {
      {"user info", 5min, [](auto& c) { c.setUserInfo({{"id", 7}, {"email", "a@b.test"}}, c.generation()); },
       [](auto& c) { return c.userInfo().has_value(); }, true},
      {"subscription info", 5min, [](auto& c) { c.setSubscriptionInfo({{"plan", "p"}}); },
       [](auto& c) { return !c.isSubscriptionInfoStale(); }, false},
      {"invite info", 10min, [](auto& c) { c.setInviteInfo({{"code", "x1"}}); },
       [](auto& c) { return !c.isInviteInfoStale(); }, false},
      {"notices", 1h, [](auto& c) { c.setNotices({titledNotice(1, "t")}); },
       [](auto& c) { return c.freshNotices().has_value(); }, false},
      {"subscription URL", 12h, [](auto& c) { c.setSubscriptionUrl("https://sub.example.test/s?token=abc"); },
       [](auto& c) { return c.subscriptionUrl() == "https://sub.example.test/s?token=abc"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate cache for each case, on the shared clock, keeps one case's entries out of the
    // next.
    SessionDataCache fresh{clock};
    at(0us);
    c.store(fresh);
    at(c.lifetime);
    EXPECT_TRUE(c.fresh(fresh));
    at(c.lifetime + 1us);
    EXPECT_FALSE(c.fresh(fresh));
    // Stepping back inside the lifetime tells the two kinds of reader apart. An entry that was
    // only judged stale is served again, while one that the stale read dropped stays gone.
    at(0us);
    EXPECT_EQ(c.fresh(fresh), !c.readerDrops);
  }
}

// The base is 1,800,000 ms and the offset at most 360,000 ms either way, so draws lie between
// 1,440,000 ms (24 minutes) and 2,160,000 ms (36 minutes), both ends allowed.
TEST_F(SessionDataCacheTest, NodeAndSubscriptionLifetimesAreThirtyMinutesJitteredBySixInWholeMilliseconds) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto lifetime = cache.randomLifetime();
    ASSERT_GE(lifetime, 24min);
    ASSERT_LE(lifetime, 36min);
    seen.insert(lifetime.count());
  }
  // There are 720,001 whole-millisecond values to draw from, so 2000 draws seldom repeat. Half of
  // them being distinct is a loose bound that a working generator clears easily.
  EXPECT_GT(seen.size(), 1000u);  // drawn afresh each time, not one fixed offset

  // Whatever was drawn, a list is fresh at 24 minutes and stale after 36.
  for (int i = 0; i < 20; ++i) {
    at(0us);
    // Each round stores again and so draws new lifetimes. The checks use only the two extremes,
    // which hold for every possible draw, so the test does not depend on the generator's seed.
    cache.setNodes({node("n1"), node("n2")});
    cache.setSubscription("body", "etag-1", "key-1");
    at(24min);
    ASSERT_EQ(cache.nodes()->size(), 2u);
    EXPECT_FALSE(cache.nodesStale());
    EXPECT_EQ(cache.subscription(), "body");
    at(36min + 1us);
    EXPECT_EQ(cache.nodes(), std::nullopt);
    EXPECT_TRUE(cache.nodesStale());
    EXPECT_EQ(cache.subscription(), std::nullopt);
    at(1min);  // a stale list stays stored
    EXPECT_TRUE(cache.nodes().has_value());
  }
  // A list fetched earlier is stored with its own time.
  at(0us);
  // At 40 minutes old the list is beyond even the longest lifetime of 36 minutes, so it is stale
  // whatever was drawn.
  cache.setNodes({node("old")}, start - 40min);
  EXPECT_TRUE(cache.nodesStale());
  cache.clearNodes();
  at(0us);
  // Having no list at all counts as stale too, so callers need not test for absence separately.
  EXPECT_TRUE(cache.nodesStale());
}

// The plain reader ignores the identity key, while subscriptionFor and etagFor demand a match. A
// body fetched under one key is thus never served for another, even while fresh.
TEST_F(SessionDataCacheTest, SubscriptionBodiesAnswerOnlyTheirOwnIdentityKey) {
  cache.setSubscription("body", "etag-1", "key-1");
  EXPECT_EQ(cache.subscriptionFor("key-1"), "body");
  EXPECT_EQ(cache.etagFor("key-1"), "etag-1");
  EXPECT_EQ(cache.subscriptionFor("key-2"), std::nullopt);
  EXPECT_EQ(cache.etagFor("key-2"), std::nullopt);

  // "Not modified" renews only the body stored under that key.
  at(20min);
  // The key does not match, so the body keeps its stamp of 0 and is past the 36-minute maximum at
  // 37 minutes.
  cache.touchSubscription("key-2");
  at(37min);
  EXPECT_EQ(cache.subscription(), std::nullopt);
  at(20min);
  // Now the key matches and the stamp becomes 20 minutes. At 44 minutes the body is 24 minutes
  // old, fresh under any draw; without the renewal it would be 44 minutes old and stale under any
  // draw.
  cache.touchSubscription("key-1");
  at(20min + 24min);
  EXPECT_EQ(cache.subscriptionFor("key-1"), "body");

  // A body stored without a key is answered to nobody's key.
  cache.setSubscription("raw");
  EXPECT_EQ(cache.subscription(), "raw");
  EXPECT_EQ(cache.subscriptionFor(""), std::nullopt);
  cache.clearSubscription();
  EXPECT_EQ(cache.subscription(), std::nullopt);
}

// Separates the two notice readers: one applies the one-hour limit, the other ignores age. Storing
// an empty list must yield a present but empty list, which differs from having nothing stored.
TEST_F(SessionDataCacheTest, StaleNoticesStayReadableUntilTheSweepAndAnEmptyListIsStoredToo) {
  const std::vector<NoticeItem> list{titledNotice(3, "maintenance")};
  at(0us);
  cache.setNotices(list);
  at(1h + 1us);
  EXPECT_EQ(cache.freshNotices(), std::nullopt);
  EXPECT_EQ(cache.storedNotices(), list);
  cache.setNotices({});
  EXPECT_EQ(cache.freshNotices(), std::vector<NoticeItem>());
}

TEST_F(SessionDataCacheTest, TheTenMinuteSweepDropsWhatOutlivedItsLifetimeAndLeavesTheRestToItsReaders) {
  // Everything is stored at time 0, so the age of an entry at each sweep equals the sweep's own
  // time.
  const auto g = cache.generation();
  cache.setUserInfo({{"id", 7}}, g);
  cache.setSubscriptionInfo({{"plan", "p"}});
  cache.setInviteInfo({{"code", "x1"}});
  cache.setDevices(json::array({{{"id", "d1"}}}), 3);
  cache.setNotices({titledNotice(1, "n")});
  cache.setNodes({node("n1")});
  cache.setSubscription("body");
  cache.setSubscriptionUrl("https://sub.example.test/s");
  cache.setAirportConfig({{"name", "air"}});
  cache.setCapabilities({{"change_pwd", true}}, g);

  clock.advance(10min);  // the first sweep: the invite record is exactly 10 minutes old
  // At 10 minutes the summary (5 minutes) and the devices (2 minutes) have expired. The invitation
  // record's age equals its limit, and the limit is inclusive, so it waits for the sweep at 20.
  EXPECT_EQ(cache.subscriptionInfo(), std::nullopt);
  EXPECT_EQ(cache.devices(), std::nullopt);
  EXPECT_EQ(cache.inviteInfo(), (json{{"code", "x1"}}));
  EXPECT_EQ(cache.userId(), "7");  // the user id outlives its user info
  clock.setNow(start + 4min);      // the user info was dropped, not merely aged
  EXPECT_EQ(cache.userInfo(), std::nullopt);
  EXPECT_TRUE(cache.isSubscriptionInfoStale());

  clock.setNow(start + 10min);
  clock.advance(60min);  // sweeps at 20 .. 70 minutes
  EXPECT_EQ(cache.inviteInfo(), std::nullopt);
  // The notices are exactly one hour old at the 60-minute sweep and survive it; the one at 70
  // drops them. Going back to 1 minute shows that they are gone, not just too old.
  clock.setNow(start + 1min);
  EXPECT_EQ(cache.storedNotices(), std::nullopt);
  // Not swept: fresh again once the clock is back within their lifetimes.
  EXPECT_TRUE(cache.nodes().has_value());
  EXPECT_EQ(cache.subscription(), "body");
  EXPECT_EQ(cache.subscriptionUrl(), "https://sub.example.test/s");
  EXPECT_EQ(cache.airportConfig(), (json{{"name", "air"}}));
  EXPECT_TRUE(cache.hasCapability("change_pwd"));
}

// Scrubbing overwrites texts in place, so storage shared between the cache and a caller would
// corrupt what a screen is still showing. The test changes both the source object and the returned
// copy, then lets the cache scrub its own.
TEST_F(SessionDataCacheTest, CallersHoldTheirOwnCopiesAndScrubbingReachesOnlyTheCache) {
  json user = {{"id", 7}, {"profile", {{"name", "Ada"}, {"tags", {"a", "b"}}}}};
  cache.setUserInfo(user, cache.generation());
  user["profile"]["name"] = "changed";
  json held = *cache.userInfo();
  EXPECT_EQ(held["profile"]["name"], "Ada");
  held["profile"]["name"] = "mine";
  EXPECT_EQ((*cache.userInfo())["profile"]["name"], "Ada");

  json invite = {{"code", "x1"}, {"rewards", {{{"amount", 1}}}}};
  cache.setInviteInfo(invite);
  invite["code"] = "changed";
  const json heldInvite = *cache.inviteInfo();
  EXPECT_EQ(heldInvite["code"], "x1");

  // Taken after the edit above, so it contains "mine". Comparing against it after the sweeps
  // proves that the held object was not touched.
  const json expectedUser = held;
  clock.advance(20min);  // the sweeps scrub and drop both entries
  EXPECT_EQ(cache.inviteInfo(), std::nullopt);
  EXPECT_EQ(held, expectedUser);
  EXPECT_EQ(heldInvite, (json{{"code", "x1"}, {"rewards", {{{"amount", 1}}}}}));

  cache.setSubscriptionInfo({{"plan", {{"name", "p"}}}});
  const json heldInfo = *cache.subscriptionInfo();
  cache.scrubSubscriptionInfo();  // the node refresh drops it at once; the next read fetches it
  EXPECT_EQ(cache.subscriptionInfo(), std::nullopt);
  EXPECT_TRUE(cache.isSubscriptionInfoStale());
  // The summary is already dropped here, so this checks that ending the account also leaves the
  // caller's copy whole.
  cache.invalidate();
  EXPECT_EQ(heldInfo, (json{{"plan", {{"name", "p"}}}}));
}

// A container keeps its kind and ends up empty, while a bare text or number becomes null. The
// nested cases make the scrub pass through objects inside lists and lists inside objects.
TEST(ScrubJsonMapTest, EmptiesNestedContainersInPlaceAndNullsScalars) {
  struct Case {
    const char* name;
    json value;
    json scrubbed;
  };
  const Case cases[] = {
      {"object", {{"a", "secret"}, {"b", {{"c", "x"}, {"d", {1, {{"e", "y"}}}}}}, {"f", 3}}, json::object()},
      {"list", {"secret", {{"a", "x"}}, {1, 2}}, json::array()},
      {"text", "secret", nullptr},
      {"number", 42, nullptr},
  };
  for (const auto& c : cases) {
    // Scrubbing works in place and the table is const, so each case scrubs a copy.
    json value = c.value;
    scrubJsonMap(value);
    EXPECT_EQ(value, c.scrubbed) << c.name;
  }
}

TEST_F(SessionDataCacheTest, WritesOfAnOlderGenerationStoreNothing) {
  const auto old = cache.generation();
  EXPECT_EQ(cache.nextGeneration(), old + 1);
  const auto g = cache.generation();
  struct Case {
    const char* name;
    std::function<bool(std::int64_t)> write;
    std::function<bool()> stored;
  };
  // The cases share one cache, so their order and values matter. The first leaves user id "9", and
  // the second looks for "12", so the earlier id cannot pass for a stored one.
  const Case cases[] = {
      {"user info", [&](auto gen) { return cache.setUserInfo({{"id", 9}}, gen); },
       [&] { return cache.userInfo().has_value() && cache.userId() == "9"; }},
      {"user id", [&](auto gen) { return cache.setUserId("12", gen); }, [&] { return cache.userId() == "12"; }},
      {"capabilities", [&](auto gen) { return cache.setCapabilities({{"change_pwd", true}}, gen); },
       [&] { return cache.hasCapability("change_pwd"); }},
      {"subscription info", [&](auto gen) { return cache.setSubscriptionInfo({{"plan", "p"}}, gen); },
       [&] { return cache.subscriptionInfo().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outdated write comes first, while the value is still absent; after an accepted write, a
    // refusal could not be told from a store.
    EXPECT_FALSE(c.write(old));
    EXPECT_FALSE(c.stored());
    EXPECT_TRUE(c.write(g));
    EXPECT_TRUE(c.stored());
  }
  EXPECT_THROW(cache.expectGeneration(old), SessionGenerationChangedError);
  EXPECT_NO_THROW(cache.expectGeneration(g));
  // Without a generation the subscription summary is always stored.
  EXPECT_TRUE(cache.setSubscriptionInfo({{"plan", "q"}}));
  // An unusable id is refused, whatever the generation.
  EXPECT_FALSE(cache.setUserId("null", g));
  // The refused id leaves the earlier one in place instead of clearing it.
  EXPECT_EQ(cache.userId(), "12");
}

TEST_F(SessionDataCacheTest, ASummaryOfTheLoginBeforeKeepsThePreviousSummaryAndItsTime) {
  const auto previous = cache.generation();
  const auto current = cache.nextGeneration();
  at(0us);
  ASSERT_TRUE(cache.setSubscriptionInfo({{"plan", "mine"}}, current));
  at(200s);
  // A refused write must change neither value nor stamp. Had it renewed the stamp at 200 s, the
  // summary would stay fresh until 500 s, and the check just after 300 s would fail.
  EXPECT_FALSE(cache.setSubscriptionInfo({{"plan", "theirs"}}, previous));
  EXPECT_EQ(cache.subscriptionInfo(), (json{{"plan", "mine"}}));
  at(300s);  // still counted from the first store
  EXPECT_FALSE(cache.isSubscriptionInfoStale());
  at(300s + 1us);
  EXPECT_TRUE(cache.isSubscriptionInfoStale());
}

// An entry stamped in the future has a negative age, which is below the limit, so it counts as
// fresh. Stored at 1 hour with a 10-minute limit, it turns stale only after 1 hour 10 minutes.
TEST_F(SessionDataCacheTest, AClockStepBackwardsKeepsAnEntryFreshUntilTheLimitPassesAgain) {
  at(1h);
  cache.setInviteInfo({{"code", "x1"}});
  at(0us);  // an hour before it was stored
  EXPECT_FALSE(cache.isInviteInfoStale());
  at(1h + 10min);
  EXPECT_FALSE(cache.isInviteInfoStale());
  at(1h + 10min + 1us);
  EXPECT_TRUE(cache.isInviteInfoStale());
}

TEST_F(SessionDataCacheTest, InvalidateEndsTheAccountAndClearAllEndsEverything) {
  std::vector<std::int64_t> hookSaw;
  // Recording the generation shows when the hook runs: it must still see the ending session's
  // number.
  cache.setSessionEndHook([&] { hookSaw.push_back(cache.generation()); });
  // The clock never moves in this test, so an entry missing later was dropped and did not expire.
  const auto fill = [&] {
    const auto g = cache.generation();
    cache.setUserInfo({{"id", 7}}, g);
    cache.setCapabilities({{"change_pwd", true}, {"_v", 2}}, g);
    cache.setNodes({node("n1")});
    cache.setSubscription("body", std::nullopt, "key-1");
    cache.setSubscriptionUrl("https://sub.example.test/s");
    cache.setSubscriptionInfo({{"plan", "p"}});
    cache.setInviteInfo({{"code", "x1"}});
    cache.setDevices(json::array(), 3);
    cache.setNotices({titledNotice(1, "n")});
    cache.setAirportConfig({{"name", "air"}});
  };
  // Holds only what both endings have in common. The user id, the notices and the airport
  // configuration are checked separately, because invalidate and clearAll treat them differently.
  const auto accountDropped = [&] {
    EXPECT_EQ(cache.userInfo(), std::nullopt);
    EXPECT_FALSE(cache.hasCapability("change_pwd"));
    EXPECT_TRUE(cache.nodesStale());
    EXPECT_EQ(cache.subscription(), std::nullopt);
    EXPECT_EQ(cache.subscriptionUrl(), std::nullopt);
    EXPECT_TRUE(cache.isSubscriptionInfoStale());
    EXPECT_TRUE(cache.isInviteInfoStale());
    EXPECT_EQ(cache.devices(), std::nullopt);
  };

  fill();
  cache.invalidate();
  EXPECT_EQ(hookSaw, (std::vector<std::int64_t>{0}));  // first, before the generation moves
  EXPECT_EQ(cache.generation(), 1);
  accountDropped();
  EXPECT_EQ(cache.userId(), std::nullopt);
  EXPECT_EQ(cache.freshNotices(), (std::vector<NoticeItem>{titledNotice(1, "n")}));
  EXPECT_EQ(cache.airportConfig(), (json{{"name", "air"}}));

  fill();
  cache.clearAll();
  EXPECT_EQ(hookSaw, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(cache.generation(), 2);
  accountDropped();
  EXPECT_EQ(cache.userId(), "7");
  EXPECT_EQ(cache.storedNotices(), std::nullopt);
  EXPECT_EQ(cache.airportConfig(), std::nullopt);

  // A failing hook does not keep the account alive.
  cache.setSessionEndHook([] { throw std::runtime_error("hook"); });
  fill();
  // Moving the generation on ends the account just as invalidate does: the count goes from 2 to 3
  // and the entries go, although the hook throws.
  EXPECT_EQ(cache.nextGeneration(), 3);
  accountDropped();
}

TEST_F(SessionDataCacheTest, CapabilitiesVersionMustBeAnIntegerAndValuesBooleans) {
  ASSERT_TRUE(cache.setCapabilities({{"change_pwd", true}, {"invite", false}, {"_v", 4}}, 0));
  struct Case {
    const char* name;
    json caps;
  };
  // The map cases carry change_pwd as false while the stored map has true, so storing even part of
  // a refused map would show in the check below.
  const Case refused[] = {
      {"text version", {{"change_pwd", false}, {"_v", "4"}}},
      {"fractional version", {{"change_pwd", false}, {"_v", 4.5}}},
      {"null version", {{"change_pwd", false}, {"_v", nullptr}}},
      {"boolean version", {{"change_pwd", false}, {"_v", true}}},
      {"not a map", json::array({"change_pwd"})},
  };
  for (const auto& c : refused) {
    EXPECT_THROW(cache.setCapabilities(c.caps, 0), FormatException) << c.name;
    EXPECT_TRUE(cache.hasCapability("change_pwd")) << c.name;  // the stored map is kept
  }
  EXPECT_FALSE(cache.hasCapability("invite"));
  EXPECT_FALSE(cache.hasCapability("unknown"));
  ASSERT_TRUE(cache.setCapabilities({{"change_pwd", "yes"}}, 0));
  // Storing checks only the shape and the version, so a text value gets in. The error surfaces
  // when that feature is asked for.
  EXPECT_THROW(cache.hasCapability("change_pwd"), FormatException);
  EXPECT_TRUE(cache.setCapabilities({{"change_pwd", true}}, 0));  // no version at all is fine
}

// A value held behind an asynchronous read and write, whose writes the test can hold.
struct Store {
  int value = 0;
  std::vector<std::string> log;
  std::optional<Completer<void>> holdWrite;
  // No test writes -1, so by default no write fails.
  int failWritesOf = -1;  // a write of this value fails

  std::function<QCoro::Task<int>()> read(std::string name) {
    // A coroutine lambda's captures live in the function object, not in the coroutine's frame, so
    // that object must outlast the wait. runTransaction ensures this by holding its functions as
    // by-value parameters; the store itself must outlive the transaction.
    return [this, name]() -> QCoro::Task<int> {
      log.push_back(name + " read " + std::to_string(value));
      co_return value;
    };
  }
  std::function<QCoro::Task<void>(int)> write(std::string name) {
    return [this, name](int v) -> QCoro::Task<void> {
      // Logged before the hold and before the failure, so the log shows attempted writes,
      // including ones that never change the value.
      log.push_back(name + " write " + std::to_string(v));
      if (holdWrite) {
        SharedTask<void> held = holdWrite->future();
        co_await held;
      }
      // Thrown before the assignment, so a failed write leaves the old value in place.
      if (v == failWritesOf) throw std::runtime_error("write failed");
      value = v;
    };
  }
};

QCoro::Task<void> transaction(SessionDataCache& cache, Store& store, std::string name, std::int64_t generation,
                              std::function<int(const int&)> compute, std::function<void()> guard = {}) {
  // Not a coroutine itself: it calls serialize at once, so a transaction takes its place in the
  // queue when this function is called, not when its task is awaited.
  return cache.serialize<int>(generation, store.read(name), std::move(compute), store.write(name), std::move(guard));
}

TEST_F(SessionDataCacheTest, TransactionsRunInCallOrderAndAFailedOneDoesNotBlockTheNext) {
  Store store;
  const auto g = cache.generation();
  store.failWritesOf = 11;
  // All three are queued before the first wait. The first reads 0 and fails to write 11, the
  // second makes 0 + 5 = 5, and the third 5 * 2 = 10; another order would give another result.
  auto first = transaction(cache, store, "a", g, [](const int& v) { return v + 11; });
  auto second = transaction(cache, store, "b", g, [](const int& v) { return v + 5; });
  auto third = transaction(cache, store, "c", g, [](const int& v) { return v * 2; });
  // The failure reaches only the caller of the first transaction; the other two waits finish
  // normally.
  EXPECT_THROW(test::waitFor(std::move(first)), std::runtime_error);
  test::waitFor(std::move(second));
  test::waitFor(std::move(third));
  EXPECT_EQ(store.value, 10);
  // The failed write put the value read back before the next transaction read.
  EXPECT_EQ(store.log, (std::vector<std::string>{"a read 0", "a write 11", "a write 0", "b read 0", "b write 5",
                                                 "c read 5", "c write 10"}));
}

TEST_F(SessionDataCacheTest, TransactionsRollBackWhenTheAccountChangesOrTheGuardFails) {
  Store store;
  store.value = 1;
  const auto g = cache.generation();

  // The account changes while the write is on its way.
  store.holdWrite.emplace();
  auto moved = transaction(cache, store, "a", g, [](const int& v) { return v + 1; });
  // Lets the transaction run up to the held write. The log already says 2 while the value is still
  // 1.
  test::drainEvents();
  ASSERT_EQ(store.log.back(), "a write 2");
  cache.nextGeneration();
  // The released write succeeds and stores 2. Only then does the transaction find that the
  // generation is no longer g, so it writes the 1 it had read and raises the error.
  store.holdWrite->complete();
  store.holdWrite.reset();
  EXPECT_THROW(test::waitFor(std::move(moved)), SessionGenerationChangedError);
  EXPECT_EQ(store.value, 1);
  EXPECT_EQ(store.log.back(), "a write 1");

  // A generation already gone: nothing is read or written.
  store.log.clear();
  // The generation is checked before read is called, which is why the log stays empty.
  EXPECT_THROW(test::waitFor(transaction(cache, store, "b", g, [](const int& v) { return v + 1; })),
               SessionGenerationChangedError);
  EXPECT_TRUE(store.log.empty());

  // A guard that fails after the write puts the value back and raises its own error; a compute
  // that fails is treated alike.
  const auto now = cache.generation();
  // The guard runs before the read, before the write and after the write, so the third call is the
  // one that follows the write. The counter is captured by reference, so copies of the guard share
  // one count.
  int guardCalls = 0;
  const auto guard = [&] {
    if (++guardCalls == 3) throw StateError("scope moved");
  };
  EXPECT_THROW(test::waitFor(transaction(cache, store, "c", now, [](const int& v) { return v + 1; }, guard)),
               StateError);
  EXPECT_EQ(store.value, 1);
  EXPECT_EQ(store.log, (std::vector<std::string>{"c read 1", "c write 2", "c write 1"}));
  // The compute step runs inside the guarded section, ahead of the write. Its failure therefore
  // still leads to the restoring write of 1, and then to its own error reaching the caller.
  EXPECT_THROW(test::waitFor(transaction(cache, store, "d", now,
                                         [](const int&) -> int { throw FormatException("bad value"); })),
               FormatException);
  EXPECT_EQ(store.value, 1);
}

}  // namespace
}  // namespace kq
