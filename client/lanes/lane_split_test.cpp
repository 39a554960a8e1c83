/*
 * Runs the split decision against a real EntryPool that a fixture fills from a scripted panel
 * answer. The main fixture starts with a ready pool and inputs that meet every condition, so each
 * test changes just what it is about. The remaining tests cover the probe entry, the expiry of
 * failures and the reading of the core's capability object.
 */
#include "client/lanes/lane_split.h"

#include <gtest/gtest.h>

#include "client/lanes/testing/entry_pool_fixture.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using F = test::EntryPoolFixture;

// Pool p1 has two dedicated members and a single public one, so one failure can exhaust the public
// lane while the dedicated lane takes two. One of the two download rules is a regex, which the
// plan's regex count of 1 rests on.
Json lanesDocument() {
  return Json::parse(R"({"v": 1, "unlabelled": "d",
    "types": [{"id": "d", "kind": "dedicated", "fallback": "p"}, {"id": "p", "kind": "public", "fallback": "d"}],
    "download_rules": [{"domain": "dl.example", "match_kind": "suffix", "ports": [443]},
                       {"domain": "^a$", "match_kind": "regex", "ports": [443]}],
    "members": {"p1": [{"a": "d1", "p": 443, "l": "d"}, {"a": "d2", "p": 443, "l": "d"}, {"a": "pub", "p": 443, "l": "p"}]}})");
}

struct LaneSplitTest : ::testing::Test, test::EntryPoolFixture {
  ServerNode node{"origin.example", "n", 443, "vmess", Json::object(), "u"};
  LaneSplitInputs inputs;

  void SetUp() override {
    Json answer = poolAnswer("v1", {member("d1", 30), member("d2", 20), member("pub", 10)});
    answer["ext"] = {{"lanes", lanesDocument()}};
    // The answer is captured by value, since the callback outlives this function's local variable.
    panel.answer = [answer](const std::string&, const Json&) { return answer; };
    // The pool has to be refreshed before a test body runs; without a snapshot the readiness would
    // carry no reason.
    run(pool.refresh("timer"));
    inputs.capability = LaneSplitCapability{4, "proxy"};
    inputs.laneSwapBound = true;
    inputs.routingRegexSupported = true;
  }
  // Takes the same two steps as a connect: readiness from the pool, then the plan from readiness
  // and inputs.
  LaneSplitDecision decide(const ServerNode& n) { return laneSplitPlan(inputs, n, laneSplitReadiness(pool, n, lanes.reasons), lanes.reasons); }
};

// The first member of each lane is chosen, d1 and pub. Only pinning the two nodes turns p1 into a
// split pool, after which the pool itself names pub as the public lane's entry.
TEST_F(LaneSplitTest, ReadyPoolSplitsOntoBothLanes) {
  const auto decision = decide(node);
  ASSERT_EQ(decision.reason, "split_on");
  EXPECT_EQ(decision.dedicatedNode->server(), "d1");
  EXPECT_EQ(decision.plan->node.server(), "pub");
  EXPECT_EQ(decision.plan->downloadRegexCount, 1);
  EXPECT_TRUE(pool.pinLaneEntries(node, *decision.dedicatedNode, decision.plan->node));
  EXPECT_TRUE(pool.isLaneSplitPool("p1"));
  EXPECT_EQ(pool.laneEntryOf("p1", EntryLaneKind::public_)->addr, "pub");
}

TEST(LaneSplitProbeEntryTest, ProbesUseTheDedicatedLaneWhereTheNodeCanSplit) {
  test::EntryPoolFixture f;
  // Here pub is the active entry, unlike in the fixture above, so the dedicated entry and the
  // active one differ and the expectations can tell them apart.
  Json answer = F::poolAnswer("v1", {F::member("pub", 30), F::member("d1", 20), F::member("d2", 10)});
  Json lanes = lanesDocument();
  lanes["members"]["p1"] = Json::parse(R"([{"a": "d1", "p": 443, "l": "d"}, {"a": "d2", "p": 443, "l": "d"},
                                             {"a": "pub", "p": 443, "l": "p"}])");
  answer["ext"] = {{"lanes", lanes}};
  f.panel.answer = [answer](const std::string&, const Json&) { return answer; };
  f.run(f.pool.refresh("timer"));
  const ServerNode vmess("origin.example", "n", 443, "vmess", Json::object(), "u");
  const ServerNode tuic("origin.example", "n", 443, "tuic", Json::object(), "u");
  const ServerNode elsewhere("other.example", "n", 443, "vmess", Json::object(), "u");
  EXPECT_EQ(probeEntryForNode(f.pool, vmess)->addr, "d1");
  // tuic is not among the protocols that can split, so it gets the active entry although a
  // dedicated one exists.
  EXPECT_EQ(probeEntryForNode(f.pool, tuic)->addr, "pub");
  EXPECT_FALSE(probeEntryForNode(f.pool, elsewhere));
  // The public lane's only member failed: no split is possible, the active entry serves.
  EntryAttemptReport failed(vmess, "connect_failed");
  failed.connectFailure = EntryFailureDiagnosis{"connect", "refused", "path"};
  f.pool.recordAttempt(failed);
  EXPECT_FALSE(f.pool.dedicatedEntryForNode(vmess));
  // The same address as before, reached another way: there is no dedicated entry to offer now, and
  // d1 has become the active one.
  EXPECT_EQ(probeEntryForNode(f.pool, vmess)->addr, "d1");
  EXPECT_EQ(f.pool.activeEntryForNode(vmess)->addr, "d1");
}

