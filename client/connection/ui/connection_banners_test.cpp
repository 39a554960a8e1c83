// The app-wide connection banners and their hosts over a real connection manager (no core), in a
// window laid out as the desktop one: a title bar, the root app's content and the overlay over both.
#include "client/connection/ui/connection_banner_hosts.h"

#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/mird_core.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/ui/kill_switch_banner.h"
#include "client/connection/ui/manual_proxy_banner.h"
#include "client/connection/ui/reconnecting_banner.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/ui_kit/controls/root_overlay.h"
#include "client/ui_kit/testing/screen_shots.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using test::drainEvents;

// The overlay covers the title bar too, so in overlay coordinates the content begins at y = 32.
constexpr int kTitleBar = 32;

// Hosts and banners run against the fixture's clock and a real manager. Tests change manager
// fields or publish transitions, then look the banners up in the overlay by object name.
class ConnectionBannersTest : public test::MirdCoreFixture {
 protected:
  void SetUp() override {
    window_.resize(900, 640);
    window_.setLocale(QLocale(QStringLiteral("en_US")));
    auto* column = new QVBoxLayout(&window_);
    // Without margins or spacing the content starts exactly at the title bar's lower edge, which
    // the geometry checks count on.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* titleBar = new QWidget(&window_);
    titleBar->setFixedHeight(kTitleBar);
    column->addWidget(titleBar);
    content_ = new QWidget(&window_);
    content_->setObjectName(QString::fromLatin1(kRootAppName));
    auto* page = new QVBoxLayout(content_);
    page->addWidget(new QLabel(QStringLiteral("香港 01 · Hong Kong · هونغ كونغ"), content_));
    page->addStretch(1);
    column->addWidget(content_, 1);
    overlay_ = new RootOverlay(&window_);
    window_.show();
    drainEvents();
  }
  void TearDown() override {
    // The hosts hold references to the manager, the clock and transitions_, so they have to go
    // before the base fixture takes its own parts down. Draining afterwards handles the deletions
    // their entries queued.
    delete content_;  // the hosts with it
    drainEvents();
    MirdCoreFixture::TearDown();
  }

  // Created on first use and the same one from then on, so a test and the helpers below act on one
  // manager.
  MirdCore& manager() {
    if (!manager_) manager_ = &make("none");
    return *manager_;
  }
  // The banner of that key, shown in the overlay; none once it was taken out.
  QWidget* shown(const char* key) {
    // Host starts, appearance rebuilds and banner deletions are queued, so the events have to run
    // before the overlay is looked at.
    drainEvents();
    auto* widget = overlay_->findChild<QWidget*>(QString::fromLatin1(key));
    return widget && !widget->isHidden() ? widget : nullptr;
  }
  QWidget* topmost() {
    drainEvents();
    QWidget* top = nullptr;
    // Qt keeps child widgets in stacking order and raise() moves one to the end, so the last child
    // that is not hidden is on top.
    for (QObject* child : overlay_->children()) {
      auto* widget = qobject_cast<QWidget*>(child);
      if (widget && !widget->isHidden()) top = widget;
    }
    return top;
  }
  // Gives an empty string for a missing banner or label, so a comparison fails with a message and
  // the test does not crash on a null pointer.
  static QString text(QWidget* banner, const char* key) {
    auto* label = banner ? banner->findChild<QLabel*>(QString::fromLatin1(key)) : nullptr;
    return label ? label->text() : QString();
  }
  // Switching on writes the field before notifying, because the reconnecting and manual-proxy
  // hosts read the field and not the event's value. Switching off goes through the manager; the
  // first test expects the reconnecting banner right after it, so fail-closed has to stay on
  // across this call.
  void hold(bool on) {
    if (on) {
      manager().recovery.killSwitchHold = true;
      manager().killSwitchHoldNotifier.set(true);
    } else {
      manager().clearFailClosed("test");
    }
  }
  // The running event comes last: the host reacts to it by reading the degraded flag, the ports
  // and the reason at once.
  void degradedSession(const char* reason) {
    MirdCore& m = manager();
    m.session.isRunning = true;
    m.session.httpPort = 21081;
    m.session.socksPort = 21080;
    m.session.systemProxyDegraded = true;
    m.session.systemProxyDegradedReason = reason;
    m.runningNotifier.set(true);
  }

  QWidget window_;
  QWidget* content_ = nullptr;
  RootOverlay* overlay_ = nullptr;
  KillSwitchTransitions transitions_;

 private:
  MirdCore* manager_ = nullptr;
};

