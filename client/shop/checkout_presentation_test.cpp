/*
 * Checks the text helpers on both sides of the values where their format changes, such as 1023 and
 * 1024 GiB.
 */
#include "client/shop/checkout_presentation.h"

#include <gtest/gtest.h>

#include "client/foundation/l10n/app_localizations.h"
#include "client/shop/plan.h"

namespace kq {
namespace {

TEST(CheckoutPresentationTest, TrafficAndPrices) {
  for (const auto& [gib, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "0 GB"}, {1023, "1023 GB"}, {1024, "1 TB"}, {1536, "1.5 TB"}, {-5, "0 GB"}})
    EXPECT_EQ(trafficText(gib), text) << gib;
  EXPECT_EQ(chipPriceText(3000), "¥30");
  EXPECT_EQ(chipPriceText(3050), "¥30.50");
  EXPECT_EQ(twoDecimals(20.5), "20.50");
  // The sum is slightly above 0.3 in binary; it becomes 30 cents and then "0.30".
  EXPECT_EQ(twoDecimals(0.1 + 0.2), "0.30");
}

TEST(CheckoutPresentationTest, PeriodLabels) {
  const auto& en = AppLocalizations::of(AppLocale::parse("en"));
  Plan plan;
  plan.durationDays = 30;
  EXPECT_EQ(periodLabel(plan, "fixed_shop", en), "30" + std::string(en.periodDaysSuffix()));
  // Zero days counts as no duration, so the label falls back to the general title instead of "0"
  // with a suffix.
  plan.durationDays = 0;
  EXPECT_EQ(periodLabel(plan, "fixed_shop", en), std::string(en.checkoutPeriodTitle()));
  EXPECT_EQ(periodLabel(plan, "month_price", en), std::string(en.periodMonth()));
  EXPECT_EQ(periodLabel(plan, "other", en), "other");
}

}  // namespace
}  // namespace kq
