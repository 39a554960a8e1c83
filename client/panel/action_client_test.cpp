// The action client over the real request path: the test panel (its keys and sessions from the
// control shortcuts), the encrypted HTTP client, the airport service after a real bootstrap, and
// the stand-in core of this build. The panel serves no "/api/v2/"; a loopback server plays it.
#include "client/panel/action_client.h"
#include "client/panel/large_document.h"

#include <gtest/gtest.h>

#include <regex>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/panel_session.h"
#include "client/core/testing/core_variant.h"
#include "tools/test_support/log_capture.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kDevice = "device-0001";

// Runs the attempt; with `relogin` set it then plays a successful re-login: `during`, the guard and
// the attempt once more.
class TestRecovery : public SessionRecovery {
 public:
  // Records the action once per call, however often the attempt runs. A failure of the first
  // attempt goes straight to the caller even with `relogin` set, so the replay needs a first
  // attempt that succeeds; its result is dropped for the second one.
  QCoro::Task<json> runWithRecovery(std::string action, Attempt attempt, Guard guard) override {
    actions.push_back(action);
    json first = co_await attempt();
    if (!relogin) co_return first;
    if (during) during();
    // The guard runs after `during`, so that it sees what the hook changed, and before the second
    // attempt, so that a throw keeps that attempt from being sent.
    guard();
    co_return co_await attempt();
  }
  std::vector<std::string> actions;
  bool relogin = false;
  std::function<void()> during;
};

// What the client handed to the mutation sender in one call. The shared pointer keeps the scope
// alive here, so a test can look at it after the call has ended.
struct SentMutation {
  std::string action;
  json params;
  std::int64_t generation;
  std::optional<json> selection;
  bool withCallback;
  std::shared_ptr<RequestScope> scope;
};

// Waits for a call that must fail and returns a copy of its exception for closer checks. An
// exception of another type passes through unchanged.
template <typename E>
E failureOf(QCoro::Task<json> task) {
  try {
    (void)test::waitFor(std::move(task));
  } catch (const E& e) {
    return e;
  }
  // Outside the try block, so this throw is not taken for the awaited failure even when E is a
  // base class such as std::runtime_error.
  throw std::runtime_error("expected the call to fail");
}

// Signs in, loads the airport configuration and builds the client under test on top. Members are
// initialised in declaration order and destroyed in reverse, so one that is passed to another must
// stay declared above it. The tests rely on login generation 1 after this sign-in.
struct ActionClientTest : testing::Test {
  ActionClientTest() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    client.signIn("ada@example.test", "secret-1");
    const AirportLoadResult loaded = test::waitFor(client.airport.initGuarded());
    EXPECT_TRUE(loaded.ok);
  }

  // The panel's log entries of queries on the V3 query path.
  std::vector<json> loggedQueries() const { return test::entriesOnPath(panel, kV3QueryPath); }
  static std::string requestIdOf(const json& entry) { return test::headerOf(entry, "X-KQ-Request-Id").value_or(""); }

  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelClient client{panel, dir, clock, standIn.core(), kDevice};
  TestRecovery recovery;
  GeoCapability geo{{&standIn.core(), [](const std::string&) { return std::optional<std::string>("geosite"); },
                     [](std::string_view) {}}};
  std::vector<SentMutation> mutations;
  // Notes its arguments and answers with a fixed data map, so a catalogue action leaves nothing in
  // the panel's query log. A coroutine lambda reads its captures from the closure object, so the
  // closure has to outlive the call.
  MutationSender sendMutation = [this](std::string action, json params, std::int64_t generation,
                                       std::optional<json> selection, MutationResultCallback callback,
                                       std::shared_ptr<RequestScope> scope) -> QCoro::Task<json> {
    mutations.push_back({action, params, generation, selection, bool(callback), scope});
    co_return json{{"accepted", true}};
  };
  ActionClient actions{
      {client.encrypted, client.airport, standIn.core(), client.session, recovery, geo, clock, sendMutation}};
};

