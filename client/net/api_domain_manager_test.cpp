/*
 * Drives the domain manager against local HTTP origins and a fake clock, so latencies, back-off
 * and timer ticks come out as exact numbers. The fixture supplies storage, lifecycle source,
 * captured log and a settable random draw. Tests usually run initialize to its end, then move the
 * clock to a chosen tick and wait for the node state to change, since a tick's probes finish
 * later. Held origins delay their answer until released, which lets fake time pass during a
 * request. Static helpers are checked with plain tables.
 */
#include "client/net/api_domain_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/net/local_iso_time.h"
#include "client/net/net_settings.h"
#include "client/net/testing/relay_test_parts.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::HeldOrigin;
using Time = ApiDomainNode::Time;

// Delivers the states the test feeds.
class FedLifecycle : public AppLifecycleSource {
 public:
  // Counts the calls so that tests can prove a repeated initialize registers once.
  void registerObserver(AppLifecycleObserver& observer) override {
    observer_ = &observer;
    ++registrations;
  }
  // Needs an observer, so a test must initialise the manager before it feeds a state.
  void feed(AppLifecycleState state) { observer_->onAppLifecycleChanged(state); }
  int registrations = 0;

 private:
  AppLifecycleObserver* observer_ = nullptr;
};

TEST(ApiDomainManager, DefaultBaseUrlsTrimAndDropEmptyEntriesInOrder) {
  // The list holds an entry of one space, an empty entry between two commas and an entry wrapped
  // in tabs. The first two must vanish without disturbing the order of the rest.
  const auto urls = ApiDomainManager::defaultBaseUrls(" https://legacy.example ",
                                                      "https://a.example, ,https://b.example ,,\thttps://c.example\t");
  EXPECT_EQ(urls, (std::vector<std::string>{"https://legacy.example", "https://a.example", "https://b.example",
                                            "https://c.example"}));
  EXPECT_EQ(ApiDomainManager::defaultBaseUrls("", ""), std::vector<std::string>{});
}

TEST(ApiDomainManager, BuiltInListIsTheLegacyEndpointAndElevenFurtherUrls) {
  const auto urls = ApiDomainManager::defaultBaseUrls();
  // One legacy endpoint plus eleven list entries. A change to the built-in list has to change this
  // number too.
  ASSERT_EQ(urls.size(), 12u);
  EXPECT_EQ(urls.front(), net_settings::kLegacyApiEndpoint);
}

// Covers a missing scheme, repeated trailing slashes, surrounding blanks, a path that must survive
// and a port that must not be taken for a scheme.
TEST(ApiDomainManager, NormalizeApiBaseUrlTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"api.example.com/", "https://api.example.com"},
      {"https://api.example.com//", "https://api.example.com"},
      {"  http://api.example.com \t", "http://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"HTTPS://api.example.com", "https://HTTPS://api.example.com"},  // the scheme test is case-sensitive
      {"api.example.com:8443", "https://api.example.com:8443"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ApiDomainManager::normalizeApiBaseUrl(in), want) << in;
}

// The doubling runs up to 3840 s at seven failures. Eight is the first count that meets the
// two-hour limit, and 40 lies beyond the cap on the shift.
TEST(ApiDomainManager, BackoffCeilingTable) {
  const std::pair<int, int> cases[] = {{-1, 0}, {0, 0},    {1, 60},    {2, 120},   {3, 240},  {4, 480},
                                       {5, 960}, {6, 1920}, {7, 3840}, {8, 7200}, {9, 7200}, {40, 7200}};
  for (const auto& [failures, seconds] : cases)
    EXPECT_EQ(ApiDomainManager::backoffCeiling(failures), std::chrono::seconds(seconds)) << failures;
}

