#pragma once
// A personal subscription as the app gets its nodes from one, for the end-to-end tests: share links
// served base64 (as providers send them) by a loopback HTTP server, downloaded and parsed by the
// app's own personal-subscription service over a real secure store and our HTTP client. The same
// service answers the connect's chain-exit questions (chaining is off). UI thread.
#include <chrono>
#include <string>
#include <vector>

#include "client/connection/connect_stage_parts.h"
#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/nodes/user_subscription_service.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq::test {

class PersonalSubscription {
 public:
  // Adds a source for the links and answers what its download parses to; raises what the service raises.
  std::vector<ServerNode> fetch(const std::vector<std::string>& shareLinks) {
    std::string body;
    for (const auto& link : shareLinks) body += link + "\n";
    server_.on("GET", "/sub", [encoded = zuv::testing::base64(body)](const HttpRequest&) {
      return HttpResponse::text(200, encoded);
    });
    test::waitFor(store_.store->ensureInitialized());
    test::waitFor(service_.ensureLoaded());
    UserSubscriptionSource source;
    source.id = "mine";
    source.name = "mine";
    source.url = server_.url("/sub");
    source.addedAt = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    test::waitFor(service_.addSource(source));
    return test::waitFor(service_.fetchAndParse(source));
  }

  // The connect reads the chain exit from this service.
  void wireChainExit(ConnectStageParts& parts) {
    parts.chainExitStatus = [this](OutboundChainCapability capability) { return service_.chainExitStatus(capability); };
    parts.chainExitIsHostOwned = [this] { return service_.chainExitIsHostOwned(); };
  }

 private:
  HttpServer server_;
  FakeClock clock_;
  TempDir dir_;
  StoreProcess store_{dir_.file("shared_preferences.json"), clock_, ScriptedMachine::absent()};
  FieldBackups& backups_ = installFieldBackups(*store_.store, store_.prefs, clock_, store_.status);
  TestCa ca_;
  NoAirportConfiguration noAirport_;
  NameResolver resolver_{clock_, noAirport_, "AIRPORT_00000000000A"};
  SecureSocketContextProvider tls_{ca_.certificate().certPem};
  CertificatePinning pinning_{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality_;
  RhttpClient http_{clock_, resolver_, tls_, pinning_, reality_};
  UserSubscriptionService service_{*store_.store, http_, clock_};
};

}  // namespace kq::test
