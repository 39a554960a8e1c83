/*
 * Drives the encrypted panel client through whole queries against a local HTTP server, whose
 * handlers open the request with the key its header names and seal the answer with that same key.
 * The fixture joins a real key manager, store, HTTP client and middleware manager to a fake clock,
 * a counting key issuer and a scope that tests can alter in mid-request. A query flows from send()
 * through sealing and posting to a handler on the server thread, then back through the answer
 * checks to waitFor. State that handlers share with the test body is therefore guarded by a mutex.
 * The tests cover key refresh, scope and device fences, worker sealing, size limits, error details
 * and readiness.
 */
#include "client/panel/encrypted_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "client/foundation/async/worker.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/net/api_domain_manager.h"
#include "client/net/certificate_pinning.h"
#include "client/net/middleware_manager.h"
#include "client/net/name_resolver.h"
#include "client/net/secure_socket_context.h"
#include "client/panel/request_scope.h"
#include "tools/test_support/log_capture.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/loopback_http_server.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kAirport = "AIRPORT_00000000000A";
const char* const kQuery = "/api/v3/client/query";

// Key n is 32 bytes of value n and its id is "kid_n", so the server side can rebuild the key from
// the id alone: "kid_2" stands for 32 bytes of 2.
Bytes keyNumber(int n) { return Bytes(32, static_cast<std::uint8_t>(n)); }
std::string keyIdNumber(int n) { return "kid_" + std::to_string(n); }

// Hands out key 1, then key 2, ...; a forced issue can be held until the test releases it.
class CountingIssuer : public ClientKeyIssuer {
 public:
  // The clock is held by reference and must outlive the issuer, because a held issue sleeps on it.
  explicit CountingIssuer(Clock& clock) : clock_(clock) {}
  QCoro::Task<IssuedClientKey> issue(bool forceRefresh) override {
    if (forceRefresh) {
      // Counted before the hold, so a refresh that is still waiting already shows in `forced`,
      // while its key number is drawn after the hold.
      ++forced;
      if (holdForced) co_await clock_.sleep(holdForced.value());
    }
    // Pre-increment makes the first key number 1, so the first id is "kid_1" and the key after one
    // forced refresh is "kid_2".
    const int n = ++issued;
    co_return IssuedClientKey{keyNumber(n), {keyIdNumber(n), ClientKeySource::remote, 1, std::nullopt}};
  }
  Clock& clock_;
  int issued = 0;
  int forced = 0;
  // How long a forced issue sleeps on the fake clock; it ends when a test advances the clock that
  // far. Unset, a forced issue returns at once.
  std::optional<std::chrono::milliseconds> holdForced;
};

// The starting values match what the fixture's send() passes, generation 1 and kAirport. Changing
// either one while a query runs makes that query superseded.
class TestScope : public PanelQueryScope {
 public:
  std::string currentAirportId() const override { return airport; }
  std::int64_t loginGeneration() const override { return generation; }
  std::optional<std::string> trustedApiOrigin() const override { return origin; }
  std::atomic<std::int64_t> generation{1};
  std::string airport = kAirport;
  std::optional<std::string> origin;
};

// One flag answers both questions, so a test switches the whole extension on or off with it.
class TestCore : public EnvelopeExtensionCore {
 public:
  QCoro::Task<bool> ensureLoaded() override { co_return true; }
  bool hasResponseValidator() const override { return validator; }
  bool accepts(const std::string&, const std::string&) override { return validator; }
  bool validator = false;
};

// The panel's side of the envelope: it opens requests with the key their "X-Key-ID" names and seals
// answers with it. Runs on the server thread.
struct PanelSide {
  explicit PanelSide(const Clock& clock) : clock(clock) {}
  const Clock& clock;

