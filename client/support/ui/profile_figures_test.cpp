// The Profile tab's figures: what a subscription summary, a device list and the user info make of
// them, and the texts they show in.
#include "client/support/ui/profile_figures.h"

#include <gtest/gtest.h>

#include <QtCore/QLocale>

#include "client/device/device_answers.h"
#include "client/foundation/l10n/app_localizations.h"
#include "tools/test_support/local_zone.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Both languages are named outright, so the expected texts do not change with the machine's own
// locale.
const AppLocalizations& en() { return AppLocalizations::of(QLocale(QLocale::English)); }
const AppLocalizations& zh() { return AppLocalizations::of(QLocale(QLocale::Chinese, QLocale::China)); }

// This is 2025-06-15 15:06:40 UTC and still the 15th in Berlin, so plans ending at kNow or one
// second later both show 2025-06-15.
constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::int64_t kMiB = 1 << 20;
// The shift still fits a 32-bit int, and the 64-bit type keeps products such as 100 * kGiB from
// overflowing.
constexpr std::int64_t kGiB = 1 << 30;

class ProfileFiguresTest : public test::LocalZone {};

TEST_F(ProfileFiguresTest, ASummaryGivesTheChipsTrafficExpiryAndUsage) {
  struct Case {
    const char* what;
    Json summary;
    std::string planChip, status, used, total, expiry, percent;
    double ratio;
  };
  // In the short-key row 256 MiB up and 256 MiB down make 512 MB. Against 1536 GiB that is 0.5 /
  // 1536, about 0.03 percent, which prints as 0.0%. In the row above its total, 3 / 2 stays 150.0%
  // as text while the ratio stops at 1.
  const Case cases[] = {
      {"no plan", {{"plan_id", 0}, {"plan", "Ignored"}}, "No Subscription", "No Subscription", "0 MB", "0 MB",
       "No Subscription", "0.0%", 0},
      {"a plan that never ends", {{"plan_id", 3}, {"plan", "Pro"}, {"expires", 0}, {"total", 100 * kGiB}}, "Pro",
       "Active", "0 MB", "100.0 GB", "Permanent", "0.0%", 0},
      // 2025-06-14 22:00 UTC is already the 15th in Berlin.
      {"an ended plan, its day in local time", {{"plan_id", 3}, {"plan_name", "Pro"}, {"expired_at", 1749938400}},
       "Pro", "Expired", "0 MB", "0 MB", "2025-06-15", "0.0%", 0},
      {"a running plan without a name, the short keys",
       {{"plan_id", 7}, {"expires", kNow + 1}, {"u", 256 * kMiB}, {"d", 256 * kMiB}, {"transfer_enable", 1536LL * kGiB}},
       "7", "Active", "512 MB", "1.5 TB", "2025-06-15", "0.0%", 0.5 / 1536.0},
      {"the last second of a plan has ended", {{"plan_id", 3}, {"plan", "Pro"}, {"expires", kNow}}, "Pro", "Expired",
       "0 MB", "0 MB", "2025-06-15", "0.0%", 0},
      {"used above total", {{"plan_id", 3}, {"plan", "Pro"}, {"upload", 3 * kGiB}, {"download", 0}, {"total", 2 * kGiB}},
       "Pro", "Active", "3.0 GB", "2.0 GB", "Permanent", "150.0%", 1},
      {"a quarter used", {{"plan_id", 3}, {"plan", "Pro"}, {"upload", kGiB}, {"download", kGiB / 2}, {"total", 6 * kGiB}},
       "Pro", "Active", "1.5 GB", "6.0 GB", "Permanent", "25.0%", 0.25},
      {"figures of the wrong type count as none", {{"plan_id", "3"}, {"total", "lots"}, {"expires", nullptr}},
       "No Subscription", "No Subscription", "0 MB", "0 MB", "No Subscription", "0.0%", 0},
  };
  for (const Case& c : cases) {
    ProfileFigures figures;
    // Each case starts from fresh figures without a shell expiry and takes the names, so the plan
    // name and expiry text come from its summary alone.
    figures.takeSummary(c.summary, kNow, en(), true);
    const ProfileTexts t = profileTextsOf(figures, en());
    EXPECT_EQ(t.planChip, c.planChip) << c.what;
    EXPECT_EQ(t.statusChip, c.status) << c.what;
    EXPECT_EQ(t.used, c.used) << c.what;
    EXPECT_EQ(t.total, c.total) << c.what;
    EXPECT_EQ(t.expiry, c.expiry) << c.what;
    EXPECT_EQ(t.usagePercent, c.percent) << c.what;
    // The ratio is checked apart from the percentage because one decimal place hides small usage,
    // and the two differ once usage passes the total.
    EXPECT_DOUBLE_EQ(t.usageRatio, c.ratio) << c.what;
  }
}