TEST_F(ActionClientTest, QueryBodyAndHeadersOfAV3Read) {
  const json data = test::waitFor(actions.query("user.info"));
  EXPECT_EQ(data["u"]["email"], "ada@example.test");
  // A new account holds no rule subscription of its own.
  EXPECT_EQ(test::waitFor(actions.query("user.list_rule_subscriptions", {{"page", 1}}))["subscriptions"], json::array());

  const auto logged = loggedQueries();
  ASSERT_EQ(logged.size(), 2u);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Expected {
    std::string action;
    std::vector<std::string> keys;
  };
  const Expected expected[] = {
      {"user.info", {"v", "a", "p", "s", "t", "trace_id"}},
      {"user.list_rule_subscriptions", {"v", "a", "p", "geo_caps", "s", "t", "trace_id"}},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].action);
    const json& body = logged[i]["request"];
    std::vector<std::string> keysInOrder;
    // ordered_json iterates in insertion order, so this compares the order of the keys as well as
    // their names; geo_caps stands between p and s, and just for the rule action.
    for (auto it = body.begin(); it != body.end(); ++it) keysInOrder.push_back(it.key());
    EXPECT_EQ(keysInOrder, expected[i].keys);
    EXPECT_EQ(body["v"], 2);
    EXPECT_EQ(body["a"], expected[i].action);
    EXPECT_EQ(body["s"], *client.session.token);
    EXPECT_EQ(body["t"], now);
    // The trace id is the action's operation tag.
    const std::string tagPrefix = i == 0 ? "user-info-" : "user-list_rule_subscriptions-";
    EXPECT_TRUE(std::regex_match(body["trace_id"].get<std::string>(), std::regex(tagPrefix + uuid)))
        << body["trace_id"];
    // With no runtime airport the built-in default id is the one sent and fenced on.
    EXPECT_EQ(test::headerOf(logged[i], "X-Airport-ID"), panel.airportId());
  }
  EXPECT_EQ(logged[0]["request"]["p"], json::object());
  EXPECT_EQ(logged[1]["request"]["p"], (json{{"page", 1}}));
  EXPECT_EQ(logged[1]["request"]["geo_caps"], geo.currentGeoCaps());
  EXPECT_EQ(recovery.actions, (std::vector<std::string>{"user.info", "user.list_rule_subscriptions"}));
}

TEST_F(ActionClientTest, NestedCallsShareTheOuterScopeUntilItIsSixHundredSecondsOld) {
  std::function<QCoro::Task<json>(std::shared_ptr<RequestScope>)> outer =
      [this](std::shared_ptr<RequestScope> scope) -> QCoro::Task<json> {
    co_await actions.query("user.info", json::object(), {}, scope);
    co_await actions.query("system.caps", json::object(), {}, scope);
    clock.advance(600s);
    // The panel's clock moves along with the client's; otherwise the third request would carry a
    // time 600 s ahead of the panel's.
    panel.control("/clock", {{"offset", 600}});
    co_return co_await actions.query("user.info", json::object(), {}, scope);
  };
  test::waitFor(runInRequestScope<json>(nullptr, outer, clock));
  test::waitFor(actions.query("user.info"));

  const auto logged = loggedQueries();
  ASSERT_EQ(logged.size(), 4u);
  std::vector<std::string> ids;
  for (const json& entry : logged) ids.push_back(requestIdOf(entry));
  // The first ten characters of a request id are the part that calls in one scope share, and the
  // rest differs per request. So entries 0 and 1 agree in the prefix and still differ as a whole.
  EXPECT_EQ(ids[0].substr(0, 10), ids[1].substr(0, 10));
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[2].substr(0, 10), ids[0].substr(0, 10));  // redrawn at 600 s
  EXPECT_NE(ids[3].substr(0, 10), ids[2].substr(0, 10));  // a later call: a scope of its own
}

