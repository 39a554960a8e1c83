/*
 * Assembles a complete service for one test, from storage up to HTTP, with time under the test's
 * control. The members are built top to bottom, each taking references to ones above it, and the
 * constructor body then waits until the store has settled. A test can seed the store with
 * `storeList`, drive `service`, and compare the outcome through `storedIds`, all over the same
 * store.
 */
#pragma once
// The personal subscription service over real parts, for tests: a secure store with its field
// backups over a temporary preferences file, our HTTP client trusting a test CA, a fake clock.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/nodes/user_subscription_service.h"
#include "client/routing/outbound_builder.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/test_certs.h"

namespace kq::test {

// Member order matters: `service` comes last because it uses the store, the client and the clock,
// and so is also destroyed first.
struct PersonalSubscriptionParts {
  PersonalSubscriptionParts() {
    setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
    test::waitFor(store().ensureInitialized());
    // Initialization may leave a write queued; waiting for it gives each test a quiet store to
    // start from.
    test::waitFor(store().awaitPendingWrite());
  }
  SecureStorage& store() { return *process.store; }
  // Rounds down to whole microseconds, so 1.0000019 s becomes 1.000001 s.
  UserSubscriptionSource::Time now() const { return std::chrono::floor<std::chrono::microseconds>(clock.now()); }
  UserSubscriptionSource source(const std::string& id, const std::string& url, int ageSeconds = 60) const {
    UserSubscriptionSource s;
    s.id = id;
    s.url = url;
    s.name = "name-" + id;
    // Counted back from the fake clock: a larger `ageSeconds` gives an earlier source, which lets
    // a test fix the order of several.
    s.addedAt = now() - std::chrono::seconds(ageSeconds);
    return s;
  }
  static std::string listText(const std::vector<UserSubscriptionSource>& sources) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : sources) list.push_back(s.toJson());
    return list.dump();
  }
  // Sources as the store holds them, before the service has loaded.
  void storeList(const std::vector<UserSubscriptionSource>& sources) {
    test::waitFor(store().write(UserSubscriptionService::kStorageKey, listText(sources)));
  }
  std::vector<std::string> storedIds() {
    std::vector<std::string> ids;
    // Decodes what the store holds, not the service's memory, so it shows what was really
    // persisted, in stored order.
    for (const auto& s : UserSubscriptionService::decodeStored(test::waitFor(store().read(UserSubscriptionService::kStorageKey))))
      ids.push_back(s.id);
    return ids;
  }

  test::FakeClock clock;
  test::TempDir dir;
  test::StoreProcess process{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()};
  FieldBackups& backups = installFieldBackups(*process.store, process.prefs, clock, process.status);
  test::TestCa ca;
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, "AIRPORT_00000000000A"};
  SecureSocketContextProvider tls{ca.certificate().certPem};
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient http{clock, resolver, tls, pinning, reality};
  UserSubscriptionService service{store(), http, clock};
};

}  // namespace kq::test
