// The crash test's child: one client installation that obtains its identity key from the test
// panel and then signs in (unless a run before it ended signed in with nothing left journaled),
// over the preferences file it is given. With a kill point N it ends
// itself with SIGKILL right after the N-th durable write of that file (its rename into place), the
// way a crash or a power cut would end it. Prints {"writes", "device_id", "key_id", "pending",
// "session", "auth_pending"} once it is signed in.
//
//   key_journal_crash_child <panel settings.json> <preferences file> <kill point, 0 for none> <e-mail> <password>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/account/testing/auth_client.h"
#include "client/foundation/errors/error_text.h"
#include "client/secure_storage/identity_storage.h"
#include "tools/test_support/durable_write_kill.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: key_journal_crash_child <settings.json> <preferences file> <kill point> <e-mail> <password>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  using json = nlohmann::ordered_json;
  std::ifstream settingsFile(argv[1]);
  const json settings = json::parse(settingsFile);
  const std::string watchedFile = argv[2];
  kq::test::watchDurableWrites(watchedFile, std::atoi(argv[3]));
  try {
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());
    kq::test::AuthClient client({settings.at("origins").at(0).get<std::string>(),
                                 settings.at("ca_pem").get<std::string>(),
                                 settings.at("airport_id").get<std::string>()},
                                watchedFile, clock);
    kq::test::IdentityKeyClient& identity = client.identity;
    (void)kq::test::waitFor(identity.keys.currentKey());
    if (!kq::test::waitFor(identity.keys.sessionToken()) || client.journal()) (void)client.signIn(argv[4], argv[5]);
    const std::optional<std::string> session = kq::test::waitFor(identity.keys.sessionToken());
    const std::string deviceId = identity.deviceId();
    const bool pending = kq::test::waitFor(identity.keys.readScopedEntry(kq::kPendingKeyOperationSlot,
                                                                          identity.scope.airportId, deviceId))
                             .has_value();
    (void)kq::test::waitFor(identity.keys.currentKey());
    std::cout << json{{"writes", kq::test::durableWrites()},
                      {"device_id", deviceId},
                      {"key_id", identity.keys.currentKeyRecord()->keyId},
                      {"pending", pending},
                      {"session", session.value_or("")},
                      {"auth_pending", client.journal().has_value()}}
                     .dump()
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
