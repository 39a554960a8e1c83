// The registration crash test's child: one start of the installation in the folder it is given,
// against the running test panel of the settings file, with the session the test opened; it
// registers the device and lists the account's devices; killed with SIGKILL right after the chosen
// durable write of its preferences file (0: never). Prints the registration's result, the rows
// the panel lists for this device, the registered-at marker before and after, and the writes it
// counted.
//
//   device_registration_crash_child <panel settings file> <folder> <device id> <user id> <token> <kill at>
#include <algorithm>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/core/testing/core_variant.h"
#include "client/device/device_fingerprint.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/panel/testing/panel_actions_client.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: device_registration_crash_child <panel settings file> <folder> <device id> <user id> "
                 "<token> <kill at>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  try {
    const kq::test::TestPanel panel{std::filesystem::path(argv[1])};
    const std::filesystem::path folder = argv[2];
    const std::string deviceId = argv[3];
    const std::string user = argv[4];
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    kq::test::CoreVariant standIn{""};
    kq::test::waitFor(standIn.core().initialize());
    kq::test::PanelActionsClient client{panel, folder, clock, standIn.core(), deviceId};
    client.session.token = argv[5];
    client.session.owner = user;
    if (!kq::test::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("the panel's bootstrap failed");
    kq::DeviceFingerprint fingerprint{client.store.machine, {}};
    kq::DeviceManager devices{*client.store.store, client.keys, kq::ClientBootstrapTransportMode::v3Required, clock,
                              &fingerprint, &client.store.machine};
    devices.setLinks({&client.actions, [](const std::optional<std::string>&) {}});
    const auto markerBefore = kq::test::waitFor(client.store.store->read("device_registered_at"));
    kq::test::watchDurableWrites(folder / "shared_preferences.json", std::stoi(argv[6]));
    const kq::DeviceRegisterResult registered = kq::test::waitFor(devices.registerDevice(user));
    const kq::DeviceListResult list = kq::test::waitFor(devices.listDevices());
    const auto rows = std::count_if(list.devices.begin(), list.devices.end(),
                                    [&](const kq::DeviceRecord& d) { return d.deviceId == deviceId; });
    const auto marker = kq::test::waitFor(client.store.store->read("device_registered_at"));
    devices.stopHeartbeat();
    kq::test::waitUntil([&] { return !devices.heartbeatInFlight(); });
    std::cout << "registered=" << registered.success << "\nrows=" << rows << "\nmarker_before=" << markerBefore.value_or("")
              << "\nmarker=" << marker.value_or("") << "\nwrites=" << kq::test::durableWrites()
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