TEST_F(ActionClientTest, ALoginGenerationMovedDuringAHeldRequestSupersedesTheCall) {
  const json hold = panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.info"}});
  const std::size_t timersBefore = clock.pendingTimers();
  QCoro::Task<json> call = actions.query("user.info");
  // The transport's time limits are armed once the request is on its way.
  ASSERT_TRUE(test::waitUntil([&] { return clock.pendingTimers() > timersBefore; }));
  // The call captured generation 1 at its start and finds 2 when the answer arrives. The increment
  // has to come before the release, or the answer could be accepted under the old generation.
  ++client.session.generation;  // a sign-out meanwhile
  panel.control("/faults/release", {{"id", hold["id"]}});
  EXPECT_THROW(test::waitFor(std::move(call)), RequestScopeSupersededException);
  // The panel did answer: the result was discarded, not lost before sending.
  EXPECT_EQ(loggedQueries().size(), 1u);
}

TEST_F(ActionClientTest, TheGuardOfARepeatedAttemptFencesOnTheValuesOfTheCall) {
  recovery.relogin = true;
  test::waitFor(actions.query("user.info"));
  const auto logged = loggedQueries();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(requestIdOf(logged[0]).substr(0, 10), requestIdOf(logged[1]).substr(0, 10));

  // The hook raises the generation from 1 to 2 between the attempts, while the guard still
  // compares with the 1 captured when the call began. The log therefore grows from 2 entries to 3,
  // not to 4.
  recovery.during = [this] { ++client.session.generation; };
  EXPECT_THROW(test::waitFor(actions.query("user.info")), RequestScopeSupersededException);
  EXPECT_EQ(loggedQueries().size(), 3u);  // the repetition was never sent
}

// The parameters are shared by the attempts and a large request is copied for each on a worker:
// both attempts of a repeated call carry exactly what the caller passed, small or large.
TEST_F(ActionClientTest, EveryAttemptSendsTheCallersParametersSmallOrLarge) {
  json hosts = json::array();
  for (int i = 0; i < 2500; ++i) hosts.push_back("domain:h" + std::to_string(i) + ".example.com");
  struct Case {
    std::string action;
    json params;
    bool large;
  };
  const Case cases[] = {{"user.list_rule_subscriptions", {{"page", 1}}, false},
                        {"user.preview_rule_entries", {{"entries", hosts}}, true}};
  recovery.relogin = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(isLargeDocument(c.params), c.large);
    // The log keeps growing across cases, so each case looks at the entries after this mark: the
    // first finds 0 and 1, the second 2 and 3.
    const std::size_t before = loggedQueries().size();
    test::waitFor(actions.query(c.action, c.params));
    const auto logged = loggedQueries();
    ASSERT_EQ(logged.size(), before + 2);
    EXPECT_EQ(logged[before]["request"]["p"], c.params);
    EXPECT_EQ(logged[before + 1]["request"]["p"], c.params);
  }
}

TEST_F(ActionClientTest, ScopeChecksRefuseAnotherAirportOrLogin) {
  EXPECT_NO_THROW(actions.ensureScopeCurrent(panel.airportId(), 1));
  EXPECT_THROW(actions.ensureScopeCurrent("AIRPORT_0000000000FF", 1), RequestScopeSupersededException);
  EXPECT_THROW(actions.ensureScopeCurrent(panel.airportId(), 2), RequestScopeSupersededException);
}

TEST_F(ActionClientTest, AnAnswerTheCoreDoesNotAcceptFailsAlthoughThePanelReportedSuccess) {
  // Code 0 reports success, but u is the number 5 where the real answer holds an object with the
  // account's email. The core's refusal has to surface as a failed call instead of data.
  panel.control("/faults", {{"kind", "inner"}, {"code", 0}, {"data", {{"u", 5}}}, {"action", "user.info"}});
  const auto e = failureOf<ProviderV3ContractIncompatibility>(actions.query("user.info"));
  EXPECT_EQ(e.reason(), "provider_v3_response_data_invalid");
}

