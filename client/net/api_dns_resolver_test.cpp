/*
 * Runs the resolver against a local DNS server as first stage and a TLS loopback server as DoH
 * resolver, with time on a fake clock. A test scripts the DoH answers per name and type, may hold
 * them behind a gate, and then tells from the request counts at both servers whether an answer was
 * cached, joined or fetched anew. Most hosts have only fake-IPs in the first stage, which sends
 * their lookups to DoH. Scripts and held names are shared with the server's handler under a mutex.
 */
#include "client/net/api_dns_resolver.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/net/name_resolver.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/dnsmasq.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<std::string>;

class OneServerAirport : public AirportResolverSource {
 public:
  std::string runtimeAirportId() const override { return "AIRPORT_0000000000AB"; }
  std::vector<std::string> dnsList() const override { return {"ns"}; }
};

struct Record {
  std::string name;
  int type;
  std::string data;
  // A JSON value and not a number, so that a test can send a TTL of the wrong type, such as text.
  nlohmann::ordered_json ttl = 60;
};

// Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253 characters, exactly the limit.
const std::string kName253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(61, 'd');

// What the first stage knows. Most hosts have only fake-IP addresses there, so their lookups go
// on to DoH; e0 … e63 fill the cache.
std::vector<std::string> firstStageRecords() {
  std::vector<std::string> out{"first.test,192.0.2.10", "first.test,198.18.0.10", "fake.test,198.18.0.5",
                               "fake.test,::ffff:198.19.0.5", kName253 + ",198.18.0.6"};
  for (const char* host : {"ttl2040", "ttl3600", "empty", "nottl", "aaaa", "late", "shared"}) out.push_back(std::string(host) + ".test,198.18.0.1");
  for (int i = 0; i < 17; ++i) out.push_back("h" + std::to_string(i) + ".test,198.18.0.1");
  for (int i = 0; i < 64; ++i) out.push_back("e" + std::to_string(i) + ".test,192.0.2.1");
  return out;
}

// The first stage is a real dnsmasq; the DoH resolver is a TLS loopback server whose answers the
// test scripts per name and record type.
struct ApiDnsResolverTest : testing::Test {
  ApiDnsResolverTest() : dns(firstStageRecords()) {
    doh.on("GET", "/dns-query", [this](const test::HttpRequest& request) { return answer(request); });
  }
  ~ApiDnsResolverTest() override {
    // The gate opens first, so that held answers can leave before the members are destroyed. The
    // 20 seconds then exceed the first stage's 5 and the DoH queries' 2, which ends what is still
    // waiting.
    openGate();
    clock.advance(20s);  // lets lookups that were not needed end
    test::drainEvents();
  }

  void answerWith(const std::string& name, int type, const std::vector<Record>& records) {
    nlohmann::ordered_json body = {{"Status", 0}, {"TC", false}, {"Question", {{{"name", name + "."}, {"type", type}}}}};
    body["Answer"] = nlohmann::ordered_json::array();
    for (const auto& r : records) body["Answer"].push_back({{"name", r.name}, {"type", r.type}, {"TTL", r.ttl}, {"data", r.data}});
    std::lock_guard lock(mutex);
    answers[{name, type}] = test::HttpResponse::json(200, body.dump());
  }
  void answerWith(const std::string& name, test::HttpResponse response) {
    std::lock_guard lock(mutex);
    // The same response serves both record types, so the body's own question and records decide
    // what each query can take from it.
    for (const int type : {kDohTypeA, kDohTypeAaaa}) answers[{name, type}] = response;
  }
  // The DoH answers for `name` wait until the gate opens (at the latest when the test ends).
  void hold(const std::string& name) {
    std::lock_guard lock(mutex);
    held.insert(name);
  }
  void openGate() {
    // A promise can be fulfilled only once, and the destructor calls this again after a test that
    // opened the gate itself.
    if (std::exchange(gateOpen, true)) return;
    release.set_value();
  }
  int dohRequests(const std::string& name) const {
    int n = 0;
    // The ampersand closes the name, so only the complete name matches. A DoH lookup counts 2, one
    // request each for A and AAAA.
    for (const auto& r : doh.requests()) n += r.query.rfind("name=" + name + "&", 0) == 0;
    return n;
  }
  Addresses lookup(const std::string& host, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return test::waitFor(resolver.lookup(host, limit));
  }
  // Looks the host up and tells whether the answer came without asking the first stage.
  bool cached(const std::string& host) {
    // The check isn't neutral: on a miss the lookup stores its answer, which can evict another
    // entry from a full cache. The order of such checks therefore matters.
    const int before = dns.queries("A", host);
    lookup(host);
    return dns.queries("A", host) == before;
  }

