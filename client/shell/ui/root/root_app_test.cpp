/*
 * Runs a real RootApp in a plain host window and checks the results where a user would meet them:
 * in the window title, the application-wide palette, font and layout direction, the geometry of
 * widgets and the pixels they draw. The fixture gives a test its own preferences file, settings,
 * branding and airport feed, so changes enter through the same services the app listens to. Tests
 * install the app, change a service, let the event loop run where layout, painting or asynchronous
 * work is involved, and then look. Theme and direction belong to the whole QApplication, so tests
 * set the mode or language they depend on.
 */
#include "client/shell/ui/root/root_app.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtDBus/QDBusVirtualObject>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_keys.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/shell/ui/root/qt_theme.h"
#include "client/shell/ui/root/root_locale.h"
#include "client/ui_kit/controls/root_overlay.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Adds full opacity to a plain RGB value, so c(0x0EA5E9) is 0xFF0EA5E9 and compares equal to a
// theme colour, which carries its alpha.
constexpr Color c(std::uint32_t rgb) { return Color(0xFF000000u | rgb); }

// Prerequisites that are already met, for tests that are not about the start-up wait.
SharedTask<void> done() {
  Completer<void> ready;
  ready.complete();
  return ready.future();
}

// A page in the home slot with the kinds of element screens use, so the theme shows on real widgets.
QWidget* samplePage() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("sample_page"));
  auto* column = new QVBoxLayout(page);
  // The left margin puts the card at x = 24 in left-to-right layout, a number the mirror test
  // relies on.
  column->setContentsMargins(24, 24, 24, 24);
  auto* title = new QLabel(QStringLiteral("节点 Nodes العقد"), page);
  title->setObjectName(QStringLiteral("sample_title"));
  setThemeRole(title, kRoleAppBarTitle);
  column->addWidget(title);
  auto* row = new QHBoxLayout;
  auto* card = new QFrame(page);
  card->setObjectName(QStringLiteral("sample_card"));
  setThemeRole(card, kRoleCard);
  // The fixed size keeps the card's width independent of language and font, so the mirror test can
  // compare it between passes.
  card->setFixedSize(320, 160);
  auto* inCard = new QVBoxLayout(card);
  auto* heading = new QLabel(QStringLiteral("香港 01"), card);
  setTextStyle(heading, "titleLarge");
  inCard->addWidget(heading);
  auto* field = new QLineEdit(card);
  field->setPlaceholderText(QStringLiteral("Search"));
  inCard->addWidget(field);
  row->addWidget(card);
  // The stretch takes up the spare width, holding the card at the leading edge; mirroring then
  // moves it visibly to the other side.
  row->addStretch(1);
  column->addLayout(row);
  auto* buttons = new QHBoxLayout;
  auto* connect = new QPushButton(QStringLiteral("Connect"), page);
  connect->setObjectName(QStringLiteral("sample_connect"));
  auto* more = new QPushButton(QStringLiteral("More"), page);
  setThemeRole(more, kRoleOutlined);
  auto* autoConnect = new QCheckBox(QStringLiteral("Auto connect"), page);
  setThemeRole(autoConnect, kRoleSwitch);
  autoConnect->setChecked(true);
  auto* favourite = new QCheckBox(QStringLiteral("Favourite"), page);
  favourite->setChecked(true);
  buttons->addWidget(connect);
  buttons->addWidget(more);
  buttons->addWidget(autoConnect);
  buttons->addWidget(favourite);
  buttons->addStretch(1);
  column->addLayout(buttons);
  column->addStretch(1);
  return page;
}

