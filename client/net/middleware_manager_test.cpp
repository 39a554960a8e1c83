/*
 * Checks the relay node manager through its public calls: the node list with its cap and cache,
 * health checks and selection, session affinity, address refresh, candidates and start-up. The
 * fixture joins a manager to HTTP origins, a clock that the tests advance by hand, and a scripted
 * panel whose answers stay pending until given. A test therefore waits for a request to arrive,
 * then moves the clock or releases the reply, and reads the outcome from the nodes, the stored
 * cache and the log. The affinity tests pass the epoch returned by one call on to the next,
 * because a report with an outdated epoch is ignored.
 */
#include "client/net/middleware_manager.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/net/api_domain_manager.h"
#include "client/net/local_iso_time.h"
#include "client/net/testing/relay_test_parts.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::HeldOrigin;

// The airport the scripted panel names unless a test changes it, so reports and caches tagged with
// it count as current.
constexpr const char* kAirport = "AIRPORT_0000000000A1";
// A second, different id, used for airport switches and for caches and reports that belong
// elsewhere.
constexpr const char* kOtherAirport = "AIRPORT_0000000000B2";

// The airport service's id as the test sets it; each action's answer waits for the test.
class ScriptedPanel : public MiddlewarePanelAccess {
 public:
  // Read afresh on each call, so a test can switch airports while a request is still pending by
  // assigning `airport`.
  std::string runtimeAirportId() const override { return airport; }
  // Records the action before it suspends, so a test can inspect `asked` while the answer is still
  // outstanding.
  QCoro::Task<json> query(std::string action, json params) override {
    asked.emplace_back(std::move(action), std::move(params));
    const SharedTask<json> reply = replies.emplace_back().future();
    co_return co_await reply;
  }
  // Completes the newest query only; earlier ones stay pending. At least one query must have been
  // asked, since `back()` on an empty deque is undefined.
  void answer(json data) { replies.back().complete(std::move(data)); }

  std::string airport = kAirport;
  std::vector<std::pair<std::string, json>> asked;
  // Adding at the end of a deque leaves the completers already in it where they are.
  std::deque<Completer<json>> replies;
};

// Probes both edges of the retryable range: 500 and 599 pass, 499 and 600 do not. With the
// caller's test, 503 is called final and so is not retried, while 502 is not claimed by it and
// falls back to the built-in rule.
TEST(MiddlewareManager, RetryableStatusTable) {
  const MiddlewareStatusTest accepts503 = [](int status, const std::string&) { return status == 503; };
  const struct {
    int status;
    bool withTest;
    bool want;
  } cases[] = {{408, false, true}, {503, false, true}, {500, false, true}, {599, false, true}, {404, false, false},
               {200, false, false}, {600, false, false}, {499, false, false}, {503, true, false}, {502, true, true}};
  for (const auto& c : cases)
    EXPECT_EQ(isRetryableMiddlewareStatus("{}", c.withTest ? accepts503 : MiddlewareStatusTest{}, c.status), c.want)
        << c.status << " " << c.withTest;
}

// The recording test calls every status final, so 502, otherwise retryable, yields false. The
// single recorded entry proves that 200 was decided without asking, and that the body is handed
// over along with the status.
TEST(MiddlewareManager, CallerTestIsAskedOnlyForStatusesOtherThan200) {
  std::vector<std::pair<int, std::string>> asked;
  const MiddlewareStatusTest record = [&](int status, const std::string& body) {
    asked.emplace_back(status, body);
    return true;
  };
  EXPECT_FALSE(isRetryableMiddlewareStatus("ok", record, 200));
  EXPECT_FALSE(isRetryableMiddlewareStatus("fallback", record, 502));
  EXPECT_EQ(asked, (std::vector<std::pair<int, std::string>>{{502, "fallback"}}));
}

