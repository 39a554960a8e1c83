/*
 * Checks which documents the snapshot parse accepts, what it filters and how it orders members,
 * the lane reasons it reports, the round trip through the cache form, host lookups and the lane
 * rules digest. The tests start from one small valid document and change single parts of it, so a
 * failure points to the changed part. Tests that look at reasons use a fixture with its own
 * recorder, while others switch the recording off.
 */
#include "client/lanes/entry_pool_snapshot.h"

#include <gtest/gtest.h>

#include "client/lanes/lane_rules_digest.h"
#include "client/lanes/testing/recorded_lane_reasons.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// With recording off, a parse does not touch the process-wide EntryLanes instance, which it would
// otherwise use when no recorder is given.
EntryPoolParseOptions quiet() {
  EntryPoolParseOptions options;
  options.recordReasons = false;
  return options;
}

const EntryPoolSnapshot::Time kNow = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 0s;

// Priority and port are Json rather than int so that tests can pass text, fractions and
// out-of-range numbers.
Json poolMember(const std::string& addr, Json priority, Json port = 443) {
  return Json{{"addr", addr}, {"port", port}, {"priority", priority}};
}

// The JSON library reads a braced list as an object when each element is a pair that starts with a
// string, and as an array otherwise. That makes pools and hosts objects and the three members of
// p1 a list. e2 and e3 share a priority to show how ties are ordered.
Json document() {
  return Json{{"version", "v1"},
              {"pools", {{"p1", {poolMember("e1", 10), poolMember("e2", 50), poolMember("e3", 50)}}}},
              {"hosts", {{"origin.example", "p1"}}}};
}

struct SnapshotParseTest : ::testing::Test {
  test::RecordedLaneReasons recorded;
  SharedEntryPoolSnapshot parse(const Json& doc, EntryPoolParseOptions options = {}) {
    // Replaces whatever recorder the caller's options hold, so reasons from this fixture always
    // land in recorded.
    options.reasons = &recorded.reasons;
    return parseEntryPoolSnapshot(doc, kNow, options);
  }
};

TEST_F(SnapshotParseTest, DocumentRejections) {
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    bool accepted;
  } cases[] = {
      {"valid", [](Json&) {}, true},
      {"numeric version", [](Json& d) { d["version"] = 42; }, true},
      {"blank version", [](Json& d) { d["version"] = "  "; }, false},
      {"long version", [](Json& d) { d["version"] = std::string(129, 'v'); }, false},
      {"no version", [](Json& d) { d.erase("version"); }, false},
      {"pools a list", [](Json& d) { d["pools"] = Json::array(); }, false},
      {"hosts missing", [](Json& d) { d.erase("hosts"); }, false},
      {"truncated text", [](Json& d) { d["ext"] = {{"truncated", "yes"}}; }, false},
      {"ext absent", [](Json& d) { d.erase("ext"); }, true},
      {"257 pools", [](Json& d) {
         // Together with p1 from the base document this makes 258 pools, above the normal limit of
         // 256.
         for (int i = 0; i < 257; ++i) d["pools"]["x" + std::to_string(i)] = Json::array({poolMember("e", 1)});
       }, false},
  };
  for (const auto& c : cases) {
    Json doc = document();
    c.change(doc);
    EXPECT_EQ(parse(doc) != nullptr, c.accepted) << c.what;
  }
  Json many = document();
  for (int i = 0; i < 257; ++i) many["pools"]["x" + std::to_string(i)] = Json::array({poolMember("e", 1)});
  EntryPoolParseOptions large;
  large.largeLimits = true;
  // The same number of pools passes with the large limits, so the refusal above came from the
  // count and not from the pools themselves.
  EXPECT_TRUE(parse(many, large));
  Json numeric = document();
  numeric["version"] = 42;
  EXPECT_EQ(parse(numeric)->version, "42");
}

