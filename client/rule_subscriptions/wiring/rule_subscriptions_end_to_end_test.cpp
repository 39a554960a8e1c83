// Rule subscriptions end to end, as a new user meets them: the local test panel's rule module holds
// the account's subscriptions and default groups; the store reads them through the real request
// path and materialises the blobs the panel encodes with the production materializer; the
// connection (client/connection/testing/connect_stack.h: the stand-in core, a loopback vmess node)
// is wired to the store as the program wires it. Which way a request went shows in the node's access
// log: a host it names came through the tunnel, a fetch that arrives without it went direct, and a
// fetch that gets nothing was blocked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/connection/testing/connect_stack.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/wiring/rule_subscriptions_wiring.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::int64_t kTransfer = 64 * 1024;
constexpr const char* kBlockedHost = "c.kq.test";       // the user's subscription blocks it
constexpr const char* kDirectHost = "localhost";        // the user's subscription sends it direct
constexpr const char* kPackBlockedHost = "ads.kq.test";  // the airport's pack blocks it

enum class Route { proxy, direct, blocked };

std::string routeName(Route route) {
  switch (route) {
    case Route::proxy:
      return "proxy";
    case Route::direct:
      return "direct";
    case Route::blocked:
      break;
  }
  return "blocked";
}

class RuleSubscriptionsEndToEnd : public ::testing::Test, protected test::ConnectStack {
 protected:
  void SetUp() override {
    ASSERT_EQ(prepare(), "");
    test::waitFor(SettingsService::instance().setTunnelMode(TunnelMode::proxyOnly));
    test::waitFor(SettingsService::instance().setEnableSocksProxy(true));
    test::waitFor(SettingsService::instance().setRouteMode("rule"));
    wire(ServerNode("127.0.0.1", test::kStackNodeName, serverPort, "vmess", Json::object(), test::kStackUuid, "0"), {});
    // The airport's pack, as the routing rules service hands it to every connect and reload.
    auto pack = std::make_shared<RoutingRuleLists>();
    pack->version = "pack-1";
    pack->airportId = panel.airportId();
    pack->blockDomains = {std::string("full:") + kPackBlockedHost};
    mird->hooks().loadRoutingRules = [pack]() -> QCoro::Task<RoutingRulesPack> { co_return pack; };

    // The panel's envelopes are sealed by this same core.
    (void)test::waitFor(mird->ensureInitialized());
    clock.setNow(std::chrono::system_clock::now());
    client = std::make_unique<test::PanelActionsClient>(panel, dir, clock, *core, "device-rules-e2e");
    ASSERT_TRUE(test::waitFor(client->airport.initGuarded()).ok);
    userId = client->signIn("rules-e2e@example.test", "secret-pass")["id"].get<int>();
    client->session.generation = 1;
    prefs.setString("rule_sub_account_owner_v1", std::to_string(userId));

    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs;
    deps.clock = &clock;
    deps.currentAirportIdOrDefault = [this] { return panel.airportId(); };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [this] { return std::optional<std::string>(std::to_string(userId)); };
    deps.query = [this](std::string action, Json params) { return client->actions.query(std::move(action), std::move(params)); };
    deps.reportMetadataDegraded = [this](const std::exception_ptr&) { ++degradedReports; };
    store = std::make_unique<RuleSubscriptions>(std::move(deps));
    RuleBlobMaterializerDeps blobs;
    blobs.store = store.get();
    blobs.download = [this](std::string airportId, std::string sha256) { return downloadBlob(airportId, sha256); };
    blobs.cacheDir = [this] { return dir.path() / "rule_sub_blobs"; };
    blobs.clock = &clock;
    blobs.runner = &threadRuleWorkRunner();
    materializer = std::make_unique<RuleBlobMaterializer>(std::move(blobs));
    store->setMaterializer(materializer.get());
    wireRuleSubscriptions(*store, *tunnel, mird->hooks());
  }

  void TearDown() override {
    shutDown();
    if (store) test::waitUntil([&] { return store->mutationDrainsRunning() == 0 && store->writesPending() == 0; });
  }

