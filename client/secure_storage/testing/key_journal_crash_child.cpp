// The crash test's child: one client installation that obtains its identity key from the test
// panel, over the preferences file it is given. With a kill point N it ends itself with SIGKILL
// right after the N-th durable write of that file (its rename into place), the way a crash or a
// power cut would end it. Prints {"writes", "device_id", "key_id", "pending"} once the key is held.
//
//   key_journal_crash_child <panel settings.json> <preferences file> <kill point, 0 for none>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/error_text.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/testing/identity_key_client.h"

namespace {

std::string watchedFile;
int killPoint = 0;
int durableWrites = 0;

}  // namespace

// Every atomic file write ends in this rename; the preferences file's renames are its durable writes.
extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  if (result == 0 && !watchedFile.empty() && watchedFile == to && ++durableWrites == killPoint) ::kill(::getpid(), SIGKILL);
  return result;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: key_journal_crash_child <settings.json> <preferences file> <kill point>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  using json = nlohmann::ordered_json;
  std::ifstream settingsFile(argv[1]);
  const json settings = json::parse(settingsFile);
  watchedFile = argv[2];
  killPoint = std::atoi(argv[3]);
  try {
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());
    kq::test::IdentityKeyClient client({settings.at("origins").at(0).get<std::string>(),
                                        settings.at("ca_pem").get<std::string>(),
                                        settings.at("airport_id").get<std::string>()},
                                       watchedFile, clock);
    (void)kq::test::waitFor(client.keys.currentKey());
    const std::string deviceId = client.deviceId();
    const bool pending = kq::test::waitFor(client.keys.readScopedEntry(kq::kPendingKeyOperationSlot,
                                                                        client.scope.airportId, deviceId))
                             .has_value();
    std::cout << json{{"writes", durableWrites},
                      {"device_id", deviceId},
                      {"key_id", client.keys.currentKeyRecord()->keyId},
                      {"pending", pending}}
                     .dump()
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
