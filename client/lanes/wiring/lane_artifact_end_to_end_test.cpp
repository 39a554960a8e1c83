// The lane artefacts from the local test panel into the running stand-in core: the panel publishes
// a rule set and an IP set over its control API, the services download them through the
// production blob fetchers (the real V3 blob request with the session, device and key of a
// signed-in installation), store and verify them, and reload them into the core of this build,
// whose routing follows (hosts of the sets go direct, everything else is blocked) without a
// restart. Timers run on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/account/session/api_config.h"
#include "client/account/session/session_data_cache.h"
#include "client/core/testing/core_variant.h"
#include "client/foundation/async/worker.h"
#include "client/lanes/lane_descriptors.h"
#include "client/lanes/lane_ip_set.h"
#include "client/lanes/lane_rule_set.h"
#include "client/lanes/testing/recording_entry_lanes.h"
#include "client/lanes/wiring/lane_artefact_wiring.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/downloads/rule_blob_api.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/testing/identity_key_client.h"
#include "native/zuvavoroz/testing/test_peers.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDeviceId = "device-lanes-0001";

json rules(int generation, const std::string& host) {
  return {{"generation", generation}, {"rules", {{{"domain", host}, {"match_kind", "exact"}, {"ports", json::array()}}}}};
}

class LaneArtifactEndToEnd : public ::testing::Test {
 protected:
  LaneArtifactEndToEnd() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    userId = client.signIn("lanes@example.test", "secret-pass")["id"].get<int>();
    // The key bundle as a sign-in commits it: the blob request's session token comes from there.
    client.keys.setIdentityStorage(client.store.store.get(), &scope);
    const json entry = {{"airport", panel.airportId()}, {"device", kDeviceId}, {"account_owner", std::to_string(userId)},
                        {"session_token", *client.session.token}};
    const json bundle = {{"storage_version", 2}, {"entries", {{scopedEntryKey(panel.airportId(), kDeviceId), entry}}}};
    EXPECT_TRUE(test::waitFor(client.store.store->writeIdentitySlot(kKeyBundleSlot, bundle, false, std::nullopt)));
    panel.control("/entry-pools", {{"user_id", userId}, {"lanes", {{"download_rules", json::array()}, {"members", json::object()}}}});
    ruleSet.setFetcher(laneRuleSetFetcher(api));
    ipSet.setFetcher(laneIpSetFetcher(api));
  }
  ~LaneArtifactEndToEnd() override {
    ruleSet.clearPending();
    ipSet.clearPending();
    test::waitUntil([] { return workersInFlight() == 0; });
    test::drainEvents();
    test::waitFor(standIn.core().stop());
  }

  // Hosts and addresses of the lane sets go direct, everything else is blocked; the core starts
  // with the empty inline rule set, as a connect without a stored one does.
  void startCore() {
    const json sniffing = {{"e", true}, {"dov", {"http", "tls"}}};
    const json document = {
        {"L", {{"lv", "warning"}}},
        {"D", {{"sv", {"localhost"}}}},
        {"I", {{{"t", "b1"}, {"p", socksPort}, {"l", "127.0.0.1"}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}}, {"sf", sniffing}}}},
        {"O", {{{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}}, {{"c", "b4"}, {"t", "x0"}}}},
        {"R", {{"ds", "as"},
               {"rl", {{{"tp", "f"}, {"do", {"ext:lane-dl"}}, {"n", "tcp"}, {"ot", "d0"}},
                       {{"tp", "f"}, {"ip", {"ext:lane-ip"}}, {"ot", "d0"}},
                       {{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "x0"}}}}}},
        {"P", {{"ls", {{"0", {{"hs", 4}, {"ci", 300}, {"uo", 5}, {"dlo", 5}, {"bs", 64}}}}}, {"sy", {{"su", false}, {"sd", false}}}}},
        {"rule_sets", {{{"name", "lane-dl"}, {"source", {{"inline", {{"rules", json::array()}}}}}, {"fallback", json::array()}}}}};
    ASSERT_EQ(test::waitFor(standIn.core().start(document.dump())), 0) << standIn.core().lastError().value_or("");
  }
  LaneArtifactSlot slot(const char* name) {
    return LaneArtifactSlot(name, LaneRuleSetCalls::of(standIn.core()), {[] { return true; }, [](bool) { return true; }});
  }
  bool fetches(const std::string& host) {
    zuv::testing::FetchOptions options;
    options.host = host;
    return zuv::testing::fetchViaSocks5(socksPort, target.port(), 4096, options) == 4096;
  }

  // A publication of the panel, and the lanes plan the entry pool publishes for it.
  EntryLanesPlan publish(json sets) {
    sets["user_id"] = userId;
    const json published = panel.control("/lane-sets", sets);
    EntryLanesPlan plan;
    plan.rulesDigest = laneRulesDigest({});
    plan.snapshotVersion = published["version"].dump();
    plan.scopeKey = "A";
    if (!published["rule_set"].is_null()) plan.ruleSet = parseLaneRuleSetDescriptor(published["rule_set"]);
    if (!published["ip_rule_set"].is_null()) plan.ipRuleSet = parseLaneIpSetDescriptor(published["ip_rule_set"]);
    return plan;
  }
  // The services' status polls run on the fake clock while the core builds in real time.
  bool pollUntil(const std::function<bool()>& done) {
    return test::waitUntil(
        [&] {
          if (done()) return true;
          std::this_thread::sleep_for(10ms);
          clock.advance(250ms);
          return false;
        },
        30s);
  }
  json status(const char* name) { return json::parse(standIn.core().ruleSetStatus(name).value_or("{}")); }
  bool runs(const char* name, const std::string& source, const std::string& sha = "") {
    const json s = status(name);
    return s.value("state", "") == "ready" && s.value("source", "") == source && (sha.empty() || s.value("current_sha", "") == sha);
  }
  std::size_t blobRequests(const std::string& path) {
    std::size_t count = 0;
    const json log = panel.controlGet("/log");
    for (const json& entry : log["entries"])
      if (entry.value("path", "") == path) ++count;
    return count;
  }

  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelClient client{panel, dir, clock, standIn.core(), kDeviceId};
  test::FixedIdentityScope scope{{panel.origins()[0], panel.caPem(), panel.airportId()}};
  ApiConfig credentials{{ClientBootstrapTransportMode::v3Required, *client.store.store, client.store.prefs, client.keys}};
  SessionDataCache sessions{clock};
  RuleBlobApi api{clock,       credentials, sessions, client.airport, *client.store.store, client.keys,
                  ClientBootstrapTransportMode::v3Required, [] { return std::vector<std::string>(); }, client.httpDefaults};
  test::RecordingEntryLanes reasons;
  LaneRuleSet ruleSet{LaneRuleSet::Parts{&clock, [this] { return dir.path() / "lane-rules"; }, &reasons, {}, [] { return true; }, {}, {}}};
  LaneIpSet ipSet{LaneIpSet::Parts{&clock, [this] { return dir.path() / "lane-ip-rules"; }, &reasons, {}, [] { return true; }}};
  zuv::testing::LoopbackHttpTarget target;
  int socksPort = zuv::testing::freeLoopbackPort();
  int userId = 0;
};

