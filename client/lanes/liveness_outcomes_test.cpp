/*
 * Checks parseLivenessResult against a table of ping answers, from a missing or unreadable one
 * through successes to the kinds of failure. Each row pairs an input with the complete outcome
 * expected for it.
 */
#include "client/lanes/liveness_outcomes.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(LivenessResultTest, TheVerdictOfEachPingAnswer) {
  // Takes its values in the order of the struct's fields, since the initialization below is
  // positional; a change of that order has to be made here too.
  const auto outcome = [](bool ok, bool inconclusive, std::optional<std::string> kind, std::optional<std::int64_t> ms,
                          std::optional<std::string> stage) {
    return LivenessProbeOutcome{ok, inconclusive, std::move(kind), ms, std::move(stage)};
  };
  // The rows also fix how loosely values are read: the text "42" is a time, 7.9 becomes 7, "TRUE"
  // counts as degraded, " connect " loses its spaces and an empty stage becomes none. An error of
  // blanks does not make a configuration failure.
  const struct {
    std::optional<Json> value;
    LivenessProbeOutcome expected;
  } cases[] = {
      {std::nullopt, outcome(false, true, "probe_inconclusive", std::nullopt, std::nullopt)},
      {Json("not json"), outcome(false, true, "probe_inconclusive", std::nullopt, std::nullopt)},
      {Json::array(), outcome(false, true, "probe_inconclusive", std::nullopt, std::nullopt)},
      {Json{{"ok", "true"}}, outcome(false, true, "probe_inconclusive", std::nullopt, std::nullopt)},
      {Json{{"ok", true}, {"returned_ms", "42"}}, outcome(true, false, std::nullopt, 42, std::nullopt)},
      {Json(R"({"ok": true, "returned_ms": 7.9})"), outcome(true, false, std::nullopt, 7, std::nullopt)},
      {Json{{"ok", true}, {"returned_ms", -1}}, outcome(false, false, std::nullopt, -1, std::nullopt)},
      {Json{{"ok", false}, {"error", " bad outbound "}, {"failure_kind", "unknown"}},
       outcome(false, false, "config", std::nullopt, "build")},
      {Json{{"ok", false}, {"error", "  "}}, outcome(false, false, std::nullopt, std::nullopt, std::nullopt)},
      {Json{{"ok", false}, {"error", "dial"}, {"failure_stage", " connect "}, {"failure_kind", "transport_failed"}},
       outcome(false, false, "transport_failed", std::nullopt, "connect")},
      {Json{{"ok", false}, {"failure_kind", "target_unreachable"}, {"failure_stage", "target_http"}},
       outcome(false, true, "target_unreachable", std::nullopt, "target_http")},
      {Json{{"ok", false}, {"failure_kind", "transport_failed"}, {"degraded", "TRUE"}, {"failure_stage", ""}},
       outcome(false, true, "transport_failed", std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    // Names the failing row by its JSON, as the rows have no names.
    SCOPED_TRACE(c.value ? c.value->dump() : "none");
    const auto got = parseLivenessResult(c.value);
    // Compared field by field, so that a failure shows which part of the outcome differs.
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.inconclusive, c.expected.inconclusive);
    EXPECT_EQ(got.failureKind, c.expected.failureKind);
    EXPECT_EQ(got.returnedMs, c.expected.returnedMs);
    EXPECT_EQ(got.failureStage, c.expected.failureStage);
  }
}

}  // namespace
}  // namespace kq
