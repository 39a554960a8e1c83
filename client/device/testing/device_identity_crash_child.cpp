// The device identity crash test's child: one process of the installation over the preferences file
// it is given, asking for the device id once, killed with SIGKILL right after the chosen durable
// write of that file (0: never). It prints the id and the writes it counted.
//
//   device_identity_crash_child <preferences file> <kill at>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/device/testing/device_identity_crash.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "tools/test_support/durable_write_kill.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: device_identity_crash_child <preferences file> <kill at>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  const std::filesystem::path file = argv[1];
  try {
    kq::test::CrashInstallation installation(file);
    kq::test::watchDurableWrites(file, std::stoi(argv[2]));
    const std::string id = kq::test::waitFor(installation.devices.getDeviceId());
    // The tag of an id found stored is written without the caller waiting for it.
    kq::test::waitUntil([&] { return installation.store().preferenceText("storage_meta_v1_device_id_tag").has_value(); });
    std::cout << "id=" << id << "\nwrites=" << kq::test::durableWrites() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