TEST_F(ActionClientTest, ANon200V3AnswerKeepsThePanelsFailureAndLogsTheCoresReason) {
  test::LogCapture log;
  panel.control("/faults", {{"kind", "status"},
                            {"status", 503},
                            {"retry_after", 7},
                            {"body", {{"message", "busy"}, {"reason", "busy"}}},
                            {"path", kV3QueryPath}});
  // No resend follows this 503, so the original exception comes through with its status,
  // Retry-After header and the panel's reason; the core's own reason goes to the log alone.
  const auto e = failureOf<EncryptedHttpException>(actions.query("user.info"));
  EXPECT_EQ(e.httpStatus(), 503);
  EXPECT_EQ(e.retryAfterHeader(), std::vector<std::string>{"7"});
  EXPECT_EQ(e.relayReason(), "busy");
  EXPECT_EQ(log.count("[ActionClient] user.info HTTP 503 kept, core: provider_v3_http_status_rejected"), 1u);
}

TEST_F(ActionClientTest, AV3FallbackDecisionResendsOnceOnV2WithoutValidator) {
  test::HttpServer v2;
  v2.on("POST", kV2QueryPath, [](const test::HttpRequest&) {
    return test::HttpResponse::json(200, R"({"v":2,"c":0,"d":{"plans":[]},"m":""})");
  });
  struct Case {
    int status;
    bool fallbackAllowed;
    bool resent;
    bool large = false;
  };
  // A large request's copy for the resend is made on a worker: the resend still carries it whole.
  json hosts = json::array();
  for (int i = 0; i < 3000; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
  // A resend needs both the route's permission and the core's consent: 503 and 404 with permission
  // go to V2, 503 without it stays a failure, and so does 500 although permitted. The last case
  // repeats the first with a large body.
  const Case cases[] = {{503, true, true}, {503, false, false}, {500, true, false}, {404, true, true},
                        {503, true, true, true}};
  std::size_t v2Requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.fallbackAllowed ? " allowed" : " not allowed") +
                 (c.large ? " large" : ""));
    panel.control("/faults", {{"kind", "status"}, {"status", c.status}, {"path", kV3QueryPath}});
    const json params = c.large ? json{{"hosts", hosts}} : json::object();
    ASSERT_EQ(isLargeDocument(params), c.large);
    const json body = {{"v", 2}, {"a", "plan.list"}, {"p", params}, {"s", *client.session.token}, {"t", 1}};
    std::vector<std::pair<std::string, bool>> sends;  // path, with validator
    ActionClient::Send send = [&](std::string path, json sent,
                                  ActionClient::AnswerValidator validator) -> QCoro::Task<json> {
      // Noted before anything is sent, so that a failing send counts too. The captured references
      // stay valid because the call is awaited within the same iteration.
      sends.emplace_back(path, bool(validator));
      // The V2 path goes unsealed to the loopback server, so the body received there can be
      // compared with the one given to the call.
      if (path == kV2QueryPath) {
        const HttpResponseData response = co_await client.http.postJson(v2.url(path), std::move(sent));
        co_return json::parse(response.body);
      }
      PanelQueryOptions options;
      options.answerTextHook = std::move(validator);
      co_return co_await client.encrypted.sendQuery(std::move(sent), true, path, 1, panel.airportId(),
                                                    std::move(options));
    };
    int hooks = 0;
    std::function<void()> hook = [&hooks] { ++hooks; };
    const QueryRoute route{kV3QueryPath, kV2QueryPath, true, c.fallbackAllowed};
    auto sent = actions.sendWithV2Fallback("plan.list", hook, body, route, send);
    if (c.resent) {
      EXPECT_EQ(test::waitFor(std::move(sent)), (json{{"v", 2}, {"c", 0}, {"d", {{"plans", json::array()}}}, {"m", ""}}));
      // The server's list grows across cases and the counter moves just for a resent one: 1 after
      // the first 503, 2 after the 404, 3 after the large body. A second resend would break the
      // equality.
      ASSERT_EQ(v2.requests().size(), ++v2Requests);
      EXPECT_EQ(json::parse(v2.requests().back().body), body);
    } else {
      EXPECT_EQ(failureOf<EncryptedHttpException>(std::move(sent)).httpStatus(), c.status);
    }
    // The exact order of sends: V3 with a validator, then for a resend V2 without one, since the
    // check belongs to V3 answers.
    std::vector<std::pair<std::string, bool>> want{{kV3QueryPath, true}};
    if (c.resent) want.emplace_back(kV2QueryPath, false);
    EXPECT_EQ(sends, want);
    EXPECT_EQ(hooks, c.resent ? 1 : 0);
  }
}