TEST(MiddlewareManager, ValidateUrlTable) {
  // 219 characters in total; it must come back whole, so the shortening used for log lines must
  // not reach the URL itself.
  const std::string longUrl = "https://relay.test/" + std::string(200, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://relay.test", "https://relay.test"},
      {"https://relay.test///", "https://relay.test"},
      {"  http://relay.test:8080/ ", "http://relay.test:8080"},
      {"https://relay.test/base/", "https://relay.test/base"},
      {"HTTPS://Relay.test", "HTTPS://Relay.test"},  // the text is kept, not re-serialised
      {longUrl, longUrl},
      {"https://relay.test?x=1", std::nullopt},
      {"https://relay.test/?", std::nullopt},
      {"https://relay.test#top", std::nullopt},
      {"https://user:pw@relay.test", std::nullopt},
      {"https://user@relay.test", std::nullopt},
      {"ftp://relay.test", std::nullopt},
      {"relay.test", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"", std::nullopt},
      {" // ", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(MiddlewareManager::validateUrl(url), want) << url;
}

struct MiddlewareManagerTest : testing::Test {
  MiddlewareManagerTest() { manager.setPanelAccess(&panel); }
  ~MiddlewareManagerTest() override { test::drainEvents(); }  // detached cache writes finish first

  // Builds a further manager on the same store, clock and panel, so it sees the cache that another
  // one or the test has written. The blank entry between the two commas must not turn up among the
  // candidates.
  std::unique_ptr<MiddlewareManager> make() {
    auto made = std::make_unique<MiddlewareManager>(
        MiddlewareManager::Parts{parts.store(), parts.http, parts.clock, domains},
        MiddlewareManager::Options{.legacyEndpoint = legacy.url(), .furtherBaseUrls = "https://api1.test, ,https://api2.test"});
    made->setPanelAccess(&panel);
    return made;
  }
  // The reference points into the manager's own vector, so it shows later changes to the node but
  // must not be kept across a call that adds or removes nodes. An unknown URL throws, which fails
  // the test at once.
  const MiddlewareNode& node(const std::string& url) const {
    for (const auto& n : manager.nodes())
      if (n.url == url) return n;
    throw std::runtime_error("no node " + url);
  }
  // Keeps list order, because the tests compare the order of nodes as well as their presence.
  std::vector<std::string> urls(const MiddlewareManager& m) const {
    std::vector<std::string> out;
    for (const auto& n : m.nodes()) out.push_back(n.url);
    return out;
  }
  // Reads what is in the store rather than the manager's memory; none means that no cache has been
  // written.
  std::optional<json> cache() {
    const auto text = test::waitFor(parts.store().read(MiddlewareManager::kNodesKey));
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
  void storeCache(const json& value) {
    test::waitFor(parts.store().write(MiddlewareManager::kNodesKey, value.dump()));
  }
  // Reads the epoch again for each report, since a failure can move it on and the next report
  // would then be ignored as stale.
  void fail(const std::string& url, int times) {
    for (int i = 0; i < times; ++i) manager.reportFailure(url, 0, kAirport, manager.affinityEpoch());
  }
  // Already in normalised form, so the text equals the `url` of the node it creates and can be
  // used for look-ups.
  static std::string relay(int i) { return "https://r" + std::to_string(i) + ".test"; }

  test::LogCapture logs;
  test::RelayTestParts parts;
  // The last argument lets it answer straight away; origins built without it hold their replies
  // until `release()`.
  HeldOrigin legacy{"/api/v2/health", 200, false};
  NoAppLifecycleSource lifecycle;
  ApiDomainManager domains{parts.store(), parts.http, parts.clock, lifecycle};
  ScriptedPanel panel;
  // Must stay below the members above: `make()` uses the store, clock, domains, legacy origin and
  // panel during construction, and members are destroyed in reverse order, so the manager goes
  // before what it refers to.
  std::unique_ptr<MiddlewareManager> owned = make();
  MiddlewareManager& manager = *owned;
};

// With 16 healthy nodes a 17th is refused. An unhealthy node makes room only if it is not the
// selected one, so r1 alone does not help.
TEST_F(MiddlewareManagerTest, TheCapRefusesUnlessAnUnhealthyUnselectedNodeCanGo) {
  for (int i = 1; i <= 16; ++i) manager.addNode(relay(i));
  manager.addNode(relay(17));
  EXPECT_EQ(logs.count("Middleware node list at cap (16), refusing " + relay(17)), 1u);

  fail(relay(1), 3);
  manager.selectNode();  // nothing is measured: the first node, although unhealthy
  ASSERT_EQ(manager.currentUrl(), relay(1));
  manager.addNode(relay(17));
  EXPECT_EQ(logs.count("Middleware node list at cap (16), refusing " + relay(17)), 2u);

  // Three failures are just enough to make r5 unhealthy, and r9 has one more. r17 and r18 take the
  // two places freed by them, and r19 finds only healthy nodes and the selected r1, so it is
  // refused.
  fail(relay(5), 3);
  fail(relay(9), 4);
  manager.addNode(relay(17));
  manager.addNode(relay(18));
  manager.addNode(relay(19));
  EXPECT_EQ(logs.count("Evicted unhealthy middleware node to stay under cap: " + relay(9)), 1u);
  EXPECT_EQ(logs.count("Evicted unhealthy middleware node to stay under cap: " + relay(5)), 1u);
  EXPECT_EQ(logs.count("Middleware node list at cap (16), refusing " + relay(19)), 1u);
  std::vector<std::string> want;
  // The remaining nodes keep their order and newcomers go to the end; an evicted node's place is
  // not reused.
  for (int i : {1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18}) want.push_back(relay(i));
  EXPECT_EQ(urls(manager), want);
}

TEST_F(MiddlewareManagerTest, ANodeTurnsUnhealthyAtItsThirdFailedHealthCheck) {
  HeldOrigin failing{"/api/v2/health", 503, false};
  manager.addNode(failing.url());
  // Held across the whole loop, which works because checking a known node does not grow the list.
  const auto& n = node(failing.url());
  for (int check = 1; check <= 3; ++check) {
    test::waitFor(manager.healthCheck(failing.url()));
    EXPECT_EQ(n.failCount, check);
    // Healthy after the first and second failure, unhealthy from the third on, as
    // `kUnhealthyAfterFailures` is 3.
    EXPECT_EQ(n.isHealthy, check < 3) << check;
    // A failed check stamps its time too, so `lastCheck` says when the node was asked, not that it
    // answered.
    EXPECT_EQ(n.lastCheck, parts.clock.now());
  }
  EXPECT_EQ(n.latency, -1);
  EXPECT_EQ(failing.received().at(0).header("X-Airport-ID"), kAirport);
  EXPECT_EQ(failing.received().at(0).path, "/api/v2/health");
}

TEST_F(MiddlewareManagerTest, AHealthCheckTimesOutAfterTwoSeconds) {
  HeldOrigin silent{"/api/v2/health", 200};
  silent.setDrop(true);
  manager.addNode(silent.url());
  auto check = manager.healthCheck(silent.url());
  // The request has to be under way before the clock moves; otherwise the 2 seconds could pass
  // before the check is waiting on them.
  ASSERT_TRUE(test::waitUntil([&] { return silent.requests() == 1; }));
  // At 1999 ms the check is still open and nothing is counted; the next millisecond completes
  // `kHealthTimeout` and counts one failure.
  parts.clock.advance(1999ms);
  EXPECT_EQ(node(silent.url()).failCount, 0);
  parts.clock.advance(1ms);
  test::waitFor(std::move(check));
  EXPECT_EQ(node(silent.url()).failCount, 1);
  EXPECT_EQ(logs.count("Node " + silent.url() + " check failed: TimeoutException after 2000ms: Health check timeout"), 1u);
  silent.release();  // the abandoned request ends before the test does
  EXPECT_TRUE(test::waitUntil([&] { return logs.count("[Timeout] work abandoned after 2000ms failed later") == 1; }));
}

TEST_F(MiddlewareManagerTest, TwoHealthyRepliesSelectEarlyAndTheLastCheckWritesTheCacheAgain) {
  HeldOrigin first{"/api/v2/health", 200}, second{"/api/v2/health", 200}, slow{"/api/v2/health", 200};
  // The slow origin is added first, so it is row 0 of the cache and the selection cannot come from
  // list position.
  for (auto* origin : {&slow, &first, &second}) manager.addNode(origin->url());
  auto check = manager.checkLatencies();
  // With all three requests out before the clock moves, their latencies count from the same start:
  // 20, 30 and later 130 ms.
  ASSERT_TRUE(test::waitUntil([&] { return first.requests() + second.requests() + slow.requests() == 3; }));
  parts.clock.advance(20ms);
  first.release();
  // The first reply must be recorded before the clock moves again, or it would be measured as 30
  // ms instead of 20.
  ASSERT_TRUE(test::waitUntil([&] { return node(first.url()).latency == 20; }));
  parts.clock.advance(10ms);
  second.release();
  test::waitFor(std::move(check));
  // The check ends once two of three nodes are healthy, and the 20 ms node wins over the 30 ms
  // one.
  EXPECT_EQ(manager.currentUrl(), first.url());
  EXPECT_EQ(logs.count("Early-select after 30ms (2/3 healthy reported; 1 still in flight, will update cache when done)"),
            1u);
  const auto written = cache();
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["airport_id"], kAirport);
  // The slow node is still unmeasured in this first write; its row is filled in by the second
  // write further down.
  EXPECT_EQ((*written)["nodes"][0]["latency"], -1);
  EXPECT_EQ((*written)["nodes"][1]["latency"], 20);

  // The late reply arrives after `checkLatencies` has returned: 20 + 10 + 100 = 130 ms. Polling
  // the store is needed because no task is left to wait for.
  parts.clock.advance(100ms);
  slow.release();
  EXPECT_TRUE(test::waitUntil([&] {
    const auto again = cache();
    return again && (*again)["nodes"][0]["latency"] == 130;
  }));
}

TEST_F(MiddlewareManagerTest, CachesThatCannotBeAttributedToThisAirportAreDiscardedWhole) {
  // A perfectly valid row, so an empty node list can only result from the version, the airport tag
  // or the shape of the cache around it.
  const json nodes = json::array({{{"url", relay(1)}}});
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {json{{"version", 1}, {"airport_id", kAirport}, {"nodes", nodes}}.dump(),
       "Discarding middleware node cache with unsupported version: 1"},
      {json{{"airport_id", kAirport}, {"nodes", nodes}}.dump(),
       "Discarding middleware node cache with unsupported version: null"},
      {nodes.dump(), "Discarding legacy untagged middleware node cache (cannot attribute it to an airport)"},
      {json{{"version", 2}, {"airport_id", kOtherAirport}, {"nodes", nodes}}.dump(),
       std::string("Discarding middleware node cache from another airport: ") + kOtherAirport + " != " + kAirport},
      {json{{"version", 2}, {"nodes", nodes}}.dump(), "Discarding middleware node cache with no airport tag"},
      {json{{"version", 2}, {"airport_id", ""}, {"nodes", nodes}}.dump(),
       "Discarding middleware node cache with no airport tag"},
      {"{not json", "Failed to load cached nodes: "},
  };
  for (const auto& c : cases) {
    test::waitFor(parts.store().write(MiddlewareManager::kNodesKey, c.text));
    const auto fresh = make();
    // Two cases share the "no airport tag" line, so the count is compared with its value before
    // this load.
    const std::size_t before = logs.count(c.line);
    test::waitFor(fresh->loadCache());
    EXPECT_TRUE(fresh->nodes().empty()) << c.text;
    // A discarded cache must not set the owner either, or nodes learned later would be attributed
    // to its airport.
    EXPECT_FALSE(fresh->ownerAirport()) << c.text;
    EXPECT_EQ(logs.count(c.line), before + 1) << c.line;
  }
}

TEST_F(MiddlewareManagerTest, CacheLoadTakesTheFirstSixteenValidRowsOfTheStoredAirport) {
  // The stored runtime airport id comes before the airport service's.
  test::waitFor(parts.store().write(MiddlewareManager::kRuntimeAirportKey, kOtherAirport));
  // 156 characters, so the log line has to cut it after 120.
  const std::string tooLong = "ftp://" + std::string(150, 'x');
  // The 250 microseconds show that the time survives being written as local ISO text and read back
  // without being rounded to whole seconds or milliseconds.
  const auto checked = parts.clock.now() - 90s + 250us;
  // Only the fifth row is usable: the others have a bad scheme, a latency that is not a number, no
  // URL, or are not an object. The last repeats r1 without its slash; the first occurrence wins,
  // so latency 42 and the four failures stay.
  json rows = json::array({{{"url", tooLong}},
                           {{"url", relay(0)}, {"latency", "fast"}},
                           {{"latency", 5}},
                           "https://not-a-row.test",
                           {{"url", relay(1) + "/"},
                            {"latency", 42},
                            {"last_check", formatLocalIsoTime(checked)},
                            {"is_healthy", false},
                            {"fail_count", 4}},
                           {{"url", relay(1)}}});
  // Together with r1 this offers 20 distinct nodes, of which r17 to r20 fall to the cap. A null
  // `last_check` is accepted and means not checked.
  for (int i = 2; i <= 20; ++i) rows.push_back({{"url", relay(i)}, {"last_check", nullptr}});
  storeCache({{"version", 2}, {"airport_id", kOtherAirport}, {"nodes", rows}});
  test::waitFor(manager.loadCache());

  std::vector<std::string> want;
  for (int i = 1; i <= 16; ++i) want.push_back(relay(i));
  EXPECT_EQ(urls(manager), want);
  EXPECT_EQ(node(relay(1)), (MiddlewareNode{.url = relay(1), .latency = 42, .lastCheck = checked, .isHealthy = false,
                                            .failCount = 4}));
  EXPECT_EQ(node(relay(2)), MiddlewareNode{.url = relay(2)});
  EXPECT_EQ(manager.ownerAirport(), kOtherAirport);
  // Taking the owner from the cache counts as the first airport generation.
  EXPECT_EQ(manager.airportGeneration(), 1);
  EXPECT_EQ(manager.changes().value(), 0) << "loading is not a change";
  EXPECT_EQ(logs.count("Dropped invalid cached middleware node: " + tooLong.substr(0, 120) + "..."), 1u);
  EXPECT_EQ(logs.count("Dropped middleware cache row with invalid metadata: " + relay(0)), 1u);
  EXPECT_EQ(logs.count("Cached middleware node list exceeds cap (16), truncating"), 1u);
  EXPECT_EQ(logs.count(std::string("Loaded 16 cached middleware nodes (airport ") + kOtherAirport + ")"), 1u);
}

// Follows one session through sign-in, failure and failover. If the sign-in is sent at epoch e,
// pinning b makes it e+1, the failure of b e+2, and pinning c e+3; each report must carry the
// epoch that is current when it is made.
TEST_F(MiddlewareManagerTest, AffinityFollowsTheSessionThroughAFailover) {
  const std::string a = relay(1), b = relay(2), c = relay(3);
  for (const auto& url : {a, b, c}) manager.addNode(url);
  const std::int64_t session = 5;

  const std::int64_t signInEpoch = manager.bindRequestAirport(kAirport);
  manager.reportSuccess(b, kAirport);
  // An answer to a sign-in pins the node although the request itself carried no session yet.
  manager.recordValidatedSuccess(b, session, kAirport, false, true, signInEpoch);
  EXPECT_EQ(manager.affinityUrl(), b);
  EXPECT_EQ(manager.currentUrl(), b);
  EXPECT_EQ(logs.count("Established validated middleware session affinity: " + b), 1u);

  // Binding the same airport again only returns the current epoch; the step of one comes from the
  // pinning above.
  const std::int64_t queryEpoch = manager.bindRequestAirport(kAirport);
  EXPECT_EQ(queryEpoch, signInEpoch + 1);
  // Failure of the pinned node drops the affinity and selects another node. The returned epoch is
  // the one the same query needs for reporting its next candidate; with the old one, its success
  // on c would count as stale.
  const std::int64_t afterFailure = manager.reportFailure(b, session, kAirport, queryEpoch);
  EXPECT_EQ(afterFailure, queryEpoch + 1);
  EXPECT_FALSE(manager.affinityUrl());
  EXPECT_EQ(manager.currentUrl(), a) << "another node, none being measured: the first other one";
  EXPECT_EQ(node(b).failCount, 1);

  manager.reportSuccess(c, kAirport);
  manager.recordValidatedSuccess(c, session, kAirport, true, false, afterFailure);
  EXPECT_EQ(manager.affinityUrl(), c);
  EXPECT_EQ(manager.currentUrl(), c);
  EXPECT_EQ(manager.affinityEpoch(), afterFailure + 1);
  EXPECT_EQ(logs.count("Moved middleware session affinity after failover: " + c), 1u);

  // Reports of outdated queries change nothing on the session's node.
  EXPECT_EQ(manager.reportFailure(c, session, kAirport, queryEpoch), queryEpoch);
  EXPECT_EQ(logs.count("Ignored stale middleware failure for active session: " + c), 1u);
  EXPECT_EQ(node(c).failCount, 0);
  // The epoch is current here and only the session generation differs, which is enough on its own
  // to ignore the report.
  EXPECT_EQ(manager.reportFailure(c, session + 1, kAirport, manager.affinityEpoch()), manager.affinityEpoch());
  EXPECT_EQ(logs.count("Ignored stale middleware failure for active session: " + c), 2u) << "another session";
  // Epoch and session both match now, so the airport alone makes this report stale; the node's
  // fail count and the affinity stay as they were.
  EXPECT_EQ(manager.reportFailure(c, session, kOtherAirport, manager.affinityEpoch()), manager.affinityEpoch());
  EXPECT_EQ(logs.count(std::string("Ignored stale middleware failure from airport ") + kOtherAirport +
                       " (current owner: " + kAirport + ")"),
            1u);
  EXPECT_EQ(node(c).failCount, 0);
  EXPECT_EQ(manager.affinityUrl(), c);
}

// Covers a session that was not signed in during this run: no sign-in answer pins a node, so the
// first validated success of a query carrying the session does, even for a node that was not added
// beforehand.
TEST_F(MiddlewareManagerTest, ARestoredSessionPinsItsFirstValidatedNode) {
  manager.addNode(relay(1));
  const std::int64_t epoch = manager.bindRequestAirport(kAirport);
  manager.recordValidatedSuccess(relay(2), 9, kAirport, false, false, epoch);
  EXPECT_FALSE(manager.affinityUrl()) << "no session carried";
  manager.recordValidatedSuccess(relay(2), 9, kAirport, true, false, epoch);
  EXPECT_EQ(manager.affinityUrl(), relay(2));
  EXPECT_EQ(manager.currentUrl(), relay(2));
  EXPECT_EQ(logs.count("Established middleware affinity from restored session: " + relay(2)), 1u);
  // A query bound to another airport drops the affinity of this one.
  const std::int64_t before = manager.affinityEpoch();
  // The switch moves the epoch on, so reports of queries sent for the first airport no longer
  // match.
  EXPECT_EQ(manager.bindRequestAirport(kOtherAirport), before + 1);
  EXPECT_FALSE(manager.affinityUrl());
  EXPECT_FALSE(manager.currentUrl());
}

TEST_F(MiddlewareManagerTest, ASessionResetForgetsTheSessionsNodeAndReportsSentBeforeIt) {
  for (int i = 1; i <= 2; ++i) manager.addNode(relay(i));
  const std::int64_t session = 5;
  const std::int64_t epoch = manager.bindRequestAirport(kAirport);
  manager.recordValidatedSuccess(relay(1), session, kAirport, false, true, epoch);
  // Read after the sign-in has moved the epoch, so this is the value a query sent just before the
  // reset would carry.
  const std::int64_t queryEpoch = manager.affinityEpoch();
  ASSERT_EQ(manager.affinityUrl(), relay(1));

  manager.resetSession();
  EXPECT_FALSE(manager.affinityUrl());
  EXPECT_FALSE(manager.currentUrl());
  EXPECT_EQ(manager.affinityEpoch(), queryEpoch + 1);
  EXPECT_EQ(urls(manager), (std::vector<std::string>{relay(1), relay(2)})) << "the nodes themselves stay";
  // A late answer of the old session pins nothing, a late failure moves nothing.
  manager.recordValidatedSuccess(relay(1), session, kAirport, true, false, queryEpoch);
  EXPECT_FALSE(manager.affinityUrl());
  // A stale report gets its own epoch back, not the manager's newer one, so the query that sent it
  // stays outdated.
  EXPECT_EQ(manager.reportFailure(relay(2), session, kAirport, queryEpoch), queryEpoch);
  EXPECT_EQ(manager.affinityEpoch(), queryEpoch + 1);
  EXPECT_FALSE(manager.currentUrl());
}

// In "switched and back" the airport id is the same again when the answer arrives, so comparing
// ids would accept it; only the generation reveals the two switches in between.
TEST_F(MiddlewareManagerTest, AddressRepliesCountOnlyForTheAirportAndGenerationTheyWereAskedFor) {
  const struct {
    const char* name;
    std::vector<std::string> airportsMeanwhile;
    bool accepted;
  } cases[] = {{"unchanged", {}, true}, {"switched", {kOtherAirport}, false}, {"switched and back", {kOtherAirport, kAirport}, false}};
  for (const auto& c : cases) {
    const auto fresh = make();
    panel.airport = kAirport;
    // The refresh runs up to the panel query and waits there, which leaves room to switch airports
    // before the answer.
    auto refresh = fresh->refreshAddresses();
    ASSERT_EQ(panel.asked.back(), (std::pair<std::string, json>{"mw.addresses", {{"airport_id", kAirport}}}));
    for (const auto& airport : c.airportsMeanwhile) {
      panel.airport = airport;
      fresh->bindRequestAirport(airport);
    }
    panel.answer({{"addresses", {relay(1), 7, "ftp://relay.test"}}});
    test::waitFor(std::move(refresh));
    // Searches instead of comparing the whole list, since a switch leaves the built-in endpoint in
    // it. Comparing complete nodes also shows that the address was added unmeasured.
    const bool added = std::find(fresh->nodes().begin(), fresh->nodes().end(), MiddlewareNode{.url = relay(1)}) !=
                       fresh->nodes().end();
    EXPECT_EQ(added, c.accepted) << c.name;
    test::drainEvents();  // the switches' cache writes
  }
  // These counts cover all three cases together: one each means that the two discarded answers
  // were dropped before their addresses were looked at.
  EXPECT_EQ(logs.count("Updated addresses from middleware (v2)"), 1u);
  EXPECT_EQ(logs.count("[MiddlewareManager] Ignored non-string middleware address in mw.addresses response"), 1u);
  EXPECT_EQ(logs.count("Rejected malformed middleware URL: ftp://relay.test"), 1u);
  EXPECT_EQ(logs.count(std::string("Discarded stale mw.addresses response for airport ") + kAirport +
                       " (current=" + kOtherAirport + ", owner=" + kOtherAirport + ")"),
            1u);
  EXPECT_EQ(logs.count(std::string("Discarded stale mw.addresses response for airport ") + kAirport +
                       " (current=" + kAirport + ", owner=" + kAirport + ")"),
            1u);
}

TEST_F(MiddlewareManagerTest, AnAirportSwitchLeavesTheBuiltInEndpointAndWritesTheCache) {
  const std::int64_t epoch = manager.bindRequestAirport(kAirport);
  // A success for an unknown URL adds it as a node, in normalised form without the slash.
  manager.reportSuccess("https://v3.test/", kAirport);
  EXPECT_EQ(urls(manager), std::vector<std::string>{"https://v3.test"});
  EXPECT_FALSE(cache()) << "binding the first airport writes nothing";
  manager.reportSuccess(relay(1), kOtherAirport);
  EXPECT_EQ(logs.count(std::string("Ignored stale middleware success from airport ") + kOtherAirport), 1u);

  // Taken right before the switch: dropping the old nodes and adding the built-in endpoint must
  // count as one change, not two.
  const std::int64_t counter = manager.changes().value();
  EXPECT_EQ(manager.bindRequestAirport(kOtherAirport), epoch + 1);
  EXPECT_EQ(urls(manager), std::vector<std::string>{legacy.url()});
  EXPECT_EQ(manager.changes().value(), counter + 1);
  EXPECT_EQ(manager.airportGeneration(), 2);
  EXPECT_EQ(logs.count(std::string("Airport changed ") + kAirport + " -> " + kOtherAirport +
                       ", dropping 1 middleware node(s) learned under the old airport"),
            1u);
  // The switch writes the cache without being awaited, so the store is polled until the new
  // airport's content appears.
  EXPECT_TRUE(test::waitUntil([&] {
    const auto written = cache();
    return written && (*written)["airport_id"] == kOtherAirport && (*written)["nodes"].size() == 1 &&
           (*written)["nodes"][0]["url"] == legacy.url() && (*written)["version"] == 2;
  }));
}

TEST_F(MiddlewareManagerTest, CandidatesTable) {
  const std::string a = relay(1), b = relay(2), c = relay(3);
  for (const auto& url : {a, b, c}) manager.addNode(url);
  const std::vector<std::string> defaults{legacy.url(), "https://api1.test", "https://api2.test"};
  EXPECT_EQ(manager.middlewareCandidates(ClientBootstrapTransportMode::legacy, std::nullopt),
            (std::vector<std::string>{legacy.url(), a, b, c, "https://api1.test", "https://api2.test"}))
      << "nothing selected: the built-in endpoint first";

  fail(b, 3);
  // Binding the first airport keeps the nodes added before it; only a change from one airport to
  // another drops them.
  manager.recordValidatedSuccess(c, 1, kAirport, false, true, manager.bindRequestAirport(kAirport));
  EXPECT_EQ(manager.middlewareBaseUrl(), c);
  // The selected c comes first, then healthy a, then unhealthy b, then the built-in URLs. The
  // trusted origin passed in is not used in legacy mode.
  EXPECT_EQ(manager.middlewareCandidates(ClientBootstrapTransportMode::legacy, "https://v3.test"),
            (std::vector<std::string>{c, a, b, legacy.url(), "https://api1.test", "https://api2.test"}));

  // The origin is trimmed; when it is missing or blank the list is empty, with no fallback to the
  // relay nodes or built-in URLs.
  const std::pair<std::optional<std::string>, std::vector<std::string>> v3[] = {
      {" https://v3.test ", {"https://v3.test"}}, {std::nullopt, {}}, {"  ", {}}};
  for (const auto& [origin, want] : v3)
    EXPECT_EQ(manager.middlewareCandidates(ClientBootstrapTransportMode::v3Required, origin), want);
}

TEST_F(MiddlewareManagerTest, ControlPlaneFingerprintNeedsTheDocumentCounter) {
  EXPECT_THROW((void)manager.controlPlaneFingerprint(), StateError);
  manager.setDocumentChangesSource([] { return std::int64_t{7}; });
  EXPECT_EQ(manager.controlPlaneFingerprint(), "[0,null,0,null,\"" + legacy.url() + "\",7]");
  manager.addNode(relay(1));
  manager.addNode(relay(2));
  manager.selectNode();
  // Two added nodes bring the counter to 2. Selecting one does not move it, so the fingerprint
  // needs the URL as a separate entry.
  EXPECT_EQ(manager.controlPlaneFingerprint(), "[2,\"" + relay(1) + "\",0,null,\"" + legacy.url() + "\",7]");
}

// Start-up puts the cached node before the built-in endpoint, and the second call neither loads
// nor logs again. Checks then run at 0 and 5 minutes, are skipped at 10, and run every 5 minutes
// from 15 to 60.
TEST_F(MiddlewareManagerTest, InitialisationLoadsOnceThenChecksAndStartsItsTimers) {
  HeldOrigin cached{"/api/v2/health", 200, false};
  storeCache({{"version", 2}, {"airport_id", kAirport}, {"nodes", json::array({{{"url", cached.url()}}})}});
  test::waitFor(manager.initialize());
  test::waitFor(manager.initialize());
  EXPECT_TRUE(manager.initialized());
  EXPECT_EQ(urls(manager), (std::vector<std::string>{cached.url(), legacy.url()}));
  EXPECT_EQ(logs.count("MiddlewareManager initialized with 2 nodes (network checks deferred)"), 1u);
  EXPECT_EQ(logs.count("Loaded 1 cached middleware nodes"), 1u);

  // Each latency check ends when both nodes have answered.
  const auto checked = [&] {
    return test::waitUntil([&] {
      return node(cached.url()).lastCheck == parts.clock.now() && node(legacy.url()).lastCheck == parts.clock.now();
    });
  };
  ASSERT_TRUE(checked()) << "the deferred start";
  ASSERT_TRUE(manager.currentUrl());
  parts.clock.advance(MiddlewareManager::kLatencyInterval);
  ASSERT_TRUE(checked()) << "nothing validated yet: the periodic check runs";

  // A selected node validated within the last 5 minutes suppresses the check.
  parts.clock.advance(4min);
  // Reported at minute 9 for the selected node, whose freshness the periodic check looks at. At
  // minute 10 it is 60 seconds old, within the 300 allowed, so the origin stays at two requests.
  manager.reportSuccess(*manager.currentUrl(), kAirport);
  parts.clock.advance(1min);
  test::drainEvents();
  EXPECT_EQ(cached.requests(), 2u);

  // At minute 15 the validated success is 6 minutes old and checks resume. They go on at every
  // interval, so a healthy reply to a check does not itself count as a validated success.
  for (auto at = 15min; at <= 60min; at += MiddlewareManager::kLatencyInterval) {
    parts.clock.advance(MiddlewareManager::kLatencyInterval);
    ASSERT_TRUE(checked()) << at.count();
  }
  ASSERT_EQ(panel.asked.size(), 1u) << "the hourly address refresh";
  EXPECT_EQ(panel.asked[0].first, "mw.addresses");
  panel.answer({{"addresses", json::array()}});
  EXPECT_TRUE(test::waitUntil([&] { return logs.count("Updated addresses from middleware (v2)") == 1; }));
}

TEST_F(MiddlewareManagerTest, WithoutTheAirportServiceNothingIsGuessed) {
  // Built directly because `make()` would install the panel. The legacy origin is a live one, so
  // zero requests shows that the check was skipped rather than failed.
  const auto alone = std::make_unique<MiddlewareManager>(
      MiddlewareManager::Parts{parts.store(), parts.http, parts.clock, domains},
      MiddlewareManager::Options{.legacyEndpoint = legacy.url(), .furtherBaseUrls = ""});
  alone->addNode(legacy.url());
  test::waitFor(alone->persist());
  EXPECT_EQ(logs.count("Skipped persisting middleware nodes: airport id unknown"), 1u);
  EXPECT_FALSE(cache());
  test::waitFor(alone->healthCheck(legacy.url()));
  EXPECT_EQ(legacy.requests(), 0u);
  EXPECT_EQ(logs.count("Node " + legacy.url() + " check skipped: airport id not available"), 1u);
  test::waitFor(alone->refreshAddresses());
  EXPECT_EQ(logs.count("Failed to fetch addresses from middleware: StateError: panel actions not available"), 1u);

  // An airport id in the store is enough without a panel: the same `persist()` now writes the
  // cache and takes that id as the owner.
  test::waitFor(parts.store().write(MiddlewareManager::kRuntimeAirportKey, kAirport));
  test::waitFor(alone->persist());
  EXPECT_EQ(alone->ownerAirport(), kAirport);
  EXPECT_EQ(cache().value()["airport_id"], kAirport);
}

}  // namespace
}  // namespace kq
