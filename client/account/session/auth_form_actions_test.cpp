// The token sign-in and the desktop confirmation of quick-login links: a one-time token minted by
// the local test panel signs the client in once (session committed, re-login started afresh); the
// argument and airport checks refuse before anything is sent.
#include "client/account/session/auth_form_actions.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/account/session/session_data_cache.h"
#include "client/account/testing/auth_client.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"

namespace {

using json = nlohmann::ordered_json;
using kq::AccountAuthActions;
// The message of the argument or state error `run` throws.
std::string refusal(const std::function<void()>& run) {
  // Just these two types are turned into text. Another exception leaves the helper and fails the
  // test under its own type, so a request that went out and failed on the network cannot pass as a
  // refusal.
  try {
    run();
  } catch (const kq::ArgumentError& e) {
    return e.message();
  } catch (const kq::StateError& e) {
    return e.message();
  }
  return "(no failure)";
}

// Takes one token through the whole sign-in against the panel, then offers the same token again to
// see that the refused attempt changes nothing.
TEST(AccountAuthActions, AOneTimeTokenSignsInOnceAndStartsReloginWithoutCredentials) {
  kq::test::TestPanel panel;
  kq::test::TempDir dir;
  kq::test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());
  const json user = panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}});
  kq::test::AuthClient client({panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("p.json"), clock);
  kq::SessionDataCache cache(clock);
  // ClientAuthLifecycle::guard compares the generation an action was given with the one in this
  // fake scope. The fake therefore has to follow the cache when a sign-in takes a new generation,
  // or the action would end as superseded.
  cache.setSessionEndHook([&] { client.identity.scope.loginGeneration_ = cache.generation() + 1; });
  int freshRelogins = 0;
  // The two empty braces are `query` and `rememberCredentials`. Calling an empty std::function
  // throws std::bad_function_call, so an unguarded use of either by the token sign-in would fail
  // the test.
  AccountAuthActions actions({client.lifecycle, client.config, cache, [&] { return panel.airportId(); }, {}, {},
                              [&]() -> QCoro::Task<void> {
                                ++freshRelogins;
                                co_return;
                              }});
  const std::string token = panel.control("/login-tokens", {{"user_id", user["id"]}})["token"];

  // The blanks around the token have to be trimmed before it is sent, because the panel knows it
  // without them.
  const json account = kq::test::waitFor(actions.loginWithQrToken("  " + token + " ", panel.airportId()));
  EXPECT_EQ(account["email"], "ada@example.test");
  EXPECT_EQ(freshRelogins, 1);
  EXPECT_TRUE(kq::test::waitFor(client.config.getSessionToken()).has_value());
  ASSERT_TRUE(cache.userInfo().has_value());
  EXPECT_EQ((*cache.userInfo())["email"], "ada@example.test");

  // The panel takes a token once.
  EXPECT_THROW(kq::test::waitFor(actions.loginWithQrToken(token, panel.airportId())), kq::EncryptedHttpException);
  // Still 1: re-login starts afresh after an established session, not after a refused one.
  EXPECT_EQ(freshRelogins, 1);
}

TEST(AccountAuthActions, QuickLoginArgumentsAreCheckedBeforeAnythingIsSent) {
  kq::test::FakeClock clock;
  kq::SessionDataCache cache(clock);
  std::vector<json> sent;
  // Only the confirmation reaches the query; the lifecycle is never used by these cases.
  kq::test::TempDir dir;
  kq::test::AuthClient client({"https://127.0.0.1:1", "", "AIRPORT_000000000001"}, dir.file("p.json"), clock);
  AccountAuthActions actions({client.lifecycle, client.config, cache, [] { return std::string("AIRPORT_000000000001"); },
                              [&](std::string action, json parameters) -> QCoro::Task<json> {
                                sent.push_back({{"action", action}, {"p", parameters}});
                                co_return json::object();
                              }});
  struct Case {
    std::string first, airport, expected;
  };
  // Each row breaks one thing: a blank token is trimmed to nothing, then a blank airport beside a
  // good token, then a well-formed airport that is not the running one.
  const std::vector<Case> tokens = {{" ", "AIRPORT_000000000001", "token is required"},
                                    {"t", "  ", "airportId is required"},
                                    {"t", "AIRPORT_000000000002", "当前登录机场与二维码不匹配"}};
  for (const Case& c : tokens) {
    EXPECT_EQ(refusal([&] { kq::test::waitFor(actions.loginWithQrToken(c.first, c.airport)); }), c.expected)
        << c.first << " / " << c.airport;
  }
  const std::vector<Case> sids = {{"", "AIRPORT_000000000001", "sid is required"},
                                  {"s", "", "airportId is required"},
                                  {"s", " AIRPORT_000000000002", "当前登录机场与二维码不匹配"}};
  for (const Case& c : sids) {
    EXPECT_EQ(refusal([&] { kq::test::waitFor(actions.confirmDesktopLogin(c.first, c.airport)); }), c.expected)
        << c.first << " / " << c.airport;
  }
  // All three refused confirmations stopped before `query`, which would have added an entry here.
  EXPECT_TRUE(sent.empty());

  // The counterpart to the refusals: the airport matches once its blanks are trimmed, and the
  // request carries "sid-1" without its own.
  kq::test::waitFor(actions.confirmDesktopLogin(" sid-1 ", " AIRPORT_000000000001 "));
  ASSERT_EQ(sent.size(), 1u);
  // The sid is the sole parameter. The airport id serves the local check and is not sent with it.
  EXPECT_EQ(sent[0], (json{{"action", "auth.confirm_desktop"}, {"p", {{"sid", "sid-1"}}}}));
}

}  // namespace