  // The number is what follows the four characters "kid_": "kid_12" gives 12. Without the header
  // the number is 0, which the issuer does not hand out since it counts from 1.
  static Bytes keyFor(const test::HttpRequest& request) {
    const std::string id = request.header("X-Key-ID").value_or("");
    return keyNumber(id.empty() ? 0 : std::stoi(id.substr(4)));
  }
  // Requests and answers use the same envelope form, so the client's own answer opener reads the
  // request here. It needs the client's clock, since the envelope carries a timestamp and a
  // freshness window applies.
  json open(const test::HttpRequest& request) const {
    return json::parse(EncryptedHttpClient::decryptResponseEnvelope(json::parse(request.body), keyFor(request), clock));
  }
  // Sealed with the key the request named, not the newest one issued, so the answer opens for a
  // query whatever refreshes happened in between.
  test::HttpResponse seal(const test::HttpRequest& request, const json& inner) const {
    return test::HttpResponse::json(200, EncryptedHttpClient::encryptRequestBody(inner, keyFor(request), clock).dump());
  }
};

// A successful inner answer: "c" 0 marks success. The member order is kept by ordered_json and
// matters where a test compares the decrypted text with this object's dump.
json okInner(json data = json::object()) { return json{{"v", 2}, {"c", 0}, {"d", std::move(data)}, {"m", ""}}; }

struct EncryptedHttpClientTest : testing::Test {
  // Runs after all members are built, so the server declared last already has its URL. The key
  // manager takes ownership of the issuer and issuerPtr stays behind as a plain pointer for
  // reading the counters. The store is initialised before the device id is written to it.
  EncryptedHttpClientTest() {
    issuerPtr = new CountingIssuer(clock);
    keys.setClientKeyIssuer(std::unique_ptr<ClientKeyIssuer>(issuerPtr));
    test::waitFor(store.store->ensureInitialized());
    test::waitFor(store.store->write("device_id", "dev-1"));
    scope.origin = server.url("");
  }

