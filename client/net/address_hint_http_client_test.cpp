/*
 * Tests the adapter at several depths. The RaceServers cases run it with real platform clients
 * against local TLS servers and a scripted route, and check which server was asked, what it was
 * sent and how close() ends a send. Candidate order and site keys are checked as plain tables.
 * StaggerTimeline swaps in scripted clients whose answers fall due on a fake clock, which makes
 * the start of each attempt exact to the millisecond. The panel case at the end takes its adapter
 * from the factory and reads a whole bootstrap answer.
 */
#include "client/net/address_hint_http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "client/foundation/errors/network_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/net/api_transport_document.h"
#include "client/net/http_uri.h"
#include "client/net/net_settings.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Serves both as the request header and as the scope of the transport documents built below, which
// are parsed with this same value.
constexpr const char* kAirport = "AIRPORT_00000000000A";
constexpr const char* kPath = "/api/v3/client/bootstrap";

PlatformHttpRequest getOf(const std::string& url) {
  PlatformHttpRequest request;
  request.url = url;
  request.headers = {{"X-Airport-ID", kAirport}};
  return request;
}

// Joins the pieces until readBody() returns nullopt. The loop tests the optional, not the string,
// so an empty piece does not end it.
std::string bodyOf(PlatformHttpClient& client) {
  std::string body;
  while (auto piece = test::waitFor(client.readBody())) body += *piece;
  return body;
}

std::string originOfUrl(const std::string& url) { return url.substr(0, url.find('/', url.find("://") + 3)); }

// A route that records what it is offered and answers as scripted; `hold` keeps it waiting until
// the test completes it.
class ScriptedRoute : public ApiRealityRoute {
 public:
  struct Call {
    std::string url;
    std::string method;
    std::optional<microseconds> connectBudget;
    HttpHeaders headers;
    microseconds timeout;
    ApiRealityRequestOptions options;
  };

  QCoro::Task<std::optional<ApiRealityResponse>> request(HttpUri url, std::string method,
                                                         std::optional<microseconds> connectBudget, HttpHeaders headers,
                                                         microseconds timeout, ApiRealityRequestOptions options) override {
    // Recorded before the wait on `hold`, so a test can look at the call, and ask its isCancelled,
    // while send() is still suspended.
    calls.push_back({url.toString(), method, connectBudget, headers, timeout, options});
    if (hold) co_await hold->future();
    // An error takes precedence over an answer. With neither set the route returns nullopt, which
    // the adapter takes as declined.
    if (error) std::rethrow_exception(error);
    co_return answer;
  }
  // Null unless a test sets it, and then the adapter races over all its alternates.
  std::shared_ptr<const ApiTransportDocument> currentDocument() const override { return document; }

  std::vector<Call> calls;
  std::optional<ApiRealityResponse> answer;
  std::exception_ptr error;
  std::shared_ptr<Completer<void>> hold;
  std::shared_ptr<const ApiTransportDocument> document;
};

// TLS servers on 127.0.0.1 and platform clients that trust their CA; every client the adapter's
// factory makes is kept for the test to look at.
class RaceServers : public ::testing::Test {
 protected:
  static constexpr std::size_t kServers = 3;

  RaceServers() : tls(ca.certificate().certPem), defaults(tls) {
    for (std::size_t i = 0; i < kServers; ++i)
      servers.push_back(std::make_unique<test::HttpServer>(test::TlsServerOptions{.certificate = ca.issue()}));
  }
  ~RaceServers() override {
    // Makes `hung` ready, so that replies made by hang() stop waiting before the servers are torn
    // down.
    gate.set_value();
    // Attempts of closed adapters settle on the event loop; let them, so nothing is left suspended.
    test::drainEvents();
  }

  std::string origin(std::size_t i) const { return "https://127.0.0.1:" + std::to_string(servers.at(i)->port()); }
  test::HttpServer& server(std::size_t i) { return *servers.at(i); }
  // The future is shared, so several hanging replies can wait on the one gate.
  test::HttpResponse hang() { return {.release = hung}; }

