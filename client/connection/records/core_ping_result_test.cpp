/*
 * Checks how ping answers are read, refused and written back. The parse tests feed JSON texts and
 * ready-made maps, so both overloads are covered, and the round-trip test sends results through
 * toJson and parse again. The exact JSON texts compared here fix the key names and their order,
 * including which keys are null and which are left out.
 */
#include "client/connection/records/core_ping_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(CorePingResultTest, ASuccessReadsTolerantTimingsAndFlags) {
  // One tolerant reading per field: the text "120" becomes a number, 130.9 is truncated to 130,
  // and "TRUE" counts as true after lower-casing.
  const auto result = CorePingResult::parse(std::string_view(
      R"({"ok":true,"returned_ms":"120","cold_ms":130.9,"warm_ms":40,"target":"cp.example","target_label":"CP",)"
      R"("used_fallback_target":"TRUE","used_cold_fallback":false})"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->returnedMs, 120);
  EXPECT_EQ(result->coldMs, 130);
  EXPECT_EQ(result->warmMs, 40);
  EXPECT_EQ(result->target, "cp.example");
  EXPECT_EQ(result->targetLabel, "CP");
  EXPECT_TRUE(result->usedFallbackTarget);
  EXPECT_FALSE(result->usedColdFallback);
  EXPECT_EQ(result->failureKind, LatencyFailureKind::unknown);

  // Without "cold_ms" the returned 7 serves as the cold time, while the warm time stays none
  // because nothing stands in for it.
  const auto coldFromReturned = CorePingResult::parse(Json{{"ok", true}, {"returned_ms", 7}});
  ASSERT_TRUE(coldFromReturned);
  EXPECT_EQ(coldFromReturned->coldMs, 7);
  EXPECT_FALSE(coldFromReturned->warmMs);
}

TEST(CorePingResultTest, AFailureReadsItsKindDegradedFlagAndTexts) {
  const auto result = CorePingResult::parse(
      Json{{"ok", false}, {"failure_kind", "target_unreachable"}, {"degraded", "True"}, {"failure_stage", "dial"}});
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  // The map has no timings; these are the defaults that the failure path leaves alone.
  EXPECT_EQ(result->returnedMs, -1);
  EXPECT_EQ(result->coldMs, -1);
  EXPECT_EQ(result->failureKind, LatencyFailureKind::targetUnreachable);
  EXPECT_TRUE(result->degraded);
  EXPECT_FALSE(result->error);
  EXPECT_EQ(result->failureStage, "dial");
  // An unlisted name and a value that is not a text both give unknown, and the answer still counts
  // as a failure result rather than none.
  EXPECT_EQ(CorePingResult::parse(Json{{"ok", false}, {"failure_kind", "odd"}})->failureKind, LatencyFailureKind::unknown);
  EXPECT_EQ(CorePingResult::parse(Json{{"ok", false}, {"failure_kind", 3}})->failureKind, LatencyFailureKind::unknown);
}

TEST(CorePingResultTest, AnswersThatAreNotPingResultsGiveNone) {
  // The texts fail at different points: decoding, the object check, the type of "ok", then the
  // timings. The fourth is a quoted string holding a valid answer; the map overload would unwrap
  // it, but the text overload takes only objects.
  const std::vector<std::string> texts = {
      "",
      "not json",
      "[1,2]",
      "\"{\\\"ok\\\":true,\\\"returned_ms\\\":1}\"",
      R"({"returned_ms":5})",
      R"({"ok":"true","returned_ms":5})",
      R"({"ok":true})",
      R"({"ok":true,"returned_ms":-1})",
      R"({"ok":true,"returned_ms":5,"cold_ms":-2})",
      R"({"ok":true,"returned_ms":"fast"})",
  };
  for (const auto& text : texts) EXPECT_FALSE(CorePingResult::parse(std::string_view(text))) << text;
}

TEST(CorePingResultTest, TheMapFormReadsBackAsTheSameResult) {
  const CorePingResult plain = CorePingResult::fromMillis(88);
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.returnedMs, 88);
  EXPECT_EQ(plain.coldMs, 88);
  EXPECT_TRUE(plain.usedColdFallback);
  EXPECT_FALSE(plain.usedFallbackTarget);
  EXPECT_EQ(plain.toJson().dump(),
            R"({"ok":true,"returned_ms":88,"cold_ms":88,"warm_ms":null,"target":null,"target_label":null,)"
            R"("used_fallback_target":false,"used_cold_fallback":true})");
  // Equality covers every field, so this also shows that the nulls read back as none.
  EXPECT_EQ(CorePingResult::parse(plain.toJson()), plain);

  CorePingResult failure;
  failure.failureKind = LatencyFailureKind::transportFailed;
  failure.error = "eof";
  // A failure leaves out an absent "failure_stage", unlike a success, which writes null for a
  // missing text.
  EXPECT_EQ(failure.toJson().dump(), R"({"ok":false,"failure_kind":"transport_failed","degraded":false,"error":"eof"})");
  EXPECT_EQ(CorePingResult::parse(failure.toJson()), failure);
}

TEST(CorePingResultTest, TrueValuesAndFailureKinds) {
  EXPECT_TRUE(isTrueValue(true));
  EXPECT_TRUE(isTrueValue("tRuE"));
  // Case is ignored but blanks are not.
  EXPECT_FALSE(isTrueValue(" true"));
  EXPECT_FALSE(isTrueValue(1));
  EXPECT_FALSE(isTrueValue(nullptr));
  EXPECT_EQ(parseLatencyFailureKind("transport_failed"), LatencyFailureKind::transportFailed);
  EXPECT_EQ(parseLatencyFailureKind("target_unreachable"), LatencyFailureKind::targetUnreachable);
  // Unlike the true values, kinds are matched with their case.
  EXPECT_EQ(parseLatencyFailureKind("Target_Unreachable"), LatencyFailureKind::unknown);
}

}  // namespace
}  // namespace kq