TEST_F(ProfileFiguresTest, TheShellsPlanNameAndExpiryStayAndACachedSummaryGivesOnlyTheFigures) {
  ProfileFigures figures;
  EXPECT_EQ(profileTextsOf(figures, en()).planChip, "VIP");  // nothing known yet
  EXPECT_EQ(profileTextsOf(figures, en()).email, "—");
  // A plan id of 0 stands beside an end date still a day ahead, which shows that the id decides
  // there is no plan, whatever the date says.
  const Json summary{{"plan_id", 0}, {"expires", kNow + 86400}, {"total", kGiB}};
  figures.takeSummary(summary, kNow, en(), false);
  EXPECT_TRUE(figures.noPlan);
  // An exact comparison holds here, since 2^30 bytes divided by 2^30 is exactly 1 in a double.
  EXPECT_EQ(figures.totalGiB, 1);
  EXPECT_FALSE(figures.planName);
  EXPECT_FALSE(figures.expiryText);

  figures.planName = "Shell Plan";
  figures.expiryText = "2030-01-01";
  figures.expiryFromShell = true;
  // The names are asked for this time, yet the plan name already known and the expiry marked as
  // the shell's must both survive.
  figures.takeSummary(summary, kNow, en(), true);
  EXPECT_EQ(figures.planName, "Shell Plan");
  EXPECT_EQ(figures.expiryText, "2030-01-01");
  const ProfileTexts t = profileTextsOf(figures, en());
  EXPECT_EQ(t.planChip, "Shell Plan");
  // Having no plan overrides the status and the shown expiry, although figures.expiryText still
  // holds the shell's date; the plan chip keeps the shell's name.
  EXPECT_EQ(t.statusChip, "No Subscription");
  EXPECT_EQ(t.expiry, "No Subscription");
}

TEST_F(ProfileFiguresTest, TheDeviceRowCountsOnlineDevicesAgainstTheLimitOrAsUnlimited) {
  // Builds a list of three devices with two online, so a count of 3 would mean offline devices
  // were counted too.
  const auto listOf = [](int maxDevices, std::optional<bool> unlimited) {
    DeviceListResult list{true, maxDevices, {}, std::nullopt, unlimited};
    for (bool online : {true, false, true}) {
      DeviceRecord device;
      device.isOnline = online;
      list.devices.push_back(device);
    }
    return list;
  };
  struct Case {
    int maxDevices;
    std::optional<bool> unlimited;
    std::string en, zh;
  };
  // An explicit flag beats the number: 5 with true is unlimited, and 0 with false is a real limit
  // of 0. Without a flag, 0 and 999 read as unlimited while 998 is still a limit.
  const Case cases[] = {
      {5, std::nullopt, "2 / 5", "2 / 5"},
      {0, std::nullopt, "2 devices", "2台设备"},
      {999, std::nullopt, "2 devices", "2台设备"},
      {998, std::nullopt, "2 / 998", "2 / 998"},
      {0, false, "2 / 0", "2 / 0"},
      {5, true, "2 devices", "2台设备"},
      {-1, std::nullopt, "2 / 10", "2 / 10"},  // no limit known: the count alone moves
  };
  for (const Case& c : cases) {
    ProfileFigures figures;
    figures.takeDeviceList(listOf(c.maxDevices, c.unlimited));
    EXPECT_EQ(profileTextsOf(figures, en()).devices, c.en) << c.maxDevices;
    EXPECT_EQ(profileTextsOf(figures, zh()).devices, c.zh) << c.maxDevices;
  }
  ProfileFigures before;
  EXPECT_EQ(profileTextsOf(before, en()).devices, "0 / 10");
  // The string "yes" is not a boolean and the bare 7 is not an object, so one device of the three
  // entries counts.
  before.takeCachedDevices(Json::array({{{"is_online", true}}, {{"is_online", "yes"}}, 7}), 3);
  EXPECT_EQ(profileTextsOf(before, en()).devices, "1 / 3");
}

TEST_F(ProfileFiguresTest, TheUserInfoGivesTheEmailAndTheBalanceInCurrencyUnits) {
  ProfileFigures figures;
  figures.takeUserInfo(Json{{"email", "ann@example.com"}, {"balance", 1234}});
  ProfileTexts t = profileTextsOf(figures, en());
  EXPECT_EQ(t.email, "ann@example.com");
  EXPECT_EQ(t.balanceLine, "Account balance: ¥12.34");
  // A number for the e-mail and a string for the balance must neither throw nor clear what the
  // first answer gave.
  figures.takeUserInfo(Json{{"email", 5}, {"balance", "a lot"}});  // kept as they were
  t = profileTextsOf(figures, zh());
  EXPECT_EQ(t.email, "ann@example.com");
  EXPECT_EQ(t.balanceLine, "账户余额: ¥12.34");
  EXPECT_EQ(t.usageLabel, "流量使用");
  EXPECT_EQ(t.expiryLabel, "过期时间");
}

}  // namespace
}  // namespace kq