// Renders the widget off screen into a PNG, creating the folder first. A failed save is reported
// with the picture's name but does not stop the test.
void saveScreenshot(QWidget* window, const QString& name) {
  const QString dir = QString::fromUtf8(KQ_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  EXPECT_TRUE(window->grab().save(dir + u'/' + name + QStringLiteral(".png"))) << name.toStdString();
}

// Member order matters here. Members are destroyed in reverse, so the host window, and with it an
// installed app, goes first, while the settings, branding, airport feed and brightness it listens
// to still exist. The temporary folder goes last, after the preferences stored in it.
class RootAppTest : public ::testing::Test {
 protected:
  // The settings reach the preferences through a getter, so both work on the one store whose file
  // lies in this test's temporary folder.
  RootAppTest() : prefs(dir.file("shared_preferences.json")), settings([this]() -> PreferencesStore& { return prefs; }) {
    prefs.load();
    services.settings = &settings;
    services.branding = &branding;
    services.airport = &airport;
    services.brightness = &noPortal;
    host.resize(1000, 720);
    auto* layout = new QVBoxLayout(&host);  // as the runner's host window
    layout->setContentsMargins(0, 0, 0, 0);
  }

  // The services struct is passed by value, so a test that swaps a service must do so before
  // calling this. The host is the parent and deletes the app unless the test does it earlier.
  RootApp* install(SharedTask<void> ready = done()) {
    auto* app = new RootApp(std::move(ready), services, &host);
    host.layout()->addWidget(app);
    return app;
  }
  // Draining the events lets layout and style take effect before a test reads sizes or pixels.
  void show() {
    host.show();
    test::drainEvents();
  }
  // Searches all descendants of the host by object name, at any depth; null when there is none.
  // The host itself is not found this way.
  template <typename W = QWidget>
  W* keyed(const char* name) {
    return host.findChild<W*>(QString::fromLatin1(name));
  }
  // Position in host coordinates, so that widgets nested at different depths can be compared with
  // each other and with the window's width.
  QRect geometryOf(QWidget* widget) { return QRect(widget->mapTo(&host, QPoint(0, 0)), widget->size()); }

  test::TempDir dir;
  PreferencesStore prefs;
  SettingsService settings;
  BrandingTheme branding;
  AirportBrandingFeed airport;
  // No bus listens at this address, so system mode has no desktop preference to follow and ends up
  // light.
  PlatformBrightness noPortal{QStringLiteral("unix:path=/nonexistent/bus")};
  RootAppServices services;
  QWidget host;
};

// One app goes through the modes in turn, which checks switching a live window as well as the
// resulting colours.
TEST_F(RootAppTest, ThemeModesAndScreenshots) {
  struct Case {
    AppThemeMode mode;
    bool light;
    const char* shot;
  };
  const Case cases[] = {{AppThemeMode::light, true, "root_light"},
                        {AppThemeMode::dark, false, "root_dark"},
                        {AppThemeMode::system, true, nullptr}};  // no portal: light
  RootApp* app = install();
  app->setHome(samplePage());
  show();
  for (const Case& k : cases) {
    test::waitFor(settings.setTheme(k.mode));
    test::drainEvents();
    EXPECT_EQ(app->lightTheme(), k.light) << static_cast<int>(k.mode);
    // Compares the shared pointers: the application must use the very theme object the app holds,
    // not an equal copy.
    EXPECT_EQ(currentAppTheme(), app->theme());
    const AppPalette expected = AppPalette::fallback(ColorSet::builtIn(k.light), true);
    EXPECT_EQ(AppPalette::of().background, expected.background);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor::fromRgba(expected.background.argb));
    // The style sheet reaches real widgets: the filled button is drawn in the primary colour.
    auto* button = keyed<QPushButton>("sample_connect");
    ASSERT_NE(button, nullptr);
    EXPECT_GE(button->height(), 48);
    EXPECT_GE(button->width(), 48);
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 450);
    EXPECT_EQ(QApplication::font().families().front(), QStringLiteral("Segoe UI"));
    EXPECT_TRUE(QApplication::font().families().contains(QStringLiteral("Noto Sans CJK SC")));
    const QImage image = button->grab().toImage();
    // Four pixels in from the left at half height lies on the button's fill, clear of the centred
    // label and of the corners.
    EXPECT_EQ(image.pixelColor(4, image.height() / 2).rgb(), QColor::fromRgba(app->theme()->colors.primary.argb).rgb());
    // The system case has no picture, since without a portal it would only repeat the light one.
    if (k.shot) saveScreenshot(&host, QString::fromLatin1(k.shot));
  }
}

