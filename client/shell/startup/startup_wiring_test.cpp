#include "client/shell/startup/startup_wiring.h"

#include <gtest/gtest.h>

#include <QtCore/QUrl>

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/present_error.h"
#include "client/net/net_settings.h"

namespace kq {
namespace {

TEST(StartupWiring, PresentedErrorsAreTrailedAndTheBuiltInApiHostIsNeverShown) {
  wireStartup().wireDiagnosticHooks();
  // Each presented error is also reported as an operational event; here the report is caught
  // instead of uploaded, so the test sends nothing anywhere.
  PresentationHooks hooks = PresentationHooks::current();
  ASSERT_TRUE(hooks.operationalError);
  std::vector<std::string> reported;
  hooks.operationalError = [&reported](const std::string&, const std::string& tag, const std::string&,
                                       const std::string& detail, const std::optional<nlohmann::ordered_json>&) {
    reported.push_back(tag + ": " + detail);
  };
  PresentationHooks::install(std::move(hooks));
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

}  // namespace
}  // namespace kq
