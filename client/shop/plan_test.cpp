/*
 * Follows a plan from the panel's raw item to the parsed struct. Normalising folds alternative
 * keys into one fixed set; the lenient reading then converts what it can, and when it throws, a
 * stricter fallback saves the basic fields. The cases take these stages in turn, with inputs that
 * one reading accepts and the other refuses, and end with the list query that normalises each
 * usable item of an answer.
 */
#include "client/shop/plan.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The full path of an item: normalised, then read leniently with the fallback behind it.
Plan parsed(const Json& item) { return parsePlanItem(normalizePlanItem(item)); }

// The result has the same 23 keys whatever the item holds: unknown ones are dropped and missing
// ones are added.
TEST(PlanTest, NormalisingFoldsShortKeysAndKeepsOnlyThePlanKeys) {
  // A long key with a value beats its short form, so 2500 stays and the 1 is ignored. A null long
  // key counts as missing and takes the short one's 9000.
  const Json n = normalizePlanItem(Json{{"id", 1}, {"month", 1000}, {"quarter_price", 2500}, {"quarter", 1},
                                        {"year_price", nullptr}, {"year", 9000}, {"transfer", 50}, {"extra", true}});
  EXPECT_EQ(n.size(), 23u);
  EXPECT_FALSE(n.contains("extra"));
  EXPECT_EQ(n["month_price"], 1000);
  EXPECT_EQ(n["quarter_price"], 2500);
  EXPECT_EQ(n["year_price"], 9000);
  EXPECT_EQ(n["transfer_enable"], 50);
  // The same precedence holds for traffic, which falls back to 0, not null, when neither key is
  // there.
  EXPECT_EQ(normalizePlanItem(Json{{"transfer_enable", 7}, {"transfer", 50}})["transfer_enable"], 7);
  EXPECT_EQ(normalizePlanItem(Json::object())["transfer_enable"], 0);
  EXPECT_EQ(normalizePlanItem(Json::object()).begin().key(), "id");
  EXPECT_THROW(normalizePlanItem(Json::array()), FormatException);
}

// Calls the lenient reading directly, so a case that would need the fallback fails here instead of
// being hidden by it. Reals lose their fraction towards zero: 1.9 becomes 1, and -0.5 becomes 0,
// where rounding down would give -1.
TEST(PlanTest, AliasesAndRealsOfTheLenientReading) {
  struct Case {
    const char* name;
    Json item;
    std::function<bool(const Plan&)> holds;
  };
  const std::vector<Case> cases = {
      {"price alone", Json{{"price", 1500}}, [](const Plan& p) { return p.fixedPrice == 1500; }},
      {"fixed price wins", Json{{"price", 1500}, {"fixed_price", 900}}, [](const Plan& p) { return p.fixedPrice == 900; }},
      {"null fixed price", Json{{"price", 1500}, {"fixed_price", nullptr}},
       [](const Plan& p) { return p.fixedPrice == 1500; }},
      {"connector", Json{{"device_limit", nullptr}, {"connector", 3}}, [](const Plan& p) { return p.deviceLimit == 3; }},
      {"speed limit", Json{{"speed_limit", 100}}, [](const Plan& p) { return p.speedLimitMbps == 100; }},
      {"real traffic", Json{{"transfer_enable", 1.9}}, [](const Plan& p) { return p.transferEnable == 1; }},
      {"real price", Json{{"month_price", 10.5}}, [](const Plan& p) { return p.monthPrice == 10; }},
      {"negative real", Json{{"reset_price", -0.5}}, [](const Plan& p) { return p.resetPrice == 0; }},
      {"no name", Json::object(), [](const Plan& p) { return p.name == "Plan"; }},
      {"numeric name", Json{{"name", 42}}, [](const Plan& p) { return p.name == "42"; }},
      {"upper-case mode", Json{{"purchase_mode", "FIXED_SHOP"}}, [](const Plan& p) { return !p.isFixedShop(); }},
      {"fixed shop", Json{{"purchase_mode", "fixed_shop"}}, [](const Plan& p) { return p.isFixedShop(); }},
      {"blank content", Json{{"content", "  \n"}}, [](const Plan& p) { return !p.content; }},
      {"content kept with blanks", Json{{"content", " a "}}, [](const Plan& p) { return p.content == " a "; }},
      {"list content", Json{{"content", Json::array({"a"})}}, [](const Plan& p) { return p.content == "[\"a\"]"; }},
      {"number content", Json{{"content", 12}}, [](const Plan& p) { return p.content == "12"; }},
  };
  // The name of the case is printed because the predicate alone would not tell which one failed.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(Plan::fromJson(normalizePlanItem(c.item)))) << c.name;
}