TEST_F(RootAppTest, CheckBoxesAndSwitchesInTheThemeColours) {
  RootApp* app = install();
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  auto add = [&](bool isSwitch, bool checked) {
    auto* box = new QCheckBox(QStringLiteral("Auto connect"), page);
    if (isSwitch) setThemeRole(box, kRoleSwitch);
    box->setChecked(checked);
    column->addWidget(box);
    return box;
  };
  // The table below refers to these by index: 0 is a ticked box, 1 an unticked one, 2 a switch
  // that is on and 3 a switch that is off.
  QCheckBox* boxes[] = {add(false, true), add(false, false), add(true, true), add(true, false)};
  app->setHome(page);
  show();
  const AppPalette& p = app->theme()->palette;
  // Asks the style where the indicator lies, then reads one pixel of the rendered box at a
  // fraction of that rectangle. With the switch's 40 pixel indicator, x = 0.77 gives qRound(30.8),
  // so 31 pixels from its left edge, and x = 0.23 gives 9.
  auto pixel = [](QCheckBox* box, QPointF at) {
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QImage image = box->grab().toImage();
    const QPoint point(indicator.left() + qRound(at.x() * indicator.width()), indicator.top() + qRound(at.y() * indicator.height()));
    return Color(image.pixelColor(point).rgba());
  };
  struct Case {
    int box;
    QPointF at;  // within the indicator, as fractions of its size
    Color expected;
    const char* what;
  };
  // The switches are sampled on both sides, so a thumb that changed colour but stayed on the wrong
  // side would fail.
  const Case cases[] = {
      {0, {0.5, 0.18}, p.brand, "checked box fill"},
      {1, {0.5, 0.5}, p.background, "unchecked box is see-through"},
      {2, {0.25, 0.5}, p.brand, "switch on: track"},
      {2, {0.77, 0.5}, app->theme()->colors.onPrimary, "switch on: thumb at the end"},
      {3, {0.23, 0.5}, p.textSecondary, "switch off: thumb at the start"},
      {3, {0.75, 0.5}, p.raised, "switch off: track"},
  };
  // Compared as hex text so that a failure prints readable colours beside the description.
  for (const Case& k : cases) EXPECT_EQ(pixel(boxes[k.box], k.at).hex(), k.expected.hex()) << k.what;
  EXPECT_EQ(boxes[2]->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, boxes[2]), 40);
}