TEST_F(SnapshotParseTest, MembersAreFilteredAndOrderedByPriority) {
  Json doc = document();
  Json big = Json::array();
  // Seventeen entries are one above the limit for a pool, so "big" disappears although each entry
  // is valid by itself.
  for (int i = 0; i < 17; ++i) big.push_back(poolMember("b" + std::to_string(i), 1));
  doc["pools"]["big"] = big;
  doc["pools"]["nopriority"] = Json::array({Json{{"addr", "n"}, {"port", 1}}});
  // Text "443" and 443.9 are both read as 443 and 0 is kept, while 65536 is dropped; three of the
  // four members remain.
  doc["pools"]["ports"] = Json::array({poolMember("t", 1, "443"), poolMember("r", 1, 443.9), poolMember("z", 1, 0), poolMember("o", 1, 65536)});
  // Only the first host survives, trimmed and in lower case. The second names the dropped pool
  // "big" and the third has a null pool.
  doc["hosts"] = {{" Origin.EXAMPLE ", "p1"}, {"skipped.example", "big"}, {"null.example", nullptr}};
  const auto snapshot = parse(doc);
  ASSERT_TRUE(snapshot);
  std::vector<std::string> order;
  for (const auto& m : *snapshot->membersOf("p1")) order.push_back(m.addr);
  EXPECT_EQ(order, (std::vector<std::string>{"e2", "e3", "e1"}));
  EXPECT_FALSE(snapshot->hasPool("big"));
  EXPECT_FALSE(snapshot->hasPool("nopriority"));
  std::vector<int> ports;
  for (const auto& m : *snapshot->membersOf("ports")) ports.push_back(m.port);
  EXPECT_EQ(ports, (std::vector<int>{443, 443, 0}));
  ASSERT_EQ(snapshot->hosts.size(), 1u);
  EXPECT_EQ(snapshot->hosts[0].first, "origin.example");
}

