// The credential side of the desktop QR sign-in over one installation's real key cycle, store,
// device manager and session data cache against the local test panel: the confirmed token adopted
// as this device's session and undone again, and the adoption giving way to a sign-in by other
// means.
#include "client/account/desktop_qr_sign_in.h"

#include <gtest/gtest.h>

#include "client/account/session/session_data_cache.h"
#include "client/account/testing/auth_client.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The identity scope as the app's follows the session data cache's login generation.
class CacheFollowingScope : public test::FixedIdentityScope {
 public:
  CacheFollowingScope(test::PanelEndpoint panel, SessionDataCache& cache) : FixedIdentityScope(std::move(panel)), cache_(cache) {}
  std::int64_t loginGeneration() const override { return cache_.generation(); }

 private:
  SessionDataCache& cache_;
};

class DesktopQrSignInTest : public testing::Test {
 protected:
  DesktopQrSignInTest() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    // The key's own operations run under the scope the installation started with.
    client.identity.scope.loginGeneration_ = cache.generation();
    client.identity.keys.setIdentityStorage(client.identity.store.store.get(), &scope);
    test::waitFor(signIn.clientKeyLoaded());  // the device's key bundle, which the token joins
  }
  ~DesktopQrSignInTest() override { test::drainEvents(); }

  QCoro::Task<void> clearSubscriptions() {
    ++clears;
    if (duringClear) duringClear();
    co_return;
  }
  static DesktopQrLoginStatus confirmed() {
    return {DesktopQrLoginStatusKind::confirmed, std::string(64, 'q'), json{{"id", 42}, {"email", "ada@example.test"}}};
  }
  std::optional<std::string> sessionToken() { return test::waitFor(client.config.getSessionToken()); }

  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  test::PanelEndpoint endpoint{panel.origins()[0], panel.caPem(), panel.airportId()};
  test::AuthClient client{endpoint, dir.file("shared_preferences.json"), clock};
  SessionDataCache cache{clock};
  CacheFollowingScope scope{endpoint, cache};
  int clears = 0;
  std::function<void()> duringClear;
  DesktopQrSignIn signIn{{client.identity.keys, cache, client.config, client.identity.devices,
                          [this] { return clearSubscriptions(); }}};
};

TEST_F(DesktopQrSignInTest, AdoptsTheConfirmedTokenUnderANewLoginGenerationAndUndoesIt) {
  const std::int64_t before = cache.generation();
  ASSERT_TRUE(test::waitFor(signIn.adopt(confirmed())));
  const std::int64_t adopted = cache.generation();
  EXPECT_EQ(adopted, before + 1);
  EXPECT_EQ(sessionToken(), std::string(64, 'q'));
  EXPECT_EQ((*client.bundle())["account_owner"], "42");
  EXPECT_EQ(clears, 1);
  ASSERT_TRUE(cache.userInfo());
  EXPECT_EQ((*cache.userInfo())["email"], "ada@example.test");
  EXPECT_EQ(client.identity.devices.userId(), "42");

  signIn.revokeAdopted();
  EXPECT_EQ(cache.generation(), adopted + 1);  // the undo's own generation drops the adopted one's data
  ASSERT_TRUE(test::waitUntil([&] { return !sessionToken() && !client.identity.devices.userId(); }));
  // Undone once: a second call has nothing left to undo.
  signIn.revokeAdopted();
  EXPECT_EQ(cache.generation(), adopted + 1);
}

// A sign-in or sign-out by other means moves the login generation on: the adoption stops where
// it sees that and keeps no user of its own.
TEST_F(DesktopQrSignInTest, GivesWayToALoginGenerationMovedOnMeanwhile) {
  duringClear = [this] { cache.nextGeneration(); };
  EXPECT_FALSE(test::waitFor(signIn.adopt(confirmed())));
  EXPECT_FALSE(cache.userInfo());
  EXPECT_FALSE(client.identity.devices.userId());
  // Its generation is no longer the current one, so the undo signs nothing out.
  const std::int64_t now = cache.generation();
  signIn.revokeAdopted();
  EXPECT_EQ(cache.generation(), now);
}

}  // namespace
}  // namespace kq
