/*
 * Drives the root shell's view through a real widget tree: a fixture wires settings, branding and
 * an offline tunnel to a shell, puts the view into a root app inside a host window, and the tests
 * tap widgets found by object name. A tap changes the shell or the settings, the event queue is
 * drained so the view can redraw, and the test then looks the widgets up again, because a redraw
 * may have replaced them. Time comes from a fake clock that the tests advance themselves. The last
 * test covers the step before the shell exists, where a splash waits for the prerequisites.
 */
#include "client/shell/ui/root_shell/root_shell_view.h"

#include <gtest/gtest.h>

#include <tuple>

#include <QtCore/QDir>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/testing/offline_tunnel.h"
#include "client/connection/ui/testing/home_demo.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/sub_page_header.h"
#include "client/shell/ui/root/root_app.h"
#include "client/shell/ui/root_shell/root_shell_home.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Creates the folder when it is missing; a file that cannot be written fails the calling test and
// names the shot.
void saveScreenshot(QWidget* window, const QString& name) {
  const QString dir = QString::fromUtf8(KQ_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  EXPECT_TRUE(window->grab().save(dir + u'/' + name + QStringLiteral(".png"))) << name.toStdString();
}

// A fatal assertion leaves just this function, so after a missing widget the calling test goes on
// and its later checks fail too.
void tap(QWidget* w) {
  ASSERT_NE(w, nullptr);
  test::tapWidget(w);
}

// Each test gets a fresh fixture with its own temporary directory, so stored settings do not carry
// over from one test to the next.
class RootShellViewTest : public ::testing::Test {
 protected:
  // The settings reach the preferences through a callback, and the preferences are loaded before
  // the shell or the view can ask for a stored value.
  RootShellViewTest()
      : prefs(dir.file("shared_preferences.json")), settings([this]() -> PreferencesStore& { return prefs; }) {
    prefs.load();
    services.settings = &settings;
    services.branding = &branding;
    services.airport = &airport;
    services.brightness = &noPortal;
    // 1000 is above the 960 limit, so a test starts on the wide layout unless it resizes the host.
    host.resize(1000, 720);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    // Starts from parts that stand for nothing available and replaces the ones the tests use; an
    // action left alone, such as storing auto-connect, fails when it is called.
    RootShellParts parts = RootShellParts::unavailable(clock);
    parts.connection.tunnel = &offline.tunnel();
    parts.customerServiceEnabled = [this] { return csEnabled; };
    parts.storeKillSwitch = [this](bool on) { return settings.setKillSwitch(on); };
    parts.storeLanguage = [this](std::string code) { return settings.setLanguage(std::move(code)); };
    parts.showSuccess = [this](const std::string& text) { successes.push_back(text); };
    // The plan's name carries markup and an ampersand so that a label or button interpreting it,
    // instead of showing it as written, is noticed.
    parts.queryAction = [](std::string) -> QCoro::Task<nlohmann::ordered_json> {
      co_return nlohmann::ordered_json{{"items", {{{"id", 1}, {"name", "<b>Basic</b> &amp; more"}}}}};
    };
    // The Subscription tab shows its card and plans once the subscription data is read.
    parts.fetchSubscription = []() -> QCoro::Task<ShellSubscription> {
      ShellSubscription subscription;
      // Matches the id of the single plan returned by the query above.
      subscription.planId = 1;
      co_return subscription;
    };
    shell = std::make_unique<RootShell>(std::move(parts));
    app = new RootApp(done(), services, &host);
    host.layout()->addWidget(app);
    // Pages left unset here, such as device management and the order history, show their notice of
    // not being available; the tests check the frame around them.
    RootShellViewOptions options;
    options.lightTheme = [this] { return settings.themeMode() == AppThemeMode::light; };
    options.toggleTheme = [this] {
      // Storing is a coroutine and the callback returns nothing, so the task runs detached; a test
      // sees the result after draining events.
      spawnDetached(settings.setTheme(settings.themeMode() == AppThemeMode::light ? AppThemeMode::dark : AppThemeMode::light));
    };
    options.themeMode = [this] { return settings.themeMode(); };
    options.setThemeMode = [this](AppThemeMode mode) { spawnDetached(settings.setTheme(mode)); };
    options.passwordChangeOffered = [this] { return passwordChangeOffered; };
    options.changePassword = [this](QWidget* context) { passwordChanges.push_back(context); };
    // The home screen gets the fixture's clock and branding in place of the process-wide ones, so
    // its timing follows the fake clock.
    options.homeParts = [this] {
      HomeScreenParts home;
      home.clock = &clock;
      home.branding = &branding;
      return home;
    };
    options.history = &settings;
    options.announcementPage = [](QWidget* parent) {
      auto* page = new QWidget(parent);
      page->setObjectName(QStringLiteral("announcement_page"));
      return page;
    };
    options.customerServicePage = [this](QWidget* parent, std::optional<std::string> nodeName) {
      chatNodeNames.push_back(std::move(nodeName));
      auto* page = new QWidget(parent);
      page->setObjectName(QStringLiteral("cs_chat_screen"));
      return page;
    };
    options.settingsParts = [this] {
      SettingsPageParts page;
      page.settings = &settings;
      return page;
    };
    // The view keeps a reference to the shell, so the shell has to outlive it; the destructor
    // below keeps that order.
    view = new RootShellView(*shell, options);
    app->setHome(view);
    host.show();
    // Waits for the user data, so the subscription and the plan list are read before a test body
    // starts.
    test::waitFor(shell->reloadUserData());
    test::drainEvents();
  }
  // The order matters: deleting the app takes the view with it, draining lets deferred deletions
  // run while the shell still exists, and just then is the shell released.
  ~RootShellViewTest() override {
    host.hide();
    delete app;
    test::drainEvents();
    shell.reset();
  }
  // A future that is already complete, so the root app has nothing to wait for at the start.
  static SharedTask<void> done() {
    Completer<void> c;
    c.complete();
    return c.future();
  }
  // Skips widgets that are hidden, such as a replaced page not yet destroyed, and gives the last
  // match when several are visible. Null means that nothing with this name is shown, which the
  // tests use to prove absence.
  QWidget* keyed(const QString& name) {
    QWidget* found = nullptr;
    for (QWidget* w : host.findChildren<QWidget*>(name))
      if (w->isVisibleTo(&host)) found = w;
    return found;
  }
  QWidget* keyed(const char* name) { return keyed(QString::fromLatin1(name)); }
  // Timers on the fake clock do not fire by themselves: the clock moves 90 ms, then the events
  // this raised are handled.
  void settle() {
    clock.advance(90ms);
    test::drainEvents();
  }
  void tapKey(const char* key) {
    tap(keyed(key));
    settle();
  }
  // A widget that is not shown counts as not selected, so a false result alone does not prove that
  // the entry exists.
  bool selected(const char* key) {
    QWidget* w = keyed(key);
    return w && w->property("selected").toBool();
  }
  // Presses the header's own button, so it needs a sub-page that shows a header; the cast also
  // fails the check when the name belongs to another kind of widget.
  void back() {
    auto* header = dynamic_cast<SubPageHeader*>(keyed("subpage_header"));
    ASSERT_NE(header, nullptr);
    header->backButton()->click();
    test::drainEvents();
  }

  // The declaration order counts: the tunnel is built on the clock, and the preferences on the
  // directory; destruction runs the other way round.
  test::FakeClock clock;
  test::OfflineTunnel offline{clock};
  test::TempDir dir;
  PreferencesStore prefs;
  SettingsService settings;
  BrandingTheme branding;
  AirportBrandingFeed airport;
  // The bus path is meant to lead nowhere, which keeps the desktop session's own brightness out of
  // the results.
  PlatformBrightness noPortal{QStringLiteral("unix:path=/nonexistent/bus")};
  RootAppServices services;
  bool csEnabled = true;
  // Gains one entry for each build of the chat page; an empty optional means that no node was
  // selected.
  std::vector<std::optional<std::string>> chatNodeNames;
  // Read through a callback whenever the view asks; changing it notifies nobody, so a test has to
  // cause a rebuild.
  bool passwordChangeOffered = false;
  std::vector<QWidget*> passwordChanges;
  std::vector<std::string> successes;
  std::unique_ptr<RootShell> shell;
  QWidget host;
  // The app and the view are plain pointers because the widget tree owns them.
  RootApp* app = nullptr;
  RootShellView* view = nullptr;
};

// Goes from 1000 to 900 to 1200 pixels, crossing the 960 limit once each way, with a sub-page open
// at the first crossing and a tab at the second.
TEST_F(RootShellViewTest, WideAndNarrowWindowsSwapTheBarsAndKeepTheNavigation) {
  EXPECT_TRUE(view->wide());
  EXPECT_NE(keyed("shell_top_bar"), nullptr);
  EXPECT_EQ(keyed("shell_bottom_bar"), nullptr);
  // 320 px unless a label needs more: no English label is cut.
  EXPECT_GE(keyed("shell_nav_row")->width(), 320);
  for (const char* tab : {"connect", "subscription", "invite", "announcement", "profile"}) {
    const auto* label = dynamic_cast<PlainTextLabel*>(keyed(QStringLiteral("sidebar_nav_%1_label").arg(QLatin1String(tab))));
    ASSERT_NE(label, nullptr) << tab;
    EXPECT_FALSE(label->elided()) << tab << ": " << label->text().toStdString() << " in " << keyed("shell_nav_row")->width() << " of " << keyed("shell_top_bar")->width();
  }
  EXPECT_EQ(keyed("shell_top_bar")->height(), 60);
  tapKey("sidebar_nav_profile");
  tapKey("profile_devices");
  ASSERT_NE(keyed("subpage_deviceManagement"), nullptr);

  host.resize(900, 720);
  // The resize alone is not enough: the old bars and pages go away while the events are handled.
  test::drainEvents();
  EXPECT_FALSE(view->wide());
  EXPECT_EQ(keyed("shell_top_bar"), nullptr);
  // A sub-page hides the bottom bar and keeps its header.
  EXPECT_EQ(keyed("shell_bottom_bar"), nullptr);
  EXPECT_NE(keyed("subpage_deviceManagement"), nullptr);
  EXPECT_NE(keyed("subpage_header"), nullptr);
  // The tab under the sub-page was kept across the resize, so going back lands on the profile and
  // not on the start tab.
  back();
  EXPECT_NE(keyed("shell_bottom_bar"), nullptr);
  EXPECT_NE(keyed("page_content_profile"), nullptr);
  EXPECT_TRUE(selected("mobile_nav_profile"));
  EXPECT_TRUE(selected("mobile_nav_profile_indicator"));
  // The subscription page has its order-history entry only on the wide layout.
  tapKey("mobile_nav_subscription");
  EXPECT_EQ(keyed("subscription_view_orders"), nullptr);
  host.resize(1200, 720);
  test::drainEvents();
  EXPECT_NE(keyed("subscription_view_orders"), nullptr);
  EXPECT_GE(keyed("shell_nav_row")->width(), 380);
  EXPECT_TRUE(selected("sidebar_nav_subscription"));
}

TEST_F(RootShellViewTest, EveryTabAndSubPageIsReachable) {
  struct Tab {
    const char* entry;
    const char* content;
  };
  // Connect comes last because the shell starts on it: tapped first, it would pass without any
  // switch having happened.
  for (const Tab& t : {Tab{"sidebar_nav_subscription", "page_content_subscription"},
                       Tab{"sidebar_nav_invite", "page_content_invite"},
                       Tab{"sidebar_nav_announcement", "page_content_announcement"},
                       Tab{"sidebar_nav_profile", "page_content_profile"}, Tab{"sidebar_settings", "page_content_settings"},
                       Tab{"sidebar_nav_connect", "page_content_connect"}}) {
    tapKey(t.entry);
    EXPECT_NE(keyed(t.content), nullptr) << t.entry;
    EXPECT_TRUE(selected(t.entry)) << t.entry;
  }
  tapKey("sidebar_nav_announcement");
  EXPECT_NE(keyed("announcement_page"), nullptr);  // the tab's page, not its placeholder
  tapKey("sidebar_nav_connect");
  struct Sub {
    const char* tabEntry;  // null: from the top bar
    const char* entry;
    const char* page;
    bool header;
  };
  // The order history is listed twice because two tabs lead to it; the customer service page is
  // the one without a header on the wide layout.
  const Sub subs[] = {
      {"sidebar_nav_profile", "profile_devices", "subpage_deviceManagement", true},
      {"sidebar_nav_profile", "profile_orders", "subpage_orderHistory", true},
      {"sidebar_nav_subscription", "subscription_view_orders", "subpage_orderHistory", true},
      {"sidebar_nav_subscription", "plan_store_card_1", "subpage_checkout", true},
      {"sidebar_settings", "settings_tools", "subpage_tools", true},
      {"sidebar_settings", "settings_rule_subscription", "subpage_ruleSubscription", true},
      {"sidebar_settings", "settings_bundle_runtime_details", "subpage_bundleRuntimeDetails", true},
      {nullptr, "sidebar_connection_history", "subpage_connectionHistory", true},
      {nullptr, "sidebar_customer_service", "subpage_customerService", false},
  };
  for (const Sub& s : subs) {
    if (s.tabEntry) tapKey(s.tabEntry);
    if (std::string(s.entry) == "plan_store_card_1") {
      // A button reads "&" as the mark of its mnemonic: the panel's name is not one.
      auto* button = dynamic_cast<QAbstractButton*>(keyed(s.entry));
      ASSERT_NE(button, nullptr);
      // Read as a mnemonic, the "&a" in "&amp;" would give the button the shortcut Alt+A, so an
      // empty shortcut shows that the ampersand was escaped.
      EXPECT_TRUE(button->shortcut().isEmpty()) << button->shortcut().toString().toStdString();
    }
    tapKey(s.entry);
    EXPECT_NE(keyed("page_content_subpage"), nullptr) << s.entry;
    EXPECT_NE(keyed(s.page), nullptr) << s.entry;
    // Compares presence with the expected flag, so a header that should not be there fails as
    // well.
    EXPECT_EQ(keyed("subpage_header") != nullptr, s.header) << s.entry;
    if (std::string(s.page) == "subpage_bundleRuntimeDetails") {
      EXPECT_NE(keyed("bundle_status_screen"), nullptr);
    }
    if (std::string(s.page) == "subpage_checkout") {
      auto* plan = dynamic_cast<PlainTextLabel*>(keyed("checkout_plan"));
      ASSERT_NE(plan, nullptr);
      // The full text is compared because the label may show a shortened form when space is tight.
      EXPECT_EQ(plan->fullText(), QStringLiteral("<b>Basic</b> &amp; more")) << "the panel's name is shown as written";
      EXPECT_EQ(plan->textFormat(), Qt::PlainText);
    }
    if (!s.tabEntry) {
      // The service sub-pages select their own button and no tab.
      EXPECT_TRUE(selected(s.entry)) << s.entry;
      EXPECT_FALSE(selected("sidebar_nav_connect")) << s.entry;
      // The rows before these left the settings tab active underneath, so this shows that an open
      // service page takes the mark away from the current tab.
      EXPECT_FALSE(selected("sidebar_settings")) << s.entry;
    }
    if (s.header) {
      back();
    } else {
      // Without a header there is no back button to press, so the page is closed through the
      // shell.
      shell->closeSubPage();
      test::drainEvents();
    }
    EXPECT_EQ(keyed("page_content_subpage"), nullptr) << s.entry;
  }
}

TEST_F(RootShellViewTest, NarrowLayoutReachesSettingsOnlyThroughTheProfile) {
  host.resize(900, 720);
  test::drainEvents();
  EXPECT_EQ(keyed("mobile_nav_settings"), nullptr);
  tapKey("mobile_nav_profile");
  EXPECT_EQ(qobject_cast<QAbstractButton*>(keyed("profile_network_settings"))->text(), QStringLiteral("Connection mode"));
  tapKey("profile_network_settings");
  EXPECT_NE(keyed("page_content_settings"), nullptr);
  // The settings tab has no entry of its own in the bottom bar, so none of the five may be marked
  // while it is shown.
  for (const char* item : {"mobile_nav_connect", "mobile_nav_subscription", "mobile_nav_invite", "mobile_nav_announcement",
                           "mobile_nav_profile"})
    EXPECT_FALSE(selected(item)) << item;
  // The customer service sub-page gets its header on the narrow layout, and closes itself once
  // the feature is off.
  shell->openSubPage(SubPage::customerService);
  test::drainEvents();
  EXPECT_NE(keyed("subpage_header"), nullptr);
  // Its body is the embedded chat page, told the selected node (none here).
  EXPECT_NE(keyed("cs_chat_screen"), nullptr);
  ASSERT_FALSE(chatNodeNames.empty());
  EXPECT_EQ(chatNodeNames.back(), std::nullopt);
  csEnabled = false;
  // The flag is a plain variable that the shell cannot observe; this redraw is what makes the view
  // ask again and close the page.
  view->sync();
  test::drainEvents();
  EXPECT_EQ(shell->subPage(), SubPage::none);
}

TEST_F(RootShellViewTest, TheSettingsTabIsTheSettingsPageWhoseChoicesGoThroughTheShell) {
  tapKey("sidebar_settings");
  ASSERT_NE(keyed("settings_page"), nullptr);
  EXPECT_EQ(keyed("page_unavailable"), nullptr);
  tap(keyed("settings_toggle_kill_switch_switch"));
  test::drainEvents();
  // Proves the whole path: the switch calls the shell, the shell calls the fixture's store
  // function, and the settings hold the new value.
  EXPECT_TRUE(settings.killSwitch());

  // A language chip stores the language; the root app switches the locale, and the page comes back
  // in it.
  tap(keyed("settings_language_chip_zh"));
  test::drainEvents();
  EXPECT_EQ(settings.language(), std::optional<std::string>("zh"));
  // The list has exactly one entry, so the kill switch above stored its value without a success
  // notice.
  EXPECT_EQ(successes, std::vector<std::string>{"Language set to: zh"});
  // Looked up after the language change, since the page is built anew and an earlier pointer may
  // be gone.
  auto* header = dynamic_cast<QLabel*>(keyed("settings_header_preferences"));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->text(), QStringLiteral("偏好设置"));
  tap(keyed("settings_language_chip_auto"));
  test::drainEvents();
  // Automatic is stored as no language at all, not as a code named "auto".
  EXPECT_EQ(settings.language(), std::nullopt);
  EXPECT_EQ(successes.back(), "Language set to: auto");

  // A switch the shell cannot store is a failure, not a silent success.
  std::vector<std::string> failures;
  // The fixture gives no function for storing auto-connect, so the tap's detached task fails and
  // its error arrives here with the name of the action.
  setDetachedErrorHandler([&](std::exception_ptr, const std::string& what) { failures.push_back(what); });
  tap(keyed("settings_toggle_auto_connect_switch"));
  test::drainEvents();
  // The handler refers to a local list, so it is removed before that list goes out of scope.
  setDetachedErrorHandler({});
  EXPECT_EQ(failures, std::vector<std::string>{"auto-connect setting"});
  EXPECT_FALSE(settings.autoConnect());
}

