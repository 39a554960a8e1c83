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
}

}  // namespace
}  // namespace kq
