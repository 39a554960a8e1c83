/*
 * Checks what the signed-out session reports, over an airport service, a key manager and a
 * preferences store in a temporary folder, all on a fake clock. One test follows the mutation
 * scope before and after a device id is stored. The other follows the request credentials before
 * and after a key issuer is installed.
 */
#include "client/panel/services/panel_session_sources.h"

#include <gtest/gtest.h>

#include "client/panel/airport_service.h"
#include "client/panel/testing/bootstrap_fixture.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

class FixedIssuer : public ClientKeyIssuer {
 public:
  QCoro::Task<IssuedClientKey> issue(bool) override {
    co_return IssuedClientKey{Bytes(32, 7), {"kid_7", ClientKeySource::remote, 1, std::nullopt}};
  }
};

// Declaration order matters: dir and clock feed process, whose store feeds airport and session,
// and destruction runs the other way round. The constructor waits for the store, so each test
// starts with it initialised.
struct SignedOutPanelSessionTest : testing::Test {
  SignedOutPanelSessionTest() { test::waitFor(process.store->ensureInitialized()); }

  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()};
  AirportService airport{*process.store, clock, [] {
                           AirportService::Options o;
                           o.defaultAirportId = test::kTestAirportId;
                           return o;
                         }()};
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  SignedOutPanelSession session{airport, *process.store, keys};
};

TEST_F(SignedOutPanelSessionTest, NobodyIsSignedInAndTheScopeIsTheAirportsWithTheStoredDevice) {
  EXPECT_EQ(test::waitFor(session.getSessionToken()), std::nullopt);
  EXPECT_EQ(session.loginGeneration(), 0);
  EXPECT_EQ(session.cachedDeviceId(), std::nullopt);

  // The fixture loads no bootstrap, so the expected generation is 0 and there is no trusted
  // origin, hence false.
  const ClientMutationScope before{test::kTestAirportId, "", 0, false};
  EXPECT_EQ(session.preAuthScopeSnapshot(), before);
  EXPECT_EQ(test::waitFor(session.identityScopeSnapshot()), before) << "no stored device id yet";
  test::waitFor(process.store->write("device_id", "dev-1"));
  EXPECT_EQ(test::waitFor(session.identityScopeSnapshot()).deviceId, "dev-1");
  // The pre-authentication snapshot does not read the store, so its device id stays empty even
  // after the write above.
  EXPECT_EQ(session.preAuthScopeSnapshot().deviceId, "");
}

TEST_F(SignedOutPanelSessionTest, CredentialsCarryTheRequestKeyButNoSession) {
  EXPECT_THROW(test::waitFor(session.requestSessionCredentials(ClientMutationRoute::preAuth)), StateError)
      << "no key can be had before key registration exists";
  keys.setClientKeyIssuer(std::make_unique<FixedIssuer>());
  // The signed-out session ignores the route, so asking for the session route must give the same
  // key and still no token or owner.
  for (const auto route : {ClientMutationRoute::preAuth, ClientMutationRoute::session}) {
    const ClientAuthority authority = test::waitFor(session.requestSessionCredentials(route));
    EXPECT_EQ(authority.sessionToken, std::nullopt);
    EXPECT_EQ(authority.accountOwner, "");
    EXPECT_EQ(authority.keyId, "kid_7");
    EXPECT_EQ(authority.key, Bytes(32, 7));
  }
}

}  // namespace
}  // namespace kq
