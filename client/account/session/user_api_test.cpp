// The user information of the panel's user data object, and the account reads over the real request
// path: the test panel, the encrypted HTTP client, the airport service after a real bootstrap, the
// action client and the stand-in core of this build.
#include "client/account/session/user_api.h"

#include <gtest/gtest.h>

#include "client/account/session/auth_api.h"
#include "client/account/session/session_data_cache.h"
#include "client/core/testing/core_variant.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/panel/action_client.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(UserInfoTest, ReadsEachMemberFromItsFirstPresentSource) {
  struct Case {
    const char* name;
    json user;
    UserInfo expected;
  };
  const Case cases[] = {
      {"all members",
       {{"email", "ada@example.test"}, {"uuid", "u-1"}, {"balance", 12.9}, {"total", 5}, {"expires", 100},
        {"plan_id", 3}, {"avatar_url", "https://a.test/x.png"}},
       {"ada@example.test", "u-1", 12, 5, 100, 3}},
      {"fallback members", {{"transfer_enable", 1073741824}, {"expired_at", 50}}, {"", "", 0, 1073741824, 50, 0}},
      {"first source wins", {{"total", 1}, {"transfer_enable", 2}, {"expires", 3}, {"expired_at", 4}},
       {"", "", 0, 1, 3, 0}},
      {"null counts as absent", {{"expires", nullptr}, {"expired_at", 9}, {"email", nullptr}}, {"", "", 0, 0, 9, 0}},
      {"texts of any value", {{"email", 42}, {"uuid", true}}, {"42", "true", 0, 0, 0, 0}},
      {"negative and fractional", {{"balance", -3.7}, {"total", 1e15}}, {"", "", -3, 1000000000000000, 0, 0}},
      {"nothing", json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUserInfo(c.user), c.expected) << c.name;
}

TEST(UserInfoTest, MembersOutOfShapeAreFormatErrorsThatNameNoValue) {
  struct Case {
    const char* name;
    json user;
  };
  const Case cases[] = {
      {"number as text", {{"total", "lots-of-secret"}}},
      {"boolean number", {{"balance", true}}},
      {"list number", {{"plan_id", json::array({1})}}},
      {"fallback as text", {{"expired_at", "soon"}}},
      {"huge float", {{"expires", 1e30}}},
      {"two to the 63", {{"total", 9223372036854775808.0}}},
      {"huge unsigned", {{"total", 18446744073709551615ull}}},
      {"long email", {{"email", std::string(600, 'e')}}},
      {"long uuid", {{"uuid", std::string(600, 'u')}}},
      {"huge object", {{"email", "a@b.test"}, {"pad", std::string(70000, 'p')}}},
      {"not an object", json::array({"ada"})},
  };
  for (const auto& c : cases) {
    try {
      (void)parseUserInfo(c.user);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message().find("secret"), std::string::npos) << c.name;
      EXPECT_EQ(e.message().find("soon"), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(userDataOfAnswer({{"u", {{"email", "a"}}}, {"x", 1}}), (json{{"email", "a"}}));
  EXPECT_EQ(userDataOfAnswer({{"email", "a"}}), (json{{"email", "a"}}));
  EXPECT_THROW(userDataOfAnswer({{"u", "ada"}}), FormatException);
  EXPECT_THROW(userDataOfAnswer({{"u", nullptr}}), FormatException);
}

const char* const kDevice = "device-0001";

struct AccountReadsTest : testing::Test {
  AccountReadsTest() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    user = signIn({{"email", "ada@example.test"}, {"password", "secret-1"}, {"plan_id", 3}, {"total", 1073741824},
                   {"balance", 1250}, {"expires", 1900000000}});
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    reads.setSessionValidatedHook([this](std::int64_t generation) { validated.push_back(generation); });
  }

  // A new panel account with the given fields, this device registered and a session open on it.
  json signIn(const json& fields) {
    json account = panel.control("/users", fields);
    panel.control("/devices", {{"user_id", account["id"]}, {"device_id", kDevice}});
    const json session = panel.control("/sessions/open", {{"user_id", account["id"]}, {"device_id", kDevice}});
    client.session.token = session["token"].get<std::string>();
    client.session.owner = std::to_string(account["id"].get<int>());
    return account;
  }
  std::size_t userInfoRequests() const { return test::entriesOfAction(panel, "user.info").size(); }
  // Holds the next "user.info" request at the panel until released.
  void holdNextRequest() { panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "user.info"}}); }
  void waitUntilHeld() {
    ASSERT_TRUE(test::waitUntil([this] { return panel.controlGet("/faults/held")["held"] == 1; }));
  }
  void release() { panel.control("/faults/release"); }
  // The next "user.info" answer's data, whatever the account holds.
  void answerNext(const json& data) {
    panel.control("/faults", {{"kind", "inner"}, {"action", "user.info"}, {"code", 0}, {"data", data}});
  }

  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelClient client{panel, dir, clock, standIn.core(), kDevice};
  SingleAttemptRecovery recovery;
  GeoCapability geo{{&standIn.core(), [](const std::string&) { return std::optional<std::string>("geosite"); },
                     [](std::string_view) {}}};
  MutationSender noMutations = [](std::string, json, std::int64_t, std::optional<json>, MutationResultCallback,
                                  std::shared_ptr<RequestScope>) -> QCoro::Task<json> {
    throw StateError("no mutation is sent here");
    co_return json();
  };
  ActionClient actions{{client.encrypted, client.airport, standIn.core(), client.session, recovery, geo, clock,
                        noMutations}};
  SessionDataCache cache{clock};
  AuthApi::AccountReads reads{actions, cache};
  PanelUserApi users{reads};
  json user;
  std::vector<std::int64_t> validated;
};

