// The one entry of the identity actions: in the V3 modes the journaled operation of the identity
// action lifecycle goes to the test panel; in the legacy transport the same call is an ordinary
// action of the action client, which journals nothing.
#include "client/account/auth_action.h"

#include <gtest/gtest.h>

#include "client/account/testing/auth_client.h"
#include "client/core/testing/core_variant.h"
#include "client/panel/action_client.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Where the action client's call arrives before it is sent: the legacy transport's V2 route has no
// peer here, so the call is answered on the spot.
class AnsweringRecovery : public SessionRecovery {
 public:
  QCoro::Task<json> runWithRecovery(std::string action, Attempt, Guard) override {
    actions.push_back(action);
    co_return json{{"answered_by", "action client"}};
  }
  std::vector<std::string> actions;
};

TEST(SendAuthAction, TheLegacyTransportSendsAnOrdinaryActionAndTheV3ModesAnIdentityOperation) {
  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());
  panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}});
  test::CoreVariant noCore{"none"};
  test::PanelClient panelClient{panel, dir, clock, noCore.core(), "device-0001"};
  AnsweringRecovery recovery;
  GeoCapability geo;
  ActionClient actions{{panelClient.encrypted, panelClient.airport, noCore.core(), panelClient.session, recovery, geo,
                        clock, {}}};
  test::AuthClient auth{{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("auth.json"), clock};
  const json credentials{{"e", "ada@example.test"}, {"k", "secret-1"}};

  const AuthActionApi legacy{ClientBootstrapTransportMode::legacy, actions, auth.lifecycle};
  EXPECT_EQ(test::waitFor(sendAuthAction(legacy, 1, "auth.login", credentials)),
            (json{{"answered_by", "action client"}}));
  EXPECT_EQ(recovery.actions, std::vector<std::string>{"auth.login"});
  EXPECT_TRUE(test::entriesOfAction(panel, "auth.login").empty());
  EXPECT_FALSE(auth.journal());

  const AuthActionApi v3{ClientBootstrapTransportMode::v3Required, actions, auth.lifecycle};
  const json data = test::waitFor(sendAuthAction(v3, auth.identity.scope.loginGeneration(), "auth.login", credentials));
  const auto logins = test::entriesOfAction(panel, "auth.login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(logins[0]["request"]["o"].is_object());
  EXPECT_EQ((*auth.bundle())["session_token"], data["s"]);
  EXPECT_EQ(recovery.actions.size(), 1u);
}

}  // namespace
}  // namespace kq