  std::unique_ptr<AddressHintHttpClient> adapter(std::vector<std::string> alternates = {}) {
    // Each call replaces `inner`, while `created` keeps growing over all the adapters of one test.
    inner = std::make_shared<QtPlatformHttpClient>(defaults);
    auto made = std::make_unique<AddressHintHttpClient>(
        inner,
        [this] {
          created.push_back(std::make_shared<QtPlatformHttpClient>(defaults));
          return created.back();
        },
        route, clock);
    made->setAlternateOrigins(std::move(alternates));
    return made;
  }

  // The order of these members matters: tls is built from ca, defaults from tls, and `hung` from
  // `gate`, and members are initialised in the order of their declaration.
  test::TestCa ca;
  SecureSocketContextProvider tls;
  PlatformHttpClientDefaults defaults;
  std::vector<std::unique_ptr<test::HttpServer>> servers;
  std::promise<void> gate;
  std::shared_future<void> hung = gate.get_future().share();
  test::FakeClock clock;
  ScriptedRoute route;
  std::shared_ptr<QtPlatformHttpClient> inner;
  std::vector<std::shared_ptr<QtPlatformHttpClient>> created;
};

// Finds out by reading, which takes a piece of the body if the client is still open, so use it
// only where that body is no longer wanted. An HttpException with another message counts as not
// closed; other exceptions pass on to the test.
bool isClosed(PlatformHttpClient& client) {
  try {
    (void)test::waitFor(client.readBody());
    return false;
  } catch (const HttpException& e) {
    return e.message() == "Client closed";
  }
}

using AddressHintHttpClientTest = RaceServers;

TEST_F(AddressHintHttpClientTest, WithoutAlternatesTheInnerClientSendsTheRequestAsItIs) {
  server(0).enqueue({.status = 201, .body = "made"});
  auto http = adapter();
  PlatformHttpRequest request = getOf(origin(0) + "/api/v3/client/items?a=1");
  // A POST with a body tells this path from the race, which would send a GET without one.
  request.method = "POST";
  request.body = "payload";
  const PlatformHttpResponse response = test::waitFor(http->send(request));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(bodyOf(*http), "made");

  const auto requests = server(0).requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v3/client/items?a=1");
  EXPECT_EQ(requests[0].body, "payload");
  // `created` holds only the clients made for further attempts, so empty means that the inner
  // client did all the work.
  EXPECT_TRUE(created.empty());

  // The route was offered a GET without the body, within the default budget, half of it to connect.
  ASSERT_EQ(route.calls.size(), 1u);
  const auto& call = route.calls[0];
  EXPECT_EQ(call.url, request.url);
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.headers, request.headers);
  EXPECT_EQ(call.timeout, seconds(8));
  EXPECT_EQ(call.connectBudget, seconds(4));
  EXPECT_TRUE(call.options.body.empty());
  EXPECT_TRUE(call.options.preferFallbackWhenSuppressed);
  // Asked while the adapter is still open; after close() the same function would return true.
  EXPECT_FALSE(call.options.isCancelled());
}

TEST_F(AddressHintHttpClientTest, TheRoutesAnswerComesOutWholeAndNothingElseIsAsked) {
  route.answer = ApiRealityResponse{203, "{\"carried\":true}", {{"content-type", "application/json"}}};
  auto http = adapter({origin(1)});
  // An odd number of milliseconds shows that the budget is halved in microseconds: the 2500500
  // expected below would be 2500000 if whole milliseconds were halved.
  http->setTimeout(milliseconds(5001));
  const std::string url = origin(0) + kPath;
  const PlatformHttpResponse response = test::waitFor(http->send(getOf(url)));
  EXPECT_EQ(response.status, 203);
  // The adapter counts this from the body; {"carried":true} is 16 bytes long.
  EXPECT_EQ(response.contentLength, 16);
  EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  EXPECT_EQ(response.url, url);
  EXPECT_EQ(test::waitFor(http->readBody()), "{\"carried\":true}");
  // The first read took the whole body, and no client is set to read from, so the stream ends
  // here.
  EXPECT_EQ(test::waitFor(http->readBody()), std::nullopt);
  EXPECT_EQ(route.calls.at(0).connectBudget, microseconds(2500500));
  // Server 0 stands for the inner client's attempt and server 1 for the race's alternate; the
  // route's answer must keep both quiet.
  EXPECT_TRUE(server(0).requests().empty());
  EXPECT_TRUE(server(1).requests().empty());
}