struct ApiDomainManagerTest : testing::Test {
  ~ApiDomainManagerTest() override { test::drainEvents(); }  // detached saves finish first
  // Answers immediately unless a test holds it.
  static std::unique_ptr<HeldOrigin> origin(int status, bool held = false) {
    return std::make_unique<HeldOrigin>("/", status, held);
  }
  // Built on first use, so a test can fill the store beforehand. The draw reads r at call time, so
  // assigning r in mid-test affects the next jitter.
  ApiDomainManager& manager() {
    if (!made) made = std::make_unique<ApiDomainManager>(parts.store(), parts.http, parts.clock, lifecycle, [this] { return r; });
    return *made;
  }
  // Throws for an unlisted domain, so a test fails with its name. The reference points into the
  // manager's list and must not outlive a merge.
  const ApiDomainNode& node(const std::string& domain) {
    for (const auto& n : manager().nodes())
      if (n.domain == domain) return n;
    throw std::runtime_error("no node " + domain);
  }
  std::vector<std::string> domains() {
    std::vector<std::string> out;
    for (const auto& n : manager().nodes()) out.push_back(n.domain);
    return out;
  }
  // Blocks until start-up is complete, so the origins must answer by themselves. Tests with held
  // origins start the task directly and release them while it runs.
  void initialize(std::vector<std::string> list) { test::waitFor(manager().initialize(std::move(list))); }
  std::optional<std::string> stored(const char* key) { return test::waitFor(parts.store().read(key)); }
  void store(const char* key, const std::string& value) { test::waitFor(parts.store().write(key, value)); }

  // The periodic timer's first tick comes after r × 10 min, then every 10 min; the wall time the
  // tick sees is set first.
  void tickAt(Time wall) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - parts.clock.monotonicNow());
    // The clock is set back by the wait because advancing moves the wall time forward by the same
    // amount. For a tick at t0 + 299 s that is 300 s away, it starts at t0 - 1 s.
    parts.clock.setNow(wall - wait);
    parts.clock.advance(wait);
    nextTick += ApiDomainManager::kProbeInterval;
  }
  // Repeats the manager's first delay, 300000 ms for r = 0.5. Call it after initialize with no
  // fake time in between and r unchanged, or the expected tick drifts from the real one.
  void startTicksFromNow() { nextTick = parts.clock.monotonicNow() + std::chrono::milliseconds(int(r * 600000)); }

  test::RelayTestParts parts;
  FedLifecycle lifecycle;
  double r = 0.5;
  // Declared after the parts, the lifecycle source and r, so it is destroyed before the things it
  // refers to.
  std::unique_ptr<ApiDomainManager> made;
  std::chrono::steady_clock::time_point nextTick;
  test::LogCapture logs;
};

TEST_F(ApiDomainManagerTest, A404IsHealthyA503FailsWithItsStatusAndItsBackoff) {
  const auto notFound = origin(404);
  const auto unavailable = origin(503);
  const Time t0 = parts.clock.now();
  // The added slash must be normalised away, otherwise the lookup by the plain URL below would
  // find no node.
  initialize({notFound->url() + "/", unavailable->url()});

  const auto& ok = node(notFound->url());
  EXPECT_TRUE(ok.isHealthy);
  EXPECT_EQ(ok.failCount, 0);
  EXPECT_EQ(ok.latency, 0);  // no fake time passed
  EXPECT_EQ(ok.lastCheck, t0);
  EXPECT_FALSE(ok.nextEligibleProbeAt);
  ASSERT_EQ(notFound->requests(), 1u);
  EXPECT_EQ(notFound->received()[0].header("Accept"), "text/html,application/json");

  const auto& failed = node(unavailable->url());
  // A single 503 is enough: unhealthy at once, failCount 3, but only one consecutive failure for
  // the back-off.
  EXPECT_FALSE(failed.isHealthy);
  EXPECT_EQ(failed.failCount, 3);
  EXPECT_EQ(failed.latency, -1);
  EXPECT_EQ(failed.consecutiveProbeFailures, 1);
  EXPECT_EQ(failed.lastCheck, t0);
  EXPECT_EQ(failed.nextEligibleProbeAt, t0 + 30s);  // r = 0.5 of the 60 s ceiling
  EXPECT_EQ(logs.count("[ApiDomainManager]   " + unavailable->url() +
                       " -> FAIL (HTTP 503); next probe eligible in 30s (full-jitter ceiling=60s, consecutive=1)"),
            1u);
}