// The first four cases also break a condition that is checked later, so the expected code proves
// the order and not just the check. The chain case, for instance, also drops the capability and
// must still give disabled_chain. The last case shows that missing regex support does not prevent
// a split.
TEST_F(LaneSplitTest, RefusalsInTheirOrder) {
  const struct {
    const char* what;
    std::function<void(LaneSplitInputs&)> change;
    const char* protocol;
    const char* reason;
  } cases[] = {
      {"chain", [](LaneSplitInputs& i) { i.chainActive = true; i.capability.reset(); }, "vmess", "disabled_chain"},
      {"protocol", [](LaneSplitInputs& i) { i.routingRegexSupported.reset(); }, "tuic", "disabled_protocol"},
      {"routing capability", [](LaneSplitInputs& i) { i.routingRegexSupported.reset(); i.capability.reset(); }, "vmess", "disabled_routing_capability"},
      {"lane capability", [](LaneSplitInputs& i) { i.capability.reset(); i.laneSwapBound = false; }, "vmess", "disabled_lane_capability"},
      {"swap unbound", [](LaneSplitInputs& i) { i.laneSwapBound = false; }, "vmess", "lane_capability_inconsistent"},
      {"tun bypass", [](LaneSplitInputs& i) { i.tunBypassCheck = [](const ServerNode&) { return false; }; }, "vmess", "disabled_tun_bypass"},
      {"regex off still splits", [](LaneSplitInputs& i) { i.routingRegexSupported = false; }, "vmess", "split_on"},
  };
  for (const auto& c : cases) {
    // Each change is undone after its case; otherwise an earlier obstacle would hide the later
    // ones.
    LaneSplitInputs saved = inputs;
    c.change(inputs);
    const ServerNode n("origin.example", "n", 443, c.protocol, Json::object(), "u");
    EXPECT_EQ(decide(n).reason, c.reason) << c.what;
    inputs = saved;
  }
}

TEST_F(LaneSplitTest, ReadinessFollowsRecentFailures) {
  EntryAttemptReport failed(node, "connect_failed");
  failed.connectFailure = EntryFailureDiagnosis{"connect", "refused", "path"};
  // Two failed attempts take out both dedicated members, leaving only the public lane with an
  // entry.
  pool.recordAttempt(failed);
  pool.recordAttempt(failed);
  EXPECT_EQ(laneSplitReadiness(pool, node, lanes.reasons).reason, "dedicated_exhausted_single_public");
  // At exactly ten minutes the failures still count; one second later they have expired and both
  // lanes are usable again.
  clock.advance(10min);
  EXPECT_EQ(laneSplitReadiness(pool, node, lanes.reasons).reason, "dedicated_exhausted_single_public");
  clock.advance(1s);
  EXPECT_EQ(laneSplitReadiness(pool, node, lanes.reasons).reason, "split_ready");
  // Its host matches no pool, so there is no reason at all, which differs from a pool that is not
  // ready.
  const ServerNode outside("elsewhere.example", "n", 443, "vmess", Json::object(), "u");
  EXPECT_EQ(laneSplitReadiness(pool, outside, lanes.reasons).reason, std::nullopt);
}

TEST(LaneSplitCapabilityTest, ReadsTheCoreEntry) {
  EXPECT_FALSE(laneSplitCapability(Json::object()));
  EXPECT_FALSE(laneSplitCapability(Json{{"lane_split", {{"schema_version", 2}}}}));
  EXPECT_FALSE(laneSplitCapability(Json{{"lane_split", {{"schema_version", 1}, {"installed_proxy_tag", "direct"}}}}));
  // An empty tag and a missing ABI are not errors: the defaults 4 and "proxy" stand.
  const auto capability = laneSplitCapability(Json{{"lane_split", {{"schema_version", 1}, {"installed_proxy_tag", ""}}}});
  ASSERT_TRUE(capability);
  EXPECT_EQ(capability->abi, 4);
  EXPECT_EQ(capability->installedProxyTag, "proxy");
}

}  // namespace
}  // namespace kq
