#pragma once
// A personal subscription as the app gets its nodes from one, for the end-to-end tests: share links
// served base64 (as providers send them) by a loopback HTTP server, downloaded and parsed by the
// app's own personal-subscription service over a real secure store and our HTTP client. The same
// service answers the connect's chain-exit questions (chaining is off). UI thread.
#include <chrono>
#include <string>
#include <vector>

#include "client/connection/connect_stage_parts.h"
#include "client/nodes/testing/personal_subscription_parts.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/http_server.h"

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
    test::waitFor(parts_.service.ensureLoaded());
    UserSubscriptionSource source;
    source.id = "mine";
    source.name = "mine";
    source.url = server_.url("/sub");
    source.addedAt = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    test::waitFor(parts_.service.addSource(source));
    return test::waitFor(parts_.service.fetchAndParse(source));
  }

  // The connect reads the chain exit from this service.
  void wireChainExit(ConnectStageParts& parts) {
    parts.chainExitStatus = [this](OutboundChainCapability capability) {
      return parts_.service.chainExitStatus(capability);
    };
    parts.chainExitIsHostOwned = [this] { return parts_.service.chainExitIsHostOwned(); };
  }

 private:
  HttpServer server_;
  PersonalSubscriptionParts parts_;
};

}  // namespace kq::test