// The rows check both ends of the range. A draw just below 1 times 60000001 floors to 60000000,
// the full ceiling; with a ceiling of 1 the two possible results split at 0.5; zero and negative
// ceilings give 0.
TEST_F(ApiDomainManagerTest, FullJitterCoversZeroToTheCeiling) {
  for (const auto& [draw, ceiling, want] :
       std::vector<std::tuple<double, std::int64_t, std::int64_t>>{{0.0, 60'000'000, 0},
                                                                   {0.999999999, 60'000'000, 60'000'000},
                                                                   {0.5, 1, 1},
                                                                   {0.49, 1, 0},
                                                                   {0.7, 0, 0},
                                                                   {0.7, -5, 0}}) {
    r = draw;
    EXPECT_EQ(manager().fullJitter(std::chrono::microseconds(ceiling)).count(), want) << draw << " " << ceiling;
  }
}

// Each waiting rule is made the deciding one in turn: first the 300 s interval with the back-off
// already over, then a back-off that outlasts the interval. Both are also tested at the exact
// moment they end.
TEST_F(ApiDomainManagerTest, PeriodicPassNeedsTheMinimumIntervalAndTheBackoffBoth) {
  const auto good = origin(200);
  const auto bad = origin(503);
  initialize({good->url(), bad->url()});
  startTicksFromNow();
  const Time t0 = parts.clock.now();

  // Inside 300 s of their last check both wait, although the failed one's back-off (30 s) is over.
  tickAt(t0 + 299s);
  EXPECT_EQ(logs.count("Periodic probe: all 2 nodes inside backoff/min-interval, skipping"), 1u);
  test::drainEvents();
  EXPECT_EQ(good->requests() + bad->requests(), 2u);

  // At exactly 300 s the interval is over. The second failure then draws 60 s from its 120 s
  // ceiling, still less than the interval.
  tickAt(t0 + 300s);
  ASSERT_TRUE(test::waitUntil([&] { return node(bad->url()).consecutiveProbeFailures == 2; }));
  ASSERT_TRUE(test::waitUntil([&] { return node(good->url()).lastCheck == t0 + 300s; }));
  EXPECT_EQ(logs.count("Testing 2/2 API domains"), 2u);  // the initialisation's and this one

  // A back-off longer than 300 s holds the node past the minimum interval.
  r = 0.99;
  for (int n = 3; n <= 4; ++n) {
    const auto& b = node(bad->url());
    // Takes the later of the two limits, the earliest time at which the failing node may be probed
    // again.
    tickAt(std::max(*b.lastCheck + 300s, *b.nextEligibleProbeAt));
    ASSERT_TRUE(test::waitUntil([&] { return node(bad->url()).consecutiveProbeFailures == n; }));
  }
  const ApiDomainNode backedOff = node(bad->url());
  ASSERT_GT(*backedOff.nextEligibleProbeAt - *backedOff.lastCheck, 301s);  // 0.99 of 480 s
  const std::size_t before = bad->requests();
  // One second early, the healthy node has waited about 474 s and is probed, while the failing one
  // is skipped. That separates the back-off from the interval.
  tickAt(*backedOff.nextEligibleProbeAt - 1s);
  EXPECT_EQ(logs.count("(skipped 1 under backoff/min-interval)"), 1u);
  test::drainEvents();
  ASSERT_TRUE(test::waitUntil([&] { return node(good->url()).lastCheck == *backedOff.nextEligibleProbeAt - 1s; }));
  EXPECT_EQ(bad->requests(), before);
  tickAt(*backedOff.nextEligibleProbeAt);
  ASSERT_TRUE(test::waitUntil([&] { return node(bad->url()).consecutiveProbeFailures == 5; }));
}

TEST_F(ApiDomainManagerTest, InitialisationTestsEveryNodeEvenRightAfterASuccess) {
  const auto a = origin(200);
  const auto b = origin(200);
  initialize({a->url(), b->url()});
  // No fake time passes between the two runs, so a periodic pass would skip both nodes. A second
  // request at each origin shows that start-up does not apply the interval.
  initialize({a->url(), b->url()});
  EXPECT_EQ(a->requests(), 2u);
  EXPECT_EQ(b->requests(), 2u);
}

