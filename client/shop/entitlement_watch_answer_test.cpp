/*
 * Checks the strict parsing of watch answers and capability entries, and the bounds on the poll's
 * parameters. The tables start from a valid document and change one thing at a time, so a failing
 * row points at the rule that broke. The answer table asks after cursor 5 throughout, which is
 * what makes 4 a step back, 5 no news, 6 a single step and 8 a coalesced one.
 */
#include "client/shop/entitlement_watch_answer.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The snapshot flag is copied from `changed`, so a row that needs the two to differ has to
// override it through with().
Json answer(std::int64_t generation, bool changed, bool coalesced, const char* state = "active") {
  return Json{{"schema_version", 1},     {"changed", changed},         {"generation", generation},
              {"coalesced", coalesced},  {"access_state", state},      {"reason_code", nullptr},
              {"snapshot_required", changed}};
}

// Takes the base by value, so a shared document such as `good` keeps its fields from row to row.
Json with(Json base, const char* key, Json value) {
  base[key] = std::move(value);
  return base;
}

Json without(Json base, const char* key) {
  base.erase(key);
  return base;
}

TEST(EntitlementWatchAnswerTest, AnswersAreCheckedAgainstTheCursorTheyWereAskedAfter) {
  struct Case {
    const char* name;
    Json data;
    bool valid;
  };
  // The pairs of rows around 6 and 8 pin the coalesced rule from both sides: a gap of 1 must not
  // claim it, and a gap of 3 must.
  const Case cases[] = {
      {"one step", answer(6, true, false), true},
      {"one step claimed coalesced", answer(6, true, true), false},
      {"three steps coalesced", answer(8, true, true), true},
      {"three steps not coalesced", answer(8, true, false), false},
      {"the empty answer", answer(5, false, false), true},
      {"empty but coalesced", answer(5, false, true), false},
      {"behind the cursor", answer(4, false, false), false},
      {"newer but unchanged", answer(6, false, false), false},
      {"changed without a newer generation", answer(5, true, false), false},
      {"snapshot flag off a change", with(answer(6, true, false), "snapshot_required", false), false},
      {"snapshot flag on no change", with(answer(5, false, false), "snapshot_required", true), false},
      {"schema 2", with(answer(6, true, false), "schema_version", 2), false},
      {"no schema", without(answer(6, true, false), "schema_version"), false},
      {"generation with a fraction", with(answer(6, true, false), "generation", 6.5), false},
      {"generation as a float", with(answer(6, true, false), "generation", 6.0), false},
      {"generation as text", with(answer(6, true, false), "generation", "6"), false},
      {"changed as a number", with(answer(6, true, false), "changed", 1), false},
      {"upper-case state", answer(6, true, false, "OVER_QUOTA"), false},
      {"unknown state", answer(6, true, false, "suspended"), false},
      {"state missing", without(answer(6, true, false), "access_state"), false},
      {"reason absent", without(answer(6, true, false), "reason_code"), true},
      {"reason a number", with(answer(6, true, false), "reason_code", 3), false},
      {"a list", Json::array({answer(6, true, false)}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(readWatchAnswer(c.data, 5).has_value(), c.valid) << c.name;
}

TEST(EntitlementWatchAnswerTest, ARecordCarriesTheStateByItsWireTextAndTheReason) {
  // From 5 to 9 is a gap of 4, so the answer has to be marked coalesced to be read at all.
  const auto record = readWatchAnswer(with(answer(9, true, true, "over_quota"), "reason_code", "R"), 5);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (EntitlementWatchRecord{true, 9, EntitlementAccessState::overQuota, "R", true}));
  // Generation 0 after cursor 0 is valid: zero is an ordinary generation, and just negative ones
  // are refused.
  EXPECT_EQ(readWatchAnswer(answer(0, false, false), 0)->accessState, EntitlementAccessState::active);
}

Json caps(Json entry) { return Json{{"entitlement_watch", std::move(entry)}}; }

TEST(EntitlementWatchAnswerTest, OnlyTheExactCapsEntryTurnsTheWatchOn) {
  // The one accepted entry; the rejected rows below differ from it in a wait, the transport, the
  // schema or the shape.
  const Json good{{"schema_version", 1}, {"transport", "long_poll"}, {"default_wait_ms", 12000}, {"max_wait_ms", 15000}};
  struct Case {
    const char* name;
    Json document;
    bool on;
  };
  // 12000.0 equals 12000 as a number but is stored as a float, so the whole entry is turned down.
  const Case cases[] = {
      {"required values", caps(good), true},
      {"longer waits", caps(with(with(good, "default_wait_ms", 20000), "max_wait_ms", 30000)), false},
      {"another transport", caps(with(good, "transport", "websocket")), false},
      {"schema 2", caps(with(good, "schema_version", 2)), false},
      {"a float wait", caps(with(good, "default_wait_ms", 12000.0)), false},
      {"a negative wait", caps(with(good, "max_wait_ms", -15000)), false},
      {"no max wait", caps(without(good, "max_wait_ms")), false},
      {"entry a list", caps(Json::array()), false},
      {"no entry", Json::object(), false},
      {"document null", Json(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseWatchCaps(c.document).has_value(), c.on) << c.name;
  EXPECT_EQ(parseWatchCaps(caps(good)), (EntitlementWatchCaps{12000, 15000}));
}

TEST(EntitlementWatchAnswerTest, ThePollParametersAreBoundedBeforeSending) {
  EXPECT_EQ(watchRequestParameters(5, 12000), (Json{{"after_generation", 5}, {"wait_ms", 12000}}));
  // 15000 is the upper bound itself and still allowed; 15001 below is the first value refused.
  EXPECT_EQ(watchRequestParameters(0, 15000)["wait_ms"], 15000);
  const std::pair<int, int> bad[] = {{-1, 12000}, {5, -1}, {5, 15001}};
  for (const auto& [cursor, wait] : bad)
    EXPECT_THROW(watchRequestParameters(cursor, wait), ArgumentError) << cursor << " " << wait;
}

}  // namespace
}  // namespace kq
