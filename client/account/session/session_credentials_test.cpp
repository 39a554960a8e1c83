// The session credentials outside the identity operations: the V2 session token of the legacy
// transport with its older plain copy, the legacy pair moving together, and the V3 clear that a
// sign-out runs whether or not its request reached the panel.
#include "client/account/session/session_credentials.h"

#include <gtest/gtest.h>

#include "client/account/session/api_config.h"
#include "client/account/testing/auth_client.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// A legacy installation: the store over a real preferences file; no identity key is involved.
struct LegacyInstallation {
  explicit LegacyInstallation(test::TempDir& dir) : file(dir.file("shared_preferences.json")) {
    keys.setIdentityStorage(process.store.get(), &scope);
    test::waitFor(process.store->ensureInitialized());
  }
  std::optional<std::string> secure(const std::string& key) { return test::waitFor(process.store->read(key)); }

  test::FakeClock clock;
  std::filesystem::path file;
  test::StoreProcess process{file, clock, test::ScriptedMachine::absent()};
  test::FixedIdentityScope scope{{"https://panel.test", "", "AIRPORT_00000000000A"}};
  KeyManager keys{ClientBootstrapTransportMode::legacy, clock};
  ApiConfig config{{ClientBootstrapTransportMode::legacy, *process.store, process.prefs, keys, nullptr,
                    std::make_shared<ApiConfigMemos>()}};
};

TEST(SessionCredentials, AnEmptyV2SessionTokenRemovesTheSecureAndThePlainCopy) {
  test::TempDir dir;
  LegacyInstallation legacy(dir);
  test::waitFor(saveV2SessionToken(legacy.config, "v2-token"));
  EXPECT_EQ(legacy.secure("auth_v2_session_token"), "v2-token");
  EXPECT_EQ(test::waitFor(legacy.config.getSessionToken()), "v2-token");

  // An older version left its copy in plain text.
  legacy.process.prefs.setString("v2_session_token", "v2-token");
  test::waitFor(saveV2SessionToken(legacy.config, ""));
  EXPECT_EQ(legacy.secure("auth_v2_session_token"), std::nullopt);
  EXPECT_FALSE(legacy.process.prefs.contains("v2_session_token"));
  EXPECT_FALSE(legacy.process.prefs.contains("secure_auth_v2_session_token"));
  EXPECT_EQ(test::waitFor(legacy.config.getSessionToken()), std::nullopt);

  // Credentials an older version left in plain text are taken over first (here by a new process).
  legacy.process.prefs.setString("api_token", "old");
  ApiConfig fresh{{ClientBootstrapTransportMode::legacy, *legacy.process.store, legacy.process.prefs, legacy.keys,
                   nullptr, std::make_shared<ApiConfigMemos>()}};
  EXPECT_EQ(test::waitFor(fresh.getSessionToken()), std::nullopt);
  EXPECT_EQ(legacy.secure("auth_api_token"), "old");
  EXPECT_FALSE(legacy.process.prefs.contains("api_token"));
  ApiConfig unknown{{std::nullopt, *legacy.process.store, legacy.process.prefs, legacy.keys}};
  EXPECT_THROW(test::waitFor(saveV2SessionToken(unknown, "t")), StateError);
}

TEST(SessionCredentials, TheLegacyTokenAndRefreshCredentialChangeTogether) {
  test::TempDir dir;
  LegacyInstallation legacy(dir);
  test::waitFor(applySessionCredentials(legacy.config, 1, std::nullopt, "first", false, std::nullopt));
  EXPECT_EQ(legacy.secure("auth_v2_session_token"), "first");
  // No legacy key source holds the refresh credential here: its write fails, and the token goes back.
  EXPECT_THROW(test::waitFor(applySessionCredentials(legacy.config, 1, "rcr_x", "second", false, std::nullopt)),
               StateError);
  EXPECT_EQ(legacy.secure("auth_v2_session_token"), "first");
  EXPECT_EQ(test::waitFor(legacy.config.getSessionToken()), "first");
  EXPECT_THROW(test::waitFor(applySessionCredentials(legacy.config, 2, std::nullopt, "third", false, std::nullopt)),
               UserDataSupersededException);
}

TEST(SessionCredentials, V3ClearDropsTheTokenAndTheCredentialAndAGivenTokenIsLeftAlone) {
  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());
  panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}});
  test::AuthClient client{{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("p.json"), clock};
  const json data = client.signIn("ada@example.test", "secret-1");
  const json signedIn = *client.bundle();
  const std::int64_t generation = client.identity.scope.loginGeneration();

  test::waitFor(applySessionCredentials(client.config, generation, "rcr_other", data["s"].get<std::string>(), false,
                                        std::nullopt));
  EXPECT_EQ(*client.bundle(), signedIn);

  test::waitFor(applySessionCredentials(client.config, generation, std::nullopt, std::nullopt, true, std::nullopt));
  const json cleared = *client.bundle();
  EXPECT_TRUE(cleared["session_token"].is_null());
  EXPECT_TRUE(cleared["refresh_credential"].is_null());
  EXPECT_EQ(cleared["account_owner"], signedIn["account_owner"]);
  EXPECT_EQ(cleared["key_info"], signedIn["key_info"]);
  EXPECT_THROW(test::waitFor(applySessionCredentials(client.config, generation + 1, std::nullopt, std::nullopt, true,
                                                     std::nullopt)),
               UserDataSupersededException);
}

}  // namespace
}  // namespace kq