// The first round keeps a stored sticky domain although the other is far faster. In the second the
// sticky one fails, and only then does the faster one take over, in memory and in the store.
TEST_F(ApiDomainManagerTest, StickyDomainStaysWhileHealthyAndTheFastestReplacesIt) {
  const auto slow = origin(200, true);
  const auto fast = origin(200, true);
  store(ApiDomainManager::kStickyKey, slow->url());
  // The probes answer after 50 ms (fast) and 900 ms (slow) of fake time.
  const auto probeBoth = [&] {
    // Waiting for more than the earlier counts makes this work in the second round too, when both
    // origins have already seen requests.
    const std::size_t fastSeen = fast->requests(), slowSeen = slow->requests();
    auto task = manager().initialize({fast->url(), slow->url()});
    EXPECT_TRUE(test::waitUntil([&] { return fast->requests() > fastSeen && slow->requests() > slowSeen; }));
    parts.clock.advance(50ms);
    fast->release();
    // The fast probe must be recorded before the clock moves on, or the further 850 ms would count
    // towards its latency.
    EXPECT_TRUE(test::waitUntil([&] { return node(fast->url()).lastCheck == parts.clock.now(); }));
    parts.clock.advance(850ms);
    slow->release();
    test::waitFor(std::move(task));
  };
  probeBoth();
  EXPECT_EQ(node(fast->url()).latency, 50);
  EXPECT_EQ(node(slow->url()).latency, 900);
  EXPECT_EQ(manager().currentDomain(), slow->url());
  EXPECT_EQ(logs.count("Keeping sticky domain: " + slow->url() + " (900ms)"), 1u);

  // Both origins are held again because the first round released them. The slow one will now
  // answer with a failing status.
  slow->setStatus(503);
  fast->hold();
  slow->hold();
  probeBoth();
  EXPECT_EQ(manager().currentDomain(), fast->url());
  EXPECT_EQ(stored(ApiDomainManager::kStickyKey), fast->url());
  EXPECT_EQ(logs.count("Selected best domain: " + fast->url() + " (50ms)"), 1u);
}

TEST_F(ApiDomainManagerTest, AllUnhealthyFallsBackToTheFirstNode) {
  const auto a = origin(503);
  // 500 is the lowest status that counts as a failure, so this origin checks the boundary.
  const auto b = origin(500);
  initialize({a->url(), b->url()});
  EXPECT_EQ(manager().currentDomain(), a->url());
  EXPECT_EQ(stored(ApiDomainManager::kStickyKey), a->url());
  EXPECT_EQ(logs.count("No healthy domains, falling back to first: " + a->url()), 1u);
}

TEST_F(ApiDomainManagerTest, AReinitialisationWithoutTheCurrentDomainSelectsAListedOne) {
  const auto a = origin(200, true);
  const auto b = origin(503);
  auto first = manager().initialize({a->url(), b->url()});
  ASSERT_TRUE(test::waitUntil([&] { return a->requests() == 1; }));
  // The delay gives the first domain a latency of 30 ms, so it is selected as measured and
  // healthy, not as the fallback.
  parts.clock.advance(30ms);
  a->release();
  test::waitFor(std::move(first));
  ASSERT_EQ(manager().currentDomain(), a->url());
  // The dropped domain was healthy and fast, yet it is no longer listed: it cannot stay current.
  initialize({b->url()});
  EXPECT_EQ(domains(), std::vector<std::string>{b->url()});
  EXPECT_EQ(manager().currentDomain(), b->url());
  EXPECT_EQ(stored(ApiDomainManager::kStickyKey), b->url());
  EXPECT_EQ(logs.count("Keeping sticky domain: " + a->url()), 0u);
}

