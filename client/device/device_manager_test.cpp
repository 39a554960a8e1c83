// The device manager over a real preferences file and secure store: what a sign-out and a
// registration reset remove of the account and what of the device stays, and the account a QR
// sign-in binds while its guard holds.
#include "client/device/device_manager.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/text/strings.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

// A device id, and an account signed in and registered on it.
struct DeviceManagerTest : testing::Test {
  DeviceManagerTest() {
    test::waitFor(store.ensureInitialized());
    device = test::waitFor(devices.getDeviceId());
    test::waitFor(store.write("user_id", "17"));
    test::waitFor(store.write("device_registered_at", "1700000000"));
  }

  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()};
  SecureStorage& store = *process.store;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  DeviceManager devices{store, keys, ClientBootstrapTransportMode::v3Required};
  std::string device;
};

TEST_F(DeviceManagerTest, ASignOutRemovesTheAccountsUserIdAndRegistrationButKeepsTheDeviceId) {
  test::waitFor(devices.resetForSignOut());
  EXPECT_EQ(test::waitFor(store.read("user_id")), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("device_registered_at")), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("device_id")), device);
  EXPECT_EQ(test::waitFor(devices.getDeviceId()), device);
  // Signed out already: nothing left to remove, and nothing fails.
  EXPECT_NO_THROW(test::waitFor(devices.resetForSignOut()));
}

TEST_F(DeviceManagerTest, AQrSignInBindsItsAccountOnlyWhileItsGuardHolds) {
  EXPECT_FALSE(test::waitFor(devices.adoptUserIdIfCurrent("42", [] { return false; })));
  EXPECT_EQ(test::waitFor(store.read("user_id")), "17") << "nothing bound, nothing written";

  // The guard fails while the account is written: the binding is undone.
  int asked = 0;
  EXPECT_FALSE(test::waitFor(devices.adoptUserIdIfCurrent("42", [&] { return ++asked == 1; })));
  EXPECT_EQ(devices.userId(), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("user_id")), std::nullopt);

  EXPECT_TRUE(test::waitFor(devices.adoptUserIdIfCurrent("42", [] { return true; })));
  EXPECT_EQ(test::waitFor(store.read("user_id")), "42");
  EXPECT_FALSE(test::waitFor(devices.revokeProvisionalUserId("43"))) << "another account's revocation";
  EXPECT_EQ(test::waitFor(store.read("user_id")), "42");
  EXPECT_TRUE(test::waitFor(devices.revokeProvisionalUserId("42")));
  EXPECT_EQ(test::waitFor(store.read("user_id")), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("device_registered_at")), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("device_id")), device);
}

TEST(DeviceManager, TheDeviceNameJoinsTheReleaseAndTheComputersName) {
  struct Case {
    std::optional<std::string> product, computer, host;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Windows 11 Pro", "DESK-1", "desk-1", "Windows 11 DESK-1"},
      {"Windows Server 2022 Datacenter", "SRV", std::nullopt, "Windows Server 2022 Datacenter SRV"},
      {"Debian GNU/Linux 12 (bookworm)", "ada-laptop", "ada-laptop", "Debian GNU/Linux 12 (bookworm) ada-laptop"},
      {"", "", "pc", "pc"},
      {std::nullopt, std::nullopt, "pc", "pc"},
      {std::nullopt, std::nullopt, "localhost", "Linux PC"},
      {std::nullopt, std::nullopt, std::nullopt, "Linux PC"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(deviceDisplayName(c.product, c.computer, c.host, "Linux PC"), c.name) << c.name;
}

TEST_F(DeviceManagerTest, ARegistrationResetKeepsTheAccountsUserId) {
  test::waitFor(devices.resetRegistration());
  EXPECT_EQ(test::waitFor(store.read("device_registered_at")), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("user_id")), "17");
  EXPECT_EQ(test::waitFor(store.read("device_id")), device);
}

// A stored value that cleans to nothing is no device id: the same call decides one.
TEST_F(DeviceManagerTest, AStoredIdOfBlanksAndControlCharactersIsDecidedAnewInTheSameCall) {
  test::waitFor(store.write("device_id", " \t\n "));
  const std::string id = test::waitFor(devices.getDeviceId());
  EXPECT_NE(trimmed(id), "");
  EXPECT_EQ(id, trimmed(id));
  EXPECT_EQ(test::waitFor(store.read("device_id")), id);
}

// Two first decisions at once share one: a random id is decided once, not twice.
TEST(DeviceManagerFirstDecision, ConcurrentFirstCallersShareOneDecision) {
  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()};
  test::waitFor(process.store->ensureInitialized());
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  DeviceManager devices{*process.store, keys, ClientBootstrapTransportMode::v3Required};
  SharedTask<std::string> first{devices.getDeviceId()};
  SharedTask<std::string> second{devices.getDeviceId()};
  const std::string a = test::waitFor(first.get());
  const std::string b = test::waitFor(second.get());
  EXPECT_EQ(a, b);
  EXPECT_EQ(test::waitFor(process.store->read("device_id")), a);
}

}  // namespace
}  // namespace kq
