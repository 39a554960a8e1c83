// The subscription service over a TLS loopback subscription host, a scripted "user.sub" answer and a
// real secure store in a temporary folder, under the fake clock; and end to end against the local
// test panel.
#include "client/nodes/subscription_service.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "client/account/session/api_config.h"
#include "client/core/testing/core_variant.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/nodes/node_test_support.h"
#include "client/panel/action_client.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/testing/identity_key_client.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string trojan(const std::string& name) { return "trojan://pass@" + name + ".example:443#" + name; }
// Puts one link on each line and encodes the whole list at once, so the order of the names given
// here is the order namesOf returns after a fetch.
std::string base64Links(std::initializer_list<std::string> names) {
  std::string links;
  for (const auto& name : names) links += trojan(name) + "\n";
  return test::base64(links);
}
// A count of 2 gives proxies n0 and n1 on s0.example and s1.example; the numbering starts at zero,
// which the expected names in the tests rely on.
std::string clashDocument(int count) {
  std::string yaml = "proxies:\n";
  for (int i = 0; i < count; ++i)
    yaml += "  - {name: n" + std::to_string(i) + ", type: trojan, server: s" + std::to_string(i) +
            ".example, port: 443, password: p}\n";
  return yaml;
}
// Keeps order and duplicates, so comparing its result with a list of names also checks the number
// of nodes and their sequence.
std::vector<std::string> namesOf(const std::vector<ServerNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node.name());
  return names;
}

// Takes the future by value: a coroutine copies its parameters into its own frame, whereas a
// coroutine lambda's captures die with the lambda. That keeps the gate usable while this is
// suspended.
QCoro::Task<int> afterGate(SharedTask<void> gate) {
  co_await gate;
  co_return 0;
}
// The write step for a serialized operation that exists only to occupy the queue; the value it is
// handed is dropped.
QCoro::Task<void> writeNothing(int) { co_return; }

// The subscription service of one installation: its secure store and key path, a subscription host
// over TLS that the HTTP client trusts, and the panel's "user.sub" answers scripted by the test.
struct ServiceFixture : testing::Test {
  // The member initialisers have already built the service when this body runs, so the key bundle
  // is written to the store underneath an existing service.
  ServiceFixture() {
    clock.setNow(std::chrono::system_clock::now());
    signIn("7", "token-ada");
  }
  // Waits for pending snapshot writes first, because they work on the store and cache, which are
  // destroyed right after this body. The collected log is printed for failed tests alone.
  ~ServiceFixture() override {
    settle();
    if (HasFailure())
      for (const auto& line : lines) std::fprintf(stderr, "[Sub] %s\n", line.c_str());
  }

