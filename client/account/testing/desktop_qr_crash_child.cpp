// The desktop QR crash test's child: one client installation in the folder it is given, against
// the running test panel of the settings file, that asks for a QR sign-in session, polls it once
// and, when a phone has confirmed it, completes the sign-in (the session's journal entry goes).
// With a kill point N it ends itself with SIGKILL right after the N-th durable write of its
// preferences file once the QR flow has begun, the way a crash or a power cut would end it.
// Prints {"sid", "status", "token"} after the poll and {"completed": true} once the sign-in is
// complete.
//
//   desktop_qr_crash_child <panel settings.json> <installation folder> <device id> <kill point, 0 for none>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/account/desktop_qr_login_service.h"
#include "client/core/testing/core_variant.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/error_text.h"
#include "client/panel/testing/panel_client.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/wait.h"

namespace {

QCoro::Task<std::string> textTask(std::string text) { co_return text; }
QCoro::Task<bool> keyNotRevalidated() { co_return false; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: desktop_qr_crash_child <panel settings.json> <installation folder> <device id> <kill point>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  using json = nlohmann::ordered_json;
  try {
    const kq::test::TestPanel panel{std::filesystem::path(argv[1])};
    const std::filesystem::path folder = argv[2];
    const std::string deviceId = argv[3];
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    kq::test::CoreVariant standIn{""};
    kq::test::PanelClient client{panel, folder, clock, standIn.core(), deviceId};
    if (!kq::test::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("no airport configuration");
    (void)kq::test::waitFor(client.keys.currentKey());

    // Plain lambdas over coroutines that own their arguments: a coroutine lambda's captures die
    // with its closure.
    kq::DesktopQrLoginService service{
        {client.encrypted, client.airport, standIn.core(), *client.store.store, clock,
         [&client] { return client.session.generation.load(); }},
        {[] { return keyNotRevalidated(); }, [deviceId] { return textTask(deviceId); },
         [] { return textTask("Test Desktop"); }, [] { return std::string("linux"); },
         [] { return std::string("https://mw.example.test"); }}};
    kq::test::watchDurableWrites(folder / "shared_preferences.json", std::atoi(argv[4]));
    const kq::DesktopQrSession session = kq::test::waitFor(service.createSession(panel.airportId()));
    const kq::DesktopQrLoginStatus status = kq::test::waitFor(service.queryStatus(session));
    std::cout << json{{"sid", session.sid}, {"status", kq::enumWire(status.kind)}, {"token", status.sessionToken}}
                     .dump()
              << std::endl;
    if (status.kind == kq::DesktopQrLoginStatusKind::confirmed) {
      kq::test::waitFor(service.clearCompleted(session));
      std::cout << json{{"completed", true}}.dump() << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