// The steps build on each other, each starting from the list the previous one left. Listed nodes
// keep their place, so giving {c, a} to a list of {a} yields {a, c}.
TEST_F(ApiDomainManagerTest, MergeBumpsTheCounterForEveryChangeOfTheSetAndNeverProbes) {
  const std::string a = "https://a.test", b = "https://b.test", c = "https://c.test", d = "https://d.test";
  const struct {
    std::vector<std::string> given;
    std::int64_t bumps;
    std::vector<std::string> after;
  } steps[] = {
      {{a, b}, 2, {a, b}},        // two new nodes
      {{"a.test/"}, 1, {a}},      // removal only: once
      {{a}, 0, {a}},              // same set: none
      {{c, a}, 1, {a, c}},        // one new node
      {{c, d}, 1, {c, d}},        // a new node and a removal: the new node's bump only
      {{}, 0, {c, d}},            // nothing
  };
  for (const auto& step : steps) {
    const std::int64_t before = manager().changes().value();
    test::waitFor(manager().updateDomains(step.given));
    EXPECT_EQ(manager().changes().value() - before, step.bumps) << step.given.size();
    EXPECT_EQ(domains(), step.after);
  }
  // Any probe, good or bad, would have set lastCheck. Nodes equal to fresh ones prove that merging
  // sent none.
  for (const auto& n : manager().nodes()) EXPECT_EQ(n, ApiDomainNode{.domain = n.domain});
}

TEST_F(ApiDomainManagerTest, MergeRemovingTheCurrentDomainSelectsBeforeSaving) {
  const auto a = origin(503);
  const auto b = origin(503);
  initialize({a->url(), b->url()});
  ASSERT_EQ(manager().currentDomain(), a->url());
  std::vector<std::int64_t> heard;
  manager().changes().addListener([&](std::int64_t value) { heard.push_back(value); });
  // The added domain is healthy by default but has no latency, and the remaining one has failed.
  // Neither can win as best, so the first in the list becomes current.
  test::waitFor(manager().updateDomains({b->url(), "https://c.test"}));
  EXPECT_EQ(manager().currentDomain(), b->url());
  EXPECT_EQ(stored(ApiDomainManager::kStickyKey), b->url());
  // Initialisation brought the counter to 2 and the new domain makes it 3. Removing the old
  // current domain in the same merge adds no further bump.
  EXPECT_EQ(heard, std::vector<std::int64_t>{3});
  const json saved = json::parse(stored(ApiDomainManager::kNodesKey).value());
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["domain"], "https://c.test");
}

// Also checks that a pause leaves the saved text untouched and that a tick after the resume probes
// again.
TEST_F(ApiDomainManagerTest, TicksChangeNothingWhileTheApplicationIsNotResumed) {
  const auto a = origin(200);
  initialize({a->url()});
  startTicksFromNow();
  ASSERT_EQ(lifecycle.registrations, 1);
  lifecycle.feed(AppLifecycleState::paused);
  EXPECT_EQ(logs.count("App lifecycle paused \xE2\x86\x92 periodic probe paused"), 1u);
  const auto nodesBefore = manager().nodes();
  const auto savedBefore = stored(ApiDomainManager::kNodesKey);
  // An hour lies well past the minimum interval, and a healthy node has no back-off, so the pause
  // alone can be what stops these two ticks.
  tickAt(parts.clock.now() + 1h);
  tickAt(parts.clock.now() + 1h);
  test::drainEvents();
  EXPECT_EQ(a->requests(), 1u);
  EXPECT_EQ(manager().nodes(), nodesBefore);
  EXPECT_EQ(stored(ApiDomainManager::kNodesKey), savedBefore);

  lifecycle.feed(AppLifecycleState::inactive);  // still not resumed: no change, no line
  lifecycle.feed(AppLifecycleState::resumed);
  // One line for the pause and one for the resume; the inactive state in between added none.
  EXPECT_EQ(logs.count("App lifecycle "), 2u);
  const Time at = parts.clock.now() + 1h;
  tickAt(at);
  EXPECT_TRUE(test::waitUntil([&] { return node(a->url()).lastCheck == at; }));
  initialize({a->url()});
  EXPECT_EQ(lifecycle.registrations, 1) << "registered once";
}

// Registration throws here, and initialisation must still reach its last log line. Probing starts
// out active, so ticks work without any lifecycle event.
TEST_F(ApiDomainManagerTest, WithoutALifecycleSourceRegistrationIsSkippedAndTicksRun) {
  const auto a = origin(200);
  NoAppLifecycleSource none;
  ApiDomainManager unobserved(parts.store(), parts.http, parts.clock, none, [this] { return r; });
  test::waitFor(unobserved.initialize({a->url()}));
  EXPECT_EQ(logs.count("Lifecycle observer registration skipped: StateError: application lifecycle notifications "
                       "not available"),
            1u);
  EXPECT_EQ(logs.count("Initialized with 1 domains, sticky: " + a->url()), 1u);
  startTicksFromNow();
  const Time at = parts.clock.now() + 1h;
  tickAt(at);
  EXPECT_TRUE(test::waitUntil([&] { return unobserved.nodes().at(0).lastCheck == at; }));
}

