/*
 * Checks the parse, the pool split and the cache form of the lanes document, starting from one
 * small valid document that the tests alter before parsing. A document-level fault shows as a
 * reason string from the parse, a pool-level fault as a code in memberErrors or in the split.
 * Where a document is expected, std::get throws on a reason string, so an unexpected rejection
 * fails the test.
 */
#include "client/lanes/lanes_document.h"

#include <gtest/gtest.h>

#include <functional>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The descending ports, the blanks around the first address and its empty label exercise sorting,
// trimming and the unlabelled lane.
Json lanes() {
  return Json::parse(R"({
    "v": 1,
    "types": [{"id": "d1", "kind": "dedicated", "fallback": "p1"}, {"id": "p1", "kind": "public", "fallback": "d1"}],
    "unlabelled": "d1",
    "download_rules": [{"domain": "dl.example.com", "match_kind": "exact", "ports": [443, 80]}],
    "members": {"pool-a": [{"a": " 203.0.113.1 ", "p": 443, "l": ""}, {"a": "203.0.113.2", "p": 443, "l": "p1"}]}
  })");
}

// An accepted document gives the empty string, so table rows that must pass carry "" as their
// reason.
std::string reasonOf(const Json& doc) {
  const auto parsed = parseLanesDocument(doc);
  if (const auto* reason = std::get_if<std::string>(&parsed)) return *reason;
  return "";
}

std::vector<EntryAddress> poolA(bool publicProbeOnly = false) {
  return {{"203.0.113.1", 443, 10, false}, {"203.0.113.2", 443, 5, publicProbeOnly}};
}

