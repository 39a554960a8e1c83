/*
 * Tests the status card from outside, finding its labels and buttons by object name. Tables of
 * statuses fix the banner's levels and wording and the information lines. The refresh tests put
 * the card on a BundleRuntime over a scripted core: statusDocument is what a read returns, and
 * duringStatus runs in the middle of a read. That hook lets a test make a read fail, or look at
 * the card while its refresh is still under way.
 */
#include "client/bundles/ui/bundle_status_card.h"

#include <functional>

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "client/bundles/testing/scripted_bundle_core.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/ui/app_toast.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// The other fields keep their defaults, so a test that needs a bundle id or a kill switch sets it
// on the result.
BundleStatus status(bool running, bool lkg, std::int64_t age, bool legacy = false) {
  BundleStatus s;
  s.running = running;
  s.lkgLoaded = lkg;
  s.lkgAgeSeconds = age;
  s.legacyFallback = legacy;
  return s;
}

// The core's status document of such a status.
nlohmann::ordered_json document(const BundleStatus& s) {
  // Just these five fields pass through the core. A test that sets another field on its status
  // must add it here too, or the refreshed card will not hold it.
  return {{"running", s.running},
          {"active_bundle_id", s.activeBundleId},
          {"lkg_loaded", s.lkgLoaded},
          {"lkg_age_seconds", s.lkgAgeSeconds},
          {"legacy_fallback", s.legacyFallback}};
}

class BundleStatusCardTest : public ::testing::Test {
 protected:
  // Runs after the test body's own widgets are gone. A notice that is still current would
  // otherwise be read by notice() in the next test.
  void TearDown() override {
    if (QWidget* notice = currentAppToast()) delete notice;
    test::drainEvents();
  }
  template <typename T = QWidget>
  static T* keyed(const QWidget& card, const char* key) {
    // Pending events run before the lookup, so it sees the card after any queued work. The result
    // is null when no child has the key, which the tests use to check that a part is absent.
    test::drainEvents();
    return card.findChild<T*>(QString::fromLatin1(key));
  }
  static std::string value(const QWidget& card, const char* key) {
    // The key must name a label the card holds, since its text is read straight away.
    return keyed<QLabel>(card, key)->text().toStdString();
  }
  static std::string notice() {
    QWidget* shown = currentAppToast();
    // An empty string stands for no notice.
    return shown ? shown->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"))->text().toStdString() : "";
  }
};

TEST_F(BundleStatusCardTest, BannerLevelsAndMessages) {
  using L = MiddlewareOfflineLevel;
  // Each limit is exclusive: 3600 s shows nothing and 3601 s is info, 86400 s is info and 86401 s
  // a warning, 259200 s a warning and 259201 s an error. The age counts when the runtime runs or
  // the cache is loaded; with neither, even 999999 s gives no banner. The legacy fallback is an
  // error at age 0. Hours are whole hours, so 86401 s still reads 24 h and 90000 s reads 25 h.
  const struct {
    BundleStatus s;
    L level;
    const char* english;
  } cases[] = {
      {status(false, false, 999999), L::none, nullptr},
      {status(false, true, 3600), L::none, nullptr},
      {status(false, true, 3601), L::info, "Middleware unreachable for 1 h — serving from local cache."},
      {status(false, true, 86400), L::info, "Middleware unreachable for 24 h — serving from local cache."},
      {status(false, true, 86401), L::warning, "Middleware unreachable for 24 h — serving from local cache."},
      {status(true, false, 90000), L::warning, "Middleware unreachable for 25 h — serving from local cache."},
      {status(false, true, 259200), L::warning, "Middleware unreachable for 72 h — serving from local cache."},
      {status(false, true, 259201), L::error, "Middleware unreachable for 72 h — serving from local cache."},
      {status(false, false, 0, true), L::error,
       "Middleware offline for an extended period — reverted to legacy configuration mode."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BundleStatusCard::middlewareOfflineLevel(c.s), c.level) << c.s.lkgAgeSeconds;
    BundleStatusCard card(false, false, c.s);
    QLabel* message = keyed<QLabel>(card, "bundle_status_banner_message");
    EXPECT_EQ(message != nullptr, c.english != nullptr) << c.s.lkgAgeSeconds;
    if (message) {
      EXPECT_EQ(message->text().toStdString(), c.english);
    }
    // Info and warning banners have no Retry, so a test that clicks it needs a status at error
    // level.
    EXPECT_EQ(keyed(card, "bundle_status_banner_retry") != nullptr, c.level == L::error) << c.s.lkgAgeSeconds;
  }
  // 7200 s / 3600 gives the 2 hours. The fallback message names no age.
  EXPECT_EQ(BundleStatusCard::middlewareOfflineMessage(status(false, true, 7200), true), "中间件离线 2 小时,使用本地缓存");
  EXPECT_EQ(BundleStatusCard::middlewareOfflineMessage(status(false, true, 0, true), true), "中间件长时间离线,已回退到旧配置模式");
}

