#pragma once
// The pack store over test parts: a temporary support folder, the fake clock, a manifest query the
// test scripts (or holds until it releases it), and the real blob downloads from a TLS loopback
// origin that serves scripted answers by path (the legacy host, and the trusted V3 origin once
// adopted). Every line the store logs is kept.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/routing/downloads/legacy_rule_blob_download.h"
#include "client/routing/downloads/testing/rule_blob_fixture.h"
#include "client/routing/downloads/v3_rule_blob.h"
#include "client/routing/rule_blob.h"
#include "client/routing/rules/routing_rules_cache_files.h"
#include "client/routing/rules/routing_rules_store.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq::routing_rules_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline RoutingRuleLists lists(const std::string& version, const std::string& airport,
                              std::vector<std::string> direct, std::vector<std::string> proxy = {}) {
  RoutingRuleLists l;
  l.version = version;
  l.airportId = airport;
  l.directDomains = std::move(direct);
  l.proxyDomains = std::move(proxy);
  return l;
}

inline Bytes blobOf(const RoutingRuleLists& l) { return encodeRoutingRulesBinary(l); }
inline std::string digestOf(const Bytes& bytes) {
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One scripted blob answer.
struct BlobAnswer {
  int status = 200;
  Bytes body = {};
  std::optional<std::string> digestHeader = {};
  std::optional<std::string> etag = {};
  bool failTransport = false;  // the connection closes instead of answering
};

// One download that reached the origin.
struct BlobRequest {
  std::string path;
  std::optional<std::string> ifNoneMatch = {};
};

// A manifest request held until the test answers it.
struct HeldQuery {
  Completer<Json> answer;
};

struct StoreFixture : ::testing::Test {
  test::RuleBlobFixture net;  // the origin, the request parts and the clock
  test::FakeClock& clock = net.clock;
  test::TempDir dir;
  std::filesystem::path support = dir.path() / "support";
  std::string airport = "air-1";
  std::int64_t login = 1;
  std::optional<std::string> token = std::string("session-token");
  ClientBootstrapTransportMode mode = ClientBootstrapTransportMode::legacy;
  Json geoCaps = Json{{"builtin_geosite_v", 0}, {"builtin_geoip_v", 1}, {"clash_compat", true}};

  // Manifest answers, taken in order; the last one repeats.
  std::deque<Json> manifests;
  bool holdQueries = false;
  std::deque<std::shared_ptr<HeldQuery>> held;
  std::vector<std::pair<std::string, Json>> queries;  // action, params

  std::size_t requestsSeen = 0;  // blob requests before the last clearBlobRequests()

  std::vector<std::string> logLines;
  std::vector<std::string> geoChecks;  // version of each pack the tag check saw
  bool failGeoCheck = false;
  int changeEvents = 0;

  std::unique_ptr<RoutingRules> store;
  Subscription changesSubscription;

  StoreFixture() { std::filesystem::create_directories(support); }
  ~StoreFixture() override { settle(); }

  // Waits until nothing runs: no worker is out and no write is pending. Held queries are the
  // test's to release first.
  void settle() {
    for (;;) {
      test::drainEvents();
      if (workersInFlight() == 0) {
        if (store) test::waitFor(store->writesSettled());
        test::drainEvents();
        if (workersInFlight() == 0) return;
      }
      test::waitUntil([] { return workersInFlight() == 0; });
    }
  }

  RoutingRulesCacheFiles files() const { return RoutingRulesCacheFiles(support); }

  // --- the parts ---
  QCoro::Task<Json> query(std::string action, Json params) {
    queries.emplace_back(action, params);
    if (holdQueries) {
      auto wait = std::make_shared<HeldQuery>();
      held.push_back(wait);
      SharedTask<Json> answer = wait->answer.future();
      co_return co_await answer;
    }
    co_return nextManifest();
  }
  Json nextManifest() {
    if (manifests.empty()) throw HttpException("no manifest scripted");
    Json m = manifests.front();
    if (manifests.size() > 1) manifests.pop_front();
    return m;
  }
  // Runs the event loop until `count` manifest requests are held (the disk read before them runs
  // on a worker).
  void awaitHeldQueries(std::size_t count = 1) {
    ASSERT_TRUE(test::waitUntil([&] { return held.size() >= count; }));
  }
  void releaseQuery() {
    ASSERT_FALSE(held.empty());
    auto next = held.front();
    held.pop_front();
    next->answer.complete(nextManifest());
    test::drainEvents();
  }

  // The origin answers GET `path` with `answer` from now on.
  void serve(const std::string& path, const BlobAnswer& answer) {
    test::HttpResponse response;
    response.status = answer.status;
    response.body.assign(answer.body.begin(), answer.body.end());
    if (answer.digestHeader) response.headers.emplace_back("X-RLRB-SHA256", *answer.digestHeader);
    if (answer.etag) response.headers.emplace_back("ETag", *answer.etag);
    response.dropWithoutAnswer = answer.failTransport;
    net.origin.on("GET", path, [response](const test::HttpRequest&) { return response; });
  }
  std::vector<BlobRequest> blobRequests() const {
    std::vector<BlobRequest> out;
    const auto all = net.blobRequests();
    for (std::size_t i = requestsSeen; i < all.size(); ++i) out.push_back({all[i].path, all[i].header("If-None-Match")});
    return out;
  }
  void clearBlobRequests() { requestsSeen = net.blobRequests().size(); }
  static std::string v3Path(const std::string& airportId, const std::string& version, const std::string& sha) {
    return "/api/v3/client/rules/routing/" + airportId + "/" + version + "." + sha.substr(0, 32) + ".rlrb";
  }

  RoutingRulesParts parts() {
    RoutingRulesParts p = RoutingRulesParts::unavailable(clock);
    p.supportDir = [this] { return support; };
    p.query = [this](std::string action, Json params) { return query(std::move(action), std::move(params)); };
    p.fetchLegacyBlob = [this](std::string url, std::optional<std::string> etag) {
      return VantelV2Api::fetchRoutingRulesBinaryBody(net.api, std::move(url), std::move(etag));
    };
    p.fetchV3Blob = [this](std::string a, std::optional<std::string> etag, std::string sha, std::string version) {
      return V3RuleBlob::fetchRoutingBlob(net.api, std::move(a), std::move(etag), std::move(sha), std::move(version));
    };
    // Copies first: a member named in co_return would be moved out.
    p.sessionToken = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> copy = token;
      co_return copy;
    };
    p.airportId = [this] { return airport; };
    p.loginGeneration = [this] { return login; };
    p.transportMode = mode;
    p.geoCaps = [this]() -> QCoro::Task<Json> {
      Json copy = geoCaps;
      co_return copy;
    };
    p.checkGeoTags = [this](const RoutingRuleLists& pack) {
      geoChecks.push_back(pack.version);
      if (failGeoCheck) throw StateError("capability query failed");
    };
    p.log = [this](const std::string& line) { logLines.push_back(line); };
    return p;
  }

  RoutingRules& makeStore() { return makeStore(parts()); }
  RoutingRules& makeStore(RoutingRulesParts p) {
    settle();
    store = std::make_unique<RoutingRules>(std::move(p));
    changesSubscription = store->changes([this] { ++changeEvents; });
    return *store;
  }

  // --- disk ---
  void seedBinary(const RoutingRuleLists& l) { files().writeBinary(blobOf(l)); }
  void seedSidecar(const RoutingPackIdentity& identity) { files().writeSidecar(identity); }
  void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  std::optional<RoutingRuleLists> diskPack() const {
    const auto bytes = files().readBinary();
    if (!bytes) return std::nullopt;
    return RoutingRulesBinaryReader::decode(*bytes);
  }

  // --- manifests ---
  std::string blobUrl(const std::string& path) const { return net.originUrl() + path; }
  // A blob manifest for a blob of `l` that the origin serves at `path`.
  Json serveBlob(const RoutingRuleLists& l, const std::string& path, bool withSha = true,
                 std::optional<std::string> etag = std::nullopt) {
    const Bytes body = blobOf(l);
    serve(path, BlobAnswer{.body = body, .digestHeader = digestOf(body), .etag = std::move(etag)});
    Json manifest = {{"format", "rlrb-v1"}, {"url", blobUrl(path)}, {"version", l.version}};
    if (withSha) manifest["sha256"] = digestOf(body);
    return manifest;
  }

  RoutingPack refresh(bool force = true) { return test::waitFor(store->refresh(force)); }
  std::size_t logged(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : logLines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace kq::routing_rules_test