  test::HttpResponse answer(const test::HttpRequest& request) {
    std::string name;
    int type = 0;
    std::size_t at = 0;
    while (at <= request.query.size()) {
      // Without a further ampersand the pair reaches to the end of the query. For
      // name=fake.test&type=1 the first pass takes the name and the second the type, then the
      // position lies past the end and the loop stops.
      const std::size_t end = std::min(request.query.find('&', at), request.query.size());
      const std::string pair = request.query.substr(at, end - at);
      if (pair.rfind("name=", 0) == 0) name = pair.substr(5);
      if (pair.rfind("type=", 0) == 0) type = std::stoi(pair.substr(5));
      at = end + 1;
    }
    std::lock_guard lock(mutex);
    // The default for a name without a script: an answer with status 3 and no records, which gives
    // no addresses.
    test::HttpResponse response = test::HttpResponse::json(
        200, nlohmann::ordered_json{{"Status", 3}, {"Question", {{{"name", name}, {"type", type}}}}}.dump());
    if (const auto it = answers.find({name, type}); it != answers.end()) response = it->second;
    // The response carries the gate's future, so a held answer doesn't block the handler while it
    // has the mutex.
    if (held.count(name)) response.release = gate;
    return response;
  }

  // What the server threads read, so it outlives the server.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, int>, test::HttpResponse> answers;
  std::set<std::string> held;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  bool gateOpen = false;

  test::FakeClock clock;
  test::Dnsmasq dns;
  test::TestCa ca;
  test::HttpServer doh{test::TlsServerOptions{.certificate = ca.issue()}};
  SecureSocketContextProvider roots{ca.certificate().certPem};
  PlatformHttpClientDefaults httpDefaults{roots};
  OneServerAirport airport;
  // The port is read from the local DNS server, which has to be constructed before this member;
  // the names resolver in turn comes before the resolver that refers to it.
  NameResolver names{clock, airport, "AIRPORT_00000000000A",
                     [port = dns.port](const std::string&) { return DnsEndpoint{"127.0.0.1", port}; }};
  ApiDnsResolver resolver{clock, names, QtPlatformHttpClient::factory(httpDefaults), DohEndpoint{"127.0.0.1", doh.port()}};
};

TEST_F(ApiDnsResolverTest, IpLiteralsComeBackCanonicalWithoutAnyQuery) {
  EXPECT_EQ(lookup("2001:DB8:0:0::1"), Addresses{"2001:db8::1"});
  EXPECT_EQ(lookup("192.0.2.1"), Addresses{"192.0.2.1"});
  // A fake-IP is dropped even when the caller passes it as a literal.
  EXPECT_EQ(lookup("198.18.0.1"), Addresses{});
  EXPECT_TRUE(doh.requests().empty());
}

TEST_F(ApiDnsResolverTest, NamesLongerThan253CharactersAreNotLookedUp) {
  answerWith(kName253, kDohTypeA, {{kName253, kDohTypeA, "192.0.2.30"}});
  // With its outer dots the name has 255 characters, but normalizing removes them before the
  // length is checked.
  EXPECT_EQ(lookup("." + kName253 + "."), Addresses{"192.0.2.30"});
  // One character more makes 254, which is refused before either stage is asked.
  EXPECT_EQ(lookup("e" + kName253), Addresses{});
  EXPECT_EQ(lookup(""), Addresses{});
  EXPECT_EQ(doh.requests().size(), 2u);  // A and AAAA for the 253-character name only
}