// The checks follow publish directly, without draining events, so the app has to take over new
// branding within that call.
TEST_F(RootAppTest, TitleAndBrandingFollowTheAirport) {
  test::waitFor(settings.setTheme(AppThemeMode::dark));
  RootApp* app = install();
  EXPECT_EQ(host.windowTitle(), QStringLiteral("bramo"));

  airport.publish(std::make_shared<const AirportBranding>(
      AirportBranding::fromJson({{"app_name", "Skyport"}, {"primary_color", "#0EA5E9"}})));
  EXPECT_EQ(host.windowTitle(), QStringLiteral("Skyport"));
  EXPECT_EQ(app->theme()->colors.primary, c(0x0EA5E9));

  // Only the primary colour is personal; the other four stay unset and are left to the branding or
  // the built-in theme.
  test::waitFor(settings.setPersonalThemeColors("#FF0000", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // This configuration replaces the first one whole: the old name Skyport does not linger. The
  // title becomes App rather than bramo, because bramo stands for no configuration at all.
  airport.publish(std::make_shared<const AirportBranding>(AirportBranding::fromJson({{"primary_color", "#22C55E"}})));
  EXPECT_EQ(app->theme()->colors.primary, c(0xFF0000)) << "the personal primary stays in force";
  EXPECT_EQ(host.windowTitle(), QStringLiteral("App")) << "a configuration without a name";
}

TEST_F(RootAppTest, RebuildsOnlyForWhatChanged) {
  // Set before the app exists, so that the switch to light further down is the one mode change
  // counted.
  test::waitFor(settings.setTheme(AppThemeMode::dark));
  RootApp* app = install();
  int recomputed = 0, modeChanges = 0;
  // Counts how often the branding computes its colours, which shows work that an unchanged theme
  // pointer alone would not reveal.
  branding.addListener([&] { ++recomputed; });
  app->themeModeNotifier().addListener([&] { ++modeChanges; });
  const int revision = app->themeRevision();

  test::waitFor(settings.setPersonalThemeColors("#123456", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(recomputed, 1);
  EXPECT_EQ(app->themeRevision(), revision + 1);
  EXPECT_EQ(app->theme()->colors.primary, c(0x123456));
  // Holding the old theme keeps its address occupied, so the pointer comparison below cannot
  // succeed by a new theme landing in the same place.
  const auto theme = app->theme();

  test::waitFor(settings.setPersonalThemeColors("#123456", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(recomputed, 1) << "the same colour again changes nothing";
  EXPECT_EQ(app->theme(), theme);

  test::waitFor(settings.setTheme(AppThemeMode::light));
  EXPECT_EQ(modeChanges, 1);
  EXPECT_EQ(recomputed, 1) << "light and dark sets are both kept; switching recomputes nothing";
  EXPECT_TRUE(app->lightTheme());
  EXPECT_EQ(app->theme()->colors.primary, c(0x123456));
  test::waitFor(settings.setLanguage("zh"));
  EXPECT_EQ(modeChanges, 1) << "a language change is no theme-mode change";
}

TEST_F(RootAppTest, LocaleAndDirection) {
  struct Case {
    std::optional<std::string> language;
    std::vector<AppLocale> platform;
    const char* shown;
  };
  // The list of known codes is longer than the list of supported locales, hence two kinds of
  // fallback. An unknown text such as klingon leaves the choice to the platform, here German,
  // which is unsupported and ends as en. A known but unsupported code such as ja ends as en
  // without asking the platform, even though that prefers Chinese. zh_CN has no entry of its own
  // and is shown as zh.
  const Case cases[] = {
      {std::nullopt, {AppLocale::parse("zh_CN")}, "zh"},
      {"auto", {AppLocale::parse("ar_EG")}, "ar"},
      {"zh_TW", {AppLocale::parse("en_US")}, "zh_TW"},
      {"ja", {AppLocale::parse("zh_CN")}, "en"},  // passed on, then resolved against the supported list
      {"klingon", {AppLocale::parse("de_DE")}, "en"},
  };
  for (const Case& k : cases) EXPECT_EQ(shownAppLocale(k.language, k.platform).name(), k.shown) << k.shown;
  EXPECT_FALSE(resolveAppLocale("auto"));
  EXPECT_EQ(resolveAppLocale("zh_TW")->country, "TW");

  RootApp* app = install();
  test::waitFor(settings.setLanguage("ar"));
  EXPECT_EQ(app->locale().name(), "ar");
  // The direction is a property of the whole application, so the switch to zh_TW below must also
  // turn it back.
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(host.locale().language(), QLocale::Arabic);
  test::waitFor(settings.setLanguage("zh_TW"));
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  // The window's QLocale must keep the region: plain zh would not tell Taiwan apart.
  EXPECT_EQ(host.locale().territory(), QLocale::Taiwan);
}

TEST_F(RootAppTest, KeyedElementsAndTheirMirror) {
  RootApp* app = install();
  EXPECT_NE(keyed("auth_gate_placeholder"), nullptr) << "the gate's slot before the gate arrives";
  app->setHome(samplePage());
  show();
  test::drainEvents();
  EXPECT_EQ(keyed("auth_gate_placeholder"), nullptr);

  struct Pass {
    const char* language;
    const char* shot;
  };
  // Filled by the first pass and read by the second, so the left-to-right language has to come
  // first in the list.
  std::map<std::string, QRect> ltr;
  for (const Pass& pass : {Pass{"en", nullptr}, Pass{"ar", "root_arabic"}}) {
    test::waitFor(settings.setLanguage(pass.language));
    test::drainEvents();
    for (const char* key : {"kq_root_app", "sample_page", "sample_card", "sample_connect", "sample_title"}) {
      QWidget* widget = keyed(key);
      ASSERT_NE(widget, nullptr) << key;
      ASSERT_TRUE(widget->isVisible()) << key;
      const QRect rect = geometryOf(widget);
      // A pass without a picture is the reference pass: it records positions and compares nothing.
      if (!pass.shot) {
        ltr[key] = rect;
        continue;
      }
      // Right to left mirrors every element across the window's width.
      EXPECT_EQ(rect.y(), ltr[key].y()) << key;
      // Widths can be equal because the sample texts are fixed literals and do not change with the
      // language.
      EXPECT_EQ(rect.width(), ltr[key].width()) << key;
      // The gap on the left becomes the gap on the right. In the 1000 pixel window the 320 pixel
      // card at x = 24 has to move to 1000 - 24 - 320 = 656.
      EXPECT_EQ(rect.x(), host.width() - ltr[key].x() - ltr[key].width()) << key;
    }
    if (pass.shot) saveScreenshot(&host, QString::fromLatin1(pass.shot));
  }
  // Pins the reference itself: had both passes been laid out the same wrong way round, the card
  // would not start at the page's left margin.
  EXPECT_EQ(ltr["sample_card"].x(), 24);
}

TEST_F(RootAppTest, OverlayCoversTheWindowAndPassesClicksThrough) {
  install()->setHome(samplePage());
  show();
  auto* overlay = keyed(kOverlayName);
  ASSERT_NE(overlay, nullptr);
  // The overlay belongs to the window and not to the app widget, so it lies above whatever else
  // the window holds.
  EXPECT_EQ(overlay->parentWidget(), &host);
  QWidget* card = keyed("sample_card");
  // Four pixels inside the corner falls within the card's own layout margin, where none of its
  // children lies.
  const QPoint onCard = geometryOf(card).topLeft() + QPoint(4, 4);  // the card itself, not its content
  EXPECT_FALSE(overlay->isVisible()) << "nothing on it: nothing to catch";
  EXPECT_EQ(host.childAt(onCard)->objectName(), QStringLiteral("sample_card"));

  auto* toast = new QFrame(overlay);
  toast->setObjectName(QStringLiteral("sample_toast"));
  // Covers x 400 to 599 and y 600 to 647, so the probe at (500, 620) is on the toast while the
  // card lies well outside it.
  toast->setGeometry(400, 600, 200, 48);
  toast->show();
  test::drainEvents();
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(host.childAt(QPoint(500, 620)), toast);
  EXPECT_EQ(host.childAt(onCard)->objectName(), QStringLiteral("sample_card")) << "outside the toast";

  auto* late = new QWidget(&host);  // a child added after the overlay goes below it
  // Fills the window, so it would win the hit test at the probe point if it were stacked above the
  // overlay.
  late->setGeometry(0, 0, 1000, 720);
  late->show();
  test::drainEvents();
  EXPECT_EQ(host.childAt(QPoint(500, 620)), toast);

  host.resize(1200, 800);
  test::drainEvents();
  EXPECT_EQ(overlay->geometry(), QRect(0, 0, 1200, 800));
  // With its last child gone the overlay has to hide itself again.
  delete toast;
  test::drainEvents();
  EXPECT_FALSE(overlay->isVisible());
}

TEST_F(RootAppTest, PrerequisitesMakeTheStoredSettingsCount) {
  // Failed prerequisites must have the same effect as met ones: in both cases the app reads the
  // settings again.
  for (bool fails : {false, true}) {
    // Written straight to the store, behind the settings service, which therefore still holds its
    // former values.
    ASSERT_TRUE(prefs.setString(settings_keys::kTheme, "light"));
    ASSERT_TRUE(prefs.setString(settings_keys::kLanguage, "zh_TW"));
    // Stays open until the test completes or fails it, so the moment in which the app waits can be
    // examined.
    Completer<void> ready;
    RootApp* app = install(ready.future());
    EXPECT_FALSE(app->lightTheme()) << "defaults until the settings are loaded";
    test::waitFor(settings.init());  // loads without telling anyone
    EXPECT_FALSE(app->lightTheme());
    if (fails)
      ready.fail(std::make_exception_ptr(StateError("settings step failed")));
    else
      ready.complete();
    test::drainEvents();
    EXPECT_TRUE(app->lightTheme()) << fails;
    EXPECT_EQ(app->locale().name(), "zh_TW") << fails;
    // Puts the service's own values back to dark and English, so the second pass also starts from
    // an app that is not light.
    test::waitFor(settings.setTheme(AppThemeMode::dark));
    test::waitFor(settings.setLanguage("en"));
    // Removes this pass's app before the next one is installed in the same host.
    delete app;
  }
}

// The settings portal: answers Read with a colour scheme and announces changes.
class FakePortal : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  // Returning false lets Qt answer other methods with a D-Bus error. The value is wrapped in two
  // variants, the form the portal's Read method replies in.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QStringLiteral("Read")) return false;
    connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(scheme))))));
    return true;
  }
  // The test reads 1 as dark and 2 as light.
  uint scheme = 1;
};