TEST_F(LaneArtifactEndToEnd, PublishedSetsReachTheRunningCoreAndACorruptBlobNeverReachesTheDisk) {
  startCore();
  const json capabilities = standIn.core().queryCapabilities().value_or(json::object());
  const auto ruleSupport = laneRuleSetCapability(capabilities);
  ASSERT_TRUE(ruleSupport) << capabilities.dump();
  const LaneRuleSetPlan inlinePlan = test::waitFor(ruleSet.connectPlan(*ruleSupport, {}, std::string("A")));
  ASSERT_TRUE(std::holds_alternative<std::vector<LaneDownloadRule>>(inlinePlan.source));
  test::waitFor(ruleSet.beginSession(slot(kLaneRuleSetSlot), inlinePlan));
  EXPECT_FALSE(fetches("localhost"));

  // A published rule set is downloaded, reloaded from its file and in force; a new generation follows.
  const EntryLanesPlan first = publish({{"rules", rules(1, "other.example")}});
  test::waitFor(ruleSet.onPoolUpdate(first));
  ASSERT_TRUE(pollUntil([&] { return runs(kLaneRuleSetSlot, "file", first.ruleSet->rawSha256); })) << status(kLaneRuleSetSlot).dump();
  EXPECT_EQ(blobRequests(first.ruleSet->path), 1u);
  EXPECT_FALSE(fetches("localhost"));
  const EntryLanesPlan second = publish({{"rules", rules(2, "localhost")}});
  test::waitFor(ruleSet.onPoolUpdate(second));
  ASSERT_TRUE(pollUntil([&] { return runs(kLaneRuleSetSlot, "file", second.ruleSet->rawSha256); })) << status(kLaneRuleSetSlot).dump();
  ASSERT_TRUE(pollUntil([&] { return reasons.of("lane_rule_set_ready").size() == 2; }));
  EXPECT_EQ(reasons.of("lane_rule_set_ready").back()["generation"], 2);
  EXPECT_TRUE(fetches("localhost")) << "without a reconnect";
  EXPECT_FALSE(fetches("127.0.0.1"));

  // An IP set: the next connect's plan names the stored file, and the core loads it; its
  // withdrawal reloads the empty inline set.
  const test::LogCapture log;
  const EntryLanesPlan addresses = publish({{"ip", {{"cidrs", {"127.0.0.1/32"}}}}});
  test::waitFor(ipSet.onPoolUpdate(addresses));
  const auto ipPlan = test::waitFor(ipSet.connectPlan(laneIpSetCapability(capabilities), std::string("A")));
  // No plan has three causes: no desired set in the record, no capability (an "unsupported"
  // reason) or a failed step (logged); the message shows which.
  ASSERT_TRUE(ipPlan) << testing::PrintToString(log.lines()) << (ipSet.state() ? ipSet.state()->toJsonText() : "no record")
                      << json(reasons.of("lane_rule_set_unsupported")).dump();
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(ipPlan->path); }));
  EXPECT_EQ(ipPlan->descriptor.rawSha256, addresses.ipRuleSet->rawSha256);
  test::waitFor(ipSet.commitAfterConnect(slot(kLaneIpSlot), *ipPlan));
  ASSERT_TRUE(pollUntil([&] { return runs(kLaneIpSlot, "file", addresses.ipRuleSet->rawSha256); })) << status(kLaneIpSlot).dump();
  EXPECT_TRUE(fetches("127.0.0.1"));
  test::waitFor(ipSet.onPoolUpdate(publish({{"ip", nullptr}})));
  ASSERT_TRUE(pollUntil([&] { return runs(kLaneIpSlot, "inline") && ipSet.statusSummary()["ip_state"] == "withdrawn"; }))
      << status(kLaneIpSlot).dump();
  EXPECT_FALSE(fetches("127.0.0.1"));

  // Bytes that are not what the digest names: refused before the disk, retried on schedule, and
  // the set in force keeps routing.
  const EntryLanesPlan corrupt = publish({{"rules", rules(3, "corrupt.example")}, {"fault", "wrong_bytes"}});
  test::waitFor(ruleSet.onPoolUpdate(corrupt));
  ASSERT_TRUE(test::waitUntil([&] { return reasons.of("lane_rule_set_download_failed").size() == 1; }));
  EXPECT_EQ(reasons.of("lane_rule_set_download_failed")[0]["retry_s"], 30);
  EXPECT_EQ(blobRequests(corrupt.ruleSet->path), 1u);
  clock.advance(29s);
  test::drainEvents();
  EXPECT_EQ(blobRequests(corrupt.ruleSet->path), 1u);
  clock.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return reasons.of("lane_rule_set_download_failed").size() == 2; }));
  EXPECT_EQ(reasons.of("lane_rule_set_download_failed")[1]["retry_s"], 120);
  EXPECT_EQ(blobRequests(corrupt.ruleSet->path), 2u);
  EXPECT_FALSE(fs::exists(ruleSet.store().artifactPath(corrupt.ruleSet->rawSha256)));
  for (const auto& file : fs::directory_iterator(dir.path() / "lane-rules"))
    EXPECT_EQ(file.path().filename().string().find(".tmp-"), std::string::npos) << file.path();
  EXPECT_TRUE(runs(kLaneRuleSetSlot, "file", second.ruleSet->rawSha256));
  EXPECT_TRUE(fetches("localhost"));
}

}  // namespace
}  // namespace kq