// Saves one measured and one failed node, so that set and unset times both pass through the store.
TEST_F(ApiDomainManagerTest, EveryFieldIsSavedAndReadsBack) {
  const auto measured = origin(200, true);
  const auto failing = origin(503);
  // The odd microseconds would be lost if the stored text kept only milliseconds. The value enters
  // through the cache because probes do not write lastSuccess.
  const Time earlier = parts.clock.now() - 26h + 123456us;
  store(ApiDomainManager::kNodesKey,
        json::array({{{"domain", measured->url()}, {"last_success", formatLocalIsoTime(earlier)}}}).dump());
  auto task = manager().initialize({measured->url(), failing->url()});
  ASSERT_TRUE(test::waitUntil([&] { return measured->requests() == 1; }));
  parts.clock.advance(40ms);
  measured->release();
  test::waitFor(std::move(task));

  const json saved = json::parse(stored(ApiDomainManager::kNodesKey).value());
  ASSERT_EQ(saved.size(), 2u);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const json& row = saved[i];
    // Collects the keys in stored order, so the comparison fixes their sequence as well as their
    // names.
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"domain", "latency", "is_healthy", "fail_count", "last_check",
                                              "last_success", "next_eligible_probe_at", "consecutive_probe_failures"}));
    const auto time = [&](const char* key) -> std::optional<Time> {
      return row[key].is_null() ? std::nullopt : parseIsoTime(row[key].get<std::string>());
    };
    // Rebuilt field by field from the stored text, then compared whole, so a value saved under the
    // wrong key shows up as a difference.
    const ApiDomainNode read{.domain = row["domain"].get<std::string>(),
                             .latency = row["latency"].get<std::int64_t>(),
                             .isHealthy = row["is_healthy"].get<bool>(),
                             .failCount = row["fail_count"].get<int>(),
                             .lastCheck = time("last_check"),
                             .lastSuccess = time("last_success"),
                             .consecutiveProbeFailures = row["consecutive_probe_failures"].get<int>(),
                             .nextEligibleProbeAt = time("next_eligible_probe_at")};
    EXPECT_EQ(read, manager().nodes()[i]);
  }
  EXPECT_EQ(manager().nodes()[0].lastSuccess, earlier) << "carried through unchanged";
  EXPECT_EQ(manager().nodes()[0].latency, 40);
  EXPECT_TRUE(manager().nodes()[1].nextEligibleProbeAt);
}

// The element 42 stops the load after two nodes. Those stay in cache order, the second entry for
// the same domain is ignored, and the last domain enters through the merge instead.
TEST_F(ApiDomainManagerTest, CacheLoadKeepsItsOrderDefaultsMissingFieldsAndStopsAtABadElement) {
  const auto a = origin(503);
  const auto b = origin(503);
  const auto c = origin(503);
  const Time success = parts.clock.now() - 1h;
  store(ApiDomainManager::kNodesKey, json::array({{{"domain", b->url()}, {"last_success", formatLocalIsoTime(success)}},
                                                  {{"domain", a->url()}},
                                                  {{"domain", a->url()}, {"latency", 7}},
                                                  42,
                                                  {{"domain", c->url()}}})
                                         .dump());
  initialize({a->url(), b->url(), c->url()});
  // The given order was a, b, c, but cached nodes keep their places and only the domain that was
  // not loaded is appended.
  EXPECT_EQ(domains(), (std::vector<std::string>{b->url(), a->url(), c->url()}));
  EXPECT_EQ(node(b->url()).lastSuccess, success);
  EXPECT_EQ(logs.count("Failed to load cached nodes: "), 1u);
  EXPECT_EQ(manager().changes().value(), 1) << "only the node the cache did not hold is new";
}

}  // namespace
}  // namespace kq
