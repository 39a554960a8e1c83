/*
 * Checks the tolerant readers and the cut on their own, then through CoreFailureDetail::toMap,
 * whose output shows the same trimming and shortening.
 */
#include "client/connection/records/core_values.h"

#include <gtest/gtest.h>

#include "client/connection/core_failure_detail.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

TEST(CoreValuesTest, ReadsTextsAndNumbersTolerantly) {
  EXPECT_EQ(stringOrNull(json(" v1.2 ")), "v1.2");
  EXPECT_EQ(stringOrNull(json(7)), "7");
  for (const json& none : {json(nullptr), json("null"), json("  "), json("")}) EXPECT_EQ(stringOrNull(none), std::nullopt) << none;

  EXPECT_EQ(intOrNull(json(" 12 ")), 12);
  EXPECT_EQ(intOrNull(json(3.9)), 3);
  EXPECT_EQ(intOrNull(json(-2)), -2);
  // Partly numeric texts must give none, not their leading digits.
  for (const json& none : {json("x"), json("0x10"), json("1.5"), json(nullptr), json::object()})
    EXPECT_EQ(intOrNull(none), std::nullopt) << none;
}

TEST(CoreValuesTest, CutsToCodePointsWithAnEllipsis) {
  EXPECT_EQ(cutToCharacters(std::string(96, 's'), 96), std::string(96, 's'));
  EXPECT_EQ(cutToCharacters(std::string(250, 'e'), 200), std::string(197, 'e') + "...");
  // Seven characters of three bytes each: the limit counts code points, so 5 - 3 = 2 of them stay
  // before the dots.
  EXPECT_EQ(cutToCharacters("日本語テキスト", 5), "日本...");
}

TEST(CoreValuesTest, FailureDetailMapsOnlyWhatIsKnownWithinItsLimits) {
  // A step of exactly 96 characters passes unchanged, and the fields left unset add no keys.
  CoreFailureDetail bare{.code = "KQ-C101", .step = std::string(96, 's')};
  EXPECT_EQ(bare.toMap(), (json{{"code", "KQ-C101"}, {"step", std::string(96, 's')}}));

  // The exit code 0 is a value and stays, while the empty error is dropped. The service is
  // trimmed, and 250 characters of stderr become 197 plus three dots.
  CoreFailureDetail full{.code = "KQ-C101",
                         .step = "networking_teardown",
                         .service = "  Wi-Fi  ",
                         .exitCode = 0,
                         .stderrText = std::string(250, 'e'),
                         .error = ""};
  EXPECT_EQ(full.toMap(), (json{{"code", "KQ-C101"},
                                {"step", "networking_teardown"},
                                {"service", "Wi-Fi"},
                                {"exit_code", 0},
                                {"stderr", std::string(197, 'e') + "..."}}));
  // Nothing is left of this service after trimming, so its key must be absent.
  CoreFailureDetail blankService{.code = "KQ-C101", .step = "core_stop", .service = "   "};
  EXPECT_FALSE(blankService.toMap().contains("service"));
}

}  // namespace
}  // namespace kq
