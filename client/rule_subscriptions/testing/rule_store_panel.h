#pragma once
// A rule store against the local test panel's rule module, through the real request path: a fresh
// account signed in, its preferences in a temporary folder, the fake clock, the current airport
// switchable. What the panel was sent is read back from its log.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/testing/core_variant.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/suite_panel.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq::test {

class RuleStorePanelFixture : public testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  static void SetUpTestSuite() { test::SuitePanel::start(); }
  static void TearDownTestSuite() { test::SuitePanel::stop(); }

  RuleStorePanelFixture() {
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    userId = client.signIn("rules@example.test", "secret-pass")["id"].get<int>();
    client.session.generation = 1;
    airport = panel.airportId();
    open();
    prefs->setString("rule_sub_account_owner_v1", std::to_string(userId));
  }
  ~RuleStorePanelFixture() override {
    release();
    settle();
  }

  // A store over the preferences file as it stands on disk, as a restarted program makes it.
  void open() {
    store.reset();
    prefs = std::make_unique<PreferencesStore>(dir.file("rules_prefs.json"));
    RuleSubscriptionsDeps deps;
    deps.preferences = prefs.get();
    deps.clock = &clock;
    deps.runner = runner;
    deps.currentAirportIdOrDefault = [this] { return airport; };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [this] { return std::optional<std::string>(std::to_string(userId)); };
    deps.reportMetadataDegraded = [this](const std::exception_ptr&) { ++degradedReports; };
    deps.query = [this](std::string action, Json params) { return client.actions.query(std::move(action), std::move(params)); };
    store = std::make_unique<RuleSubscriptions>(std::move(deps));
  }
  // The store's uploads and writes ended (in the product it lives as long as the process).
  void settle() {
    test::waitUntil([&] {
      return store->drainsRunning() == 0 && store->mutationDrainsRunning() == 0 && store->writesPending() == 0;
    });
  }

  // A subscription of this account put on the panel directly; its id.
  std::string seed(Json body) {
    body["user_id"] = userId;
    return panel.control("/rules/subscriptions", body)["id"];
  }
  // The account's records as the panel holds them, entries included.
  Json panelRecords() const {
    return panel.controlGet("/rules/subscriptions?user_id=" + std::to_string(userId))["subscriptions"];
  }
  // The parameters of every request of `action` the panel received, in order.
  std::vector<Json> sent(const std::string& action) const {
    std::vector<Json> out;
    for (const Json& entry : test::entriesOfAction(panel, action)) out.push_back(entry["request"]["p"]);
    return out;
  }
  // The next `times` requests of `action` answered with the inner code `code`.
  void refuse(const std::string& action, int code, int times = 1, const std::string& message = "fault") {
    panel.control("/faults",
                  {{"kind", "inner"}, {"action", action}, {"code", code}, {"times", times}, {"message", message}});
  }
  // The next request of `action` held at the panel until released; `held` tells when it waits.
  void hold(const std::string& action) {
    panel.control("/faults", {{"kind", "delay"}, {"action", action}, {"hold", true}});
  }
  bool held(int count) const { return panel.controlGet("/faults/held")["held"] == count; }
  void release() { panel.control("/faults/release"); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    if (const auto* list = store->subscriptions(airport))
      for (const auto& r : *list) out.push_back(r.id);
    return out;
  }

  test::TestPanel& panel = test::SuitePanel::reset();
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), "device-rules-01"};
  std::unique_ptr<PreferencesStore> prefs;
  RuleWorkRunner* runner = nullptr;  // the store's large work; the named threads when none (set, then open())
  int userId = 0;
  std::string airport;
  int degradedReports = 0;
  std::unique_ptr<RuleSubscriptions> store;
};

}  // namespace kq::test