TEST_F(ApiDnsResolverTest, FirstStageAnswerWithoutFakeIpsSkipsDoh) {
  // Upper case and the final dot are normalized away, and the fake-IP listed for this host is
  // filtered out. One usable address remains, which is enough to skip DoH.
  EXPECT_EQ(lookup("First.Test."), Addresses{"192.0.2.10"});
  EXPECT_EQ(dns.queries("A", "first.test"), 1);
  EXPECT_TRUE(doh.requests().empty());
}

TEST_F(ApiDnsResolverTest, FirstStageWithOnlyFakeIpsAsksDohDirectly) {
  // The second record puts a fake-IP into the DoH answer itself, to show that this stage is
  // filtered as well.
  answerWith("fake.test", kDohTypeA, {{"fake.test.", kDohTypeA, "192.0.2.20"}, {"fake.test.", kDohTypeA, "198.18.0.7"}});
  answerWith("fake.test", kDohTypeAaaa, {{"fake.test.", kDohTypeAaaa, "2001:db8::20"}});
  EXPECT_EQ(lookup("fake.test"), (Addresses{"192.0.2.20", "2001:db8::20"}));
  const auto requests = doh.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both queries run at the same time, so the targets are compared as a set, without regard to
  // their order of arrival.
  std::set<std::string> targets;
  for (const auto& r : requests) {
    targets.insert(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Accept"), "application/dns-json");
  }
  EXPECT_EQ(targets, (std::set<std::string>{"/dns-query?name=fake.test&type=1", "/dns-query?name=fake.test&type=28"}));
}

TEST_F(ApiDnsResolverTest, FailedOrOversizedDohAnswersGiveTheEmptyList) {
  const std::string valid = nlohmann::ordered_json{
      {"Status", 0},
      {"Question", {{{"name", "fake.test"}, {"type", 1}}}},
      {"Answer", {{{"name", "fake.test"}, {"type", 1}, {"TTL", 60}, {"data", "192.0.2.40"}}}}}.dump();
  // The closing brace is replaced by a long extra member and a new brace. The text stays valid
  // JSON with a usable address, so only its size can be the reason for the empty list.
  const std::string padded = valid.substr(0, valid.size() - 1) + R"(,"Comment":")" + std::string(kMaxDohBodyBytes, 'x') + "\"}";
  // Nearly every failing case carries or leads to the valid answer, so an empty list shows that
  // the failure itself was noticed and not that there was nothing to find.
  struct Case {
    const char* what;
    test::HttpResponse response;
    Addresses want;
  } cases[] = {
      {"the valid answer itself", test::HttpResponse::json(200, valid), {"192.0.2.40"}},
      {"status 404", test::HttpResponse::json(404, valid), {}},
      {"a redirect is not followed", {.status = 302, .headers = {{"Location", doh.url("/moved")}}}, {}},
      {"declared length above 32768 bytes", test::HttpResponse::json(200, padded), {}},
      {"chunked body above 32768 bytes", {.status = 200, .body = padded, .chunked = true}, {}},
      {"connection dropped", {.dropWithoutAnswer = true}, {}},
  };
  // The redirect's target would give a usable address, so following it would show in the result.
  doh.on("GET", "/moved", [valid](const test::HttpRequest&) { return test::HttpResponse::json(200, valid); });
  for (const auto& c : cases) {
    answerWith("fake.test", c.response);
    // Without this the cached result of the previous case would answer, and the new response would
    // never be requested.
    resolver.invalidate("fake.test");
    EXPECT_EQ(lookup("fake.test"), c.want) << c.what;
  }
}

