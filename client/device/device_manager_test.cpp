// The device manager over a real preferences file and secure store: what a sign-out and a
// registration reset remove of the account and what of the device stays, and the account a QR
// sign-in binds while its guard holds.
#include "client/device/device_manager.h"

#include <gtest/gtest.h>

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

TEST(DeviceManager, TheDeviceNameIsTheHostNameOrThePlatformsWord) {
  EXPECT_EQ(deviceDisplayName(std::string("ada-laptop")), "ada-laptop");
  EXPECT_EQ(deviceDisplayName(std::string("localhost")), "Linux PC");
  EXPECT_EQ(deviceDisplayName(std::string()), "Linux PC");
  EXPECT_EQ(deviceDisplayName(std::nullopt), "Linux PC");
}

TEST_F(DeviceManagerTest, ARegistrationResetKeepsTheAccountsUserId) {
  test::waitFor(devices.resetRegistration());
  EXPECT_EQ(test::waitFor(store.read("device_registered_at")), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("user_id")), "17");
  EXPECT_EQ(test::waitFor(store.read("device_id")), device);
}

}  // namespace
}  // namespace kq
