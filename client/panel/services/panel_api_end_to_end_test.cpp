// The panel API as the application composes it, against the local test panel and the stand-in core:
// the cold start over two origins, sealed queries through the action client, answers the panel spoils,
// key refreshes, the client mutation path with its capability headers, and the cached bootstrap when
// the panel is gone. Keys and sessions come from the panel's control shortcuts; the journal is in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/core/testing/core_variant.h"
#include "client/panel/testing/panel_actions_client.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kDeviceId = "0123456789abcdef0123456789abcdef";

// Whether a failure is an E for which `is` holds.
template <typename E>
std::function<bool(const std::exception_ptr&)> failsWith(std::function<bool(const E&)> is = [](const E&) {
  return true;
}) {
  return [is](const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const E& e) {
      return is(e);
    } catch (...) {
      return false;
    }
  };
}

// The panel services over the client's request path, built as the application builds them.
struct Client : test::PanelActionsClient {
  Client(const test::TestPanel& panel, test::TempDir& dir, test::FakeClock& clock, ZuvavOroz& core,
         std::vector<std::string> origins)
      : PanelActionsClient(panel, dir, clock, core, kDeviceId, std::move(origins)) {}
};

class PanelApiEndToEnd : public testing::Test {
 protected:
  PanelApiEndToEnd() {
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
  }
  // The legacy paths are never asked for in this build.
  static void expectNoLegacyRequests(const test::TestPanel& p) {
    for (const auto& entry : test::panelLog(p))
      EXPECT_NE(entry["path"].get<std::string>().rfind("/api/v2/", 0), 0u) << entry.dump();
  }

  // A client of the panel at its own origins unless told others.
  std::unique_ptr<Client> client(const test::TestPanel& p, std::vector<std::string> origins = {}) {
    return std::make_unique<Client>(p, dir, clock, standIn.core(), std::move(origins));
  }
  // A panel account with the client's device and an open session on it.
  static void signIn(Client& c) { c.signIn("e2e@example.com", "secret-pass"); }
  void coldStart(Client& c) {
    const AirportLoadResult result = test::waitFor(c.airport.initGuarded());
    ASSERT_TRUE(result.ok) << (result.error ? enumName(*result.error) : "");
  }
  std::vector<json> entriesFor(const std::string& action) const { return test::entriesOfAction(panel, action); }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
};

TEST_F(PanelApiEndToEnd, ColdStartFromTheSecondOriginThenASealedQuery) {
  panel.control("/faults", {{"kind", "status"}, {"status", 503}, {"path", "/api/v3/client/bootstrap"},
                            {"origin", panel.origins()[0]}});
  auto c = client(panel);
  coldStart(*c);
  // The first origin refused every bootstrap it was asked for; the second one served it.
  std::vector<std::pair<std::string, int>> bootstraps;
  for (const json& entry : test::panelLog(panel)) {
    if (entry["path"] == "/api/v3/client/bootstrap")
      bootstraps.emplace_back(entry["origin"].get<std::string>(), entry["status"].is_number() ? entry["status"].get<int>() : 0);
  }
  ASSERT_FALSE(bootstraps.empty());
  for (const auto& [origin, status] : bootstraps) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(status, origin == panel.origins()[0] ? 503 : 200);
  }
  EXPECT_NE(std::find(bootstraps.begin(), bootstraps.end(), std::pair<std::string, int>{panel.origins()[1], 200}),
            bootstraps.end());
  ASSERT_TRUE(c->airport.config());
  EXPECT_EQ(c->airport.config()->providerApiSelection.value_or(json::object()).value("decision", ""), "use_v3");
  EXPECT_TRUE(c->airport.trustedApiOrigin().has_value());
  signIn(*c);

  const json data = test::waitFor(c->actions.query("user.info"));

  // The panel opened what the client sealed, and the client opened what the panel sealed.
  const auto sent = entriesFor("user.info");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/v3/client/query");
  EXPECT_EQ(sent[0]["request"]["a"], "user.info");
  EXPECT_EQ(sent[0]["request"]["s"], *c->session.token);
  EXPECT_EQ(sent[0]["answer"]["d"], data);
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(test::headerOf(sent[0], "X-Key-ID"), c->keys.currentKeyRecord()->keyId);
  expectNoLegacyRequests(panel);
}

