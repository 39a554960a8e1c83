/*
 * Checks the test each correlation key applies to its value, then the promotion that relies on
 * those tests, including what it returns and what it leaves alone.
 */
#include "client/connection/correlation_fields.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

TEST(CorrelationFieldsTest, EachKeyHasItsOwnTest) {
  struct Case {
    const char* key;
    json value;
    bool valid;
  };
  // Most pairs differ in one respect: nine characters against ten for op_id, upper against lower
  // case for rid, 49 against 48 letters for mw_reason. The last row adds a value that is no string
  // and a key outside the list; both are refused.
  const Case cases[] = {
      {"op_id", "0123456789", true},          {"op_id", "012345678", false},
      {"op_id", "012345678A", false},         {"rid", "0123456789abcdef", true},
      {"rid", "0123456789ABCDEF", false},     {"rid", "0123456789abcdef0", false},
      {"rid_origin", "sent", true},           {"rid_origin", "local", true},
      {"rid_origin", "Sent", false},          {"display_code", "KQ-C204", true},
      {"display_code", "MW-1001", true},      {"display_code", "HTTP-503", true},
      {"display_code", "KQ-C20", false},      {"display_code", "KQ C204", false},
      {"mw_reason", "rate_limited", true},    {"mw_reason", "Rate", false},
      {"mw_reason", std::string(49, 'a'), false}, {"mw_reason", std::string(48, 'a'), true},
      {"clock_skew_bucket", "lt_30s", true},  {"clock_skew_bucket", "behind_gt_1h", true},
      {"clock_skew_bucket", "unknown", true}, {"clock_skew_bucket", "ahead_1h", false},
      {"op_id", 123, false},                  {"trace_id", "0123456789", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidCorrelationField(c.key, c.value), c.valid) << c.key << " " << c.value;
}

TEST(CorrelationFieldsTest, PromotesValidKeysAndReturnsTheDetails) {
  // The malformed op_id and the unlisted attempt must stay out of the promoted map, yet both
  // remain in the returned details.
  const json details = {{"rid", "0123456789abcdef"}, {"rid_origin", "sent"}, {"op_id", "BAD"}, {"attempt", 2}};
  json out = json::object();
  const auto returned = promoteCorrelationFields(details, out);
  EXPECT_EQ(out, (json{{"rid", "0123456789abcdef"}, {"rid_origin", "sent"}}));
  EXPECT_EQ(returned, details);

  // Shared by the three calls that follow, so the final check proves that none of them wrote to
  // it.
  json none = json::object();
  EXPECT_EQ(promoteCorrelationFields(std::nullopt, none), std::nullopt);
  EXPECT_EQ(promoteCorrelationFields(json::object(), none), json::object());
  EXPECT_EQ(promoteCorrelationFields(json{{"attempt", 1}}, none), (json{{"attempt", 1}}));
  EXPECT_EQ(none, json::object());
}

}  // namespace
}  // namespace kq
