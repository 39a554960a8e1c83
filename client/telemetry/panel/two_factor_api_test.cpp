// The 2FA check against the test panel: the code the panel was given earns a grant, another does
// not, and a malformed code never leaves the client.
#include "client/telemetry/panel/two_factor_api.h"

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/testing/panel_actions_client.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

class TwoFactorApiTest : public testing::Test {
 protected:
  TwoFactorApiTest() {
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn("debug@example.com", "secret-pass");
  }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), "0123456789abcdef0123456789abcdef"};
};

TEST_F(TwoFactorApiTest, TheSetCodeGetsAUsableGrantAndABadOneNeverLeavesTheClient) {
  panel.control("/two-factor", {{"code", "123456"}, {"expires_in", 3600}});
  const TwoFactorGrant grant = test::waitFor(AuthApi::verifyTwoFactor(client.actions, " 123456 "));
  // The grant's clock starts when the answer arrives, so it is measured from after the call.
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(grant.usable());
  EXPECT_EQ(grant.ttl, 3600s);
  ASSERT_TRUE(grant.remaining(now));
  EXPECT_LE(*grant.remaining(now), 3600s);
  EXPECT_GT(*grant.remaining(now), 3500s);

  EXPECT_FALSE(test::waitFor(AuthApi::verifyTwoFactor(client.actions, "654321")).usable());
  EXPECT_THROW(test::waitFor(AuthApi::verifyTwoFactor(client.actions, "12345")), ArgumentError);
}

}  // namespace
}  // namespace kq
