/*
 * Checks the stored records of the two lane artefacts and the parser of the core's status text.
 * Two builders give one valid record each; the strictness tests change a fresh copy per case and
 * expect it to be read or refused with LaneStateInvalid. Further tests send records through their
 * text form and back, and copy them with some fields replaced. The status parser follows a looser
 * rule: a text member of the wrong type reads as absent and the rest is kept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/lanes/lane_ip_set_state.h"
#include "client/lanes/lane_rule_set_state.h"
#include "client/lanes/lane_state_json.h"
#include "client/lanes/rule_set_status.h"
#include "client/secure_storage/identity_text.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Each has the shape of a SHA-256 digest in lower-case hex. They differ so that a reader mixing up
// two digest fields would break the comparisons.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The size follows from the counts: 16 bytes, plus 8 for each v4 and 32 for each v6 range, here 16
// + 8 + 32 = 56. A case that changes a count has to change raw_bytes with it, or the size alone
// decides the result.
json ipRecord() {
  return json::parse(R"({"v":1,"desired":{"kind":"ip_set","raw_sha256":")" + kA + R"(","gz_sha256":")" + kB +
                     R"(","raw_bytes":56,"v4":1,"v6":1},"applied":null,"version":"7","confirmed_at":5})");
}

// Fills the optional parts too, such as a reason, an inline rule and the flap list, so that the
// cases below have something to spoil and the round trip has something to lose.
json ruleRecord() {
  return json::parse(R"({"v":1,"desired":{"kind":"rule_set","generation":3,"raw_sha256":")" + kA +
                     R"(","sha256":")" + kB + R"(","engine_bytes":10},"applied":{"kind":"embedded","digest":")" + kC +
                     R"(","ready_at":4,"reason":"fallback_failed"},"lkg":null,"version":null,"confirmed_at":5,)"
                     R"("inline_rules":[{"domain":"dl.example","match_kind":"suffix","ports":[80,443]}],)"
                     R"("hot_reload":true,"flap":{"reentries":[1,2]}})");
}

// One edit of a valid record and whether the reader must still accept it; the name is printed when
// the case fails.
struct Mutation {
  std::string name;
  std::function<void(json&)> change;
  bool valid;
};

template <typename State>
void expectMutations(const json& base, const std::vector<Mutation>& cases) {
  for (const auto& c : cases) {
    // Copied for every case, so no edit reaches the next one.
    json value = base;
    c.change(value);
    if (c.valid) {
      EXPECT_NO_THROW(State::fromJson(value)) << c.name;
    } else {
      // The exception type counts: an error thrown by the JSON library itself would fail the case,
      // so the reader has to check types before it converts.
      EXPECT_THROW(State::fromJson(value), LaneStateInvalid) << c.name;
    }
  }
}

// Types are not converted, even where the value would fit: 5.0 is refused as a time and 7 as a
// version. Members differ in what may be left out: version may be absent, applied may not.
TEST(LaneIpSetStateTest, TheReaderIsStrictAndRepairsNothing) {
  auto none = [](json& v) { v["desired"] = json{{"kind", "none"}}; };
  expectMutations<LaneIpSetState>(
      ipRecord(),
      {
          {"as written", [](json&) {}, true},
          {"not an object", [](json& v) { v = json::array(); }, false},
          {"v 2", [](json& v) { v["v"] = 2; }, false},
          {"v text", [](json& v) { v["v"] = "1"; }, false},
          {"unknown kind", [](json& v) { v["desired"]["kind"] = "cidr"; }, false},
          {"upper-case digest", [](json& v) { v["desired"]["raw_sha256"] = std::string(64, 'A'); }, false},
          {"raw_bytes off by one", [](json& v) { v["desired"]["raw_bytes"] = 57; }, false},
          {"v4 5120 needs 40976",
           [](json& v) {
             // The largest accepted count: 16 + 8 * 5120 = 40976.
             v["desired"]["v4"] = 5120;
             v["desired"]["v6"] = 0;
             v["desired"]["raw_bytes"] = 40976;
           },
           true},
          {"one v4 needs 24",
           [](json& v) {
             v["desired"]["v6"] = 0;
             v["desired"]["raw_bytes"] = 24;
           },
           true},
          {"more than 5120 ranges",
           [](json& v) {
             // The size is right for 5121 ranges (16 + 40968 = 40984), so only the limit on the
             // count can refuse this record.
             v["desired"]["v4"] = 5121;
             v["desired"]["v6"] = 0;
             v["desired"]["raw_bytes"] = 40984;
           },
           false},
          {"negative count",
           [](json& v) {
             // The size again agrees, 16 - 8 + 32 = 40, so the negative count has to be refused
             // for itself.
             v["desired"]["v4"] = -1;
             v["desired"]["raw_bytes"] = 40;
           },
           false},
          {"withdrawn_at beside none", [&](json& v) { none(v), v["desired"]["withdrawn_at"] = 1; }, true},
          {"withdrawn_at beside an IP set", [](json& v) { v["desired"]["withdrawn_at"] = 1; }, false},
          {"withdrawn_at null beside an IP set", [](json& v) { v["desired"]["withdrawn_at"] = nullptr; }, true},
          {"applied missing", [](json& v) { v.erase("applied"); }, false},
          {"applied none", [](json& v) { v["applied"] = json{{"kind", "none"}, {"ready_at", 3}}; }, true},
          {"applied without ready_at", [](json& v) { v["applied"] = json{{"kind", "none"}}; }, false},
          {"version absent", [](json& v) { v.erase("version"); }, true},
          {"version number", [](json& v) { v["version"] = 7; }, false},
          {"confirmed_at float", [](json& v) { v["confirmed_at"] = 5.0; }, false},
          {"other members ignored", [](json& v) { v["extra"] = json::object(); }, true},
      });
  // The table shows only that such a record is accepted; this shows that the time is also kept.
  json withdrawn = ipRecord();
  withdrawn["desired"] = json{{"kind", "none"}, {"withdrawn_at", 1}};
  EXPECT_EQ(LaneIpSetState::fromJson(withdrawn).withdrawnAt, 1);
}

TEST(LaneRuleSetStateTest, TheReaderIsStrictAndRepairsNothing) {
  // Replaces the whole desired object, so a case has to call it before it adds the withdrawal
  // members, or they would be lost.
  auto embedded = [](json& v) { v["desired"] = json{{"kind", "embedded"}, {"digest", kC}}; };
  expectMutations<LaneRuleSetState>(
      ruleRecord(),
      {
          {"as written", [](json&) {}, true},
          {"generation 0", [](json& v) { v["desired"]["generation"] = 0; }, false},
          {"engine_bytes negative", [](json& v) { v["desired"]["engine_bytes"] = -1; }, false},
          {"unknown kind", [](json& v) { v["desired"]["kind"] = "file"; }, false},
          {"withdrawn beside a rule set", [](json& v) { v["desired"]["withdrawn"] = true; }, false},
          {"withdrawn beside embedded",
           [&](json& v) {
             embedded(v);
             v["desired"]["withdrawn"] = true;
             v["desired"]["withdrawn_at"] = 9;
           },
           true},
          {"withdrawn text", [](json& v) { v["desired"]["withdrawn"] = "true"; }, false},
          {"withdrawn false with a text time",
           [&](json& v) {
             // The time is checked for its type even though withdrawn is false and the value would
             // not be used.
             embedded(v);
             v["desired"]["withdrawn"] = false;
             v["desired"]["withdrawn_at"] = "5";
           },
           false},
          {"lkg missing", [](json& v) { v.erase("lkg"); }, false},
          {"lkg embedded", [&](json& v) { v["lkg"] = json{{"kind", "embedded"}, {"digest", kC}, {"ready_at", 1}}; }, false},
          {"lkg rule set", [](json& v) { v["lkg"] = v["desired"], v["lkg"]["ready_at"] = 2; }, true},
          {"reason by its enum name", [](json& v) { v["applied"]["reason"] = "fallbackFailed"; }, false},
          {"reason shed", [](json& v) { v["applied"]["reason"] = "shed"; }, true},
          {"reason null", [](json& v) { v["applied"]["reason"] = nullptr; }, true},
          {"port 443.0", [](json& v) { v["inline_rules"][0]["ports"][1] = 443.0; }, false},
          {"port text", [](json& v) { v["inline_rules"][0]["ports"][1] = "443"; }, false},
          {"unknown match kind", [](json& v) { v["inline_rules"][0]["match_kind"] = "glob"; }, false},
          {"rules missing", [](json& v) { v.erase("inline_rules"); }, false},
          {"flap without reentries", [](json& v) { v["flap"] = json::object(); }, false},
          {"reentry text", [](json& v) { v["flap"]["reentries"][0] = "1"; }, false},
          {"hot_reload number", [](json& v) { v["hot_reload"] = 1; }, false},
      });
  // With a proper number the same record is read, but the time is dropped: without a withdrawal
  // there is no time of one.
  json withdrawnFalse = ruleRecord();
  withdrawnFalse["desired"] = json{{"kind", "embedded"}, {"digest", kC}, {"withdrawn", false}, {"withdrawn_at", 5}};
  const auto state = LaneRuleSetState::fromJson(withdrawnFalse);
  EXPECT_FALSE(state.desired.withdrawn);
  EXPECT_EQ(state.desired.withdrawnAt, std::nullopt);
}

// Reading, writing and reading again must give an equal record. The fields compared one by one
// guard against a value that both readings lose alike.
TEST(LaneArtifactStatesTest, RecordsRoundTripThroughOneCanonicalText) {
  const auto ip = LaneIpSetState::fromJson(ipRecord());
  EXPECT_EQ(LaneIpSetState::fromJson(json::parse(ip.toJsonText())), ip);
  const auto rules = LaneRuleSetState::fromJson(ruleRecord());
  const auto back = LaneRuleSetState::fromJson(json::parse(rules.toJsonText()));
  EXPECT_EQ(back, rules);
  EXPECT_EQ(back.applied->reason, LaneRuleSetAppliedReason::fallbackFailed);
  EXPECT_EQ(back.inlineRules, (std::vector<LaneDownloadRule>{{"dl.example", EntryDownloadMatchKind::suffix, {80, 443}}}));

  // Member order does not matter; the text is sorted and compact at every level.
  json reordered = json::object();
  // Held in a variable because the loop's two iterators must belong to the same object. The type
  // keeps members in the order of insertion, so walking backwards really gives another order.
  const json original = ipRecord();
  for (auto it = original.rbegin(); it != original.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(LaneIpSetState::fromJson(reordered).toJsonText(), ip.toJsonText());
  // Sorting reaches objects inside arrays, but the elements of an array keep their places, since
  // their order has meaning.
  EXPECT_EQ(canonicalJson(json::parse(R"({"b":[{"z":1,"a":2}],"a":{"d":null,"c":true}})")),
            R"({"a":{"c":true,"d":null},"b":[{"a":2,"z":1}]})");
}

// In copyWith an unset member keeps the old value, while one set to an empty optional clears it.
// Passing a plain std::nullopt would be easy to confuse with the first, so the cases spell out the
// inner type.
TEST(LaneArtifactStatesTest, CopiesTellAnUnsetFieldFromAClearedOne) {
  const auto ip = LaneIpSetState::fromJson(ipRecord());
  EXPECT_EQ(ip.copyWith({.confirmedAt = 9}).desired, ip.desired);
  const auto cleared = ip.copyWith({.desired = std::optional<LaneIpSetDescriptor>{}, .withdrawnAt = 3, .version = std::optional<std::string>{}});
  EXPECT_EQ(cleared.desired, std::nullopt);
  EXPECT_EQ(cleared.withdrawnAt, 3);
  EXPECT_EQ(cleared.version, std::nullopt);
  // Not named in the copy, so it still has the 5 of the record.
  EXPECT_EQ(cleared.confirmedAt, 5);

  const auto rules = LaneRuleSetState::fromJson(ruleRecord());
  const auto noApplied = rules.copyWith({.applied = std::optional<LaneRuleSetApplied>{}});
  EXPECT_EQ(noApplied.applied, std::nullopt);
  EXPECT_EQ(noApplied.inlineRules, rules.inlineRules);
  // Naming hotReload alone must leave applied as it was, not clear it.
  EXPECT_EQ(rules.copyWith({.hotReload = false}).applied, rules.applied);
}

// Text that is no JSON object gives no status at all, be it an array, cut off or empty. Inside an
// object, a wrong member costs only itself.
TEST(RuleSetStatusTest, MembersThatAreNotTextsReadAsAbsent) {
  EXPECT_EQ(RuleSetStatus::parse("[]"), std::nullopt);
  EXPECT_EQ(RuleSetStatus::parse("{"), std::nullopt);
  EXPECT_EQ(RuleSetStatus::parse(""), std::nullopt);
  const auto status = RuleSetStatus::parse(
      R"({"state":"failed","current_sha":5,"target_sha":null,"source":"file","last_error":"format",)"
      R"("last_error_reason":"open_failed","warnings":["slow",3],"build_ms":12})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->currentSha, std::nullopt);
  EXPECT_EQ(status->targetSha, std::nullopt);
  EXPECT_EQ(status->source, "file");
  // The number 3 is left out of the list and the text beside it stays.
  EXPECT_EQ(status->warnings, std::vector<std::string>{"slow"});
  // Members without a field of their own stay readable through raw.
  EXPECT_EQ(status->raw["build_ms"], 12);
  // True although last_error says "format", so the reason member is what counts here.
  EXPECT_TRUE(status->openFailed());
  EXPECT_FALSE(status->busy());
  struct Case {
    std::string state;
    bool ready, busy;
  };
  // A failed state is neither ready nor busy, and "READY" shows that the state is compared with
  // its exact case; an unknown state is neither as well.
  for (const Case& c : std::vector<Case>{{"ready", true, false}, {"pending", false, true}, {"building", false, true},
                                         {"failed", false, false}, {"READY", false, false}}) {
    const auto s = RuleSetStatus::parse(json{{"state", c.state}}.dump());
    EXPECT_EQ(s->ready(), c.ready) << c.state;
    EXPECT_EQ(s->busy(), c.busy) << c.state;
  }
}

}  // namespace
}  // namespace kq
