/*
 * Turns plans and subscription data into the texts and sizes that the shop's views draw. For the
 * store, a price in hundredths becomes an amount and then a text, and the column count chosen from
 * the width also decides the least card height. For the subscription, raw bytes and seconds first
 * become a summary, from which the card values are derived. Nothing is kept between calls, and the
 * current time is passed in; only the expiry date depends on the process's time zone.
 */
#include "client/shop/plan_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/shop/plan_feature_lines.h"

namespace kq {

namespace {

// Rounds to the given decimals; a text longer than the buffer is cut, not written past its end.
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

bool blank(const std::string& text) { return trimmed(text).empty(); }

}  // namespace

// Only the period prices count, so a plan with just a fixed price shows 0 per month.
PlanDisplayPrice planDisplayPrice(const Plan& plan, const AppLocalizations& t) {
  // The order is the precedence. The entries point at the plan's own fields, so the loop can tell
  // an absent price from one of 0 and skip both.
  const std::array<std::pair<const std::optional<std::int64_t>*, std::string_view>, 7> periods{{
      {&plan.monthPrice, t.perMonth()},
      {&plan.quarterPrice, t.perQuarter()},
      {&plan.halfYearPrice, t.perHalfYear()},
      {&plan.yearPrice, t.perYear()},
      {&plan.twoYearPrice, t.periodTwoYears()},
      {&plan.threeYearPrice, t.periodThreeYears()},
      {&plan.onetimePrice, t.perOneTime()},
  }};
  for (const auto& [price, text] : periods)
    if (*price && **price > 0) return {static_cast<double>(**price) / 100.0, std::string(text)};
  return {0, std::string(t.perMonth())};
}

// The amount comes from whole hundredths, so a real fraction is at least 0.01, far above the
// tolerance, which only absorbs floating-point error.
std::string planPriceAmountText(double amount) {
  return std::fabs(amount - std::round(amount)) < 1e-9 ? fixed(amount, 0) : fixed(amount, 2);
}

// Duplicates are found by comparing whole lines: a description that states a limit in other words
// keeps its line beside the generated one.
std::vector<std::string> planCardLines(const Plan& plan, const AppLocalizations& t) {
  std::vector<std::string> lines = planFeatureLines(plan.content);
  const auto add = [&lines](std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  };
  // An absent, zero or negative limit gives no line; the same holds for the two below.
  if (plan.expireDays && *plan.expireDays > 0) add(std::to_string(*plan.expireDays) + std::string(t.periodDaysSuffix()));
  if (plan.deviceLimit && *plan.deviceLimit > 0) add(std::to_string(*plan.deviceLimit) + std::string(t.devicesSuffix()));
  if (plan.speedLimitMbps && *plan.speedLimitMbps > 0)
    add(std::string(t.speedLimitLabel()) + ": " + std::to_string(*plan.speedLimitMbps) + " Mbps");
  return lines;
}

// Both limits are inclusive. The gap widens at 600, before the second column at 620, so a width of
// 610 has one column with the wide gap.
int planStoreColumns(int width) { return width >= 900 ? 3 : width >= 620 ? 2 : 1; }

int planStoreGap(int width) { return width >= 600 ? 16 : 12; }

// Three lines give 206 + 3 * 34 = 308. No lines would give 206, raised to 228 in one column or 240
// in more; twelve would give 614, cut to 580. Capping the count first keeps the product small for
// any size.
int planCardHeight(std::size_t mostLines, int columns) {
  const long height = 206 + 34 * static_cast<long>(std::min<std::size_t>(mostLines, 100));
  return static_cast<int>(std::clamp<long>(height, columns == 1 ? 228 : 240, 580));
}

// A listed plan's current name goes before the name in the data, and the bare id is the last
// resort. `texts` may be null; the name then stays empty when there is no plan.
SubscriptionSummary computeSubscriptionSummary(const SubscriptionData& data, const std::vector<Plan>& plans,
                                               const AppLocalizations* texts, std::int64_t nowSeconds) {
  SubscriptionSummary s;
  s.planId = data.planId;
  // The expiry second itself already counts as expired.
  s.active = data.expires == 0 || nowSeconds < data.expires;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  s.totalGiB = static_cast<double>(data.total) / kGiB;
  // Each count is converted before the addition, so two large ones cannot overflow the integer
  // type.
  s.usedGiB = (static_cast<double>(data.upload) + static_cast<double>(data.download)) / kGiB;
  if (data.planId != 0) {
    const auto plan = std::find_if(plans.begin(), plans.end(), [&](const Plan& p) { return p.id == data.planId; });
    s.planName = plan != plans.end() ? plan->name : data.planName ? *data.planName : std::to_string(data.planId);
  } else if (texts) {
    s.planName = std::string(texts->noSubscription());
  }
  if (data.expires >= 1) {
    const std::time_t at = static_cast<std::time_t>(data.expires);
    std::tm local{};
    // If the time cannot be converted, the expiry text stays empty.
    if (localtime_r(&at, &local)) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
      s.expiryText = buffer;
    }
  }
  return s;
}

// `noPlan` overrides the status and the expiry value but not the plan name, which falls back only
// when blank.
SubscriptionCardValues subscriptionCardValues(const SubscriptionSummary& summary, bool noPlan,
                                              const AppLocalizations& t) {
  SubscriptionCardValues v;
  v.remainingGiB = std::max(0.0, summary.totalGiB - summary.usedGiB);
  // Using 5 of 4 GiB gives a full bar and nothing remaining; a total of 0 gives an empty bar and
  // avoids the division.
  v.usageRatio = summary.totalGiB > 0 ? std::clamp(summary.usedGiB / summary.totalGiB, 0.0, 1.0) : 0.0;
  v.planName = blank(summary.planName) ? std::string(t.noSubscription()) : summary.planName;
  v.status = noPlan ? SubscriptionStatus::noPlan : summary.active ? SubscriptionStatus::active : SubscriptionStatus::expired;
  v.statusText = std::string(v.status == SubscriptionStatus::noPlan   ? t.noSubscription()
                             : v.status == SubscriptionStatus::active ? t.statusActive()
                                                                      : t.statusExpired());
  // Without a plan any date is ignored; with one, an empty expiry text reads as never.
  const std::string value = noPlan                       ? std::string(t.noSubscription())
                            : !summary.expiryText.empty() ? summary.expiryText
                                                          : std::string(t.expiresNever());
  v.expiryLine = std::string(t.expiryLabel()) + ": " + value;
  return v;
}

// Since the unit is chosen before rounding, 1023.96 stays below the TB limit and shows as
// "1024.0GB".
std::string formatTrafficGiB(double gib, std::string_view unitSeparator) {
  const std::string separator(unitSeparator);
  if (gib >= 1024) return fixed(gib / 1024, 1) + separator + "TB";
  if (gib >= 1) return fixed(gib, 1) + separator + "GB";
  return fixed(gib * 1024, 0) + separator + "MB";
}

}  // namespace kq