  json body(const std::string& action = "user.info") const {
    return json{{"v", 2}, {"a", action}, {"p", json::object()}, {"s", "token"}, {"t", 1}};
  }
  // Generation and airport are fixed at 1 and kAirport whatever the scope says, which is how the
  // fence tests create a mismatch. A JSON null query stands for the default body().
  QCoro::Task<json> send(EncryptedHttpClient::QueryOptions options = {}, std::string path = kQuery,
                         json query = nullptr) {
    if (query.is_null()) query = body();
    return client.sendQuery(std::move(query), true, std::move(path), 1, kAirport, std::move(options));
  }
  // Returns a copy of the caught error for closer checks. An exception of another type passes
  // through and fails the test under its own type; a query that succeeds ends in the runtime_error
  // below.
  template <typename E>
  E failure(QCoro::Task<json> task) {
    try {
      (void)test::waitFor(std::move(task));
    } catch (const E& e) {
      return e;
    }
    throw std::runtime_error("expected failure");
  }
  // Keeps the exception object itself instead of a copy, because the attached trace and request
  // ids are looked up through the exception_ptr. Null means the query succeeded.
  std::exception_ptr failurePtr(QCoro::Task<json> task) {
    try {
      (void)test::waitFor(std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Members are built in this order and destroyed in reverse. The clock comes first because the
  // store, key manager, resolver, HTTP client and others below refer to it, and the client follows
  // the parts it holds by reference.
  test::FakeClock clock;
  test::TempDir dir;
  test::StoreProcess store{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()};
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  CountingIssuer* issuerPtr = nullptr;
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, kAirport};
  SecureSocketContextProvider tls{test::TestPki::get().caPem};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  NoAppLifecycleSource lifecycle;
  RhttpClient http{clock, resolver, tls, pinning, reality};
  ApiDomainManager domains{*store.store, http, clock, lifecycle};
  MiddlewareManager middleware{{*store.store, http, clock, domains}};
  TestScope scope;
  TestCore core;
  // The last part replaces the default worker for large bodies, so tests can count the seals and
  // step in while one is under way.
  EncryptedHttpClient client{{ClientBootstrapTransportMode::v3Required, clock, keys, *store.store, http, middleware,
                              scope, core, [this](std::function<std::string()> seal) { return sealLarge(seal); }}};
  // A large body's seal: counted, run on a worker, with `whileSealing` called once it has begun.
  QCoro::Task<std::string> sealLarge(std::function<std::string()> seal) {
    // Counting and the callback happen on the calling thread before the worker starts. A scope
    // change made by the callback therefore falls after sealing was asked for and before its text
    // comes back.
    ++largeSeals;
    if (whileSealing) whileSealing();
    auto work = [this, seal = std::move(seal)] {
      // Written on the worker; tests read it once the query has ended.
      sealThread = std::this_thread::get_id();
      return seal();
    };
    co_return co_await runOnWorker(std::move(work), "test-seal");
  }
  int largeSeals = 0;
  std::function<void()> whileSealing;
  std::optional<std::thread::id> sealThread;
  test::HttpServer server;
  PanelSide panel{clock};
};

// Follows one query both ways: the wire headers are read from the recorded request, the sealed
// members from what the handler opened. The trace id is expected inside the sealed body.
TEST_F(EncryptedHttpClientTest, SealsTheQueryAndOpensTheAnswer) {
  std::mutex mutex;
  std::vector<json> opened;
  server.on("POST", kQuery, [&](const test::HttpRequest& r) {
    std::lock_guard lock(mutex);
    opened.push_back(panel.open(r));
    return panel.seal(r, okInner({{"email", "a@b.c"}}));
  });
  EncryptedHttpClient::QueryOptions options;
  options.traceId = "trace-1";
  const json answer = test::waitFor(send(options));
  EXPECT_EQ(answer["d"]["email"], "a@b.c");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.header("X-Device-ID"), "dev-1");
  EXPECT_EQ(r.header("X-Key-ID"), "kid_1");
  EXPECT_EQ(r.header("X-Airport-ID"), kAirport);
  EXPECT_TRUE(std::regex_match(r.header("X-KQ-Request-Id").value_or(""), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // TestCore's validator flag is false by default, so the extension is not announced.
  EXPECT_FALSE(r.header("X-KQ-Envelope-Ext"));
  ASSERT_EQ(opened.size(), 1u);
  json want = body();
  want["trace_id"] = "trace-1";
  EXPECT_EQ(opened[0], want);  // the caller's members in order, the trace id last
}

TEST_F(EncryptedHttpClientTest, EnvelopeExtensionHeaderWhenTheCoreAcceptsTheProbe) {
  core.validator = true;
  server.on("POST", kQuery, [&](const test::HttpRequest& r) { return panel.seal(r, okInner()); });
  test::waitFor(send());
  EXPECT_EQ(server.requests().at(0).header("X-KQ-Envelope-Ext"), "1");
}

// Both paths are refused before a key is asked for: the issue count stays 0, so the route check
// must precede initialisation. The two refusals differ in type, ArgumentError for the image path
// and StateError for the legacy one.
TEST_F(EncryptedHttpClientTest, RefusedRoutesSendNothingAndReadNoKey) {
  (void)failure<ArgumentError>(send({}, "/api/v3/client/cs/image"));
  const auto legacy = failure<StateError>(send({}, "/api/v2/query"));
  EXPECT_EQ(legacy.message(), "legacy query disabled in required V3 mode");
  EXPECT_EQ(issuerPtr->issued, 0);
  EXPECT_TRUE(server.requests().empty());
}

// The trusted origin is the sole base URL for V3 requests, so without it there is no candidate to
// try. Code 0 is expected, as no panel answer supplied one.
TEST_F(EncryptedHttpClientTest, NoTrustedOriginIsNoMiddlewareAvailable) {
  scope.origin.reset();
  const auto e = failure<EncryptedHttpException>(send());
  EXPECT_EQ(e.message(), "No middleware available");
  EXPECT_EQ(e.code(), 0);
}

// Calls the failover step directly with a ready body, so neither key nor envelope is involved. A
// refused connection counts as a failed attempt but not as having reached a server; the plain "{}"
// answer is enough for success at this level.
TEST_F(EncryptedHttpClientTest, FailedAttemptsGoOnTheRequestsAttemptTrace) {
  std::uint16_t closedPort = 0;
  {
    test::HttpServer gone;  // its port is refused once it has closed
    closedPort = gone.port();
  }
  scope.origin = "https://127.0.0.1:" + std::to_string(closedPort);
  const auto context = RequestContext::create("label");
  const std::function<QCoro::Task<std::string>()> body = []() -> QCoro::Task<std::string> { co_return "{}"; };
  EXPECT_ANY_THROW(test::waitFor(
      client._postJsonWithMiddlewareFailover(true, kQuery, body, {}, 0, {}, 1, kAirport, context)));
  EXPECT_EQ(context->attemptTrace().failedAttempts(), 1);
  EXPECT_FALSE(context->attemptTrace().reachedServer()) << "a refused connection reached no server";

  server.on("POST", kQuery, [](const test::HttpRequest&) { return test::HttpResponse{.status = 200, .body = "{}"}; });
  scope.origin = server.url("");
  // A fresh context is used so that the failure recorded on the first one does not count here.
  const auto reached = RequestContext::create("label");
  (void)test::waitFor(client._postJsonWithMiddlewareFailover(true, kQuery, body, {}, 0, {}, 1, kAirport, reached));
  EXPECT_EQ(reached->attemptTrace().failedAttempts(), 0);
}

// The first query goes out under kid_1 and is refused with code 1001 in plain JSON, the forced
// issue yields key 2, and the resend under kid_2 gets a sealed answer.
TEST_F(EncryptedHttpClientTest, KeyInvalidRefreshesOnceAndResendsSealedAnew) {
  server.on("POST", kQuery, [&](const test::HttpRequest& r) {
    if (r.header("X-Key-ID") == "kid_1") return test::HttpResponse::json(200, R"({"code":1001,"message":"stale"})");
    return panel.seal(r, okInner({{"n", 2}}));
  });
  EXPECT_EQ(test::waitFor(send())["d"]["n"], 2);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("X-Key-ID"), "kid_2");
  // Different IVs show that the body was sealed again for the resend and not merely posted again
  // under a new key id.
  EXPECT_NE(json::parse(requests[0].body)["iv"], json::parse(requests[1].body)["iv"]);
  EXPECT_EQ(issuerPtr->forced, 1);
}

// This handler refuses whatever key it is shown. One refresh and one resend are allowed, giving
// two requests and one forced issue; the second refusal is then raised with the panel's text and
// its "reason".
TEST_F(EncryptedHttpClientTest, SecondKeyInvalidIsRaised) {
  server.on("POST", kQuery, [](const test::HttpRequest&) {
    return test::HttpResponse::json(200, R"({"code":1001,"message":"stale","reason":"key_unknown"})");
  });
  const auto e = failure<EncryptedHttpException>(send());
  EXPECT_EQ(e.message(), "密钥无效: stale");
  EXPECT_EQ(e.relayReason(), "key_unknown");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(issuerPtr->forced, 1);
}

// A query bound to kid_1 could not go on under a refreshed key, so code 1005 is raised at once,
// with the panel's message unchanged and no forced issue.
TEST_F(EncryptedHttpClientTest, ExpectedKeyIdNeverRefreshes) {
  server.on("POST", kQuery,
            [](const test::HttpRequest&) { return test::HttpResponse::json(200, R"({"code":1005,"message":"old"})"); });
  EncryptedHttpClient::QueryOptions options;
  options.expectedKeyId = "kid_1";
  EXPECT_EQ(failure<EncryptedHttpException>(send(options)).message(), "old");
  EXPECT_EQ(issuerPtr->forced, 0);
}

// Lets the answers already on their way reach the waiting queries.
void letAnswersArrive() { test::waitUntil([] { return false; }, 300ms); }

// The five-second hold keeps the first refresh running until the second query has been refused too
// and can join it.
TEST_F(EncryptedHttpClientTest, TwoQueriesMeetingKeyExpiredShareOneRefresh) {
  issuerPtr->holdForced = 5s;
  server.on("POST", kQuery, [&](const test::HttpRequest& r) {
    if (r.header("X-Key-ID") == "kid_1") return test::HttpResponse::json(200, R"({"code":1005,"message":"expired"})");
    return panel.seal(r, okInner());
  });
  (void)test::waitFor(keys.currentKey());  // both queries start with key 1
  auto a = send();
  auto b = send();
  test::waitUntil([&] { return server.requests().size() == 2; });
  letAnswersArrive();
  clock.advance(5s);
  EXPECT_NO_THROW(test::waitFor(std::move(a)));
  EXPECT_NO_THROW(test::waitFor(std::move(b)));
  EXPECT_EQ(issuerPtr->forced, 1);
  // Two refused requests under kid_1 plus one resend for each query.
  EXPECT_EQ(server.requests().size(), 4u);
}

// The refresh is held for 60 s, past kKeyRefreshTimeout. Both waiting queries must end with the
// panel's own code 1005 instead of a timeout error, the timeout is logged once for the shared
// refresh, and nothing is resent.
TEST_F(EncryptedHttpClientTest, RefreshOverThirtySecondsFailsEachQueryWithItsOwnError) {
  issuerPtr->holdForced = 60s;
  server.on("POST", kQuery,
            [](const test::HttpRequest&) { return test::HttpResponse::json(200, R"({"code":1005,"message":"expired"})"); });
  test::LogCapture log;
  (void)test::waitFor(keys.currentKey());
  auto a = send();
  auto b = send();
  test::waitUntil([&] { return server.requests().size() == 2; });
  letAnswersArrive();
  // Exactly the limit: the timeout fires at 30 s, while the held issue still has 30 s to go.
  clock.advance(30s);
  EXPECT_EQ(failure<EncryptedHttpException>(std::move(a)).code(), 1005);
  EXPECT_EQ(failure<EncryptedHttpException>(std::move(b)).code(), 1005);
  EXPECT_EQ(log.count("[EncryptedHttp] Key refresh timed out after 30s"), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  clock.advance(30s);  // the abandoned refresh ends
}

// Every line of a repeated Retry-After reaches the error, so its readers can tell there were two.
TEST_F(EncryptedHttpClientTest, ARetryHintSentTwiceKeepsBothLines) {
  server.on("POST", kQuery, [](const test::HttpRequest&) {
    auto answer = test::HttpResponse::json(503, "{}");
    answer.headers.push_back({"Retry-After", "7"});
    answer.headers.push_back({"Retry-After", "8"});
    return answer;
  });
  try {
    std::rethrow_exception(failurePtr(send({})));
  } catch (const EncryptedHttpException& e) {
    EXPECT_EQ(e.retryAfterHeader(), (std::vector<std::string>{"7", "8"}));
  }
}

// A non-200 answer still carries details the caller needs: the status, the retry hint and the
// "reason" of its JSON body, next to the ids attached to the exception.
TEST_F(EncryptedHttpClientTest, ServerErrorKeepsStatusRetryHintAndIds) {
  server.on("POST", kQuery, [](const test::HttpRequest&) {
    auto answer = test::HttpResponse::json(503, R"({"reason":"upstream_unavailable"})");
    answer.headers.push_back({"Retry-After", "7"});
    return answer;
  });
  EncryptedHttpClient::QueryOptions options;
  options.traceId = "trace-503";
  const auto error = failurePtr(send(options));
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    EXPECT_EQ(e.httpStatus(), 503);
    EXPECT_EQ(e.retryAfterHeader(), std::vector<std::string>{"7"});
    EXPECT_EQ(e.relayReason(), "upstream_unavailable");
  }
  EXPECT_EQ(attachedTraceId(error), "trace-503");
  const auto rid = attachedRequestId(error);
  ASSERT_TRUE(rid);
  // `sent` marks an id that went out on the wire, so it must equal the header the server received.
  EXPECT_EQ(rid->origin, RidOrigin::sent);
  EXPECT_EQ(rid->rid, server.requests().at(0).header("X-KQ-Request-Id"));
}

// Both rows arrive as properly sealed HTTP 200 answers and fail on their inner members. With "c"
// missing, the code becomes -1 and the message a default text; with "c" 2002, code and message
// come from the answer.
TEST_F(EncryptedHttpClientTest, InnerAnswerTable) {
  std::mutex mutex;
  json next;
  server.on("POST", kQuery, [&](const test::HttpRequest& r) {
    std::lock_guard lock(mutex);
    return panel.seal(r, next);
  });
  const std::tuple<json, int, const char*> cases[] = {
      {json{{"v", 2}, {"d", json::object()}}, -1, "请求失败"},
      {json{{"v", 2}, {"c", 2002}, {"d", json::object()}, {"m", "bye"}, {"reason", "device_removed"}}, 2002, "bye"},
  };
  for (const auto& [inner, code, message] : cases) {
    {
      std::lock_guard lock(mutex);
      next = inner;
    }
    const auto e = failure<EncryptedHttpException>(send());
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
    EXPECT_TRUE(e.isBusinessError());
  }
}

// The hook sees the decrypted text before the check refuses it, so it has one entry even though
// the query fails. The check's FormatException reaches the caller with its type and message
// intact.
TEST_F(EncryptedHttpClientTest, AnswerChecksRunOnTheDecryptedText) {
  server.on("POST", kQuery, [&](const test::HttpRequest& r) { return panel.seal(r, okInner()); });
  std::vector<std::string> seen;
  EncryptedHttpClient::QueryOptions options;
  options.answerTextHook = [&](const std::string& text) { seen.push_back("hook:" + text); };
  options.answerTextCheck = [&](const std::string&) { throw FormatException("refused by check"); };
  EXPECT_EQ(failure<FormatException>(send(options)).message(), "refused by check");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "hook:" + okInner().dump());
}

// The answer is tiny in both rounds: the decodeOnWorker option, not the size, selects the thread
// on which both callbacks run.
TEST_F(EncryptedHttpClientTest, LargeAnswersAreCheckedAndDecodedOffTheUiThread) {
  server.on("POST", kQuery, [&](const test::HttpRequest& r) { return panel.seal(r, okInner()); });
  for (const bool onWorker : {false, true}) {
    std::optional<std::thread::id> hookThread;
    std::optional<std::thread::id> checkThread;
    EncryptedHttpClient::QueryOptions options;
    options.decodeOnWorker = onWorker;
    options.answerTextHook = [&](const std::string&) { hookThread = std::this_thread::get_id(); };
    options.answerTextCheck = [&](const std::string&) { checkThread = std::this_thread::get_id(); };
    (void)test::waitFor(send(options));
    EXPECT_EQ(hookThread != std::this_thread::get_id(), onWorker);
    EXPECT_EQ(checkThread != std::this_thread::get_id(), onWorker);
  }
}

// A query listing `hosts` hosts; 5,000 make a large body.
json hostsQuery(std::size_t hosts) {
  // Hosts are numbered from 0, so each differs from the others: h0.example.com, h1.example.com and
  // so on.
  json list = json::array();
  for (std::size_t i = 0; i < hosts; ++i) list.push_back("h" + std::to_string(i) + ".example.com");
  return json{{"v", 2}, {"a", "user.rule_create"}, {"p", {{"hosts", std::move(list)}}}, {"s", "token"}, {"t", 1}};
}

// Three hosts are sealed inline and 5,000 through sealLarge, and the panel must open the same
// document either way. The body has to survive the first seal, since the resend needs it again.
TEST_F(EncryptedHttpClientTest, LargeBodiesAreSealedOnAWorkerAndOpenToTheSameDocument) {
  std::mutex mutex;
  std::vector<json> opened;
  // The first attempt of each query meets a stale key, so a resend is sealed anew from the held body.
  server.on("POST", kQuery, [&](const test::HttpRequest& r) {
    std::lock_guard lock(mutex);
    opened.push_back(panel.open(r));
    // An odd count means the first attempt of a round: request 1 is refused as stale, request 2 is
    // answered.
    if (opened.size() % 2)
      return test::HttpResponse::json(200, R"({"code":1001,"message":"stale"})");
    return panel.seal(r, okInner());
  });
  for (const std::size_t hosts : {std::size_t{3}, std::size_t{5000}}) {
    SCOPED_TRACE(hosts);
    const bool large = hosts >= 5000;
    // Emptying the list also restores the odd and even count, so the next round starts with a
    // refused attempt again.
    opened.clear();
    largeSeals = 0;
    sealThread.reset();
    EncryptedHttpClient::QueryOptions options;
    options.traceId = "trace-" + std::to_string(hosts);
    (void)test::waitFor(send(options, kQuery, hostsQuery(hosts)));
    json want = hostsQuery(hosts);
    want["trace_id"] = *options.traceId;
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], want);
    EXPECT_EQ(opened[1], want);
    // One seal for the refused attempt and one for the resend; a small body does not go through
    // sealLarge at all.
    EXPECT_EQ(largeSeals, large ? 2 : 0);
    EXPECT_EQ(sealThread.has_value() && *sealThread != std::this_thread::get_id(), large);
  }
}