  // The record's blob from the panel's blob path, with the session's bearer and the device and key
  // headers it checks; curl carries the bytes as they are.
  QCoro::Task<Bytes> downloadBlob(std::string airportId, std::string sha256) {
    const std::string keyId = client->keys.currentKeyRecord() ? client->keys.currentKeyRecord()->keyId : "";
    const std::filesystem::path ca = dir.file("panel_ca.pem");
    if (!std::filesystem::exists(ca)) std::ofstream(ca) << panel.caPem();
    const test::ChildRun run = test::runChild(
        {"/usr/bin/curl", "-sS", "--fail", "--max-time", "20", "--cacert", ca.string(), "-H", "X-Airport-ID: " + airportId,
         "-H", "X-Device-ID: " + client->deviceId, "-H", "X-Key-ID: " + keyId, "-H",
         "Authorization: Bearer " + client->session.token.value_or(""),
         panel.origins()[0] + "/api/v3/client/rules/subscription/" + sha256 + ".rlrb"},
        dir.file("blob.out"));
    if (!run.succeeded()) throw StateError("rule blob download failed with status " + std::to_string(run.status));
    co_return Bytes(run.out.begin(), run.out.end());
  }

  std::string seedSubscription(const std::string& name, const std::string& defaultAction, Json entries) {
    return panel.control("/rules/subscriptions",
                         {{"user_id", userId}, {"name", name}, {"default_action", defaultAction}, {"entries", entries}})["id"];
  }
  Json panelEntries(const std::string& id) const {
    const Json listed = panel.controlGet("/rules/subscriptions?user_id=" + std::to_string(userId));
    for (const Json& s : listed["subscriptions"])
      if (s["id"] == id) return s["entries"];
    return Json::array();
  }

  // One fetch of the target named `host` through the session's SOCKS listener.
  Route routeOf(const std::string& host) {
    const auto logFrom = server->output().size();
    zuv::testing::FetchOptions options;
    options.host = host;
    const auto received = zuv::testing::fetchViaSocks5(mird->session.socksPort, target.port(), kTransfer, options);
    if (received != kTransfer) return Route::blocked;
    const std::string seen = "tcp:" + host + ":" + std::to_string(target.port());
    const bool viaNode = test::waitUntil([&] { return server->output().find(seen, logFrom) != std::string::npos; }, 2s);
    return viaNode ? Route::proxy : Route::direct;
  }
  void expectRoutes(const std::vector<std::pair<std::string, Route>>& cases) {
    for (const auto& [host, route] : cases) EXPECT_EQ(routeName(routeOf(host)), routeName(route)) << host << "\n" << allLines();
  }
  void connect() {
    toggle();
    ASSERT_EQ(mixin->status(), ConnectionStatus::connected) << mixin->statusText() << "\n" << allLines() << blobFailures();
  }
  std::string blobFailures() const {
    std::string text;
    if (const auto* listed = store->subscriptions(panel.airportId()))
      for (const RuleSubscription& s : *listed) text += "\n" + s.name + ": " + s.blobFailureText.value_or("-");
    return text;
  }
  void disconnect() {
    toggle();
    ASSERT_EQ(mixin->status(), ConnectionStatus::disconnected) << mixin->statusText();
  }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  std::unique_ptr<test::PanelActionsClient> client;
  PreferencesStore prefs{dir.file("rules_prefs.json")};
  int userId = 0;
  int degradedReports = 0;
  std::unique_ptr<RuleSubscriptions> store;
  std::unique_ptr<RuleBlobMaterializer> materializer;
};

