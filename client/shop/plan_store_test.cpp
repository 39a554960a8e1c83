/*
 * Checks the shop's display values with the English texts, in the order a view needs them:
 * headline price, card lines, grid measures, subscription summary and card values. Expected labels
 * are taken from the same localisation object, so rewording a translation does not break a case,
 * while numbers, dates and units are spelled out. The summary case changes the process's time zone
 * and must restore it before it ends.
 */
#include "client/shop/plan_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client/foundation/l10n/app_localizations.h"

namespace kq {
namespace {

const AppLocalizations& planEn() { return AppLocalizations::of(AppLocale::parse("en")); }

// The cases cover the last period in the order, a zero price that is passed over, a plan without
// period prices, and an amount with a fraction.
TEST(PlanStore, HeadlinePriceIsTheFirstPositivePeriod) {
  Plan onetime;
  onetime.onetimePrice = 9900;
  Plan quarter;
  quarter.monthPrice = 0;
  quarter.quarterPrice = 3000;
  Plan fixedShop;
  fixedShop.purchaseMode = "fixed_shop";
  // The fixed price must not leak into the headline, which stays at 0 per month.
  fixedShop.fixedPrice = 1500;
  Plan half;
  half.yearPrice = 3050;
  const struct {
    // The cases refer to the plans above, which must outlive the table.
    const Plan& plan;
    std::string amount;
    std::string_view period;
  } cases[] = {{onetime, "99", planEn().perOneTime()},
               {quarter, "30", planEn().perQuarter()},
               {fixedShop, "0", planEn().perMonth()},
               {half, "30.50", planEn().perYear()}};
  for (const auto& c : cases) {
    const PlanDisplayPrice price = planDisplayPrice(c.plan, planEn());
    EXPECT_EQ(planPriceAmountText(price.amount), c.amount);
    EXPECT_EQ(price.periodText, c.period);
  }
}

// The validity line already stands in the description, so it keeps its place there and is not
// added again; the device and speed lines follow.
TEST(PlanStore, CardLinesAddLimitsOnce) {
  Plan plan;
  plan.expireDays = 30;
  plan.deviceLimit = 3;
  plan.speedLimitMbps = 100;
  plan.content = "Fast;30" + std::string(planEn().periodDaysSuffix());
  EXPECT_EQ(planCardLines(plan, planEn()),
            (std::vector<std::string>{"Fast", "30" + std::string(planEn().periodDaysSuffix()),
                                      "3" + std::string(planEn().devicesSuffix()),
                                      std::string(planEn().speedLimitLabel()) + ": 100 Mbps"}));
}

// Width 610 falls between the two limits: wide enough for the larger gap, too narrow for a second
// column.
TEST(PlanStore, GridFollowsTheWidth) {
  const struct {
    int width, columns, gap;
  } cases[] = {{950, 3, 16}, {700, 2, 16}, {610, 1, 16}, {590, 1, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(planStoreColumns(c.width), c.columns) << c.width;
    EXPECT_EQ(planStoreGap(c.width), c.gap) << c.width;
  }
  // Three lines give 206 + 102 = 308, within the bounds; the other cases reach the lower bound for
  // one and for several columns, and the upper bound.
  EXPECT_EQ(planCardHeight(3, 1), 308);
  EXPECT_EQ(planCardHeight(0, 1), 228);
  EXPECT_EQ(planCardHeight(0, 3), 240);
  EXPECT_EQ(planCardHeight(12, 2), 580);
}

// Covers the three sources of the name (the listed plan, the bare id, the text for no plan) along
// with expiry in local time.
TEST(SubscriptionSummaryTest, NamesExpiryAndTraffic) {
  const char* before = std::getenv("TZ");
  // Copied because setting the variable may invalidate the pointer.
  const std::string saved = before ? before : "";
  setenv("TZ", "Europe/Paris", 1);  // UTC+1 in winter
  tzset();
  Plan pro;
  pro.id = 3;
  pro.name = "Pro";
  const std::int64_t now = 1700000000;
  SubscriptionData listed{3, 1736292600, 0, 0, 0, "Old"};  // 2025-01-07 23:30 UTC
  SubscriptionData unlisted{9, 0, 0, 0, 0, std::nullopt};
  SubscriptionData none{0, now - 10, 0, 0, 0, std::nullopt};
  const SubscriptionSummary a = computeSubscriptionSummary(listed, {pro}, &planEn(), now);
  EXPECT_EQ(a.planName, "Pro");
  // 23:30 UTC is 00:30 of the next day in Paris, so this date appears only if local time is used.
  EXPECT_EQ(a.expiryText, "2025-01-08");
  EXPECT_TRUE(a.active);
  EXPECT_EQ(computeSubscriptionSummary(unlisted, {pro}, &planEn(), now).planName, "9");
  EXPECT_EQ(computeSubscriptionSummary(unlisted, {pro}, &planEn(), now).expiryText, "");
  const SubscriptionSummary c = computeSubscriptionSummary(none, {pro}, &planEn(), now);
  // An expiry ten seconds ago makes it inactive, even without a plan.
  EXPECT_FALSE(c.active);
  EXPECT_EQ(c.planName, planEn().noSubscription());
  // An unset variable is removed again rather than left empty, and the zone is reloaded so that
  // later tests in the process see the former one.
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The first round has a blank name, no total and no expiry date: the ratio must not divide by
// zero, and the remainder must not fall to -5.
TEST(SubscriptionSummaryTest, CardValues) {
  SubscriptionSummary s;
  s.planName = " ";
  s.active = false;
  s.totalGiB = 0;
  s.usedGiB = 5;
  SubscriptionCardValues v = subscriptionCardValues(s, false, planEn());
  EXPECT_EQ(v.planName, planEn().noSubscription());
  EXPECT_EQ(v.status, SubscriptionStatus::expired);
  EXPECT_EQ(v.usageRatio, 0.0);
  EXPECT_EQ(v.remainingGiB, 0.0);
  EXPECT_EQ(v.expiryLine, std::string(planEn().expiryLabel()) + ": " + std::string(planEn().expiresNever()));
  // Now 5 of 4 GiB are used, so the ratio stops at 1. The status and the expiry line both give way
  // to the text for no plan.
  s.totalGiB = 4;
  v = subscriptionCardValues(s, true, planEn());
  EXPECT_EQ(v.usageRatio, 1.0);
  EXPECT_EQ(v.remainingGiB, 0.0);
  EXPECT_EQ(v.statusText, planEn().noSubscription());
  EXPECT_EQ(v.expiryLine, std::string(planEn().expiryLabel()) + ": " + std::string(planEn().noSubscription()));
  // The last value rounds to 1024.0 but keeps its unit, because 1023.96 is still below the limit
  // for TB.
  for (const auto& [gib, text] : {std::pair{0.5, "512MB"}, std::pair{1.0, "1.0GB"}, std::pair{1536.0, "1.5TB"},
                                  std::pair{1023.96, "1024.0GB"}})
    EXPECT_EQ(formatTrafficGiB(gib), text) << gib;
}

}  // namespace
}  // namespace kq