// The fences have to be checked again after the wait for the worker. Here the scope is altered
// once sealing has begun, so one seal is counted but no request may leave.
TEST_F(EncryptedHttpClientTest, AScopeChangeWhileALargeBodyIsSealedSendsNothing) {
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"login", [&] { scope.generation = 2; }},
      {"airport", [&] { scope.airport = "AIRPORT_00000000000B"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    whileSealing = change;
    (void)failure<RequestScopeSupersededException>(send({}, kQuery, hostsQuery(5000)));
    EXPECT_EQ(largeSeals, 1);
    EXPECT_TRUE(server.requests().empty());
    // The next round needs a scope that matches send() again, otherwise it would be superseded
    // before any sealing.
    scope.generation = 1;
    scope.airport = kAirport;
    largeSeals = 0;
  }
}

// The limit is inclusive: an answer of 98304 bytes passes and one of 98305 is refused as an
// integrity failure, with code 500 although the HTTP status was 200.
TEST_F(EncryptedHttpClientTest, IdentityAnswerLimitAtTheByte) {
  std::mutex mutex;
  std::size_t wanted = 0;
  server.on("POST", kQuery, [&](const test::HttpRequest& r) {
    std::lock_guard lock(mutex);
    json envelope = json::parse(panel.seal(r, okInner()).body);
    // The empty member goes in first so that its name and quotes are part of the measured size. If
    // the envelope then dumps to 300 bytes and 98304 are wanted, 98004 letters fill the gap
    // exactly, as "p" takes one byte in JSON.
    envelope["pad"] = "";
    envelope["pad"] = std::string(wanted - envelope.dump().size(), 'p');
    return test::HttpResponse::json(200, envelope.dump());
  });
  EncryptedHttpClient::QueryOptions options;
  options.expectedKeyId = "kid_1";
  (void)test::waitFor(keys.currentKey());
  for (const std::size_t size : {std::size_t(98304), std::size_t(98305)}) {
    {
      std::lock_guard lock(mutex);
      wanted = size;
    }
    if (size == 98304) {
      EXPECT_NO_THROW(test::waitFor(send(options)));
    } else {
      const auto e = failure<EncryptedHttpException>(send(options));
      EXPECT_EQ(e.message(), "identity response exceeds size limit");
      EXPECT_TRUE(e.integrityFailure());
      EXPECT_EQ(e.code(), 500);
    }
  }
}

