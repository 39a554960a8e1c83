// The device manager over a real preferences file and secure store: what a sign-out and a
// registration reset remove of the account and what of the device stays.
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

TEST_F(DeviceManagerTest, ARegistrationResetKeepsTheAccountsUserId) {
  test::waitFor(devices.resetRegistration());
  EXPECT_EQ(test::waitFor(store.read("device_registered_at")), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("user_id")), "17");
  EXPECT_EQ(test::waitFor(store.read("device_id")), device);
}

}  // namespace
}  // namespace kq