// The banner needs fail-closed on and the hold off. The steps flip one of the two at a time and
// check the result after each.
TEST_F(ConnectionBannersTest, TheReconnectingBannerGivesWayToTheKillSwitchHold) {
  MirdCore& m = manager();
  hold(true);
  new ReconnectingBannerHost(content_, m);
  m.setFailClosed(true);  // before the first frame: read when the host starts
  EXPECT_EQ(shown("reconnecting_banner"), nullptr);
  hold(false);
  QWidget* banner = shown("reconnecting_banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(text(banner, "reconnecting_banner_text"), QStringLiteral("Connection lost, reconnecting…"));
  EXPECT_NE(banner->findChild<QWidget*>(QStringLiteral("reconnecting_banner_spinner")), nullptr);
  // The content has no locale of its own, so it inherits this one and receives the LocaleChange
  // event that the host's filter waits for.
  window_.setLocale(QLocale(QStringLiteral("zh_CN")));  // as the root app does on a language change
  EXPECT_EQ(text(shown("reconnecting_banner"), "reconnecting_banner_text"), QStringLiteral("连接已断开，正在自动重连…"));
  // The replaced banner must be really gone, not merely hidden, once its queued deletion has run.
  EXPECT_EQ(overlay_->findChildren<QWidget*>(QStringLiteral("reconnecting_banner")).size(), 1);
  hold(true);
  EXPECT_EQ(shown("reconnecting_banner"), nullptr);
  hold(false);
  ASSERT_NE(shown("reconnecting_banner"), nullptr);
  m.setFailClosed(false);
  EXPECT_EQ(shown("reconnecting_banner"), nullptr);
}

TEST_F(ConnectionBannersTest, AHoldActiveAtStartShowsTheStripAfterTheFirstFrameAndItsButtonGoesOnline) {
  MirdCore& m = manager();
  m.setFailClosed(true);
  hold(true);
  new KillSwitchBannerHost(content_, m);
  new ReconnectingBannerHost(content_, m);
  // start() is still queued here; the shown() call below drains the events and lets it run.
  EXPECT_EQ(overlay_->findChild<QWidget*>(QStringLiteral("kill_switch_strip")), nullptr);  // no frame yet
  QWidget* strip = shown("kill_switch_strip");
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(shown("reconnecting_banner"), nullptr);
  // The strip's own height is used for the comparison, so only its position and its full width are
  // fixed here.
  EXPECT_EQ(strip->geometry(), QRect(0, kTitleBar, overlay_->width(), strip->height()));  // below the title bar

  strip->findChild<QPushButton*>(QStringLiteral("kill_switch_strip_disconnect"))->click();
  // The hold must be off as soon as the click returns, whereas fail-closed ends during the
  // asynchronous disconnect and has to be waited for.
  EXPECT_FALSE(m.recovery.killSwitchHold);
  EXPECT_TRUE(test::waitUntil([&m] { return !m.recovery.failClosed; }));
  EXPECT_EQ(shown("kill_switch_strip"), nullptr);
  EXPECT_EQ(shown("reconnecting_banner"), nullptr);
  hold(true);  // a later hold shows it again, once
  ASSERT_NE(shown("kill_switch_strip"), nullptr);
  // A repeated hold must not add a second strip: the entry ignores show() while its banner is
  // there.
  hold(true);
  EXPECT_EQ(overlay_->findChildren<QWidget*>(QStringLiteral("kill_switch_strip")).size(), 1);
}

// Changes to the degraded flag or the reason send no event, so they appear at the next 2 s
// recheck. Hold and running changes have notifiers and must act without the clock moving.
TEST_F(ConnectionBannersTest, TheManualProxyBannerFollowsTheSessionEveryTwoSeconds) {
  MirdCore& m = manager();
  new ManualProxyBannerHost(content_, m, clock);
  // The host starts inside the next shown() call, finds no running session and hides, whatever the
  // degraded flag says.
  m.session.systemProxyDegraded = true;  // no session runs
  EXPECT_EQ(shown("manual_proxy_banner"), nullptr);

  degradedSession("WinInet refused the change");
  QWidget* banner = shown("manual_proxy_banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(text(banner, "manual_proxy_banner_title"), QStringLiteral("Connected — manual proxy setup needed"));
  EXPECT_TRUE(text(banner, "manual_proxy_banner_body").endsWith(QStringLiteral("HTTP 127.0.0.1:21081 · SOCKS 127.0.0.1:21080")));
  EXPECT_EQ(text(banner, "manual_proxy_banner_reason"), QStringLiteral("Reason: WinInet refused the change"));

  m.session.systemProxyDegradedReason = "system proxy observation=drifted";
  // The recheck timer began with the running event. At 1999 ms the old reason still stands; the
  // next millisecond completes the 2 s period, and the recheck finds that the input differs and
  // rebuilds the banner.
  clock.advance(1999ms);
  EXPECT_EQ(text(shown("manual_proxy_banner"), "manual_proxy_banner_reason"),
            QStringLiteral("Reason: WinInet refused the change"));
  clock.advance(1ms);
  EXPECT_EQ(text(shown("manual_proxy_banner"), "manual_proxy_banner_reason"),
            QStringLiteral("Reason: system proxy observation=drifted"));

  m.session.systemProxyDegraded = false;  // recovered
  clock.advance(2s);
  EXPECT_EQ(shown("manual_proxy_banner"), nullptr);
  m.session.systemProxyDegraded = true;
  clock.advance(2s);
  ASSERT_NE(shown("manual_proxy_banner"), nullptr);

  hold(true);  // the kill-switch strip says more
  EXPECT_EQ(shown("manual_proxy_banner"), nullptr);
  hold(false);
  ASSERT_NE(shown("manual_proxy_banner"), nullptr);

  // Counted just before the stop, so the difference of one below is the host's recheck timer and
  // nothing else.
  const std::size_t timers = clock.pendingTimers();
  m.session.isRunning = false;
  m.runningNotifier.set(false);
  EXPECT_EQ(shown("manual_proxy_banner"), nullptr);
  EXPECT_EQ(clock.pendingTimers(), timers - 1);  // no more rechecks
  // Two full periods pass while the degraded flag is still set, so a recheck timer left running
  // would bring the banner back.
  clock.advance(4s);
  EXPECT_EQ(shown("manual_proxy_banner"), nullptr);
}

TEST_F(ConnectionBannersTest, TheServicePauseNoticeStaysOnTopUntilTheSwitchIsReleased) {
  MirdCore& m = manager();
  m.setFailClosed(true);
  installConnectionOverlayHosts(content_, m, transitions_, clock);
  // This lookup also drains the queued starts, so the service pause host is subscribed before the
  // transition below is published.
  ASSERT_NE(shown("reconnecting_banner"), nullptr);

  KillSwitchTransition engaged{true, {"ks-2024-001", "compliance", std::nullopt, "airport", "hk-1"}};
  transitions_.publish(engaged);
  QWidget* notice = shown("incident_notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(topmost(), notice);
  EXPECT_EQ(text(notice, "kill_switch_banner_switch_id"), QStringLiteral("Incident ID: ks-2024-001"));

  // A notice raised later (as a dialog's or a menu's would be) covers it for at most a second.
  showNoticeSnackBar(content_, "Saved", NoticeType::success, clock);
  // The snack bar was inserted last and lies on top until the next raise.
  EXPECT_NE(topmost(), notice);
  // One period gives one refresh. The content is unchanged, so the same widget comes to the top
  // and the pointer comparison below holds.
  clock.advance(ServicePauseBannerHost::kRaisePeriod);
  EXPECT_EQ(topmost(), notice);
  EXPECT_EQ(shown("incident_notice"), notice) << "raised, not built anew";

  // A new state while shown: the texts follow at once.
  engaged.state.userMessage = "Back at 10:00 UTC.";
  // The notice is already up, so this transition goes straight to refresh(), which rebuilds and
  // raises it; the clock does not move.
  transitions_.publish(engaged);
  notice = shown("incident_notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(topmost(), notice);
  EXPECT_TRUE(text(notice, "kill_switch_banner_body").startsWith(QStringLiteral("Back at 10:00 UTC.")));
  EXPECT_EQ(overlay_->findChildren<QWidget*>(QStringLiteral("incident_notice")).size(), 1);
  // The runtime finds that only a newer core can release it: said by the next raise.
  transitions_.setNeedsCoreUpdate(true);
  clock.advance(ServicePauseBannerHost::kRaisePeriod);
  EXPECT_TRUE(text(shown("incident_notice"), "kill_switch_banner_body")
                  .endsWith(QStringLiteral(" Update the client core to release this policy.")));
  EXPECT_EQ(topmost(), shown("incident_notice"));

  const std::size_t timers = clock.pendingTimers();
  // A default transition is not engaged and so counts as a release. The timer count was taken just
  // before it, so the drop of one is the raise timer.
  transitions_.publish(KillSwitchTransition{});
  EXPECT_EQ(shown("incident_notice"), nullptr);
  EXPECT_EQ(clock.pendingTimers(), timers - 1);
  ASSERT_NE(shown("reconnecting_banner"), nullptr);  // the others stay as they were
}

// This window has no RootOverlay, so each show() returns without building. Every cause of a banner
// is still triggered, to run the handlers and timers with nothing in place.
TEST_F(ConnectionBannersTest, WithoutAnOverlayNothingIsShownAndNothingFails) {
  QWidget bare;
  bare.resize(600, 400);
  auto* content = new QWidget(&bare);
  bare.show();
  MirdCore& m = manager();
  m.setFailClosed(true);
  degradedSession("no proxy");
  installConnectionOverlayHosts(content, m, transitions_, clock);
  // Lets all four hosts start; the running session and the fail-closed state set above are then
  // read as initial state.
  drainEvents();
  transitions_.publish(KillSwitchTransition{true, {}});
  hold(true);
  // Five seconds cover five raise periods and two proxy rechecks. Without a banner refresh()
  // returns early.
  clock.advance(5s);
  hold(false);
  // With the hold off the proxy banner is wanted again but was never built, so built_ is empty and
  // differs from the input. Each recheck therefore calls rebuild(), which returns because there is
  // no banner.
  clock.advance(5s);
  for (const char* key : {"incident_notice", "kill_switch_strip", "reconnecting_banner", "manual_proxy_banner"})
    EXPECT_EQ(bare.findChild<QWidget*>(QString::fromLatin1(key)), nullptr) << key;
}

// Checks the texts without a window. The rows cover no port, both ports and HTTP alone; only known
// ports are named, and without one the body falls back to general advice.
TEST(ManualProxyBannerTexts, PortsAndReasonInBothLanguages) {
  const AppLocalizationsEn en;
  const AppLocalizationsZh zh;
  const struct {
    std::optional<int> http, socks;
    std::optional<std::string> reason;
    const char *english, *chinese;
    std::optional<std::string> enReason, zhReason;
  } cases[] = {
      {std::nullopt, std::nullopt, "",
       "System proxy is inactive or could not be verified. Existing connections are retained. Please check your app "
       "proxy settings.",
       "系统代理未生效或暂时无法确认，现有连接已保留。请检查浏览器/应用代理设置", std::nullopt, std::nullopt},
      {21081, 21080, std::nullopt,
       "System proxy is inactive or could not be verified. Connections are retained. Set your app proxy manually: HTTP "
       "127.0.0.1:21081 · SOCKS 127.0.0.1:21080",
       "系统代理未生效或暂时无法确认，现有连接已保留。请手动设置代理：HTTP 127.0.0.1:21081 · SOCKS 127.0.0.1:21080",
       std::nullopt, std::nullopt},
      {21081, std::nullopt, "verify timed out",
       "System proxy is inactive or could not be verified. Connections are retained. Set your app proxy manually: HTTP "
       "127.0.0.1:21081",
       "系统代理未生效或暂时无法确认，现有连接已保留。请手动设置代理：HTTP 127.0.0.1:21081", "Reason: verify timed out",
       "原因：verify timed out"},
  };
  for (const auto& c : cases) {
    ManualProxyBannerInput input{false, c.http, c.socks, c.reason};
    EXPECT_EQ(ManualProxyBanner::body(input, en), c.english);
    EXPECT_EQ(ManualProxyBanner::reasonLine(input, en), c.enReason);
    // The flag in the input and the localizations object passed beside it are separate, so both
    // are switched for the Chinese half.
    input.isChinese = true;
    EXPECT_EQ(ManualProxyBanner::body(input, zh), c.chinese);
    EXPECT_EQ(ManualProxyBanner::reasonLine(input, zh), c.zhReason);
  }
  EXPECT_EQ(ManualProxyBanner::title(en), "Connected — manual proxy setup needed");
  EXPECT_EQ(ManualProxyBanner::title(zh), "已连接，需手动设置代理");
  EXPECT_EQ(ReconnectingBanner::text(true).toStdString(), "连接已断开，正在自动重连…");
}

TEST_F(ConnectionBannersTest, BannersFloatBelowTheTitleBarAndKeepTheirWidthWhateverTheText) {
  // Mixes a right-to-left override with Latin, Hebrew and Arabic text, repeated 40 times below, so
  // that direction changes and length act on the layout together.
  const QString bidi = QStringLiteral("\u202Eproxy \u05D0\u05D1 refused \u0627\u0644\u0648\u0643\u064A\u0644 ");
  // A thousand characters without a space offer no word boundary to wrap at; such a text must not
  // widen the box.
  const std::string unbroken(1000, 'x');
  // Owned here and not left to the overlay: they are destroyed when the test body ends, while the
  // overlay still exists, and leave its child list then.
  std::vector<std::unique_ptr<QWidget>> banners;
  banners.emplace_back(new ReconnectingBanner(false, overlay_));
  banners.emplace_back(new ManualProxyBanner({false, 21081, 21080, unbroken}, overlay_));
  banners.emplace_back(new ManualProxyBanner({false, 21081, 21080, bidi.repeated(40).toStdString()}, overlay_));
  for (const auto& banner : banners) {
    banner->show();
    drainEvents();
    // Narrowing a banner that is already shown checks that it follows the overlay. At each width
    // the box must be the overlay's width less one margin on either side.
    for (const int width : {900, 420}) {
      window_.resize(width, 640);
      drainEvents();
      const QRect box = banner->geometry();
      EXPECT_EQ(box.topLeft(), QPoint(FloatingBanner::kMargin, kTitleBar + FloatingBanner::kMargin))
          << banner->objectName().toStdString();
      EXPECT_EQ(box.width(), overlay_->width() - 2 * FloatingBanner::kMargin) << banner->objectName().toStdString();
      // Longer text may make the box taller, but it has to end inside the overlay even at the
      // narrow width, where wrapping needs the most lines.
      EXPECT_LT(box.bottom(), overlay_->height()) << banner->objectName().toStdString() << " " << width;
    }
    // The next banner starts from the wide window again.
    window_.resize(900, 640);
  }
}

// The box colours are derived from the palette, so the contrast with white is checked for the
// light and the dark one separately.
TEST(ConnectionBannerColours, WhiteReadsOnBothBoxesInEitherBrightness) {
  for (const bool light : {true, false}) {
    EXPECT_GE(contrastRatio(kWhite, ReconnectingBanner::boxColor(AppThemePalette::builtIn(light))), 4.5) << light;
    const AppPalette palette = AppPalette::builtIn(light);
    const Color amber = ManualProxyBanner::boxColor(palette);
    EXPECT_GE(contrastRatio(kWhite, amber), 4.5) << light;
    // Darkening alone could satisfy the contrast check; more red than blue makes sure the hue was
    // kept.
    EXPECT_GT(amber.red(), amber.blue()) << "still amber";
  }
}

// Saves nine pictures, three banners in three passes, and makes no assertions about them.
TEST_F(ConnectionBannersTest, Screenshots) {
  const struct {
    bool light;
    const char* language;
    const char* suffix;
  } passes[] = {{true, "en_US", "light"}, {false, "zh_CN", "dark"}, {true, "ar", "arabic"}};
  // The theme and the style sheet belong to the whole application, so both are kept here and put
  // back at the end for the tests that follow. The shared pointer keeps the earlier theme alive
  // meanwhile.
  const std::shared_ptr<const AppTheme> before = currentAppTheme();
  const QString sheetBefore = qApp->styleSheet();
  for (const auto& p : passes) {
    test::applyBuiltInTheme(p.light);
    test::setLanguage(&window_, p.language);
    // Only the zh_CN pass asks for Chinese texts; the ar pass gives the banners the same flag as
    // en_US.
    const bool chinese = std::string(p.language) == "zh_CN";
    const struct {
      const char* name;
      std::function<QWidget*()> make;
    } banners[] = {
        {"reconnecting_banner", [&] { return new ReconnectingBanner(chinese, overlay_); }},
        {"manual_proxy_banner",
         [&] {
           return new ManualProxyBanner({chinese, 21081, 21080, "WinInet: the proxy settings could not be verified"},
                                        overlay_);
         }},
        {"kill_switch_strip", [&] { return new KillSwitchBanner(chinese, [] {}, overlay_); }},
    };
    for (const auto& b : banners) {
      // Each banner is destroyed before the next one is made, so a picture holds one banner. The
      // file name joins banner and pass, for example reconnecting_banner_light.
      std::unique_ptr<QWidget> banner(b.make());
      banner->show();
      drainEvents();
      test::saveScreenshot(&window_, QString::fromLatin1(b.name) + u'_' + QString::fromLatin1(p.suffix));
    }
  }
  test::setLanguage(&window_, "en_US");
  qApp->setStyleSheet(sheetBefore);
  installAppTheme(before);
}

}  // namespace
}  // namespace kq