TEST_F(BundleStatusCardTest, InformationLines) {
  // 59 s is the last age shown in seconds; the other three are the first of their unit, so 60 s
  // turns into 1m and not 60s.
  const struct {
    std::int64_t age;
    const char* en;
    const char* zh;
  } ages[] = {{59, "Ready (59s)", "已就绪(59s)"}, {60, "Ready (1m)", "已就绪(1m)"}, {3600, "Ready (1h)", "已就绪(1h)"},
              {86400, "Ready (1d)", "已就绪(1d)"}};
  for (const auto& a : ages) {
    BundleStatusCard en(false, false, status(false, true, a.age));
    EXPECT_EQ(value(en, "bundle_status_value_local_cache"), a.en);
    BundleStatusCard zh(false, true, status(false, true, a.age));
    EXPECT_EQ(value(zh, "bundle_status_value_local_cache"), a.zh);
  }
  BundleStatus s;
  for (const bool zh : {false, true}) {
    BundleStatusCard card(true, zh, s);
    EXPECT_EQ(value(card, "bundle_status_value_active_bundle"), zh ? "(无)" : "(none)");
    EXPECT_EQ(value(card, "bundle_status_value_local_cache"), zh ? "未加载" : "Not loaded");
    // This value is the same word in both languages, unlike the two above it.
    EXPECT_EQ(value(card, "bundle_status_value_last_activation"), "None");
    EXPECT_EQ(keyed(card, "bundle_status_kill_switch"), nullptr);
    EXPECT_EQ(keyed(card, "bundle_status_banner"), nullptr);
  }
  s.activeBundleId = "bundle-7";
  s.killSwitchEngaged = true;
  BundleStatusCard engaged(false, false, s);
  EXPECT_EQ(value(engaged, "bundle_status_value_active_bundle"), "bundle-7");
  ASSERT_NE(keyed(engaged, "bundle_status_kill_switch"), nullptr);
  // The last label in the box carries the headline; indexOf gives -1 when the phrase is missing.
  EXPECT_NE(keyed(engaged, "bundle_status_kill_switch")->findChildren<QLabel*>().back()->text().indexOf(
                QStringLiteral("Bundle kill switch ENGAGED")),
            -1);
}

TEST_F(BundleStatusCardTest, WithoutARuntimeARefreshFailsVisiblyAndChangesNothing) {
  QWidget window;
  test::ScriptedBundleCore core;
  // The exception leaves the core in the middle of the read, so the refresh that the click starts
  // ends in failure.
  core.duringStatus = [] { throw StateError("core gone"); };
  KillSwitchTransitions transitions;
  BundleRuntime runtime(core, transitions);
  // 300000 s is past the 259200 s limit, so the banner is at error level and has the Retry button
  // clicked below.
  auto* card = new BundleStatusCard(false, false, status(false, true, 300000), runtime, &window);
  window.show();
  keyed<QPushButton>(*card, "bundle_status_banner_retry")->click();
  const std::string shown = notice();
  // rfind with position 0 is a prefix test; the diagnostic code after the prefix is left open.
  EXPECT_EQ(shown.rfind("Refresh failed: StateError: core gone\nDiagnostic code: ", 0), 0u)
      << shown;
  // A failed read keeps the old status and enables both buttons again, so the user can try once
  // more.
  EXPECT_EQ(card->shownStatus(), status(false, true, 300000));
  EXPECT_FALSE(card->refreshing());
  EXPECT_TRUE(keyed(*card, "bundle_status_refresh")->isEnabled());
  EXPECT_TRUE(keyed(*card, "bundle_status_banner_retry")->isEnabled());
}

TEST_F(BundleStatusCardTest, ARefreshShowsTheNewStatusAndTwoRetriesOneNotice) {
  QWidget window;
  test::ScriptedBundleCore core;
  KillSwitchTransitions transitions;
  BundleRuntime runtime(core, transitions);
  // The core reports the status the card already has, so the banner and its Retry are still there
  // for the second click.
  core.statusDocument = document(status(false, true, 300000));
  auto* card = new BundleStatusCard(false, false, status(false, true, 300000), runtime, &window);
  window.show();
  // While a refresh runs both buttons are disabled and a second refresh does nothing.
  core.duringStatus = [&] {
    EXPECT_TRUE(card->refreshing());
    EXPECT_FALSE(keyed(*card, "bundle_status_refresh")->isEnabled());
    EXPECT_FALSE(keyed(*card, "bundle_status_banner_retry")->isEnabled());
    // This call comes from inside a running refresh and must return without reading. If it read
    // the status, the count of 2 below, one read for each click, would be exceeded.
    card->refresh();
  };
  keyed<QPushButton>(*card, "bundle_status_banner_retry")->click();
  keyed<QPushButton>(*card, "bundle_status_banner_retry")->click();
  EXPECT_EQ(core.statusReads, 2);
  EXPECT_EQ(notice(), "Local status refreshed; retrying middleware in the background");

  core.duringStatus = nullptr;
  // An age of 30 s is far below the hour, so this refresh must also take the banner away.
  BundleStatus fresh = status(true, true, 30);
  fresh.activeBundleId = "b-2";
  core.statusDocument = document(fresh);
  keyed<QToolButton>(*card, "bundle_status_refresh")->click();
  EXPECT_EQ(card->shownStatus(), fresh);
  EXPECT_EQ(value(*card, "bundle_status_value_local_cache"), "Ready (30s)");
  EXPECT_EQ(value(*card, "bundle_status_value_active_bundle"), "b-2");
  EXPECT_EQ(keyed(*card, "bundle_status_banner"), nullptr);
}

}  // namespace
}  // namespace kq