  // The session fields of the client identity key bundle, as a sign-in commits them.
  void signIn(std::optional<std::string> owner, std::optional<std::string> token) {
    Json entry = {{"airport", "A1"}, {"device", "device-1"}};
    if (owner) entry["account_owner"] = *owner;
    if (token) entry["session_token"] = *token;
    // In the JSON library a braced list of pairs that start with a string becomes an object, so
    // the extra braces around the entry key make "entries" an object with one member.
    const Json document = {{"storage_version", 2}, {"entries", {{scopedEntryKey("A1", "device-1"), entry}}}};
    ASSERT_TRUE(test::waitFor(store().writeIdentitySlot(kKeyBundleSlot, document, false, std::nullopt)));
  }
  SecureStorage& store() { return *client.store.store; }
  // A fetch returns before its snapshot write ends.
  void settle() { test::waitFor(service->snapshotWritesSettled()); }
  // Settles before reading, so the result shows the finished write and not the state before it. Do
  // not call it while a test holds the session's persistence queue: it would wait for a write that
  // cannot end.
  std::optional<std::string> snapshot() {
    settle();
    return test::waitFor(store().read(kNodeSnapshotKey));
  }
  // Writes both preferences directly and bypasses the service's own checks; this is how unsafe or
  // foreign URLs get into the store as if left there earlier.
  void storeUrl(const std::string& url, const std::string& airportId = "A1") {
    client.store.prefs.setString("cached_subscription_url", url);
    client.store.prefs.setString("cached_subscription_airport_id", airportId);
  }
  std::string subUrl(const std::string& path = "/sub?flag=clash") { return host.url(path); }
  // Matches a substring of the lines collected since the last freshStart. A test that does not
  // call freshStart searches everything logged since it began.
  bool logged(const std::string& part) const {
    for (const auto& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // Counts the query before it waits at the gate, so a test can watch panelQueries to learn that a
  // request is in flight. The answer is taken after the gate, which lets a test queue it while the
  // query is already running.
  QCoro::Task<Json> answerPanel() {
    ++panelQueries;
    if (panelGate) {
      // Holds its own handle on the future, since tests reset panelGate while this coroutine is
      // still suspended on it.
      SharedTask<void> gate = panelGate->future();
      co_await gate;
    }
    // An unscripted query fails loudly, so a test that expects no panel request does not pass on a
    // default answer.
    if (panelAnswers.empty()) throw StateError("no scripted user.sub answer");
    Json answer = panelAnswers.front();
    panelAnswers.pop_front();
    co_return answer;
  }

  // The callbacks capture the fixture and read airport and panelHosts when called, so assigning
  // airport = "A2" reaches a service that is already running. The parts are given by position and
  // must keep the order of SubscriptionServiceParts.
  std::unique_ptr<SubscriptionService> makeService() {
    return std::make_unique<SubscriptionService>(SubscriptionServiceParts{
        clock, cache, store(), client.keys, credentials,
        [this]() -> PreferencesStore& { return client.store.prefs; }, client.http, [this] { return answerPanel(); },
        [this] { return airport; }, ClientBootstrapTransportMode::v3Required, [this] { return panelHosts; },
        [this] { ++entryPoolRefreshes; }, dir.path(), [](std::uint64_t max) { return max; }, workerParseRunner(),
        [this](std::string_view line) { lines.emplace_back(line); }});
  }
  // A new process and session over the same store, without a snapshot.
  void freshStart() {
    // Settles before the removal; otherwise a write still queued from the previous step could put
    // a snapshot back after it was removed.
    settle();
    test::waitFor(store().remove(kNodeSnapshotKey));
    // Moves the session cache to a new generation, so the next service does not start with nodes
    // or a URL remembered from the previous table row.
    cache.nextGeneration();
    service = makeService();
    lines.clear();
  }
  std::vector<ServerNode> fetch(bool force = false) { return test::waitFor(service->fetchNodes(force)); }
  // Turns the outcome into text that can be compared directly; "no error" stands for a fetch that
  // returned, whatever nodes it gave.
  std::string fetchError(bool force = false) {
    try {
      fetch(force);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  test::FakeClock clock;
  test::TempDir dir;
  // Declared before the host and the client because both use it in their initialisers: one gets a
  // certificate issued by it, the other its PEM as trust anchor.
  test::TestCa ca;
  test::HttpServer host{test::TlsServerOptions{.certificate = ca.issue()}};
  test::IdentityKeyClient client{{"https://127.0.0.1:9", ca.certificate().certPem, "A1"}, dir.file("prefs.json"),
                                 clock, "device-1"};
  // Built from the client's store, preferences and keys, so it has to follow the client in the
  // declaration order.
  ApiConfig credentials{{ClientBootstrapTransportMode::v3Required, store(), client.store.prefs, client.keys}};
  SessionDataCache cache{clock};
  std::string airport = "A1";
  // The subscription host listens on this same address, so by default a download counts as going
  // to the panel's own host and may carry the cookie.
  std::vector<std::string> panelHosts = {"127.0.0.1"};
  // Used first in, first out, one entry for each query that passes the gate.
  std::deque<Json> panelAnswers;
  // Empty means that the panel answers at once; a value holds each query back until the test
  // completes it.
  std::optional<Completer<void>> panelGate;
  int panelQueries = 0;
  int entryPoolRefreshes = 0;
  std::vector<std::string> lines;
  // Declared last on purpose: it is built after all the parts it refers to and destroyed before
  // them.
  std::unique_ptr<SubscriptionService> service = makeService();
};

using SubscriptionDownloadTest = ServiceFixture;

// Runs each kind of host answer through a fresh service. The 429 row has to stay last, because the
// checks after the loop use the window it leaves open.
TEST_F(SubscriptionDownloadTest, AnswersOfTheSubscriptionHost) {
  struct Case {
    const char* name;
    test::HttpResponse answer;
    std::vector<std::string> nodes;  // empty: the error below
    std::string error;
    // A part of the expected log line; an empty text skips that check.
    std::string line;
  };
  const Case cases[] = {
      {"base64 list", test::HttpResponse::text(200, base64Links({"a", "b"})), {"a", "b"}, "", "direct download success: "},
      {"clash document", test::HttpResponse::text(200, clashDocument(3)), {"n0", "n1", "n2"}, "", ""},
      {"empty 200", test::HttpResponse::text(200, ""), {}, "Exception: Failed to download subscription",
       "direct download failed: status=200"},
      {"503", test::HttpResponse::text(503, "busy"), {}, "Exception: Failed to download subscription",
       "direct download failed: status=503"},
      {"429", {.status = 429}, {}, "Exception: Rate limited; retry in 300s", "direct download rate-limited (429)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the nodes and the retry window of the row before. Without it the 503 row would serve
    // kept nodes instead of raising the error, or send no request at all.
    freshStart();
    storeUrl(subUrl());
    host.enqueue(c.answer);
    if (c.nodes.empty()) {
      EXPECT_EQ(fetchError(), c.error);
    } else {
      EXPECT_EQ(namesOf(fetch()), c.nodes);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
    const auto request = host.requests().back();
    EXPECT_EQ(request.header("User-Agent"), "ClashForWindows/0.20.39");
  }
  // The 429 opened the rate-limit window: no request goes out while it is open.
  const std::size_t sent = host.requests().size();
  // Forcing does not get past the window, and the full 300 s remain because the fake clock has not
  // moved.
  EXPECT_EQ(fetchError(true), "Exception: Subscription temporarily unavailable; retry in 300s");
  EXPECT_EQ(host.requests().size(), sent);
  // A failed direct download is reported as such; it does not fall through to a panel query.
  EXPECT_EQ(panelQueries, 0);
}

// Follows one service through a success and two failures of different kinds. Both failures return
// the kept nodes, and the wait grows from 30 s to 60 s.
TEST_F(SubscriptionDownloadTest, FailedDownloadsServeTheKeptNodesAndOpenTheWindow) {
  storeUrl(subUrl());
  host.enqueue(test::HttpResponse::text(200, base64Links({"a"})));
  ASSERT_EQ(namesOf(fetch()), std::vector<std::string>{"a"});
  // Taken before the failures, so the last comparison proves that serving kept nodes does not
  // rewrite the snapshot or renew its age.
  const auto before = snapshot();
  clock.advance(40min);  // nothing fresh any more
  host.enqueue(test::HttpResponse::text(500, ""));
  EXPECT_EQ(namesOf(fetch()), std::vector<std::string>{"a"});  // stale nodes stand in
  EXPECT_TRUE(logged("using memory cached subscription url"));
  EXPECT_EQ(service->backoff().remaining(), std::chrono::microseconds(30s));
  // One second past the 30 s window; earlier than that the next fetch would not reach the host and
  // the second step could not be seen.
  clock.advance(31s);
  // 20 Mi units: more than the HTTP client takes in one answer, so a failed download too.
  host.enqueue(test::HttpResponse::text(200, std::string(20 * 1024 * 1024, 'x')));
  EXPECT_EQ(namesOf(fetch()), std::vector<std::string>{"a"});
  EXPECT_TRUE(logged("direct download error: "));
  EXPECT_EQ(service->backoff().remaining(), std::chrono::microseconds(60s));  // the second step
  EXPECT_EQ(snapshot(), before);
}

// The fetch serves its nodes while the snapshot write still waits behind the session's other
// persistence steps; a write that a sign-out overtook is logged and leaves no snapshot.
TEST_F(SubscriptionDownloadTest, TheFetchDoesNotWaitForItsSnapshotWrite) {
  struct Case {
    const char* name;
    bool signOut;
  };
  for (const Case& c : {Case{"written later", false}, Case{"signed out meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    freshStart();
    storeUrl(subUrl());
    Completer<void> gate;
    // Enters the session's serialized steps first and stays in its load step until the gate
    // completes, so the snapshot write of the coming fetch has to queue behind it.
    QCoro::Task<void> earlier = cache.serialize<int>(
        cache.generation(), [future = gate.future()] { return afterGate(future); }, [](const int&) { return 0; },
        [](int value) { return writeNothing(value); });
    host.enqueue(test::HttpResponse::text(200, base64Links({"a"})));
    // Returns with the gate still closed; a fetch that awaited its own snapshot write would hang
    // here.
    EXPECT_EQ(namesOf(fetch()), std::vector<std::string>{"a"});
    // Reads the store directly, because the snapshot() helper would wait for the write that the
    // closed gate is blocking.
    EXPECT_FALSE(test::waitFor(store().read(kNodeSnapshotKey)));
    // Has to happen before the gate opens: the queued write must find its generation outdated when
    // its turn comes.
    if (c.signOut) cache.nextGeneration();
    gate.complete();
    try {
      // Awaited in both rows so that the queue ahead of the snapshot write is done; in the
      // sign-out row this step is superseded too and throws.
      test::waitFor(std::move(earlier));
    } catch (const UserDataSupersededException&) {
      // Overtaken by the sign-out as well.
    }
    EXPECT_EQ(snapshot().has_value(), !c.signOut);
    EXPECT_EQ(logged("snapshot write failed: "), c.signOut);
  }
}

TEST_F(SubscriptionDownloadTest, AVersionChangeRevalidatesWithTheEtagAndA304ReusesTheBody) {
  storeUrl(subUrl());
  host.enqueue({.status = 200, .headers = {{"ETag", "\"e1\""}}, .body = clashDocument(2)});
  ASSERT_EQ(fetch().size(), 2u);
  // No earlier body exists, so there is no tag to offer and the host has to send the full
  // document.
  EXPECT_FALSE(host.requests().back().header("If-None-Match"));
  ASSERT_TRUE(snapshot());
  const auto first = Json::parse(*snapshot());

  // There is no previous version to compare with, so this does not count as a change and the next
  // fetch is served from memory, leaving the request count at 1.
  service->noteSubscriptionVersion("v1");
  EXPECT_EQ(fetch().size(), 2u);  // the first version is only recorded
  EXPECT_EQ(host.requests().size(), 1u);
  int changes = 0;
  Subscription watch = service->onVersionChanged([&changes] { ++changes; });
  // Snapshot times come from the fake clock; without this step the rewritten snapshot would carry
  // the same cached_at and the last check would fail.
  clock.advance(1s);
  service->noteSubscriptionVersion("v2");
  EXPECT_EQ(changes, 1);
  // Carries no body, so the two nodes of the next fetch can only come from the document kept since
  // the first download.
  host.enqueue({.status = 304});
  EXPECT_EQ(fetch().size(), 2u);
  EXPECT_EQ(host.requests().back().header("If-None-Match"), "\"e1\"");
  EXPECT_TRUE(logged("reusing cached subscription via 304 ("));
  EXPECT_NE(Json::parse(*snapshot())["cached_at"], first["cached_at"]);  // rewritten
}

// The rows build on each other, because freshStart leaves the cookie alone: the stored value goes
// from sid=old to sid=new, stays there for two rows and ends as sid=first.
TEST_F(SubscriptionDownloadTest, TheCookieGoesOnlyToThePanelsOwnHosts) {
  test::waitFor(credentials.setPanelCookie("sid=old"));
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> setCookies;  // one per header line
    // No value means that the request must have no Cookie header at all, which differs from an
    // empty one.
    std::optional<std::string> sent;
    std::string stored;
    bool rotated;
  };
  const Case cases[] = {
      {"panel host rotates", {"127.0.0.1"}, {"sid=new; Path=/; HttpOnly"}, "sid=old", "sid=new", true},
      {"same value is not written", {"127.0.0.1"}, {" sid=new "}, "sid=new", "sid=new", false},
      {"foreign host neither reads nor sets", {"panel.example"}, {"sid=evil"}, std::nullopt, "sid=new", false},
      {"of two lines the first cookie leads", {"127.0.0.1"}, {"sid=first; Path=/", "lang=en"}, "sid=new", "sid=first",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panelHosts = c.hosts;
    freshStart();
    storeUrl(subUrl());
    test::HttpResponse answer{.status = 200, .body = base64Links({"a"})};
    // Adds a separate header line for each value, so the last row really sends two Set-Cookie
    // lines and not one joined line.
    for (const std::string& line : c.setCookies) answer.headers.emplace_back("Set-Cookie", line);
    host.enqueue(std::move(answer));
    EXPECT_EQ(fetch().size(), 1u);
    EXPECT_EQ(host.requests().back().header("Cookie"), c.sent);
    EXPECT_EQ(test::waitFor(credentials.getPanelCookie()), c.stored);
    EXPECT_EQ(logged("Set-Cookie rotated by server, persisted new value"), c.rotated);
  }
}

// Each row plants a URL and an airport id as an earlier run may have left them, then tells from
// the returned node name which source was used: "host" for the direct download, "panel" for the
// panel's answer.
TEST_F(SubscriptionDownloadTest, StoredUrlPairsAreUsedOnlyWhenSafeAndOfThisAirport) {
  struct Case {
    const char* name;
    std::string url;
    std::string airportId;  // empty: none stored
    bool downloaded;
    std::string line;
  };
  const Case cases[] = {
      {"safe url of this airport", subUrl(), "A1", true, "using disk cached subscription url"},
      {"plain http", "http://127.0.0.1:1/sub", "A1", false, "scrubbing legacy unsafe plaintext subscription URL"},
      {"secret query", subUrl("/sub?Token=x"), "A1", false, "scrubbing legacy unsafe plaintext subscription URL"},
      {"link segment", subUrl("/link/abc"), "A1", false, "scrubbing legacy unsafe plaintext subscription URL"},
      {"another airport", subUrl(), "A2", false,
       "disk cached subscription url belongs to another airport: A2 -> A1, ignoring"},
      {"no airport: neither used nor cleared", subUrl(), "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshStart();
    storeUrl(c.url, c.airportId);
    // storeUrl has just written an empty id; removing the key makes the row test an absent id
    // instead of an empty one.
    if (c.airportId.empty()) client.store.prefs.remove("cached_subscription_airport_id");
    const std::size_t sent = host.requests().size();
    // Scripts just the source that the row expects, so a fetch that takes the other way does not
    // find a matching answer.
    if (c.downloaded) {
      host.enqueue(test::HttpResponse::text(200, base64Links({"host"})));
    } else {
      panelAnswers.push_back({{"raw", base64Links({"panel"})}});
    }
    EXPECT_EQ(namesOf(fetch()), std::vector<std::string>{c.downloaded ? "host" : "panel"});
    EXPECT_EQ(host.requests().size(), sent + (c.downloaded ? 1 : 0));
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line));
    }
    // For the row without an expected line, checks that an unattributed but otherwise acceptable
    // URL is not treated as an unsafe one.
    EXPECT_FALSE(logged("scrubbing") && c.line.empty());
    // A download keeps the pair; every panel answer clears it.
    EXPECT_EQ(client.store.prefs.getString("cached_subscription_url").has_value(), c.downloaded);
  }
}

using SubscriptionPanelTest = ServiceFixture;

TEST_F(SubscriptionPanelTest, ThePanelsContentIsParsedCachedAndNeverStoredAsUrl) {
  storeUrl("http://127.0.0.1:1/legacy");  // unsafe: scrubbed on the way to the panel
  panelAnswers.push_back({{"raw", base64Links({"a", "b"})}});
  EXPECT_EQ(namesOf(fetch()), (std::vector<std::string>{"a", "b"}));
  // The refresh runs once for the one panel query that succeeded.
  EXPECT_EQ(entryPoolRefreshes, 1);
  EXPECT_FALSE(client.store.prefs.getString("cached_subscription_url"));
  // The raw answer contains the links with their passwords, so the log may show the marker prefix
  // but, as the next check confirms, no link.
  EXPECT_TRUE(logged("subscription url: vantel-v2-raw://***"));
  EXPECT_FALSE(logged("trojan"));
  EXPECT_TRUE(snapshot());
  EXPECT_EQ(namesOf(fetch()), (std::vector<std::string>{"a", "b"}));  // fresh memory
  EXPECT_EQ(panelQueries, 1);

  // A forced fetch asks again; an answer without "raw" gives no nodes and keeps the cache.
  panelAnswers.push_back(Json::object());
  // Without "raw" the source is just the bare prefix, which parses to no nodes. The result is an
  // empty list and no exception, and the nodes stored earlier stay.
  EXPECT_TRUE(fetch(true).empty());
  EXPECT_EQ(namesOf(*cache.storedNodes()), (std::vector<std::string>{"a", "b"}));
}

// Each row first builds up nodes, a snapshot and a stored URL, so that the checks at the end show
// them being removed and not merely absent.
TEST_F(SubscriptionPanelTest, AWithheldSubscriptionClearsEverythingEvenWithCachedNodes) {
  struct Case {
    const char* name;
    Json answer;
    SubscriptionAccessReason reason;
  };
  const Case cases[] = {
      {"expired flag, raw with nodes", {{"raw", base64Links({"a"})}, {"subscription_expired", true}},
       SubscriptionAccessReason::expired},
      {"quota flag", {{"raw", ""}, {"quota_exceeded", 1}}, SubscriptionAccessReason::quotaExceeded},
      {"placeholder node", {{"raw", test::base64("trojan://traffic-exceeded@127.0.0.1:9#x\n")}},
       SubscriptionAccessReason::quotaExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forced in the next line, so each row gets its own panel answer whatever the row before left
    // behind.
    panelAnswers.push_back({{"raw", base64Links({"old"})}});
    ASSERT_EQ(fetch(true).size(), 1u);
    ASSERT_TRUE(snapshot());
    storeUrl(subUrl());
    const std::int64_t generation = service->generation();
    panelAnswers.push_back(c.answer);
    try {
      fetch(true);
      // Reached only if the fetch returned nodes; without it a missing exception would let the row
      // continue unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const SubscriptionAccessException& e) {
      EXPECT_EQ(e.reason(), c.reason);
    }
    // An access error must not leave anything a later start could serve: snapshot, nodes and URL
    // are all gone, and the higher generation outdates fetches still running.
    EXPECT_FALSE(snapshot());
    EXPECT_FALSE(cache.storedNodes());
    EXPECT_FALSE(client.store.prefs.getString("cached_subscription_url"));
    EXPECT_GT(service->generation(), generation);
  }
}

TEST_F(SubscriptionPanelTest, ConcurrentCallersShareOneRequestAndForcedOnesWaitItOut) {
  // Set before the first call, so the first query is held and the three later calls find it in
  // flight.
  panelGate.emplace();
  auto first = service->fetchNodes(false);
  auto second = service->fetchNodes(false);
  auto forced = service->fetchNodes(true);
  auto forcedToo = service->fetchNodes(true);
  // Queued in the order of the queries: "a" goes to the unforced request, "f" to the forced one
  // that follows it.
  panelAnswers.push_back({{"raw", base64Links({"a"})}});
  panelAnswers.push_back({{"raw", base64Links({"f"})}});
  ASSERT_TRUE(test::waitUntil([this] { return panelQueries == 1; }));
  // Gives a wrongly started second query the chance to run and be counted before the check that
  // there is still one.
  test::drainEvents();
  EXPECT_EQ(panelQueries, 1);
  // The copy completes the same future that the waiting query holds. The member is reset first, so
  // the forced query finds no gate and answers at once.
  Completer<void> gate = *panelGate;
  panelGate.reset();
  gate.complete();
  EXPECT_EQ(namesOf(test::waitFor(std::move(first))), std::vector<std::string>{"a"});
  EXPECT_EQ(namesOf(test::waitFor(std::move(second))), std::vector<std::string>{"a"});
  EXPECT_EQ(namesOf(test::waitFor(std::move(forced))), std::vector<std::string>{"f"});
  EXPECT_EQ(namesOf(test::waitFor(std::move(forcedToo))), std::vector<std::string>{"f"});
  // Four callers cost two queries: the unforced pair shares the first and the forced pair shares
  // the second.
  EXPECT_EQ(panelQueries, 2);
  EXPECT_TRUE(logged("coalescing concurrent fetchNodes onto in-flight request (forceRefresh=false, inflightForce=false)"));
  EXPECT_TRUE(logged("forced fetchNodes waiting out in-flight non-forced request"));
}

// Holds a panel query open, changes one thing underneath it, then lets the answer arrive. The
// fetch must fail with the exception for that kind of change and store nothing.
TEST_F(SubscriptionPanelTest, ResultsThatOutliveTheirGenerationsAreDiscarded) {
  struct Case {
    const char* name;
    std::function<void(ServiceFixture&)> move;
    bool login;  // UserDataSuperseded, else SubscriptionFetchSuperseded
  };
  const Case cases[] = {
      {"cache cleared", [](ServiceFixture& f) { test::waitFor(f.service->clearCache(false, false)); }, false},
      {"version changed",
       [](ServiceFixture& f) {
         // The first version is merely recorded; it takes the second, different one to count as a
         // change and outdate the running fetch.
         f.service->noteSubscriptionVersion("x1");
         f.service->noteSubscriptionVersion("x2");
       },
       false},
      {"signed out", [](ServiceFixture& f) { f.cache.nextGeneration(); }, true},
      {"airport switched", [](ServiceFixture& f) { f.airport = "A2"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service = makeService();
    airport = "A1";
    panelGate.emplace();
    // panelQueries keeps counting across the rows, so the wait compares with the count at the
    // start of this row.
    const int asked = panelQueries;
    auto running = service->fetchNodes(true);
    // The move has to come after the query has started; made earlier, it would simply be part of
    // the state in which the fetch begins.
    ASSERT_TRUE(test::waitUntil([&] { return panelQueries == asked + 1; }));
    c.move(*this);
    panelAnswers.push_back({{"raw", base64Links({"late"})}});
    Completer<void> gate = *panelGate;
    panelGate.reset();
    gate.complete();
    if (c.login) {
      EXPECT_THROW(test::waitFor(std::move(running)), UserDataSupersededException);
    } else {
      EXPECT_THROW(test::waitFor(std::move(running)), SubscriptionFetchSupersededException);
    }
    EXPECT_FALSE(cache.storedNodes());
  }
}

TEST_F(SubscriptionPanelTest, AnAirportSwitchClearsTheCachesAndTheSnapshotFirst) {
  panelAnswers.push_back({{"raw", base64Links({"a"})}});
  ASSERT_EQ(fetch().size(), 1u);
  ASSERT_TRUE(snapshot());
  // The nodes of A1 are still fresh in memory, so an unforced fetch would return "a" if the
  // airport were not compared first.
  airport = "A2";
  panelAnswers.push_back({{"raw", base64Links({"b"})}});
  EXPECT_EQ(namesOf(fetch()), std::vector<std::string>{"b"});
  EXPECT_FALSE(snapshot());  // and no new one: the identity is A1's
}

TEST_F(SubscriptionPanelTest, ClearKeepsTheVersionOnlyWhenAskedAndAlwaysResetsTheBackoff) {
  service->noteSubscriptionVersion("v1");
  storeUrl(subUrl());
  // A 429 is the quickest way to an open window, which both a cleared and a kept version must then
  // see closed again.
  host.enqueue({.status = 429});
  EXPECT_EQ(fetchError(), "Exception: Rate limited; retry in 300s");
  EXPECT_TRUE(service->backoff().isOpen());
  const std::int64_t generation = service->generation();
  // A true first argument keeps the recorded version, a false one forgets it. Both calls raise the
  // generation by exactly one.
  test::waitFor(service->clearCache(true, false));
  EXPECT_EQ(service->subscriptionVersion(), "v1");
  EXPECT_FALSE(service->backoff().isOpen());
  EXPECT_EQ(service->generation(), generation + 1);
  test::waitFor(service->clearCache(false, false));
  EXPECT_EQ(service->subscriptionVersion(), std::nullopt);
  EXPECT_EQ(service->generation(), generation + 2);
}

using SubscriptionSnapshotTest = ServiceFixture;

// One snapshot is written once and then read under changing conditions. The steps share that
// stored text and the clock, so their order matters; deletion comes last.
TEST_F(SubscriptionSnapshotTest, TheSnapshotIsBoundToItsAccountAndAge) {
  panelAnswers.push_back({{"raw", base64Links({"a", "b"})}});
  ASSERT_EQ(fetch().size(), 2u);
  const std::string written = *snapshot();
  // Unlike freshStart, this leaves the snapshot in place. Memory is empty afterwards, so what the
  // next read returns has to come from the store.
  const auto restart = [this] {
    cache.nextGeneration();
    service = makeService();
  };
  // Maps a missing result to the name "none", which keeps it apart from a snapshot that yields an
  // empty list.
  const auto cachedNames = [this](bool stale) {
    const auto nodes = test::waitFor(service->getCachedNodes(stale));
    return nodes ? namesOf(*nodes) : std::vector<std::string>{"none"};
  };

  // A new process: fresh and stale reads both serve it.
  restart();
  EXPECT_EQ(cachedNames(false), (std::vector<std::string>{"a", "b"}));
  // Older than 30 minutes: only a read that accepts stale entries uses it.
  restart();
  clock.advance(37min);  // past every drawn lifetime of the restored list too
  EXPECT_EQ(cachedNames(false), std::vector<std::string>{"none"});
  const FastLoadResult fast = test::waitFor(service->fastLoad());
  ASSERT_TRUE(fast.nodes);
  EXPECT_EQ(fast.nodes->size(), 2u);
  EXPECT_TRUE(fast.expired);
  // Signed out: neither used nor deleted.
  restart();
  // Without an owner and token the snapshot can be matched to nobody, so it is withheld but kept
  // for a later sign-in of the same account.
  signIn(std::nullopt, std::nullopt);
  EXPECT_EQ(cachedNames(true), std::vector<std::string>{"none"});
  EXPECT_EQ(snapshot(), written);
  // Stamped in the future: ignored and kept.
  restart();
  signIn("7", "token-ada");
  // The clock was 37 minutes past the write, so going back 2 hours puts the snapshot 83 minutes in
  // the future.
  clock.setNow(clock.now() - 2h);
  EXPECT_EQ(cachedNames(true), std::vector<std::string>{"none"});
  EXPECT_EQ(snapshot(), written);
  // Back to an age of 37 minutes, which a stale read accepts; the refusal in the next step
  // therefore comes from the changed token alone.
  clock.setNow(clock.now() + 2h);
  // Another session of the same owner: deleted on first read.
  restart();
  signIn("7", "token-other");
  EXPECT_EQ(cachedNames(true), std::vector<std::string>{"none"});
  EXPECT_FALSE(snapshot());
}

// Separates two outcomes for a snapshot that cannot be used: text that is not JSON or has a bad
// time is ignored and stays, while another version or another airport is deleted.
TEST_F(SubscriptionSnapshotTest, MalformedForeignAndMapOnlySnapshots) {
  // The identity holds the SHA-256 of the session token and not the token, and has to match what
  // the fixture's sign-in stored for the snapshot to be accepted.
  const SubscriptionIdentity ada{"7", sha256Hex("token-ada"), "A1", "device-1"};
  // The base document has empty content and one node map; the other variants are copies of it with
  // one or two fields changed, so each row differs from a valid snapshot in a known way.
  const std::string maps = encodeNodeSnapshot("A1", ada, clock.now(), "",
                                              {ServerNode("m.example", "maps", 443, "trojan", {{"password", "p"}})});
  struct Case {
    const char* name;
    std::string stored;
    std::vector<std::string> nodes;
    bool kept;
  };
  Json v3 = Json::parse(maps);
  v3["v"] = 3;
  Json badTime = Json::parse(maps);
  badTime["cached_at"] = "soon";
  // The content names its node "body" and the map names it "maps", so the returned name tells
  // which of the two was read.
  Json withContent = Json::parse(maps);
  withContent["content"] = base64Links({"body"});
  Json unbuildableMaps = withContent;
  // Neither a number nor an object with nothing but a name can be built into a node, which forces
  // the fallback to the content.
  unbuildableMaps["nodes"] = Json::array({42, Json{{"name", "broken"}}});
  const Case cases[] = {
      {"nodes from the stored maps", maps, {"maps"}, true},
      {"the maps before the content", withContent.dump(), {"maps"}, true},
      {"the content when no map builds", unbuildableMaps.dump(), {"body"}, true},
      {"not JSON", "{oops", {"none"}, true},
      {"version 3", v3.dump(), {"none"}, false},
      {"another airport", encodeNodeSnapshot("A9", ada, clock.now(), "", {}), {"none"}, false},
      {"bad time", badTime.dump(), {"none"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::waitFor(store().write(kNodeSnapshotKey, c.stored));
    // Without a new generation and service, nodes restored for one row would be served from memory
    // in the next.
    cache.nextGeneration();
    service = makeService();
    const auto nodes = test::waitFor(service->getCachedNodes(true));
    EXPECT_EQ(nodes ? namesOf(*nodes) : std::vector<std::string>{"none"}, c.nodes);
    EXPECT_EQ(snapshot().has_value(), c.kept);
  }
}

// The panel's "user.sub" through the real request path: the panel's own answers for a withheld
// subscription, then nodes and a snapshot that a new process serves with the panel stopped.
TEST(SubscriptionEndToEndTest, ThePanelsNodesSurviveARestartWithThePanelStopped) {
  test::TestPanel panel;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
  test::TempDir dir;
  test::CoreVariant standIn{""};
  const std::string device = "device-0001";
  test::PanelClient client{panel, dir, clock, standIn.core(), device};
  // The service takes its airport id from this object, so it has to be initialised before the
  // first fetch.
  ASSERT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
  SingleAttemptRecovery recovery;
  GeoCapability geo{{&standIn.core(), [](const std::string&) { return std::optional<std::string>("geosite"); },
                     [](std::string_view) {}}};
  // Queries do not need it; any use of it fails the test.
  MutationSender noMutations = [](std::string, Json, std::int64_t, std::optional<Json>, MutationResultCallback,
                                  std::shared_ptr<RequestScope>) -> QCoro::Task<Json> {
    throw StateError("no mutation is sent here");
    // Unreachable, but its co_return makes the lambda a coroutine, so the exception is delivered
    // through the returned task and not thrown by the call itself.
    co_return Json();
  };
  ActionClient actions{{client.encrypted, client.airport, standIn.core(), client.session, recovery, geo, clock,
                        noMutations}};
  // The identity key bundle of the signed-in account, as the account side commits it.
  test::FixedIdentityScope scope{{panel.origins()[0], panel.caPem(), panel.airportId()}};
  KeyManager identity{ClientBootstrapTransportMode::v3Required, clock};
  identity.setIdentityStorage(client.store.store.get(), &scope);
  ApiConfig credentials{{ClientBootstrapTransportMode::v3Required, *client.store.store, client.store.prefs, identity}};
  // Creates the account on the panel, attaches the device and opens a session, in this order
  // because each step uses the id of the one before. The token and owner then go both to the live
  // session and to the key bundle, so queries and snapshots agree on the identity.
  const auto signIn = [&](Json fields) {
    const Json account = panel.control("/users", fields);
    panel.control("/devices", {{"user_id", account["id"]}, {"device_id", device}});
    client.session.token =
        panel.control("/sessions/open", {{"user_id", account["id"]}, {"device_id", device}})["token"].get<std::string>();
    client.session.owner = std::to_string(account["id"].get<int>());
    const Json entry = {{"airport", panel.airportId()}, {"device", device}, {"account_owner", client.session.owner},
                        {"session_token", *client.session.token}};
    ASSERT_TRUE(test::waitFor(client.store.store->writeIdentitySlot(
        kKeyBundleSlot, Json{{"storage_version", 2}, {"entries", {{scopedEntryKey(panel.airportId(), device), entry}}}},
        false, std::nullopt)));
  };
  // Takes the cache as a parameter so that the restart can use an empty one over the same store.
  // The empty host list means that no download would count as going to the panel.
  const auto makeService = [&](SessionDataCache& cache) {
    return std::make_unique<SubscriptionService>(SubscriptionServiceParts{
        clock, cache, *client.store.store, identity, credentials,
        [&client]() -> PreferencesStore& { return client.store.prefs; }, client.http,
        [&actions] { return actions.query("user.sub"); }, [&client] { return client.airport.airportId(); },
        ClientBootstrapTransportMode::v3Required, [] { return std::vector<std::string>(); }});
  };
  SessionDataCache cache{clock};
  auto service = makeService(cache);

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  struct Withheld {
    const char* name;
    Json fields;
    SubscriptionAccessReason reason;
  };
  // The first account expired 60 seconds ago. The second has used 60 + 40 of 100, so reaching the
  // total exactly already counts as exceeded.
  const Withheld withheld[] = {
      {"expired", {{"expires", now - 60}}, SubscriptionAccessReason::expired},
      {"quota used up", {{"total", 100}, {"upload", 60}, {"download", 40}}, SubscriptionAccessReason::quotaExceeded},
  };
  int n = 0;
  for (const auto& w : withheld) {
    SCOPED_TRACE(w.name);
    Json fields = w.fields;
    // The counter gives withheld1 and withheld2, keeping the accounts distinct on the shared
    // panel.
    fields["email"] = "withheld" + std::to_string(++n) + "@example.test";
    fields["password"] = "secret-1";
    // The account does have a node, so the refusal comes from its expiry or quota and not from an
    // empty subscription.
    fields["subscription"] = base64Links({"hidden"});
    signIn(fields);
    // Follows the sign-in, so the session cache starts a new generation for the account just
    // written to the bundle.
    cache.nextGeneration();
    try {
      (void)test::waitFor(service->fetchNodes(true));
      ADD_FAILURE() << "no error";
    } catch (const SubscriptionAccessException& e) {
      EXPECT_EQ(e.reason(), w.reason);
    }
  }

  signIn({{"email", "ada@example.test"}, {"password", "secret-1"}, {"subscription", base64Links({"tokyo", "osaka"})}});
  cache.nextGeneration();
  EXPECT_EQ(namesOf(test::waitFor(service->fetchNodes(false))), (std::vector<std::string>{"tokyo", "osaka"}));
  // The fetch returns before its snapshot is on disk; the restart below can only be served once
  // this write is done.
  test::waitFor(service->snapshotWritesSettled());
  EXPECT_TRUE(test::waitFor(client.store.store->read(kNodeSnapshotKey)));
  // Two refused fetches and one successful one make three requests; more would mean a hidden
  // retry.
  EXPECT_EQ(test::entriesOfAction(panel, "user.sub").size(), 3u);

  panel.stop();
  // A second, empty session cache: with the panel stopped, the nodes can come from nothing but the
  // snapshot in the store.
  SessionDataCache restarted{clock};
  auto next = makeService(restarted);
  const FastLoadResult fast = test::waitFor(next->fastLoad());
  ASSERT_TRUE(fast.nodes);
  EXPECT_EQ(namesOf(*fast.nodes), (std::vector<std::string>{"tokyo", "osaka"}));
  // The fake clock has not moved since the snapshot was written, so its age is zero.
  EXPECT_FALSE(fast.expired);
}

}  // namespace
}  // namespace kq