TEST_F(RootShellViewTest, TheProfileOffersThePasswordChangeOnlyWhileThePanelAllowsIt) {
  for (const bool offered : {false, true}) {
    passwordChangeOffered = offered;
    // Leaving the profile and coming back builds its page again, which is when the offer is asked
    // for; the last pass leaves it on for the checks below.
    tapKey("sidebar_nav_connect");
    tapKey("sidebar_nav_profile");
    EXPECT_EQ(keyed("profile_change_password") != nullptr, offered);
  }
  auto* entry = qobject_cast<QAbstractButton*>(keyed("profile_change_password"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text(), QStringLiteral("Reset Password"));
  tapKey("profile_change_password");
  // One press makes one call, and the widget handed over is the shell view, which outlives the
  // profile page.
  EXPECT_EQ(passwordChanges, std::vector<QWidget*>{view});
}

TEST_F(RootShellViewTest, TheProfilesThemeRowMarksTheStoredModeAndAPressStoresAnother) {
  // Looks the button up on each call, because storing a mode redraws the page and the name moves
  // to the button of the new mode.
  const auto selected = [this] { return qobject_cast<QAbstractButton*>(keyed("profile_selected_theme_mode")); };
  for (const auto& [key, mode, label] : {std::tuple{"profile_theme_light", AppThemeMode::light, "Light"},
                                         std::tuple{"profile_theme_system", AppThemeMode::system, "System"},
                                         std::tuple{"profile_theme_dark", AppThemeMode::dark, "Dark"}}) {
    SCOPED_TRACE(key);
    tapKey("sidebar_nav_profile");
    tapKey(key);
    test::drainEvents();
    EXPECT_EQ(settings.themeMode(), mode);
    ASSERT_NE(selected(), nullptr);
    EXPECT_EQ(selected()->text(), QString::fromLatin1(label));
    EXPECT_TRUE(selected()->isChecked());
    EXPECT_EQ(selected()->toolTip(), QStringLiteral("Selected theme"));
    // This search counts hidden widgets too, so an old page left behind in the view would be
    // noticed.
    EXPECT_EQ(view->findChildren<QAbstractButton*>(QStringLiteral("profile_selected_theme_mode")).size(), 1);
    for (auto* other : keyed("profile_theme")->findChildren<QAbstractButton*>()) {
      if (other != selected() && other->isCheckable()) {  // the three modes, not the colour button
        EXPECT_EQ(other->toolTip(), QStringLiteral("Select theme")) << other->text().toStdString();
      }
    }
  }
  for (const auto& [mode, language, shot, title] :
       {std::tuple{AppThemeMode::light, "en", "profile_theme_row_light", "Theme"},
        std::tuple{AppThemeMode::dark, "en", "profile_theme_row_dark", "Theme"},
        std::tuple{AppThemeMode::light, "ar", "profile_theme_row_arabic", "المظهر"}}) {
    // The wait ends when the value is stored; draining then lets the root app apply the theme and
    // the view redraw.
    test::waitFor(settings.setTheme(mode));
    test::waitFor(settings.setLanguage(language));
    test::drainEvents();
    tapKey("sidebar_nav_profile");
    test::drainEvents();
    ASSERT_NE(keyed("profile_theme"), nullptr) << shot;
    EXPECT_EQ(keyed("profile_theme")->findChild<QLabel*>()->text(), QString::fromUtf8(title)) << shot;
    saveScreenshot(keyed("profile_theme"), QString::fromLatin1(shot));
  }
  test::waitFor(settings.setLanguage("en"));
  test::drainEvents();
}

TEST_F(RootShellViewTest, TheProfilesColourButtonOpensThePersonalColoursEditor) {
  tapKey("sidebar_nav_profile");
  auto* colours = qobject_cast<QAbstractButton*>(keyed("profile_personal_color_button"));
  ASSERT_NE(colours, nullptr);
  EXPECT_EQ(colours->toolTip(), QStringLiteral("Personal RGB color"));
  tapKey("profile_personal_color_button");
  test::drainEvents();
  // The editor is found through the host, so it has to open inside this window's widget tree and
  // not as a separate top-level window without a parent.
  auto* cancel = qobject_cast<QAbstractButton*>(keyed("personal_theme_color_cancel"));
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  test::drainEvents();
}

TEST_F(RootShellViewTest, LightDarkAndArabicScreenshots) {
  struct Pass {
    AppThemeMode mode;
    const char* language;
    const char* shot;
  };
  airport.publish(test::demoAirportBranding());
  tapKey("sidebar_nav_subscription");
  for (const Pass& p : {Pass{AppThemeMode::light, "en", "root_shell_light"}, Pass{AppThemeMode::dark, "en", "root_shell_dark"},
                        Pass{AppThemeMode::light, "ar", "root_shell_arabic"}}) {
    test::waitFor(settings.setTheme(p.mode));
    test::waitFor(settings.setLanguage(p.language));
    test::drainEvents();
    ASSERT_NE(keyed("sidebar_theme_toggle"), nullptr);
    if (std::string(p.language) == "ar") {
      // Right to left: the tab entries run from the right.
      EXPECT_GT(keyed("sidebar_nav_connect")->mapTo(&host, QPoint()).x(), keyed("sidebar_nav_profile")->mapTo(&host, QPoint()).x());
    }
    saveScreenshot(&host, QString::fromLatin1(p.shot));
  }
  // The theme toggle stores the opposite of the effective mode.
  tap(keyed("sidebar_theme_toggle"));
  test::drainEvents();
  // The last pass stored light, so a single tap has to give dark.
  EXPECT_EQ(settings.themeMode(), AppThemeMode::dark);
}

TEST_F(RootShellViewTest, TheHomeTabIsTheHomeScreenOverTheShellRebuiltInPlace) {
  tapKey("sidebar_nav_connect");
  // Kept to compare later: the same address proves that the screen was updated and not replaced.
  HomeScreen* screen = view->homeScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(keyed("home_screen"), screen);
  EXPECT_EQ(keyed("page_unavailable"), nullptr);
  const auto statusText = [this] { return dynamic_cast<QLabel*>(keyed("home_status_text"))->text().toStdString(); };
  EXPECT_EQ(statusText(), "Disconnected");

  // The shell's list reaches the screen without a new screen.
  shell->nodeChoice().setNodes(std::vector<ServerNode>{ServerNode("hk.example", "HK 1", 443, "vless", nlohmann::ordered_json::object(), "u1")});
  test::drainEvents();
  EXPECT_EQ(view->homeScreen(), screen);

  // The primary action runs the shell's toggle: the offline tunnel never opens, and the failure
  // shows on the same screen.
  QWidget* primary = keyed("connection_primary_action");
  ASSERT_NE(primary, nullptr);
  tap(primary);
  // Gives the attempt up to 60 steps of 500 ms, 30 seconds on the fake clock, and stops early at
  // either end state; the check after the loop accepts just the error.
  for (int i = 0; i < 60 && shell->status() != ShellStatus::error && shell->status() != ShellStatus::disconnected; ++i) {
    clock.advance(500ms);
    test::drainEvents();
  }
  EXPECT_EQ(view->homeScreen(), screen);
  ASSERT_EQ(shell->status(), ShellStatus::error);
  EXPECT_EQ(statusText(), "Error");
  ASSERT_NE(keyed("home_status_message"), nullptr);

  struct Pass {
    AppThemeMode mode;
    const char* language;
    const char* shot;
  };
  airport.publish(test::demoAirportBranding());
  for (const Pass& p : {Pass{AppThemeMode::light, "en", "root_shell_home_light"},
                        Pass{AppThemeMode::dark, "en", "root_shell_home_dark"},
                        Pass{AppThemeMode::light, "ar", "root_shell_home_arabic"}}) {
    test::waitFor(settings.setTheme(p.mode));
    test::waitFor(settings.setLanguage(p.language));
    test::drainEvents();
    ASSERT_NE(keyed("home_connection_canvas"), nullptr) << p.shot;
    auto* brandName = dynamic_cast<PlainTextLabel*>(keyed("home_brand_name"));
    ASSERT_NE(brandName, nullptr) << p.shot;
    EXPECT_EQ(brandName->fullText().toStdString(), test::kDemoAirportName) << p.shot;
    // The page holds no effect after the switch, which would keep the button's face from drawing.
    EXPECT_EQ(keyed("page_content_connect")->graphicsEffect(), nullptr) << p.shot;
    const QImage image = host.grab().toImage();
    QWidget* face = keyed("connection_primary_action");  // built anew for the new theme
    ASSERT_NE(face, nullptr) << p.shot;
    const QRect button(face->mapTo(&host, QPoint()), face->size());
    // For a button 100 pixels high at y 0, the centre is 49, so this point is at 95, just inside
    // the lower edge, and the next one is at 195, well below it. Equal colours would mean that the
    // face was not painted.
    const QPoint inside = button.center() + QPoint(0, button.height() / 2 - 4);
    const QPoint outside = inside + QPoint(0, button.height());
    EXPECT_NE(image.pixel(inside), image.pixel(outside)) << p.shot;
    saveScreenshot(&host, QString::fromLatin1(p.shot));
  }
  test::waitFor(settings.setLanguage("en"));
  test::drainEvents();

  // The history opens its page under the sub-page header, from the top bar and from the narrow
  // home screen's brand row.
  tapKey("sidebar_connection_history");
  EXPECT_NE(keyed("connection_history_page"), nullptr);
  // The sub-page replaces the tab's content, so the home screen is gone; going back builds another
  // one.
  EXPECT_EQ(view->homeScreen(), nullptr);
  back();
  ASSERT_NE(view->homeScreen(), nullptr);
  // 500 is below the limit, so the top bar and its history button are gone and the brand row has
  // to offer the entry.
  host.resize(500, 720);
  test::drainEvents();
  ASSERT_NE(keyed("mobile_home_history"), nullptr);
  tapKey("mobile_home_history");
  EXPECT_NE(keyed("connection_history_page"), nullptr);
}

// Runs once with prerequisites that succeed and once with ones that fail: a failure must not leave
// the user on the splash.
TEST(RootShellHome, ShowsTheSplashUntilThePrerequisitesSettleThenTheShell) {
  for (const bool prerequisitesFail : {false, true}) {
    SCOPED_TRACE(prerequisitesFail ? "prerequisites failed" : "prerequisites ready");
    test::FakeClock clock;
    test::OfflineTunnel offline(clock);
    Completer<void> ready;
    QWidget host;
    host.resize(1000, 700);
    auto* layout = new QVBoxLayout(&host);
    auto* home = new RootShellHome(
        ready.future(),
        [&clock, &offline](QWidget*) {
          RootShellParts parts = RootShellParts::unavailable(clock);
          parts.connection.tunnel = &offline.tunnel();
          return parts;
        },
        {}, &host);
    layout->addWidget(home);
    host.show();
    test::drainEvents();
    QWidget* splash = host.findChild<QWidget*>(QStringLiteral("boot_splash"));
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(splash->isVisible());
    // The function that makes the parts has not led to a shell yet, because the prerequisites are
    // still open.
    EXPECT_EQ(home->shell(), nullptr);
    if (prerequisitesFail) {
      ready.fail(std::make_exception_ptr(std::runtime_error("prefs")));
    } else {
      ready.complete();
    }
    test::drainEvents();
    ASSERT_NE(home->shell(), nullptr);
    // Reads the pointer taken before the switch, so the splash has to be hidden and still alive at
    // this point.
    EXPECT_FALSE(splash->isVisible());
    EXPECT_NE(host.findChild<QWidget*>(QStringLiteral("page_content_connect")), nullptr);
    EXPECT_TRUE(home->shell()->mounted());
    delete home;
    // Moves the clock seven hours after the home is deleted: a timer or task still waiting on it
    // must not reach the destroyed shell.
    clock.advance(std::chrono::hours(7));
    test::drainEvents();
  }
}

}  // namespace
}  // namespace kq
