#pragma once
// One client installation with a session open at the local test panel but not yet registered as a
// device: the action client over the real request path, its secure store holding the device id the
// requests carry, and a device manager over both on the installation's FakeClock. Tests that use
// it define KQ_BUILD_BIN_DIR (the stand-in core of this build).
//
//   test::TestPanel panel;
//   const int user = test::PanelDevice::newUser(panel, "ada@example.test");
//   test::PanelDevice device{panel, "device-0001", user};
//   auto result = test::waitFor(device.devices.registerDevice(std::to_string(user)));
#include <chrono>
#include <string>
#include <vector>

#include "client/core/testing/core_variant.h"
#include "client/device/device_fingerprint.h"
#include "client/device/device_manager.h"
#include "client/panel/testing/panel_actions_client.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct PanelDevice {
  PanelDevice(const TestPanel& panel, std::string device, int userId) : panel(panel), deviceId(std::move(device)) {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    test::waitFor(standIn.core().initialize());
    test::waitFor(client.store.store->ensureInitialized());
    test::waitFor(client.store.store->write("device_id", deviceId));
    client.session.token =
        panel.control("/sessions/open", {{"user_id", userId}, {"device_id", deviceId}})["token"].get<std::string>();
    client.session.owner = std::to_string(userId);
    if (!test::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("the panel's bootstrap failed");
    devices.setLinks({&client.actions, [this](const std::optional<std::string>& v) { versions.push_back(v); }});
  }

  // A heartbeat the manager sent without waiting must end before the request path goes.
  ~PanelDevice() {
    devices.stopHeartbeat();
    test::waitUntil([this] { return !devices.heartbeatInFlight(); });
    test::drainEvents();
  }
  PanelDevice(const PanelDevice&) = delete;
  PanelDevice& operator=(const PanelDevice&) = delete;

  static int newUser(const TestPanel& panel, const std::string& email) {
    return panel.control("/users", {{"email", email}, {"password", "secret"}})["id"].get<int>();
  }

  const TestPanel& panel;
  const std::string deviceId;
  FakeClock clock;
  TempDir dir;
  CoreVariant standIn{""};
  PanelActionsClient client{panel, dir, clock, standIn.core(), deviceId};
  DeviceFingerprint fingerprint{client.store.machine, {}};
  DeviceManager devices{*client.store.store, client.keys, ClientBootstrapTransportMode::v3Required, clock,
                        &fingerprint, &client.store.machine};
  std::vector<std::optional<std::string>> versions;  // what the heartbeats handed to the subscription
};

}  // namespace kq::test