TEST_F(AccountReadsTest, TheUserInformationOfTheSignedInAccountIsStoredAndValidatesTheSession) {
  const UserInfo info = test::waitFor(users.getUserInfo());
  EXPECT_EQ(info.email, "ada@example.test");
  EXPECT_EQ(info.uuid, user["uuid"].get<std::string>());
  EXPECT_EQ(info.planId, 3);
  EXPECT_EQ(info.total, 1073741824);
  EXPECT_EQ(info.balanceCents, 1250);
  EXPECT_EQ(info.expires, 1900000000);
  const auto stored = cache.userInfo();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["email"], "ada@example.test");
  EXPECT_EQ(cache.userId(), std::to_string(user["id"].get<int>()));
  EXPECT_EQ(validated, (std::vector<std::int64_t>{0}));

  // An answer without "u" is the user data object itself; an empty one is returned, not kept.
  cache.nextGeneration();
  answerNext(json::object());
  EXPECT_EQ(test::waitFor(reads.loadUserInfoShared()), json::object());
  EXPECT_EQ(cache.userInfo(), std::nullopt);
  EXPECT_EQ(validated, (std::vector<std::int64_t>{0}));
  answerNext({{"email", "flat@example.test"}, {"id", 77}});
  EXPECT_EQ(test::waitFor(users.getUserInfo()).email, "flat@example.test");
  EXPECT_EQ(cache.userId(), "77");
  EXPECT_EQ(validated, (std::vector<std::int64_t>{0, 1}));
}

TEST_F(AccountReadsTest, ConcurrentReadersOfOneGenerationShareOneRequest) {
  holdNextRequest();
  auto first = users.getUserInfo();
  auto second = users.getUserInfo();
  auto raw = reads.loadUserInfoShared();
  waitUntilHeld();
  release();
  const UserInfo a = test::waitFor(std::move(first));
  const UserInfo b = test::waitFor(std::move(second));
  EXPECT_EQ(test::waitFor(std::move(raw))["email"], "ada@example.test");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.email, "ada@example.test");
  EXPECT_EQ(userInfoRequests(), 1u);
  EXPECT_EQ(validated.size(), 1u);

  // Once it has settled, the next reader asks again.
  (void)test::waitFor(users.getUserInfo());
  EXPECT_EQ(userInfoRequests(), 2u);
}