TEST_F(AddressHintHttpClientTest, RouteErrorsPassOnWithoutARace) {
  const std::vector<std::exception_ptr> errors = {std::make_exception_ptr(ApiRealityFallbackDisabledException()),
                                                  std::make_exception_ptr(ApiRealityRequestUncertain())};
  for (const auto& error : errors) {
    route.error = error;
    auto http = adapter({origin(1)});
    try {
      (void)test::waitFor(http->send(getOf(origin(0) + kPath)));
      ADD_FAILURE() << "the route's error must pass on";
    } catch (const std::exception& e) {
      // The expected exception is only held as a pointer, so it is thrown again to get its text
      // for the comparison.
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& expected) {
        EXPECT_STREQ(e.what(), expected.what());
      }
    }
  }
  EXPECT_TRUE(server(0).requests().empty());
  EXPECT_TRUE(server(1).requests().empty());
  // The server logs show that no request arrived, and this shows that no client was made for a
  // further attempt either.
  EXPECT_TRUE(created.empty());
}

TEST_F(AddressHintHttpClientTest, ClosingWhileTheRouteRunsEndsTheSendWithClientClosed) {
  struct Row {
    const char* name;
    std::optional<ApiRealityResponse> answer;
  };
  // The two rows cover both ways on from the route: "declined" would go on to the race and
  // "carried" would return its answer. Both must stop at the closed check that follows the wait.
  for (const Row& row : {Row{"declined", std::nullopt}, Row{"carried", ApiRealityResponse{200, "late", {}}}}) {
    route.calls.clear();
    // A completed Completer cannot hold the next row's call, so each row gets a new one.
    route.hold = std::make_shared<Completer<void>>();
    route.answer = row.answer;
    auto http = adapter({origin(1)});
    const std::string url = origin(0) + kPath;
    auto task = http->send(getOf(url));
    // send() runs as far as the held route before it hands back its task, so the call is already
    // recorded without any waiting.
    ASSERT_EQ(route.calls.size(), 1u) << row.name;
    http->close();
    // The route sees the cancellation at once, before it is let go, because the check reads the
    // flag that close() sets.
    EXPECT_TRUE(route.calls[0].options.isCancelled()) << row.name;
    route.hold->complete();
    try {
      (void)test::waitFor(std::move(task));
      ADD_FAILURE() << row.name << ": a closed adapter must refuse";
    } catch (const HttpException& e) {
      EXPECT_EQ(e.message(), "Client closed") << row.name;
      EXPECT_EQ(e.uri(), url) << row.name;
    }
  }
  EXPECT_TRUE(server(0).requests().empty());
  EXPECT_TRUE(server(1).requests().empty());

  // Without this the route would wait on the last row's Completer; here it should not be reached
  // at all, as the empty list of calls confirms.
  route.hold.reset();
  route.calls.clear();
  auto closed = adapter({origin(1)});
  closed->close();
  // Closing twice has to work, since the destructor calls close() as well.
  closed->close();
  EXPECT_THROW((void)test::waitFor(closed->send(getOf(origin(0) + kPath))), HttpException);
  EXPECT_TRUE(route.calls.empty());
}