TEST_F(RootAppTest, SystemModeFollowsTheDesktop) {
  // A bus of its own keeps the real desktop's colour scheme out of the test and lets the fake take
  // the portal's well-known name.
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  FakePortal portal;
  QDBusConnection service = bus.connect(QStringLiteral("portal"), QStringLiteral("org.freedesktop.portal.Desktop"));
  ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal));
  PlatformBrightness brightness(bus.address());
  // Has to precede install(), which hands the app a copy of the services.
  services.brightness = &brightness;
  test::waitFor(settings.setTheme(AppThemeMode::system));
  RootApp* app = install();
  // The portal's answer arrives over the bus, so the app may start light and turn dark a little
  // later.
  ASSERT_TRUE(test::waitUntil([&] { return !app->lightTheme(); })) << "the portal says dark";

  QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                    QStringLiteral("org.freedesktop.portal.Settings"),
                                                    QStringLiteral("SettingChanged"));
  // The signal carries the namespace, the key and the value, here in a single variant, unlike the
  // reply to Read.
  changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(uint(2)));
  service.send(changed);
  ASSERT_TRUE(test::waitUntil([&] { return app->lightTheme(); }));
  EXPECT_TRUE(app->theme()->light);

  test::waitFor(settings.setTheme(AppThemeMode::light));
  changed.setArguments({QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                        QVariant::fromValue(QDBusVariant(uint(1)))});
  service.send(changed);
  // Waits for the brightness itself to turn dark. Without this the next check could pass merely
  // because the signal had not arrived yet.
  ASSERT_TRUE(test::waitUntil([&] { return !brightness.isLight(); }));
  EXPECT_TRUE(app->lightTheme()) << "an explicit mode ignores the desktop";
  delete app;  // before the brightness it follows
}

}  // namespace
}  // namespace kq
