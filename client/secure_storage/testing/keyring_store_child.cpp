// The keyring test's child: one process of an installation in keyring mode, over the preferences
// file it is given, on a machine with the given host name. "write" stores three values, "read"
// reads them back; both wait for the post-start work and print {"mode", "kr", "kid", "values",
// "events"} (the values read, the storage events this process queued, with their fields).
//
//   keyring_store_child <preferences file> <host name> write|read
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/error_text.h"
#include "client/secure_storage/testing/keyring_store.h"

namespace {

constexpr const char* kFields[] = {"device_id", "user_id", "auth_api_token"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: keyring_store_child <preferences file> <host name> write|read\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  using json = nlohmann::ordered_json;
  const std::string action = argv[3];
  try {
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());
    kq::test::KeyringStoreProcess process(argv[1], clock, argv[2]);
    kq::SecureStorage& store = *process.store;
    kq::test::waitFor(store.ensureInitialized());
    json values = json::object();
    for (const char* field : kFields) {
      if (action == "write") kq::test::waitFor(store.write(field, std::string(field) + "-value"));
      const auto value = kq::test::waitFor(store.read(field));
      values[field] = value ? json(*value) : json();
    }
    kq::test::waitFor(store.awaitPendingWrite());
    json events = json::object();
    for (const auto& event : store.readDiagOutbox())
      if (event["launch_id"] == store.launchId()) events[event["reason"].get<std::string>()] = event["fields"];
    std::cout << json{{"mode", store.modeLabel()},
                      {"kr", store.keyringStatus()},
                      {"kid", store.keyringKid().value_or("-")},
                      {"values", values},
                      {"events", events}}
                     .dump()
              << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