TEST_F(SnapshotParseTest, LaneReasonsAreRecordedPerPool) {
  Json doc = document();
  // The lanes part names "gone", which is not among the pools, and labels only e1 of the three
  // members of p1, so each pool gives a different reason.
  doc["ext"] = {{"lanes", Json::parse(R"({"v": 1, "unlabelled": "d", "download_rules": [],
      "types": [{"id": "d", "kind": "dedicated", "fallback": "p"}, {"id": "p", "kind": "public", "fallback": "d"}],
      "members": {"gone": [], "p1": [{"a": "e1", "p": 443, "l": "d"}]}})")}};
  const auto snapshot = parse(doc);
  ASSERT_TRUE(snapshot && snapshot->lanes);
  EXPECT_TRUE(recorded.journalled("lanes_pool_unknown pool=gone"));
  EXPECT_TRUE(recorded.journalled("lanes_members_mismatch pool=p1"));

  Json bad = document();
  // Version 2 of the lanes part is refused, yet the snapshot itself must still be built. The
  // reason belongs to no pool, which the journal shows as "-".
  bad["ext"] = {{"lanes", {{"v", 2}}}};
  const auto withoutLanes = parse(bad);
  ASSERT_TRUE(withoutLanes);
  EXPECT_FALSE(withoutLanes->lanes);
  EXPECT_TRUE(recorded.journalled("lanes_version_unknown pool=-"));
}

TEST_F(SnapshotParseTest, CacheFormRoundTripsInMilliseconds) {
  Json doc = document();
  doc["probe"] = {{"backoff_ms", {1000, 2000}}, {"failback_successes", 2}, {"dwell_ms", 0}};
  doc["ext"] = {{"truncated", true}};
  // The 1234567 microseconds are stored as 1234 ms, so the restored time lacks the last 567
  // microseconds.
  const auto snapshot = parseEntryPoolSnapshot(doc, kNow + 1234567us, quiet());
  const Json cached = snapshot->toJson();
  EXPECT_EQ(cached["fetched_at"], std::chrono::duration_cast<std::chrono::milliseconds>((kNow + 1234ms).time_since_epoch()).count());
  EXPECT_EQ(cached["lanes_schema"], 1);
  const auto restored = EntryPoolSnapshot::fromCache(cached);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->fetchedAt, kNow + 1234ms);
  EXPECT_EQ(restored->policy.backoffMs, (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_TRUE(restored->truncated);
  EXPECT_TRUE(restored->lanesSchemaCurrent);
  Json preSchema = cached;
  // A cached form without the schema mark must still restore, but flagged as not current.
  preSchema.erase("lanes_schema");
  EXPECT_FALSE(EntryPoolSnapshot::fromCache(preSchema)->lanesSchemaCurrent);
  Json far = cached;
  // The largest 64-bit value lies beyond the accepted range and must throw rather than give an
  // empty result.
  far["fetched_at"] = 9223372036854775807LL;
  EXPECT_THROW(EntryPoolSnapshot::fromCache(far), std::exception);
}

TEST(EntryPoolSnapshotTest, StaleAfterSevenDaysAndLookups) {
  Json doc = document();
  doc["hosts"] = {{"[2001:db8::1]:443", "p1"}, {"bare.example", "p1"}};
  const auto snapshot = parseEntryPoolSnapshot(doc, kNow, quiet());
  // Exactly 604800 s is still fresh because the comparison is strict; one second more is stale.
  EXPECT_FALSE(snapshot->isStale(kNow + 604800s));
  EXPECT_TRUE(snapshot->isStale(kNow + 604801s));
  // The host loses its brackets and upper case, then gets brackets again when the port is joined
  // on, and so matches the stored key.
  EXPECT_EQ(snapshot->endpointKeyFor("[2001:DB8::1]", 443), "[2001:db8::1]:443");
  // Neither the form with port 8443 nor the bare address is a key, so the entry for port 443 does
  // not serve other ports.
  EXPECT_FALSE(snapshot->endpointKeyFor("2001:db8::1", 8443));
  // The stored host has no port, so any port falls back to it.
  EXPECT_EQ(snapshot->poolIdFor("BARE.example", 1), "p1");
  EXPECT_FALSE(snapshot->poolIdFor(std::string(256, 'a'), 1));
  EXPECT_FALSE(snapshot->poolIdFor("a b", 1));
}

TEST(LaneRulesDigestTest, IndependentOfOrderAndRepeatedPorts) {
  using K = EntryDownloadMatchKind;
  const std::vector<LaneDownloadRule> a{{"a.test", K::exact, {80, 443}}, {"b.test", K::suffix, {443}}};
  // The same rules as in a, with the order of rules and ports reversed and port 80 repeated.
  const std::vector<LaneDownloadRule> b{{"b.test", K::suffix, {443}}, {"a.test", K::exact, {443, 80, 80}}};
  EXPECT_EQ(laneRulesDigest(a), laneRulesDigest(b));
  // Upper case in a host does change the digest, so the digest does not fold case itself.
  EXPECT_NE(laneRulesDigest(a), laneRulesDigest({{"A.test", K::exact, {80, 443}}, {"b.test", K::suffix, {443}}}));
  EXPECT_EQ(laneRulesDigest({}), "b4c7e55e16f879fa9cb2b53427a059f92dc7b63dbde755607c5792407ec6abb0");  // "lrd1\n" alone
}

TEST(LaneRulesDigestTest, PlanOfASnapshotWithoutLanes) {
  const auto snapshot = parseEntryPoolSnapshot(document(), kNow, quiet());
  // A snapshot without lanes still yields a usable plan: no digest and no rules, but hot reload
  // stays on and the version is carried over.
  const auto plan = EntryLanesPlan::fromSnapshot(*snapshot, "timer", "scope");
  EXPECT_FALSE(plan.rulesDigest);
  EXPECT_TRUE(plan.downloadRules.empty());
  EXPECT_TRUE(plan.hotReload);
  EXPECT_TRUE(plan.carriesSnapshot);
  EXPECT_EQ(plan.snapshotVersion, "v1");
}

}  // namespace
}  // namespace kq