// A web page sent with status 200, as a network login portal might do, must end as a format error
// and not pass for a panel answer.
TEST_F(EncryptedHttpClientTest, NonJsonOkAnswerFails) {
  server.on("POST", kQuery, [](const test::HttpRequest&) { return test::HttpResponse::text(200, "<html>portal</html>"); });
  (void)failure<FormatException>(send());
}

// The answer is held until the login has changed, and waiting for the recorded request places that
// change after sending. The held "{}" is no envelope, so the superseded error shows that the scope
// is checked before the answer is opened.
TEST_F(EncryptedHttpClientTest, LoginChangeDuringTheRequestSupersedesIt) {
  std::promise<void> gate;
  test::HttpResponse held = test::HttpResponse::json(200, "{}");
  held.release = gate.get_future().share();
  server.enqueue(held);
  auto pending = send();
  test::waitUntil([&] { return server.requests().size() == 1; });
  scope.generation = 2;
  gate.set_value();
  (void)failure<RequestScopeSupersededException>(std::move(pending));
}

// The stored device is "dev-1", so expecting "dev-2" fails. An authority key has to be 32 bytes,
// so 16 are refused. Both checks come before any request is posted.
TEST_F(EncryptedHttpClientTest, DeviceFenceIsCheckedBeforeSending) {
  EncryptedHttpClient::QueryOptions options;
  options.expectedDeviceId = "dev-2";
  EXPECT_EQ(failure<StateError>(send(options)).message(), "identity operation device changed");
  EncryptedHttpClient::QueryOptions authority;
  authority.authorityKey = Bytes(16, 1);
  EXPECT_EQ(failure<StateError>(send(authority)).message(), "invalid persisted client authority key");
  EXPECT_TRUE(server.requests().empty());
}