TEST_F(AddressHintHttpClientTest, AnUnavailableOriginHandsTheRequestToTheNextOneAtOnce) {
  server(0).enqueue({.status = 503, .body = "busy"});
  server(1).enqueue({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{\"ok\":1}"});
  auto http = adapter({origin(1)});
  // The query is there to show that the copy for the other origin keeps path and query and changes
  // only the origin.
  PlatformHttpRequest request = getOf(origin(0) + kPath + "?v=2");
  request.method = "PUT";
  request.body = "dropped";
  // No clock advance: the 503 starts the second attempt, not the stagger timer.
  const PlatformHttpResponse response = test::waitFor(http->send(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(originOfUrl(response.url), origin(1));
  EXPECT_EQ(bodyOf(*http), "{\"ok\":1}");
  EXPECT_TRUE(isClosed(*inner)) << "the 503's client is closed once another answer wins";

  const auto copies = server(1).requests();
  ASSERT_EQ(copies.size(), 1u);
  // The request went in as a PUT with a body; the race sends a GET and leaves the body out, but
  // keeps the headers.
  EXPECT_EQ(copies[0].method, "GET");
  EXPECT_EQ(copies[0].target, std::string(kPath) + "?v=2");
  EXPECT_EQ(copies[0].header("X-Airport-ID"), kAirport);
  EXPECT_TRUE(copies[0].body.empty());
}

TEST_F(AddressHintHttpClientTest, AHangingOriginGetsCompanyAfterOneSecond) {
  server(0).enqueue(hang());
  server(1).enqueue({.status = 200, .body = "second"});
  auto http = adapter({origin(1)});
  auto task = http->send(getOf(origin(0) + kPath));
  // The request travels in real time while the stagger runs on the fake clock, so the test waits
  // for it to arrive before moving that clock.
  ASSERT_TRUE(test::waitUntil([&] { return server(0).requests().size() == 1; }));
  // 999 ms is one short of the stagger, so no second client may exist yet; the next millisecond
  // makes it 1000 and brings the second attempt.
  clock.advance(milliseconds(999));
  EXPECT_TRUE(created.empty());
  clock.advance(milliseconds(1));
  EXPECT_EQ(created.size(), 1u);
  const PlatformHttpResponse response = test::waitFor(std::move(task));
  EXPECT_EQ(originOfUrl(response.url), origin(1));
  EXPECT_EQ(bodyOf(*http), "second");
}

TEST_F(AddressHintHttpClientTest, WhenEveryOriginFailsTheLatestAnswerOrErrorIsTheResult) {
  // The 503 starts the second attempt, whose 500 cannot win outright either. With no origin left,
  // the later of the two answers is the result.
  server(0).enqueue({.status = 503, .body = "first"});
  server(1).enqueue({.status = 500, .body = "latest"});
  auto http = adapter({origin(1)});
  const PlatformHttpResponse response = test::waitFor(http->send(getOf(origin(0) + kPath)));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(originOfUrl(response.url), origin(1));
  EXPECT_EQ(bodyOf(*http), "latest");
  // The first answer was set aside for the later one, and its client was closed with it.
  EXPECT_TRUE(isClosed(*inner));

  // The second attempt starts only once the first has failed, so its error is the latest. (A server
  // dropping the connection would not do: the platform client sends the GET again.)
  const test::TestCa otherCa;
  // Its certificate comes from a CA that the fixture's clients do not trust, so the TLS handshake
  // fails although the connection opens.
  test::HttpServer untrusted(test::TlsServerOptions{.certificate = otherCa.issue()});
  // Relies on nothing listening on port 1 of this machine, so that the connection is refused.
  const std::string refused = "https://127.0.0.1:1";
  const std::string handshake = "https://127.0.0.1:" + std::to_string(untrusted.port());
  struct Row {
    std::string first;
    std::string second;
    const char* expected;
  };
  // Both orders are run, so that the result must follow which error came last and not a preference
  // for one kind of error.
  for (const Row& row : {Row{handshake, refused, "SocketException: Connection refused"},
                         Row{refused, handshake, "HandshakeException"}}) {
    auto failing = adapter({row.second});
    try {
      (void)test::waitFor(failing->send(getOf(row.first + kPath)));
      ADD_FAILURE() << row.expected;
    } catch (const std::exception& e) {
      // rfind with position 0 matches only at the start, so this is a prefix test; the text after
      // the expected part may vary.
      EXPECT_EQ(std::string(e.what()).rfind(row.expected, 0), 0u) << e.what();
    }
  }
}

TEST_F(AddressHintHttpClientTest, ClosingDuringTheRaceEndsItAndStartsNoMoreAttempts) {
  server(0).enqueue(hang());
  server(1).enqueue(hang());
  auto http = adapter({origin(1), origin(2)});
  const std::string url = origin(0) + kPath;
  auto task = http->send(getOf(url));
  // One second brings the second attempt. With both hanging, the third origin has to wait for a
  // free slot.
  clock.advance(seconds(1));
  ASSERT_EQ(created.size(), 1u);
  http->close();
  try {
    (void)test::waitFor(std::move(task));
    ADD_FAILURE() << "a closed race must fail";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.message(), "Client closed");
  }
  // Time enough for any stagger timer left running to fire; the count must stay at 1 and the third
  // server must see nothing.
  clock.advance(seconds(5));
  EXPECT_EQ(created.size(), 1u);
  EXPECT_TRUE(server(2).requests().empty());
}

// Builds a transport document in which only the origins, the enabled flag and the platforms vary;
// the single entry is the same for each call. The key is 32 equal bytes in base64url with the
// padding removed, which leaves 43 characters.
json documentListing(std::vector<std::string> origins, bool enabled, std::vector<std::string> platforms) {
  std::string key = base64UrlEncode(std::vector<std::uint8_t>(32, 7));
  while (key.back() == '=') key.pop_back();
  return {{"schema", "api-transport@1"},
          {"scope", kAirport},
          {"revision", 1},
          {"expires_at", 1900000000},
          {"enabled", enabled},
          {"origins", origins},
          {"entries", json::array({{{"address", "relay.example.com"},
                                    {"port", 443},
                                    {"server_name", "www.example.com"},
                                    {"public_key", key},
                                    {"short_id", "0123abcd"},
                                    {"fingerprint", "chrome"}}})},
          {"platforms", platforms}};
}

TEST_F(AddressHintHttpClientTest, ADocumentThatRoutesTheOriginKeepsOnlyTheAlternatesItLists) {
  // The row "other platform" names "macos", so it tests what it says only where kPlatformName is
  // something else.
  const std::string ours(net_settings::kPlatformName);
  struct Row {
    const char* name;
    std::vector<std::size_t> listed;
    bool enabled;
    std::string platform;
    int status;              // of the answer that wins
    std::size_t answeredBy;
  };
  // Origin 0 is unavailable; origin 1 is never listed, origin 2 answers 404.
  const Row rows[] = {
      {"lists the request origin", {0, 2}, true, ours, 404, 2},
      {"does not list the request origin", {2}, true, ours, 200, 1},
      {"disabled", {0, 2}, false, ours, 200, 1},
      {"other platform", {0, 2}, true, "macos", 200, 1},
  };
  // Handlers set with on() serve every row, unlike the queued replies used above.
  server(0).on("GET", kPath, [](const test::HttpRequest&) { return test::HttpResponse{.status = 503}; });
  server(1).on("GET", kPath, [](const test::HttpRequest&) { return test::HttpResponse{.status = 200}; });
  server(2).on("GET", kPath, [](const test::HttpRequest&) { return test::HttpResponse{.status = 404}; });
  for (const Row& row : rows) {
    std::vector<std::string> origins;
    for (std::size_t i : row.listed) origins.push_back(origin(i));
    route.document = ApiTransportDocument::parse(documentListing(origins, row.enabled, {row.platform}).dump(), kAirport);
    // The server's log grows from row to row, so the check below compares the difference and not
    // the total.
    const std::size_t unlistedBefore = server(1).requests().size();
    auto http = adapter({origin(1), origin(2)});
    // In the first row origin 1 is filtered out, the 503 leads straight to origin 2, and its 404
    // wins because it is below 500. In the other rows the filter does not apply, origin 1 comes
    // second, and its 200 ends the race before origin 2 is tried.
    const PlatformHttpResponse response = test::waitFor(http->send(getOf(origin(0) + kPath)));
    EXPECT_EQ(response.status, row.status) << row.name;
    EXPECT_EQ(originOfUrl(response.url), origin(row.answeredBy)) << row.name;
    EXPECT_EQ(server(1).requests().size() - unlistedBefore, row.answeredBy == 1 ? 1u : 0u) << row.name;
    http->close();
  }
}

TEST(AddressHintHttpClient, CandidatesAlternateBetweenSites) {
  struct Row {
    std::string first;
    std::vector<std::string> others;
    std::vector<std::string> expected;
  };
  // In the second row the sites are a.example with a1, a2, a3, then b.example with b1, b2, then
  // c.example alone. Pass 0 takes a1, b1, c, pass 1 takes a2, b2, and pass 2 takes a3. The third
  // row repeats both the first origin and an alternate, and each is kept once.
  const Row rows[] = {
      {"https://a.site-a.example",
       {"https://b.site-a.example", "https://x.site-b.example"},
       {"https://a.site-a.example", "https://x.site-b.example", "https://b.site-a.example"}},
      {"https://a1.a.example",
       {"https://a2.a.example", "https://a3.a.example", "https://b1.b.example", "https://c.example",
        "https://b2.b.example"},
       {"https://a1.a.example", "https://b1.b.example", "https://c.example", "https://a2.a.example",
        "https://b2.b.example", "https://a3.a.example"}},
      {"https://a.example",
       {"https://a.example", "https://b.example", "https://b.example"},
       {"https://a.example", "https://b.example"}},
      {"https://a.example", {}, {"https://a.example"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(AddressHintHttpClient::orderCandidates(row.first, row.others), row.expected) << row.first;
}

TEST(AddressHintHttpClient, SiteGroupKeyIsTheLastTwoLabelsOfTheHost) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://api.eu.example.com:8443", "example.com"},
      {"https://example.com", "example.com"},
      {"https://localhost", "localhost"},
      {"https://127.0.0.1:9", "0.1"},
      {"https://[::1]:9", "::1"},
  };
  for (const auto& [origin, key] : rows) EXPECT_EQ(siteGroupKey(origin), key) << origin;
}

// A platform client whose answer comes on the fake clock as scripted for its origin; starts and
// closes go to a shared log.
struct Script {
  enum Kind { answer, fail, hang };
  Kind kind = hang;
  // Counted from the send() of this attempt, not from the start of the race, and ignored for
  // `hang`.
  int afterMs = 0;
  int status = 200;
};

// One log is shared by reference among all the clients of a race, so it must outlive them, as the
// clock must outlive the log.
struct RaceLog {
  test::FakeClock& clock;
  std::map<std::string, Script> scripts;
  std::vector<std::pair<std::string, int>> starts;  // origin, fake milliseconds
  std::set<std::string> closed;
  // Absolute time on the fake clock; the test subtracts the value taken before the race to get
  // offsets.
  int nowMs() const {
    return static_cast<int>(
        std::chrono::duration_cast<milliseconds>(clock.monotonicNow().time_since_epoch()).count());
  }
};

class ScriptedClient : public PlatformHttpClient {
 public:
  explicit ScriptedClient(RaceLog& log) : log_(log) {}

  QCoro::Task<PlatformHttpResponse> send(PlatformHttpRequest request) override {
    origin_ = originOfUrl(request.url);
    log_.starts.emplace_back(origin_, log_.nowMs());
    // at() throws for an origin without a script, so a wrong candidate shows up as an error and
    // not as a hang.
    const Script script = log_.scripts.at(origin_);
    auto pending = std::make_shared<Completer<PlatformHttpResponse>>();
    pending_ = pending;
    // A hanging script sets no timer, so only close() can end its wait.
    if (script.kind != Script::hang) {
      timer_ = log_.clock.singleShot(milliseconds(script.afterMs), [pending, script, url = request.url, this] {
        if (script.kind == Script::fail)
          pending->fail(std::make_exception_ptr(SocketException("failed at " + origin_)));
        else
          pending->complete(PlatformHttpResponse{script.status, std::nullopt, {}, url});
      });
    }
    co_return co_await pending->future();
  }
  QCoro::Task<std::optional<std::string>> readBody() override { co_return std::nullopt; }
  void close() override {
    // origin_ is known only once send() has run; a client closed before that logs an empty string,
    // which matches no candidate.
    log_.closed.insert(origin_);
    timer_.cancel();
    // An answer already given must not be completed a second time. An open one fails here, which
    // wakes the send() that waits for it.
    if (pending_ && !pending_->isCompleted()) pending_->fail(std::make_exception_ptr(HttpException("Client closed")));
  }

 private:
  RaceLog& log_;
  std::string origin_;
  std::shared_ptr<Completer<PlatformHttpResponse>> pending_;
  TimerHandle timer_;
};

// Holds `http` and `outcome` by reference across the wait, so both must live until the task has
// ended. The text stays as the caller set it while send() is still running, which is how a row can
// expect "pending".
QCoro::Task<void> recordOutcome(AddressHintHttpClient& http, PlatformHttpRequest request, std::string& outcome) {
  try {
    const PlatformHttpResponse response = co_await http.send(std::move(request));
    outcome = std::to_string(response.status) + " from " + originOfUrl(response.url);
  } catch (const SocketException& e) {
    outcome = "error " + e.message();
  } catch (const HttpException& e) {
    outcome = "error " + e.message();
  }
}

TEST(HostRace, StaggerTimeline) {
  using S = Script;
  struct Row {
    const char* name;
    std::vector<Script> scripts;              // per candidate, in order
    std::vector<std::optional<int>> startsMs;  // when each candidate starts; none: never
    int runMs;
    std::string outcome;                    // "<status> from <origin>", "error <message>" or "pending"
    std::set<std::size_t> closed;           // candidates whose client the race closed
  };
  // startsMs counts from the start of the race, but each script from its own start. In "a failure
  // frees a slot" the second starts at 1000 and fails 1500 later, so the third starts at 2500 and
  // wins at 2600. In the row after it the 502 comes at 1000 + 700, the third starts at 1700 and
  // its 404 wins at 1750. A client whose attempt failed with an error is not expected among the
  // closed ones.
  const Row rows[] = {
      {"a 503 at 0.3 s starts the second at once",
       {{S::answer, 300, 503}, {S::answer, 200, 200}}, {0, 300}, 3000, "200 from https://c1.example", {0}},
      {"a hang lets the second start after 1 s",
       {{S::hang}, {S::answer, 500, 200}}, {0, 1000}, 3000, "200 from https://c1.example", {0}},
      {"two hanging attempts hold back the third however long",
       {{S::hang}, {S::hang}, {S::answer, 0, 200}}, {0, 1000, std::nullopt}, 6000, "pending", {}},
      {"a failure frees a slot for the third at once",
       {{S::hang}, {S::fail, 1500}, {S::answer, 100, 200}}, {0, 1000, 2500}, 4000, "200 from https://c2.example", {0}},
      {"an answer of 500 or more frees a slot and a 404 wins",
       {{S::hang}, {S::answer, 700, 502}, {S::answer, 50, 404}}, {0, 1000, 1700}, 4000, "404 from https://c2.example", {0, 1}},
      {"a 404 first ends the race", {{S::answer, 200, 404}, {S::answer, 0, 200}}, {0, std::nullopt}, 3000,
       "404 from https://c0.example", {}},
      {"every answer 500 or more: the latest", {{S::answer, 100, 503}, {S::answer, 100, 500}}, {0, 100}, 3000,
       "500 from https://c1.example", {0}},
      {"every attempt fails: the latest error", {{S::fail, 100}, {S::fail, 100}}, {0, 100}, 3000,
       "error failed at https://c1.example", {}},
  };
  for (const Row& row : rows) {
    test::FakeClock clock;
    RaceLog log{clock, {}, {}, {}};
    std::vector<std::string> origins;
    for (std::size_t i = 0; i < row.scripts.size(); ++i) {
      origins.push_back("https://c" + std::to_string(i) + ".example");
      log.scripts[origins.back()] = row.scripts[i];
    }
    NoApiRealityRoute route;
    const int t0 = log.nowMs();
    AddressHintHttpClient http(std::make_shared<ScriptedClient>(log), [&log] { return std::make_shared<ScriptedClient>(log); },
                               route, clock);
    // The first origin goes into the request and the rest become alternates. Each host is a site
    // of its own, so ordering by site leaves them in the order of the scripts.
    http.setAlternateOrigins({origins.begin() + 1, origins.end()});
    std::string outcome = "pending";
    // The first attempt starts within this call, before the clock moves, which is why it is
    // expected at 0.
    auto run = recordOutcome(http, getOf(origins[0] + kPath), outcome);
    clock.advance(milliseconds(row.runMs));

    EXPECT_EQ(outcome, row.outcome) << row.name;
    // A candidate that never started keeps nullopt, as startsMs expects.
    std::vector<std::optional<int>> starts(origins.size());
    for (const auto& [origin, at] : log.starts)
      starts[std::find(origins.begin(), origins.end(), origin) - origins.begin()] = at - t0;
    EXPECT_EQ(starts, row.startsMs) << row.name;
    std::set<std::size_t> closed;
    // SIZE_MAX stands in for a candidate that was not closed and is taken out again below, leaving
    // only real indices.
    for (std::size_t i = 0; i < origins.size(); ++i) closed.insert(log.closed.count(origins[i]) ? i : SIZE_MAX);
    closed.erase(SIZE_MAX);
    EXPECT_EQ(closed, row.closed) << row.name;
    // Comes after the checks, because closing the adapter could add clients to the log. It also
    // ends a race that is still pending, so that the wait below can finish while `http` and
    // `outcome` are alive.
    http.close();
    test::waitFor(std::move(run));
  }
}

TEST(AddressHintHttpClientPanel, TheSecondOriginAnswersTheBootstrapWhenTheFirstIsUnavailable) {
  test::TestPanel panel;
  const auto& origins = panel.origins();
  // The fault covers only this path on the first origin, so the second origin answers normally.
  panel.control("/faults", {{"kind", "status"}, {"status", 503}, {"path", kPath}, {"origin", origins[0]}});
  const SecureSocketContextProvider tls(panel.caPem());
  const PlatformHttpClientDefaults defaults(tls);
  // This clock is not advanced, so the second attempt can only come from the 503 and not from the
  // stagger.
  test::FakeClock clock;
  NoApiRealityRoute route;
  // The factory keeps references to the defaults, the route and the clock, which are therefore
  // declared before the adapter and outlive it.
  auto http = AddressHintHttpClient::factory(defaults, route, clock)();
  http->setAlternateOrigins({origins[1]});
  PlatformHttpRequest request = getOf(origins[0] + kPath);
  request.headers = {{"X-Airport-ID", panel.airportId()}};
  const PlatformHttpResponse response = test::waitFor(http->send(request));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(originOfUrl(response.url), origins[1]);
  const json document = json::parse(bodyOf(*http));
  EXPECT_EQ(document["config"]["service_id"], panel.airportId());
  http->close();

  std::vector<std::string> asked;
  const json log = panel.controlGet("/log");
  for (const auto& entry : log["entries"])
    if (entry["path"] == kPath) asked.push_back(entry["origin"].get<std::string>());
  // Compares order and number: the first origin was asked once, then the second once.
  EXPECT_EQ(asked, origins);
}

}  // namespace
}  // namespace kq