TEST_F(AccountReadsTest, AnAnswerThatArrivesAfterTheAccountChangedIsDropped) {
  holdNextRequest();
  auto stale = users.getUserInfo();
  waitUntilHeld();

  // Signed out and in as another account while ada's answer is on its way.
  cache.nextGeneration();
  const json bob = client.signIn("bob@example.test", "secret-2");
  const UserInfo current = test::waitFor(users.getUserInfo());  // a request of its own, not ada's
  EXPECT_EQ(current.email, "bob@example.test");

  release();
  EXPECT_THROW(test::waitFor(std::move(stale)), SessionGenerationChangedError);
  EXPECT_EQ(userInfoRequests(), 2u);  // the panel logs a request once it has answered
  ASSERT_TRUE(cache.userInfo());
  EXPECT_EQ((*cache.userInfo())["email"], "bob@example.test");
  EXPECT_EQ(cache.userId(), std::to_string(bob["id"].get<int>()));
  EXPECT_EQ(validated, (std::vector<std::int64_t>{1}));

  // A sign-out alone: the answer is dropped and nothing of it kept; the next read asks afresh.
  holdNextRequest();
  auto dropped = reads.loadUserInfoShared();
  waitUntilHeld();
  cache.nextGeneration();
  release();
  EXPECT_THROW(test::waitFor(std::move(dropped)), SessionGenerationChangedError);
  EXPECT_EQ(cache.userInfo(), std::nullopt);
  EXPECT_EQ(cache.userId(), std::nullopt);
  EXPECT_EQ(validated, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(test::waitFor(users.getUserInfo()).email, "bob@example.test");
  EXPECT_EQ(userInfoRequests(), 4u);
  EXPECT_EQ(validated, (std::vector<std::int64_t>{1, 2}));

  // When the panel session reads the same generation, the action client's own fence drops the
  // answer first; the cache keeps nothing of it either.
  holdNextRequest();
  auto fenced = reads.loadUserInfoShared();
  waitUntilHeld();
  cache.nextGeneration();
  ++client.session.generation;
  release();
  EXPECT_THROW(test::waitFor(std::move(fenced)), RequestScopeSupersededException);
  EXPECT_EQ(cache.userInfo(), std::nullopt);
  EXPECT_EQ(validated, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(AccountReadsTest, AnswersOutOfShapeFailClearlyAndKeepNothing) {
  // What was stored before stays.
  (void)test::waitFor(users.getUserInfo());
  const json before = *cache.userInfo();
  const json cases[] = {
      {{"u", {{"email", "x@example.test"}, {"id", 5}, {"total", "lots"}}}},
      {{"u", {{"email", "x@example.test"}, {"id", 5}, {"expires", 1e300}}}},
      {{"u", {{"email", std::string(4000, 'x')}, {"id", 5}}}},
      {{"email", "x@example.test"}, {"id", 5}, {"balance", json::object()}},
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump().substr(0, 80));
    answerNext(data);
    EXPECT_THROW(test::waitFor(users.getUserInfo()), FormatException);
    EXPECT_EQ(cache.userInfo(), before);
    EXPECT_EQ(cache.userId(), std::to_string(user["id"].get<int>()));
  }
  // A "u" that is not an object never reaches the account side: the core refuses the answer.
  answerNext({{"u", "x@example.test"}});
  EXPECT_THROW(test::waitFor(users.getUserInfo()), ProviderV3ContractIncompatibility);
  EXPECT_EQ(cache.userInfo(), before);
  EXPECT_EQ(validated.size(), 1u);
}

TEST_F(AccountReadsTest, APanelFailureComesOutAsAnAccountFailureWithItsTraceId) {
  panel.control("/faults", {{"kind", "inner"}, {"action", "user.info"}, {"code", 1003}, {"message", "busy"}});
  std::exception_ptr failure;
  try {
    (void)test::waitFor(users.getUserInfo());
  } catch (const AuthApiException& e) {
    failure = std::current_exception();
    EXPECT_EQ(e.code(), 1003);
    EXPECT_TRUE(e.businessResponse());
    EXPECT_FALSE(e.untrustedResponse());
  }
  ASSERT_TRUE(failure);
  const auto traceId = attachedTraceId(failure);
  ASSERT_TRUE(traceId);
  EXPECT_EQ(test::entriesOfAction(panel, "user.info").back()["request"]["trace_id"], *traceId);

  // The account reads themselves pass the panel's failure unchanged.
  panel.control("/faults", {{"kind", "inner"}, {"action", "user.info"}, {"code", 1003}, {"message", "busy"}});
  EXPECT_THROW(test::waitFor(reads.loadUserInfoShared()), EncryptedHttpException);
  EXPECT_EQ(cache.userInfo(), std::nullopt);
  EXPECT_TRUE(validated.empty());
}

}  // namespace
}  // namespace kq