TEST_F(ApiDnsResolverTest, TimeLimitsOfTheCaller) {
  hold("fake.test");
  answerWith("fake.test", kDohTypeA, {{"fake.test", kDohTypeA, "192.0.2.50"}});
  EXPECT_EQ(lookup("fake.test", 0ms), Addresses{});
  EXPECT_EQ(lookup("fake.test", -1ms), Addresses{});
  // A limit of zero or less returns before the first stage is asked.
  EXPECT_EQ(dns.queries("A", "fake.test"), 0);

  auto bounded = resolver.lookup("fake.test", 1500ms);
  ASSERT_TRUE(test::waitUntil([&] { return dohRequests("fake.test") == 2; }));
  // The caller's 1500 ms have passed but not the 2 seconds of the DoH queries, so these are still
  // held at the gate.
  clock.advance(1500ms);
  EXPECT_EQ(test::waitFor(std::move(bounded)), Addresses{});
  // The lookup went on without that caller; the next one joins it.
  auto joined = resolver.lookup("fake.test");
  openGate();
  EXPECT_EQ(test::waitFor(std::move(joined)), Addresses{"192.0.2.50"});
  // Still the two requests of the first call: the second caller joined that lookup.
  EXPECT_EQ(dohRequests("fake.test"), 2);
}

TEST_F(ApiDnsResolverTest, ADohQueryThatTakesLongerThanTwoSecondsCountsAsEmpty) {
  hold("fake.test");
  answerWith("fake.test", kDohTypeA, {{"fake.test", kDohTypeA, "192.0.2.50"}});
  auto task = resolver.lookup("fake.test");
  ASSERT_TRUE(test::waitUntil([&] { return dohRequests("fake.test") == 2; }));
  // Both queries reach their limit in the same step, so neither record type has an address,
  // although the A answer would have held one.
  clock.advance(2s);
  EXPECT_EQ(test::waitFor(std::move(task)), Addresses{});
}

TEST_F(ApiDnsResolverTest, CacheEntriesLiveForTheirTtlAtMostSixtySeconds) {
  // Two records of one answer with TTLs of 40 and 20: the lower one counts for the entry.
  answerWith("ttl2040.test", kDohTypeA, {{"ttl2040.test", kDohTypeA, "192.0.2.2", 40}, {"ttl2040.test", kDohTypeA, "192.0.2.3", 20}});
  answerWith("ttl3600.test", kDohTypeA, {{"ttl3600.test", kDohTypeA, "192.0.2.4", 3600}});
  answerWith("nottl.test", kDohTypeA, {{"nottl.test", kDohTypeA, "192.0.2.5", "sixty"}});
  // Here the TTLs come from two queries, 50 for A and 45 for AAAA, and the joined entry again
  // takes the lower.
  answerWith("aaaa.test", kDohTypeA, {{"aaaa.test", kDohTypeA, "192.0.2.6", 50}});
  answerWith("aaaa.test", kDohTypeAaaa, {{"aaaa.test", kDohTypeAaaa, "2001:db8::6", 45}});
  struct Case {
    const char* host;
    Addresses want;
    std::chrono::seconds lifetime;
  } cases[] = {
      {"first.test", {"192.0.2.10"}, 60s},
      {"ttl2040.test", {"192.0.2.2", "192.0.2.3"}, 20s},
      {"ttl3600.test", {"192.0.2.4"}, 60s},
      {"aaaa.test", {"192.0.2.6", "2001:db8::6"}, 45s},
      {"empty.test", {}, 30s},
      {"nottl.test", {"192.0.2.5"}, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup(c.host), c.want) << c.host;
    // A lifetime of 0 has no moment at which the cache could serve, so that case goes straight to
    // the second lookup.
    if (c.lifetime > 0s) {
      // For 20 seconds the clock stops at 19, where the entry still serves and the first stage has
      // been asked once. One second later the entry has expired and the count rises to 2.
      clock.advance(c.lifetime - 1s);
      EXPECT_EQ(lookup(c.host), c.want) << c.host;
      EXPECT_EQ(dns.queries("A", c.host), 1) << c.host << " served from the cache";
      clock.advance(1s);
    }
    EXPECT_EQ(lookup(c.host), c.want) << c.host;
    EXPECT_EQ(dns.queries("A", c.host), 2) << c.host << " looked up again once expired";
  }
}

