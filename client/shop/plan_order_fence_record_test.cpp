/*
 * Checks the record's JSON round trip, the error chosen for bad fields, and the derivation of
 * scope keys and attempt ids. The JSON tests start from one valid record and change single fields,
 * so a failure points at the field changed. No storage or clock is involved.
 */
#include "client/shop/plan_order_fence_record.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/thrown_message.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The coupon carries spaces so that trimming shows, and the order id is empty as in a fence just
// armed.
Json goodRecord() {
  return Json{{"attempt_id", std::string(32, 'a')}, {"period", "month_price"}, {"created_at_unix_ms", 1000},
              {"coupon_code", " SAVE "}, {"order_id", ""}};
}

TEST(PlanOrderFenceRecordTest, ReadsTrimmedAndWritesTheFiveKeys) {
  const auto r = PlanOrderFenceRecord::fromJson(goodRecord());
  EXPECT_EQ(r.couponCode, "SAVE");
  // An ordered_json comparison includes key order, and assigning to an existing key keeps its
  // place, so this also pins the order in which toJson writes.
  Json expected = goodRecord();
  expected["coupon_code"] = "SAVE";
  EXPECT_EQ(r.toJson(), expected);
  EXPECT_EQ(r.withOrderId("o1").orderId, "o1");
  // A coupon left out and a null order id must both be accepted.
  Json minimal = goodRecord();
  minimal.erase("coupon_code");
  minimal["order_id"] = nullptr;
  EXPECT_EQ(PlanOrderFenceRecord::fromJson(minimal).orderId, "");
}

TEST(PlanOrderFenceRecordTest, TheFirstFailingFieldNamesTheError) {
  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  // Lengths sit one step outside the limits: 15 and 129 against 16 to 128, 65 against 64, 513
  // against 512. The id ending in \x7f has a valid length of 21, so only the control character can
  // fail it.
  const std::vector<Case> cases = {
      {"attempt_id", std::string(15, 'a'), "invalid plan order attempt id"},
      {"attempt_id", std::string(129, 'a'), "invalid plan order attempt id"},
      {"attempt_id", std::string(20, 'a') + "\x7f", "invalid plan order attempt id"},
      {"period", "", "invalid plan order period"},
      {"period", std::string(65, 'p'), "invalid plan order period"},
      {"created_at_unix_ms", 0, "invalid plan order creation time"},
      {"created_at_unix_ms", 1.5, "invalid plan order creation time"},
      {"coupon_code", std::string(513, 'c'), "invalid plan order coupon code"},
      {"coupon_code", 5, "invalid plan order coupon code"},
      {"order_id", "a\nb", "invalid plan order id"},
  };
  for (const auto& c : cases) {
    Json record = goodRecord();
    record[c.key] = c.value;
    record["order_id"] = c.key == std::string("order_id") ? c.value : Json("x\n");  // a later fault never wins
    EXPECT_EQ(test::thrownMessage<FormatException>([&] { PlanOrderFenceRecord::fromJson(record); }), c.message)
        << c.key << " " << c.value.dump();
  }
  EXPECT_THROW(PlanOrderFenceRecord::fromJson(Json::array()), FormatException);
}

TEST(PlanOrderFenceRecordTest, ScopeKeysTrimAndLowerCaseTheAccount) {
  const std::string key = planOrderScopeKey("air", "User@Mail", 3);
  EXPECT_TRUE(isFenceScopeKey(key));
  EXPECT_EQ(key, planOrderScopeKey(" air ", " user@mail", 3));
  // Each of these three changes one part of the scope, so each part must reach the hash.
  EXPECT_NE(key, planOrderScopeKey("air2", "user@mail", 3));
  EXPECT_NE(key, planOrderScopeKey("air", "other", 3));
  EXPECT_NE(key, planOrderScopeKey("air", "user@mail", 4));
  // A lone space is trimmed to nothing and fails like an empty scope.
  EXPECT_THROW(planOrderScopeKey(" ", "u", 1), ArgumentError);
  EXPECT_THROW(planOrderScopeKey("a", "", 1), ArgumentError);
  EXPECT_THROW(planOrderScopeKey("a", "u\tv", 1), ArgumentError);
  EXPECT_THROW(planOrderScopeKey("a", "u", 0), ArgumentError);
  EXPECT_THROW(planOrderScopeKey(std::string(513, 'a'), "u", 1), ArgumentError);
}

TEST(PlanOrderFenceRecordTest, AttemptIdsAreThirtyTwoUrlSafeCharacters) {
  const std::string a = newPlanOrderAttemptId();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // A second call must give another id, or two attempts could pass for one.
  EXPECT_NE(a, newPlanOrderAttemptId());
}

}  // namespace
}  // namespace kq