TEST_F(ActionClientTest, CatalogueActionsGoToTheMutationSenderInTheCallsScope) {
  MutationResultCallback callback = [](json) -> QCoro::Task<void> { co_return; };
  const json data = test::waitFor(actions.query("plan.order", {{"plan_id", 3}}, callback));
  EXPECT_EQ(data, (json{{"accepted", true}}));
  ASSERT_EQ(mutations.size(), 1u);
  const SentMutation& sent = mutations[0];
  EXPECT_EQ(sent.action, "plan.order");
  EXPECT_EQ(sent.params, (json{{"plan_id", 3}}));
  EXPECT_EQ(sent.generation, 1);
  // Checked first because two empty optionals compare equal, and the next line would then pass
  // without any selection.
  ASSERT_TRUE(sent.selection);
  EXPECT_EQ(sent.selection, client.airport.config()->providerApiSelection);
  EXPECT_TRUE(sent.withCallback);
  ASSERT_TRUE(sent.scope);
  EXPECT_TRUE(sent.scope->closed());  // the call has settled
  EXPECT_TRUE(loggedQueries().empty());
}

TEST_F(ActionClientTest, AV3RouteNeedsACoreThatCanJudgeItsAnswers) {
  // This core variant has no validator export, as the detail below tells. The call has to fail
  // before sending, because its answer could not be judged; hence the empty query log.
  test::CoreVariant plain("required");
  ActionClient withoutValidator{{client.encrypted, client.airport, plain.core(), client.session, recovery, geo, clock,
                                 sendMutation}};
  const auto e = failureOf<ProviderV3ContractIncompatibility>(withoutValidator.query("user.info"));
  EXPECT_EQ(e.reason(), "provider_v3_response_validator_unavailable");
  EXPECT_EQ(e.detail(), "core_validator_export_missing");
  EXPECT_TRUE(loggedQueries().empty());
}

TEST(ActionClientActionSetsTest, NoRetryWorkerDecodedAndRoutingRuleActions) {
  struct Case {
    const char* action;
    bool noRetry, workerDecoded, routingRule;
  };
  // The sets overlap: user.update_rule_entries and user.routing_rules are each in two of them, and
  // user.info is in none. The auth.rule_x row shows that a name with "rule" in it does not count
  // without the "user." prefix.
  const Case cases[] = {
      {"user.info", false, false, false},
      {"cs.send", true, false, false},
      {"user.update_rule_entries", true, false, true},
      {"user.routing_rules", false, true, true},
      {"user.list_rule_entries", false, false, true},
      {"user.sub", false, true, false},
      {"auth.rule_x", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNoRetryAction(c.action), c.noRetry) << c.action;
    EXPECT_EQ(isWorkerDecodedAction(c.action), c.workerDecoded) << c.action;
    EXPECT_EQ(isRoutingRuleAction(c.action), c.routingRule) << c.action;
  }
}

TEST(ActionClientActionSetsTest, AnswerDataIsAMapOrNothing) {
  EXPECT_EQ(queryAnswerData(json{{"v", 2}, {"c", 0}}), json::object());
  EXPECT_EQ(queryAnswerData(json{{"c", 0}, {"d", nullptr}}), json::object());
  EXPECT_EQ(queryAnswerData(json{{"c", 0}, {"d", {{"k", 1}}}}), (json{{"k", 1}}));
  // An array is refused even when empty, so a wrong type is not mistaken for an answer without
  // data.
  EXPECT_THROW(queryAnswerData(json{{"c", 0}, {"d", json::array()}}), FormatException);
}

}  // namespace
}  // namespace kq