TEST_F(ApiDnsResolverTest, TwoCallersOfOneHostShareOneLookup) {
  answerWith("shared.test", kDohTypeA, {{"shared.test", kDohTypeA, "192.0.2.1"}});
  auto first = resolver.lookup("shared.test");
  // The other spelling normalizes to the same key, so this call finds the first one in flight and
  // joins it.
  auto second = resolver.lookup("SHARED.test");
  EXPECT_EQ(test::waitFor(std::move(first)), Addresses{"192.0.2.1"});
  EXPECT_EQ(test::waitFor(std::move(second)), Addresses{"192.0.2.1"});
  EXPECT_EQ(dohRequests("shared.test"), 2);
}

TEST_F(ApiDnsResolverTest, AtMostSixteenHostsAreInFlight) {
  std::vector<QCoro::Task<Addresses>> running;
  for (int i = 0; i < 16; ++i) {
    const std::string host = "h" + std::to_string(i) + ".test";
    hold(host);
    answerWith(host, kDohTypeA, {{host, kDohTypeA, "192.0.2.1"}});
    running.push_back(resolver.lookup(host));
  }
  // Sixteen hosts with two queries each. Waiting for all 32 makes sure that every slot is taken
  // before the next host is tried.
  ASSERT_TRUE(test::waitUntil([&] { return doh.requests().size() == 32; }));
  EXPECT_EQ(lookup("h16.test"), Addresses{});
  // The refusal came before the first stage, so the local DNS server saw no query for this host.
  EXPECT_EQ(dns.queries("A", "h16.test"), 0);
  openGate();
  for (auto& task : running) EXPECT_EQ(test::waitFor(std::move(task)), Addresses{"192.0.2.1"});
  answerWith("h16.test", kDohTypeA, {{"h16.test", kDohTypeA, "192.0.2.2"}});
  EXPECT_EQ(lookup("h16.test"), Addresses{"192.0.2.2"});  // nothing was cached for the refused host
}

TEST_F(ApiDnsResolverTest, InvalidationDuringALookupKeepsItsAnswerOutOfTheCache) {
  hold("late.test");
  answerWith("late.test", kDohTypeA, {{"late.test", kDohTypeA, "192.0.2.3"}});
  auto task = resolver.lookup("late.test");
  ASSERT_TRUE(test::waitUntil([&] { return dohRequests("late.test") == 2; }));
  // Spelled differently on purpose: invalidate() has to normalize the name to find the running
  // lookup.
  resolver.invalidate(".Late.Test");
  openGate();
  EXPECT_EQ(test::waitFor(std::move(task)), Addresses{"192.0.2.3"});
  EXPECT_EQ(lookup("late.test"), Addresses{"192.0.2.3"});
  // Two requests from the invalidated lookup and two from this one, which shows that the first
  // answer wasn't in the cache.
  EXPECT_EQ(dohRequests("late.test"), 4);
  EXPECT_EQ(lookup("late.test"), Addresses{"192.0.2.3"});  // that second answer was stored
  EXPECT_EQ(dohRequests("late.test"), 4);
}

TEST_F(ApiDnsResolverTest, AFullCacheDropsTheEarliestExpiryFirstThenTheEarlierInserted) {
  // e0 and e1 expire together; the negative entry, stored last, expires first of all.
  lookup("e0.test");
  lookup("e1.test");
  for (int i = 2; i < 63; ++i) {
    // 61 steps of 100 ms put the clock at 6.1 seconds, so each of these entries expires later than
    // e0 and e1, which both expire at 60.
    clock.advance(100ms);
    lookup("e" + std::to_string(i) + ".test");
  }
  // The empty result lives 30 seconds and so expires at 36.1, before all the others. Storing e63
  // into the full cache removes it.
  lookup("empty.test");  // 64 entries now
  lookup("e63.test");
  EXPECT_FALSE(cached("empty.test"));  // evicted; storing it again evicts e0
  // e0 and e1 share the earliest expiry once the empty entry is gone, and the one inserted first
  // was dropped. This check comes before the one on e0, whose miss would store e0 again and evict
  // another entry.
  EXPECT_TRUE(cached("e1.test"));
  EXPECT_FALSE(cached("e0.test"));
}

}  // namespace
}  // namespace kq
