/*
 * Checks the chips against a fixed clock. The first two tests fill in one half of the account and
 * leave the other at its defaults, so a row sees a single kind of chip; the last one fills in both
 * and checks their order. Whole chips are compared, so a wrong kind, text or tone fails a row.
 */
#include "client/connection/home_account_warnings.h"

#include <gtest/gtest.h>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/iso_time.h"

namespace kq {
namespace {

using namespace std::chrono;
using Chip = HomeWarningChip;

// 2026-03-10T12:00:00Z.
const system_clock::time_point kNow = sys_days(year(2026) / 3 / 10) + hours(12);

// Writes an instant relative to kNow as the ISO text an account carries, so the rows also go
// through parseIsoDateTime.
std::string at(system_clock::duration fromNow) { return formatIsoUtc(kNow + fromNow); }

TEST(HomeAccountWarnings, TrafficChipFromEightyPercent) {
  const AppLocalizations& en = AppLocalizations::of(AppLocale::parse("en"));
  // 94.9 of 100 prints as 95% but keeps the warning tone, because the tone is chosen from the
  // unrounded ratio.
  const struct {
    double total, used;
    std::vector<Chip> chips;
  } cases[] = {
      {100, 79.9, {}},
      {100, 80, {{Chip::Kind::traffic, "Remaining Traffic: 20.0 GB (80%)", HomeTone::warning}}},
      {100, 94.9, {{Chip::Kind::traffic, "Remaining Traffic: 5.1 GB (95%)", HomeTone::warning}}},
      {100, 95, {{Chip::Kind::traffic, "Remaining Traffic: 5.0 GB (95%)", HomeTone::danger}}},
      {50, 60, {{Chip::Kind::traffic, "Remaining Traffic: 0.0 GB (120%)", HomeTone::danger}}},
      {0, 10, {}},
  };
  for (const auto& c : cases) {
    HomeAccountSummary account;
    account.totalTrafficGb = c.total;
    account.usedTrafficGb = c.used;
    EXPECT_EQ(homeAccountWarnings(account, kNow, en), c.chips) << c.total << " / " << c.used;
  }
}

// The deadline is one day after the expiry; the chip counts whole days to it, from three down.
TEST(HomeAccountWarnings, ExpiryChipNearTheDeadline) {
  const AppLocalizations& en = AppLocalizations::of(AppLocale::parse("en"));
  // An expiry 77 hours ahead has its deadline 101 hours away, four whole days, so no chip. Twenty
  // hours past expiry leaves 4 hours, 0 days. At exactly 24 hours past, the deadline equals now
  // and counts as expired.
  const struct {
    std::string expiry;
    std::vector<Chip> chips;
  } cases[] = {
      {at(hours(24 * 3 + 5)), {}},
      {at(hours(24 * 2)), {{Chip::Kind::expiry, "3 days Remaining", HomeTone::warning}}},
      {at(hours(24 * 1)), {{Chip::Kind::expiry, "2 days Remaining", HomeTone::warning}}},
      {at(hours(12)), {{Chip::Kind::expiry, "1 days Remaining", HomeTone::danger}}},
      {at(-hours(20)), {{Chip::Kind::expiry, "0 days Remaining", HomeTone::danger}}},
      {at(-hours(24)), {{Chip::Kind::expiry, "Expired", HomeTone::danger}}},
      {at(-hours(24 * 40)), {{Chip::Kind::expiry, "Expired", HomeTone::danger}}},
      {"2026-02-30 10:00:00", {}},
      {"soon", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    HomeAccountSummary account;
    account.expiryText = c.expiry;
    EXPECT_EQ(homeAccountWarnings(account, kNow, en), c.chips) << c.expiry;
  }
}

TEST(HomeAccountWarnings, BothChipsInChinese) {
  HomeAccountSummary account;
  account.totalTrafficGb = 10;
  account.usedTrafficGb = 9;
  // Thirty hours ahead puts the deadline 54 hours away, which is cut to 2 days.
  account.expiryText = at(hours(30));
  const std::vector<Chip> chips = homeAccountWarnings(account, kNow, AppLocalizations::of(AppLocale::parse("zh")));
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].text, "剩余流量: 1.0 GB (90%)");
  EXPECT_EQ(chips[1].text, "2 天 剩余");
}

}  // namespace
}  // namespace kq
