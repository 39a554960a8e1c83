#include "client/shell/startup/startup_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include <QtCore/QUrl>

#include "client/account/session/session_data_cache.h"
#include "client/connection/records/connect_stages.h"

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/present_error.h"
#include "client/net/api_domain_manager.h"
#include "client/net/net_settings.h"
#include "client/telemetry/diag_pack_builder.h"

namespace kq {
namespace {

// Each presented error is also reported as an operational event; here the reports are caught
// instead of uploaded, so the test sends nothing anywhere.
std::shared_ptr<std::vector<std::string>> catchOperationalReports() {
  PresentationHooks hooks = PresentationHooks::current();
  EXPECT_TRUE(hooks.operationalError);
  auto reported = std::make_shared<std::vector<std::string>>();
  hooks.operationalError = [reported](const std::string&, const std::string& tag, const std::string&,
                                      const std::string& detail, const std::optional<nlohmann::ordered_json>&) {
    reported->push_back(tag + ": " + detail);
  };
  PresentationHooks::install(std::move(hooks));
  return reported;
}

TEST(StartupWiring, PresentedErrorsAreTrailedAndTheBuiltInApiHostIsNeverShown) {
  wireStartup().wireDiagnosticHooks();
  const auto caught = catchOperationalReports();
  const std::vector<std::string>& reported = *caught;
  const std::string endpoint(net_settings::kDefaultApiEndpoint);
  const std::string host = QUrl(QString::fromStdString(endpoint)).host().toStdString();
  ASSERT_FALSE(host.empty());

  const auto shown = presentError(std::make_exception_ptr(std::runtime_error("GET " + endpoint + "/user failed")),
                                  "settings");
  EXPECT_EQ(shown.details.find(host), std::string::npos) << shown.details;
  EXPECT_NE(shown.details.find("入口: mw#1"), std::string::npos) << shown.details;

  DiagTrail* trail = DiagTrail::installed();
  ASSERT_NE(trail, nullptr);
  const auto records = trail->errorRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["rid"], shown.rid);
  EXPECT_TRUE(records[0].contains("app_version")) << records[0].dump();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].find(host), std::string::npos) << reported[0];
}

// The panel API's other base URLs are aliased as the built-in endpoint is: a failure that names one
// shows its mw#N (after the built-in endpoint's mw#1), in the details and in the reported event.
TEST(StartupWiring, AFailureNamingAConfiguredApiBaseUrlShowsOnlyItsAlias) {
  wireStartup().wireDiagnosticHooks();
  const auto reported = catchOperationalReports();
  const std::string configured = ApiDomainManager::defaultBaseUrls().back();
  const std::string host = QUrl(QString::fromStdString(configured)).host().toStdString();
  ASSERT_FALSE(host.empty());

  const auto shown = presentError(
      std::make_exception_ptr(std::runtime_error("POST " + configured + "/api/v3/client/query failed; " + host +
                                                 ":443 reset")),
      "settings");
  EXPECT_EQ(shown.details.find(host), std::string::npos) << shown.details;
  const std::regex aliased("入口: mw#([0-9]+)[\\s\\S]*<url-redacted> failed; mw#\\1:<port> reset");
  std::smatch alias;
  ASSERT_TRUE(std::regex_search(shown.details, alias, aliased)) << shown.details;
  EXPECT_GT(std::stoi(alias[1].str()), 1) << "the built-in endpoint keeps mw#1";
  ASSERT_EQ(reported->size(), 1u);
  EXPECT_EQ(reported->front().find(host), std::string::npos) << reported->front();
  EXPECT_NE(reported->front().find("mw#" + alias[1].str()), std::string::npos) << reported->front();
}

// Crash messages, events and packs hide the session's node names through the providers wired here;
// an error presented on a worker gets the names the UI thread last read.
TEST(StartupWiring, TheSessionsNodeNamesAreHiddenOnEveryThread) {
  wireStartup().wireDiagnosticHooks();
  SessionDataCache::instance().setNodes({ServerNode("hk.example.net", "Canary Tokyo 3", 443, "vless", {}, "id"),
                                         ServerNode("jp.example.net", "Canary Osaka 7", 443, "vless", {}, "id")});
  const std::string text = "node \"Canary Osaka 7\" refused; \xE2\x80\x9C" "Canary Tokyo 3\xE2\x80\x9D";
  const std::string hidden = "node \"node#2\" refused; \xE2\x80\x9Cnode#1\xE2\x80\x9D";
  EXPECT_EQ(redactNamesInText(text), hidden);
  EXPECT_EQ(DiagLogNames::current().nodes, (std::vector<std::string>{"Canary Tokyo 3", "Canary Osaka 7"}));
  std::string fromWorker;
  std::thread([&] { fromWorker = redactNamesInText(text); }).join();
  EXPECT_EQ(fromWorker, hidden);
  SessionDataCache::instance().clearNodes();
}

// A pack built while a connect runs shows it after the finished ones, with the stages it passed.
TEST(StartupWiring, ThePacksTimelinesEndWithTheRunningConnect) {
  ConnectStageTracker& tracker = ConnectStageTracker::instance();
  tracker.beginFlow("intent-finished");
  tracker.finishFlowFor("failed", "intent-finished");
  tracker.beginFlow("intent-running");
  tracker.mark("core_load");
  const auto timelines = diagPackSources().timelines();
  ASSERT_GE(timelines.size(), 2u);
  EXPECT_EQ(timelines[timelines.size() - 2]["outcome"], "failed");
  const auto& running = timelines.back();
  EXPECT_EQ(running["outcome"], "running");
  EXPECT_TRUE(running["total_ms"].is_number_integer()) << running.dump();
  ASSERT_EQ(running["steps"].size(), 2u) << running.dump();
  EXPECT_EQ(running["steps"][0], (nlohmann::ordered_json{{"stage", "start"}, {"t_ms", 0}}));
  EXPECT_EQ(running["steps"][1]["stage"], "core_load");
  tracker.finishFlowFor("cancelled", "intent-running");
}

}  // namespace
}  // namespace kq