TEST(LanesDocumentTest, DocumentLevelRejections) {
  using Change = std::function<void(Json&)>;
  const struct {
    const char* what;
    Change change;
    const char* reason;
  } cases[] = {
      {"valid", [](Json&) {}, ""},
      {"not an object", [](Json& d) { d = Json::array(); }, "lanes_shape_invalid"},
      {"v 2", [](Json& d) { d["v"] = 2; }, "lanes_version_unknown"},
      {"v text", [](Json& d) { d["v"] = "1"; }, "lanes_version_unknown"},
      {"v 1.5", [](Json& d) { d["v"] = 1.5; }, "lanes_version_unknown"},
      {"no types", [](Json& d) { d["types"] = Json::array(); }, "lanes_types_invalid"},
      {"fallback of the same kind", [](Json& d) { d["types"][0]["fallback"] = "d1"; }, "lanes_types_invalid"},
      {"repeated id", [](Json& d) { d["types"].push_back(d["types"][0]); }, "lanes_types_invalid"},
      {"upper-case id", [](Json& d) { d["types"][0]["id"] = "D1"; }, "lanes_types_invalid"},
      {"unlabelled public", [](Json& d) { d["unlabelled"] = "p1"; }, "lanes_unlabelled_invalid"},
      {"unlabelled unknown", [](Json& d) { d["unlabelled"] = "x"; }, "lanes_unlabelled_invalid"},
      {"empty rules", [](Json& d) { d["download_rules"] = Json::array(); }, ""},
      {"65 rules", [](Json& d) {
         d["download_rules"] = Json::array();
         // Each of the 65 rules is valid alone, so only the count, one above the limit of 64, can
         // cause the rejection.
         for (int i = 0; i < 65; ++i)
           d["download_rules"].push_back({{"domain", "h" + std::to_string(i) + ".test"}, {"match_kind", "suffix"}, {"ports", {443}}});
       }, "lanes_rules_invalid"},
      {"fifth regex", [](Json& d) {
         // The exact rule already in the document does not count towards the regex limit; the last
         // of these five is the first one over it.
         for (int i = 0; i < 5; ++i) d["download_rules"].push_back({{"domain", "^a$"}, {"match_kind", "regex"}, {"ports", {443}}});
       }, "lanes_rules_invalid"},
      {"rejected regex", [](Json& d) { d["download_rules"][0] = {{"domain", "^a.b$"}, {"match_kind", "regex"}, {"ports", {443}}}; }, "lanes_rules_invalid"},
      {"ports 80 80", [](Json& d) { d["download_rules"][0]["ports"] = {80, 80}; }, "lanes_rules_invalid"},
      {"port 8080", [](Json& d) { d["download_rules"][0]["ports"] = {8080}; }, "lanes_rules_invalid"},
      {"no ports", [](Json& d) { d["download_rules"][0]["ports"] = Json::array(); }, "lanes_rules_invalid"},
      {"upper-case domain", [](Json& d) { d["download_rules"][0]["domain"] = "DL.example.com"; }, "lanes_rules_invalid"},
      {"ipv4 literal", [](Json& d) { d["download_rules"][0]["domain"] = "10.0.0.1"; }, "lanes_rules_invalid"},
      {"leading zero passes as a host", [](Json& d) { d["download_rules"][0]["domain"] = "10.0.0.01"; }, ""},
      {"octet above 255 passes as a host", [](Json& d) { d["download_rules"][0]["domain"] = "10.0.0.256"; }, ""},
      {"doubled dot", [](Json& d) { d["download_rules"][0]["domain"] = "a..b"; }, "lanes_rules_invalid"},
      {"members not an object", [](Json& d) { d["members"] = Json::array(); }, "lanes_shape_invalid"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that changes do not add up.
    Json doc = lanes();
    c.change(doc);
    EXPECT_EQ(reasonOf(doc), c.reason) << c.what;
  }
}

TEST(LanesDocumentTest, SplitsAPoolByLaneKind) {
  const auto doc = std::get<LanesDocument>(parseLanesDocument(lanes()));
  EXPECT_EQ(doc.downloadRules.at(0).ports, (std::vector<int>{80, 443}));
  const auto split = doc.splitPool("pool-a", poolA());
  ASSERT_TRUE(split && split->valid());
  ASSERT_EQ(split->dedicated.size(), 1u);
  EXPECT_EQ(split->dedicated[0].addr, "203.0.113.1");  // the unlabelled member went to the dedicated lane
  EXPECT_EQ(split->public_.at(0).addr, "203.0.113.2");
  // A pool the document does not mention gives no split at all, which differs from a split that
  // carries a reason.
  EXPECT_FALSE(doc.splitPool("pool-b", poolA()));
  EXPECT_EQ(doc.splitPool("pool-a", poolA(true))->reason, "lanes_single_kind");
  // One member against two in the document fails on the count. The next check keeps the count at
  // two and fails on looking up 203.0.113.9.
  EXPECT_EQ(doc.splitPool("pool-a", {poolA()[0]})->reason, "lanes_members_mismatch");
  EXPECT_EQ(doc.splitPool("pool-a", {poolA()[0], {"203.0.113.9", 443, 1, false}})->reason, "lanes_members_mismatch");
}

TEST(LanesDocumentTest, PoolErrorsStayWithTheirPoolAndSurviveTheCacheForm) {
  Json raw = lanes();
  // The first member is good and the second names no known type, so the error arises after the
  // pool is partly filled.
  raw["members"]["pool-u"] = Json::parse(R"([{"a": "e1", "p": 1, "l": "d1"}, {"a": "e2", "p": 1, "l": "nope"}])");
  // The lanes differ but the key "e1|1" is the same, which makes the second entry a duplicate.
  raw["members"]["pool-m"] = Json::parse(R"([{"a": "e1", "p": 1, "l": "d1"}, {"a": "e1", "p": 1, "l": "p1"}])");
  // An empty array is a well-formed list, so the "#" in the key alone causes the error.
  raw["members"]["x#y"] = Json::array();
  raw["hot_reload"] = 0;
  const auto doc = std::get<LanesDocument>(parseLanesDocument(raw));
  EXPECT_EQ(doc.memberErrors.at("pool-u"), "lanes_member_lane_unknown");
  EXPECT_EQ(doc.memberErrors.at("pool-m"), "lanes_members_mismatch");
  EXPECT_EQ(doc.memberErrors.at("x#y"), "lanes_members_mismatch");
  // Three faulty neighbours leave this pool usable.
  EXPECT_TRUE(doc.splitPool("pool-a", poolA())->valid());
  EXPECT_FALSE(doc.hotReload);

  const Json cached = doc.toJson();
  // The good member e1 is gone: only the one that caused the error is written.
  EXPECT_EQ(cached["members"]["pool-u"], Json::parse(R"([{"a": "e2", "p": 1, "l": "nope"}])"));
  EXPECT_TRUE(cached["members"]["pool-m"].is_null());
  EXPECT_EQ(cached["members"]["pool-a"][0]["a"], "203.0.113.1");
  const auto again = std::get<LanesDocument>(parseLanesDocument(cached));
  // pool-m and x#y come back from null, which is not an array and so gives the mismatch code
  // again; pool-u fails again on its unknown lane.
  EXPECT_EQ(again.memberErrors, doc.memberErrors);
  EXPECT_EQ(again.downloadRules, doc.downloadRules);
  EXPECT_FALSE(again.hotReload);
  // The cached list holds trimmed addresses and resolved lanes, and these still match the same
  // pool members.
  EXPECT_TRUE(again.splitPool("pool-a", poolA())->valid());
}

TEST(LanesDocumentTest, HotReloadOffOnlyForNumericZero) {
  // false and "0" are not numbers, so neither counts as zero.
  for (const auto& [value, expected] : std::vector<std::pair<Json, bool>>{{0, false}, {0.0, false}, {false, true}, {"0", true}, {1, true}}) {
    Json raw = lanes();
    raw["hot_reload"] = value;
    EXPECT_EQ(std::get<LanesDocument>(parseLanesDocument(raw)).hotReload, expected) << value.dump();
  }
}

TEST(LanesDocumentTest, DescriptorsAreReadOnlyWhenAccepted) {
  Json raw = lanes();
  raw["rule_set"] = Json{{"format", "bad"}};
  // Both parses read the same JSON and differ only in the accept flag. Without it the descriptor
  // is not looked at, so even a bad one sets no flag.
  const auto ignored = std::get<LanesDocument>(parseLanesDocument(raw));
  EXPECT_FALSE(ignored.ruleSetInvalid);
  // std::get succeeds here, which shows that a bad descriptor leaves the rest of the document
  // accepted.
  const auto accepted = std::get<LanesDocument>(parseLanesDocument(raw, true));
  EXPECT_TRUE(accepted.ruleSetInvalid);
  EXPECT_FALSE(accepted.ruleSet);
}

}  // namespace
}  // namespace kq
