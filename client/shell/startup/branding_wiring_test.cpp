/*
 * Drives an AirportService over a loopback bootstrap server and checks that the configurations it
 * applies reach a branding feed. The fixture registers a config listener that calls
 * publishAirportBranding, and a feed listener that counts publications. A test calls serve() first
 * and then initialises or refreshes the service, because the service can only pick up a document
 * the server already answers with.
 */
#include "client/shell/startup/branding_wiring.h"

#include <gtest/gtest.h>

#include "client/panel/airport_service.h"
#include "client/panel/testing/bootstrap_fixture.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/ui_kit/theme/airport_branding_feed.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// An airport service over loopback bootstrap origins, its configurations handed to a feed the way
// the production wiring hands them.
class AirportBrandingPublishTest : public ::testing::Test {
 protected:
  AirportBrandingPublishTest() : process(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()) {
    // The store finishes its initialisation before the service is built on top of it.
    test::waitFor(process.store->ensureInitialized());
    AirportService::Options o;
    o.transportMode = ClientBootstrapTransportMode::v3Required;
    o.defaultAirportId = test::kTestAirportId;
    o.bootstrap = peers.transport();
    o.resolveProviderSelection = [](std::optional<ordered_json>, std::string, std::string) -> QCoro::Task<ordered_json> {
      co_return ordered_json{{"decision", "use_v3"}, {"reason_code", "ok"}};
    };
    service = std::make_unique<AirportService>(*process.store, clock, std::move(o));
    // Both listeners are in place before a test starts the service, so the very first
    // configuration is already published and counted.
    service->addConfigListener([this](const AirportConfig& config) { publishAirportBranding(config, feed); });
    feed.addListener([this] { ++published; });
  }
  void serve(const ordered_json& branding) {
    // Starting from a fresh valid document means overrides from an earlier call do not linger: the
    // second call below omits home_layout, so "compact" is gone.
    ordered_json document = test::validBootstrapDocument();
    for (const auto& [key, value] : branding.items()) document["config"]["branding"][key] = value;
    peers.server(0).on("GET", "/api/v3/client/bootstrap",
                       [document](const test::HttpRequest&) { return test::jsonAnswer(document); });
  }

  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process;
  test::BootstrapPeers peers{1, clock};
  AirportBrandingFeed feed;
  int published = 0;
  // Declared last and so destroyed first, while the feed, clock, store and peers that it or its
  // listener refer to still exist.
  std::unique_ptr<AirportService> service;
};

TEST_F(AirportBrandingPublishTest, TheFeedFollowsEveryConfigurationTheServiceApplies) {
  EXPECT_EQ(feed.current(), nullptr) << "nothing before a configuration";
  serve({{"app_name", "Kite Net"}, {"logo_url", "https://kite.example/logo.png"}, {"home_layout", "compact"},
         {"primary_color", "#0EA5E9"}});
  ASSERT_TRUE(test::waitFor(service->initGuarded()).ok);
  ASSERT_NE(feed.current(), nullptr);
  EXPECT_EQ(*feed.current(), service->config()->branding);
  EXPECT_EQ(feed.current()->appName, "Kite Net");
  EXPECT_EQ(feed.current()->logoUrl, "https://kite.example/logo.png");
  EXPECT_EQ(feed.current()->homeLayout, "compact");
  EXPECT_EQ(feed.current()->primaryColor, "#0EA5E9");
  EXPECT_EQ(published, 1);

  // A null logo_url has to clear the earlier logo rather than leave it standing.
  serve({{"app_name", "Kite Net Pro"}, {"logo_url", nullptr}});
  test::waitFor(service->refresh());
  EXPECT_EQ(feed.current()->appName, "Kite Net Pro");
  EXPECT_EQ(feed.current()->logoUrl, std::nullopt);
  EXPECT_EQ(feed.current()->homeLayout, "default");
  EXPECT_EQ(published, 2);
}

}  // namespace
}  // namespace kq