TEST_F(PanelApiEndToEnd, KeyRefreshesOnceForAnInvalidKeyAndOnceForTwoQueriesMeetingAnExpiredOne) {
  auto c = client(panel);
  coldStart(*c);
  signIn(*c);
  (void)test::waitFor(c->actions.query("user.info"));
  ASSERT_EQ(c->issuer.forced, 0);

  panel.control("/faults", {{"kind", "code"}, {"code", 1001}, {"action", "user.info"}});
  (void)test::waitFor(c->actions.query("user.info"));
  EXPECT_EQ(c->issuer.forced, 1);
  const auto invalid = entriesFor("user.info");
  ASSERT_EQ(invalid.size(), 3u);
  EXPECT_NE(invalid[1]["body"]["iv"], invalid[2]["body"]["iv"]) << "the resend is sealed afresh";
  EXPECT_NE(test::headerOf(invalid[1], "X-Key-ID"), test::headerOf(invalid[2], "X-Key-ID"));

  // Both answers reach the client while the first refresh is still running.
  panel.control("/faults", {{"kind", "code"}, {"code", 1005}, {"action", "user.info"}, {"times", 2}});
  c->issuer.holdForced = 5s;
  auto first = c->actions.query("user.info");
  auto second = c->actions.query("user.info");
  test::waitUntil([&] { return entriesFor("user.info").size() == 5; });
  test::waitUntil([] { return false; }, 300ms);
  clock.advance(5s);
  (void)test::waitFor(std::move(first));
  (void)test::waitFor(std::move(second));
  EXPECT_EQ(c->issuer.forced, 2) << "the two queries shared one refresh";
  expectNoLegacyRequests(panel);
}

TEST_F(PanelApiEndToEnd, AnswersThePanelSpoilsEndInTheirOwnFailure) {
  auto c = client(panel);
  coldStart(*c);
  signIn(*c);
  struct Case {
    const char* name;
    json fault;
    std::function<bool(const std::exception_ptr&)> expected;
  };
  const auto integrity = failsWith<EncryptedHttpException>([](const auto& e) { return e.integrityFailure(); });
  const auto skew = failsWith<EncryptedHttpException>([](const auto& e) { return e.clockSkew(); });
  const Case cases[] = {
      {"tampered ciphertext, valid signature", {{"kind", "tamper"}}, integrity},
      {"bad signature", {{"kind", "bad_signature"}}, integrity},
      {"answer from the future", {{"kind", "skew"}, {"seconds", 400}}, skew},
      {"answer from the past", {{"kind", "skew"}, {"seconds", -400}}, skew},
      {"captive portal page", {{"kind", "captive"}}, failsWith<FormatException>()},
      {"over the core's answer limit", {{"kind", "oversize"}},
       failsWith<ProviderV3ContractIncompatibility>(
           [](const auto& e) { return e.reason() == "provider_v3_response_too_large"; })},
  };
  for (const auto& k : cases) {
    json fault = k.fault;
    fault["action"] = "user.info";
    panel.control("/faults", fault);
    std::exception_ptr failure;
    try {
      (void)test::waitFor(c->actions.query("user.info"));
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure) << k.name;
    EXPECT_TRUE(k.expected(failure)) << k.name << ": " << ErrorCategory::of(failure).label();
  }
  EXPECT_FALSE(test::waitFor(c->actions.query("user.info")).empty()) << "nothing spoilt stays behind";
  expectNoLegacyRequests(panel);
}

TEST_F(PanelApiEndToEnd, HeartbeatGoesAsAMutationWithTheCapabilityHeaders) {
  auto c = client(panel);
  coldStart(*c);
  signIn(*c);

  (void)test::waitFor(c->actions.query("device.heartbeat"));

  const auto sent = entriesFor("device.heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/v3/client/query");
  EXPECT_EQ(test::headerOf(sent[0], "X-Client-Operation-Receipt"), "completed-v1");
  EXPECT_EQ(test::headerOf(sent[0], "X-Client-Entitlement-Generation"), "1");
  EXPECT_EQ(c->journal.persists, 0) << "a check-class mutation is never journaled";
  expectNoLegacyRequests(panel);
}

TEST_F(PanelApiEndToEnd, CachedBootstrapServesTheColdStartWithoutThePanelAndANotFoundDeletesIt) {
  const std::vector<std::string> origins = panel.origins();
  {
    auto c = client(panel);
    coldStart(*c);
  }
  expectNoLegacyRequests(panel);
  panel.stop();
  {
    auto c = client(panel, origins);
    coldStart(*c);
    EXPECT_TRUE(c->airport.usesFallbackBootstrap());
  }

  test::TestPanel next;
  next.control("/faults", {{"kind", "status"}, {"status", 404}, {"path", "/api/v3/client/bootstrap"}, {"times", 8}});
  auto c = client(next);
  EXPECT_FALSE(test::waitFor(c->airport.initGuarded()).ok);
  EXPECT_EQ(test::waitFor(c->store.store->readJsonMap(AirportService::kBootstrapCacheKey)), std::nullopt);
  expectNoLegacyRequests(next);
}

}  // namespace
}  // namespace kq