TEST_F(RuleSubscriptionsEndToEnd, ASubscriptionRoutesItsHostsAndItsEditsAndGroupSwitchesReachTheRunningCore) {
  const std::string id = seedSubscription(
      "Mine", "PROXY",
      {{{"host", std::string("full:") + kBlockedHost}, {"action", "block"}},
       {{"host", std::string("full:") + kDirectHost}, {"action", "direct"}}});
  connect();
  expectRoutes({{kBlockedHost, Route::blocked},
                {kDirectHost, Route::direct},
                {test::kStackTargetHost, Route::proxy},
                {kPackBlockedHost, Route::blocked}});
  const int pid = enginePid();

  // An edit while connected: in force locally, on the panel, and in the running core by a hot
  // reload, without a reconnect.
  const RuleEntryUpdateResult edit = test::waitFor(store->updateEntries(id, {}, {}, {std::string("full:") + kBlockedHost}));
  EXPECT_TRUE(test::waitFor(edit.cloudSync.get()).subscription.has_value());
  EXPECT_EQ(panelEntries(id).size(), 1u) << panelEntries(id).dump();
  EXPECT_TRUE(test::waitFor(requestRuleSubscriptionsReload(*mird))) << allLines();
  EXPECT_EQ(enginePid(), pid);
  expectRoutes({{kBlockedHost, Route::proxy}, {kDirectHost, Route::direct}});

  // The airport's block group switched off: its host goes through, after a reload and on the next
  // connect alike.
  test::waitFor(store->setDefaultGroupEnabled(false, "airport_block"));
  EXPECT_TRUE(test::waitFor(requestRuleSubscriptionsReload(*mird))) << allLines();
  EXPECT_EQ(enginePid(), pid);
  expectRoutes({{kPackBlockedHost, Route::proxy}, {kDirectHost, Route::direct}});
  disconnect();
  connect();
  expectRoutes({{kPackBlockedHost, Route::proxy}, {kBlockedHost, Route::proxy}, {kDirectHost, Route::direct}});
  EXPECT_TRUE(crashes.kinds().empty());
}

TEST_F(RuleSubscriptionsEndToEnd, ARejectSubscriptionWithoutAUsableBlobRefusesTheConnect) {
  seedSubscription("Guard", "REJECT", {{{"host", std::string("full:") + kBlockedHost}, {"action", "block"}}});
  test::waitFor(store->fetchMetadata(store->currentScope()));
  const auto* listed = store->subscriptions(panel.airportId());
  ASSERT_TRUE(listed != nullptr && listed->size() == 1u);
  panel.control("/faults", {{"kind", "status"},
                            {"status", 503},
                            {"path", "/api/v3/client/rules/subscription/" + listed->front().sha256 + ".rlrb"},
                            {"times", nullptr}});
  toggle();
  EXPECT_NE(mixin->status(), ConnectionStatus::connected);
  const std::string told = mixin->statusText() + "\n" + mird->session.lastErrorMessage.value_or("") + "\n" + allLines();
  EXPECT_NE(told.find("拦截规则“Guard”不可用，已取消本次连接以避免放行"), std::string::npos) << told;
  EXPECT_FALSE(mird->session.isRunning);
  EXPECT_FALSE(core->isNativeRunning());
}

TEST_F(RuleSubscriptionsEndToEnd, RefusedRuleMetadataDegradesEachConnectAndIsReportedOnce) {
  seedSubscription("Mine", "PROXY", {{{"host", std::string("full:") + kBlockedHost}, {"action", "block"}}});
  panel.control("/faults", {{"kind", "inner"}, {"action", "user.list_rule_subscriptions"}, {"code", 4201}, {"times", nullptr}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("connect " + std::to_string(round + 1));
    connect();
    // No rule metadata: the pack alone routes; nothing of the account's subscription applies.
    expectRoutes({{test::kStackTargetHost, Route::proxy}, {kBlockedHost, Route::proxy}, {kPackBlockedHost, Route::blocked}});
    disconnect();
  }
  EXPECT_EQ(degradedReports, 1);
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// A degraded connect is reported as the operational error of the rule service, under a fresh
// trace id, with the refusal's subkind when its category has one.
TEST(RuleMetadataDegradedReport, NamesTheRuleServiceAndTheRefusal) {
  const std::exception_ptr refusal =
      std::make_exception_ptr(RuleSubscriptionException(4201, "rule metadata unavailable"));
  const OperationalErrorReport report = ruleMetadataDegradedReport(refusal);
  EXPECT_EQ(report.context, "rule-metadata-degraded");
  EXPECT_EQ(report.source, "rule_subscription_service");
  EXPECT_EQ(report.errorType, ErrorCategory::of(refusal).type());
  EXPECT_NE(report.error.find("rule metadata unavailable"), std::string::npos) << report.error;
  EXPECT_EQ(report.traceId.rfind("rule-metadata-degraded-", 0), 0u) << report.traceId;
  EXPECT_NE(ruleMetadataDegradedReport(refusal).traceId, report.traceId);
  const std::optional<std::string> subkind = ErrorCategory::of(refusal).subkind();
  const Json expected = subkind ? Json::object({{"error_subkind", *subkind}}) : Json(nullptr);
  EXPECT_EQ(report.details, expected);
}

}  // namespace
}  // namespace kq
