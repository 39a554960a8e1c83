// The migration crash test's child: one start of the installation over the preferences file it is
// given, against the running test panel of the settings file, running both passes; killed with
// SIGKILL right after the chosen durable write of that file (0: never). It prints each re-login as
// it starts, then the passes' outcomes and the writes it counted.
//
//   device_id_migration_crash_child <panel settings file> <preferences file> <kill at>
#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/device/testing/migration_panel_installation.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "tools/test_support/durable_write_kill.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: device_id_migration_crash_child <panel settings file> <preferences file> <kill at>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  const std::filesystem::path file = argv[2];
  try {
    const kq::test::TestPanel panel{std::filesystem::path(argv[1])};
    kq::test::MigrationPanelInstallation installation(panel, file);
    installation.onRelogin = [] { std::cout << "relogin" << std::endl; };
    kq::test::watchDurableWrites(file, std::stoi(argv[3]));
    const std::string resume = kq::test::waitFor(installation.migration->runResumePass()).outcome;
    const std::string full = kq::test::waitFor(installation.migration->runFullPass()).outcome;
    std::cout << "resume=" << resume << "\nfull=" << full << "\nwrites=" << kq::test::durableWrites() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