// The text "30" for the days makes the lenient reading throw. The fallback keeps the id, traffic,
// month price and content.
TEST(PlanTest, TheFallbackKeepsAPlanWhoseOptionalFieldsHoldTheWrongKind) {
  // Only `expire_days` has the wrong kind here; the other optional fields are well formed, which
  // shows that the fallback drops them regardless.
  const Json item{{"id", 4},          {"transfer_enable", 20}, {"month_price", 1000}, {"content", " x "},
                  {"expire_days", "30"}, {"device_limit", 3},  {"speed_limit", 10},   {"purchase_mode", "fixed_shop"},
                  {"duration_days", 7}, {"price", 500}};
  EXPECT_THROW(Plan::fromJson(normalizePlanItem(item)), FormatException);
  const Plan p = parsed(item);
  EXPECT_EQ(p.id, 4);
  // No name was given, and the fallback leaves it empty where the lenient reading would say
  // "Plan".
  EXPECT_EQ(p.name, "");  // the lenient default does not apply
  EXPECT_EQ(p.transferEnable, 20);
  EXPECT_EQ(p.monthPrice, 1000);
  EXPECT_EQ(p.content, " x ");
  // Even the valid device limit of 3 and the price of 500 are gone, and without its purchase mode
  // the plan no longer counts as a fixed shop one.
  EXPECT_FALSE(p.expireDays || p.deviceLimit || p.speedLimitMbps || p.purchaseMode || p.durationDays || p.fixedPrice);

  // A wrong reset method fails the lenient reading only.
  EXPECT_EQ(parsed(Json{{"id", 2}, {"reset_traffic_method", "x"}, {"reset_price", 2.7}}).resetPrice, 2);
}

// An item that both readings refuse must end in an exception, not in a half-filled plan.
TEST(PlanTest, WrongKindsThatTheFallbackRefusesReachTheCaller) {
  // The bad `expire_days` sends an item to the fallback, which refuses the numeric name and the
  // real month price that the lenient reading alone would convert. The price of 1e300 fits no
  // 64-bit integer.
  for (const Json& item : {Json{{"id", "5"}}, Json{{"name", 3}, {"expire_days", "x"}},
                           Json{{"month_price", 10.0}, {"expire_days", "x"}}, Json{{"transfer_enable", true}},
                           Json{{"month_price", 1e300}}})
    EXPECT_THROW(parsed(item), FormatException) << item.dump();
}

// An answer of the wrong shape gives an empty list instead of an error.
TEST(PlanTest, ListPlansNormalisesTheMapItemsOfTheAnswer) {
  // The inner coroutine reads `data` from its closure, which stays alive in the query parameter
  // held by listPlans until the answer has been taken.
  auto answer = [](Json data) {
    return [data](std::string action) -> QCoro::Task<Json> {
      EXPECT_EQ(action, "plan.list");
      co_return data;
    };
  };
  // The number and the string among the items are skipped, and the one object comes back with its
  // short key folded.
  const auto items = test::waitFor(AuthApi::listPlans(answer(Json{{"items", Json::array({Json{{"id", 1}, {"month", 300}}, 7, "x"})}})));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["month_price"], 300);
  EXPECT_TRUE(test::waitFor(AuthApi::listPlans(answer(Json{{"items", "none"}}))).empty());
  EXPECT_TRUE(test::waitFor(AuthApi::listPlans(answer(Json::array()))).empty());
}

}  // namespace
}  // namespace kq