// Both calls are started before either is awaited, so the second joins the first and a single key
// is issued.
TEST_F(EncryptedHttpClientTest, ReadinessIsSharedAndAFailedOneLetsTheNextCallerStartAnew) {
  auto fast = client.awaitClientTransportReady(true);
  auto plain = client.ensureReady();
  test::waitFor(std::move(fast));
  test::waitFor(std::move(plain));
  EXPECT_TRUE(client.initialised());
  EXPECT_EQ(issuerPtr->issued, 1);

  // A key manager without an issuer makes initialisation fail. Once an issuer is set, the same
  // client object succeeds, so the earlier failure was not kept.
  KeyManager bare{ClientBootstrapTransportMode::v3Required, clock};
  EncryptedHttpClient other{{ClientBootstrapTransportMode::v3Required, clock, bare, *store.store, http, middleware,
                             scope, core}};
  EXPECT_THROW(test::waitFor(other.ensureReady()), StateError);  // no key to be had
  EXPECT_FALSE(other.initialised());
  bare.setClientKeyIssuer(std::make_unique<CountingIssuer>(clock));
  test::waitFor(other.ensureReady());
  EXPECT_TRUE(other.initialised());
}

// The key manager's caches are cleared as well as the client's session, so the second
// initialisation has to ask the issuer again and the count goes from 1 to 2.
TEST_F(EncryptedHttpClientTest, AResetSessionInitialisesAgainWithTheNextKey) {
  test::waitFor(client.ensureReady());
  keys.clearCaches();
  client.resetSession();
  EXPECT_FALSE(client.initialised());
  test::waitFor(client.ensureReady());
  EXPECT_TRUE(client.initialised());
  EXPECT_EQ(issuerPtr->issued, 2);
}

// 99 and 600 lie just outside the range that gets a numbered label, 100 and 599 are its ends.
TEST(MiddlewareFailureReasons, LabelsStatusesAndKeepSixteenReasons) {
  for (const auto& [status, label] : std::vector<std::pair<int, std::string>>{
           {99, "http_other"}, {100, "http_100"}, {503, "http_503"}, {599, "http_599"}, {600, "http_other"}}) {
    EXPECT_EQ(middlewareFailureLabel(status), label) << status;
  }
  std::vector<std::string> reasons;
  // Seventeen reasons r0 to r16 are offered; the list stops at sixteen and drops the newcomer, so
  // the last one kept is r15.
  for (int i = 0; i < 17; ++i) addFailureReason(reasons, "r" + std::to_string(i));
  ASSERT_EQ(reasons.size(), 16u);
  EXPECT_EQ(reasons.back(), "r15");
}

}  // namespace
}  // namespace kq
