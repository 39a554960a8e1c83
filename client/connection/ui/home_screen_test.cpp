// The home screen offscreen, found by its element keys, over a stand-in shell: the layouts at their
// breakpoints, the status block and connect button per connection state, the route mode refused in
// TUN mode, long and right-to-left names, the metrics and warnings, and screenshots (light, dark,
// Arabic) of the screen at three widths.
#include "client/connection/ui/home_screen.h"

#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/connection_primary_action.h"
#include "client/connection/ui/home_status_block.h"
#include "client/connection/ui/route_mode_switch.h"
#include "client/connection/ui/testing/home_demo.h"
#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/routing/outbound_builder.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

// Drives the screen through a demo shell: a test changes the shell's state, calls rebuild() or
// resize(), and then looks at the widgets by object name or at the calls the shell has recorded.
// The motion preference, the theme and the outbound builder are process-wide, so they are set up
// before each test.
class HomeScreenTest : public ::testing::Test {
 protected:
  HomeScreenTest() {
    MotionPreference::instance().setReduced(true);
    test::applyBuiltInTheme(true);
    setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
  }
  // The window goes first, while the settings its widgets were built with still hold; the last
  // drain lets events queued by the teardown run inside this test.
  ~HomeScreenTest() override {
    shell.window.reset();
    MotionPreference::instance().setReduced(false);
    setNodeOutboundBuilder(nullptr);
    test::drainEvents();
  }

  // Takes the shell's window anew at each call, as a test may open several. Widgets should be
  // looked up again after it.
  HomeScreen& open(int width, int height, const char* language = "en_US") {
    HomeScreen& screen = shell.show(width, height, language);
    host = shell.window.get();
    return screen;
  }
  // A resize reaches the page through events, so they are drained before a test checks the new
  // arrangement.
  void resize(int width, int height) {
    host->resize(width, height);
    test::drainEvents();
  }
  void rebuild() {
    shell.rebuild();
    test::drainEvents();
  }
  // Object names serve as the keys. The result is null if no child has that name or if it is not a
  // W.
  template <typename W = QWidget>
  W* keyed(const char* key) const {
    return host->findChild<W*>(QString::fromLatin1(key));
  }
  // Maps to the window's coordinates, so that widgets with different parents can be compared. The
  // key has to exist, as the widget is used unchecked.
  QRect placed(const char* key) const {
    QWidget* w = keyed(key);
    return {w->mapTo(host, QPoint()), w->size()};
  }
  std::size_t count(const std::string& call) const { return std::count(shell.calls.begin(), shell.calls.end(), call); }

  test::HomeDemoShell shell;
  QWidget* host = nullptr;  // the shell's window
};

// Takes one window through sizes on both sides of each breakpoint. The inset grows from 16 to 24
// between 599 and 600, and the desktop layout starts between 959 and 960. The 700x500 case shows
// that wide and desktop are separate: its groups stand side by side under the mobile brand row.
TEST_F(HomeScreenTest, LayoutsAtTheirBreakpoints) {
  const struct {
    int width, height;
    bool desktop, wide;
    int inset, statusSize;
  } cases[] = {
      {599, 800, false, false, 16, 42}, {600, 800, false, false, 24, 42}, {767, 800, false, false, 24, 42},
      {768, 800, false, false, 24, 42}, {959, 800, false, false, 24, 42}, {960, 800, true, true, 24, 52},
      {700, 500, false, true, 24, 42},  {1280, 800, true, true, 24, 52},
  };
  open(599, 800);
  // The same screen is resized from case to case, so the switch is tested in both directions: 960
  // to 700 leaves the desktop layout and 700 to 1280 enters it again.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    resize(c.width, c.height);
    const HomeScreen& screen = *shell.screen;
    EXPECT_EQ(screen.homeLayout().desktop, c.desktop);
    EXPECT_EQ(keyed("sidebar_brand")->isVisible(), c.desktop);
    EXPECT_EQ(keyed("mobile_home_brand_row")->isVisible(), !c.desktop);
    EXPECT_EQ(keyed("mobile_home_history")->isVisible(), !c.desktop);
    const QRect status = placed("home_status_group");
    const QRect route = placed("home_route_group");
    // The route group's cap depends on the arrangement: 340 beside the status group, 420 below it.
    if (c.wide) {
      EXPECT_GT(route.left(), status.right()) << "side by side";
      EXPECT_LE(route.width(), 340);
    } else {
      EXPECT_GT(route.top(), status.bottom()) << "stacked";
      EXPECT_LE(route.width(), 420);
    }
    const QRect canvas = placed("home_connection_canvas");
    // The canvas stays inside the page's insets: at 599 wide with an inset of 16 it lies between
    // 16 and 583.
    EXPECT_GE(canvas.left(), c.inset);
    EXPECT_LE(canvas.right(), c.width - c.inset);
    EXPECT_LE(canvas.width(), c.wide ? 1120 : 680);
    // The mobile layout keeps 78 above the canvas, except in a short landscape window.
    if (!c.desktop) {
      // Of these cases 700x500 alone is under 520 high, and for it any top from 0 on is accepted.
      EXPECT_GE(canvas.top(), c.height < 520 ? 0 : 78 + 52);
    }
    // The button's width is the same in all cases, since its scale is a constant of HomeScreen.
    EXPECT_EQ(keyed<ConnectionPrimaryAction>("connection_primary_action")->width(), 252);
    EXPECT_EQ(keyed<QLabel>("home_status_text")->font().pixelSize(), c.statusSize);
    // Disconnected: the wide canvas keeps the metrics card with placeholders; the others hide the row.
    QWidget* placeholder = keyed("home_speed_placeholder");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->isVisible(), c.wide);
    EXPECT_EQ(keyed<QLabel>("home_metric_elapsed")->text().toStdString(), "--:--:--");
    EXPECT_EQ(keyed("home_connection_metrics")->height(), c.wide ? 58 : 40);
  }
}

// Flags: C connected, B busy, D disconnecting, P cleanup pending.
TEST_F(HomeScreenTest, StatusBlockAndConnectButtonFollowTheConnection) {
  // Busy outranks connected in the status text and the button, but not in the knob or the sidebar:
  // with "BC" the block reads "Connecting…" while the knob stands at 1 and the sidebar says
  // "Connected". A pending cleanup turns the disabled "Disconnect…" button into an enabled "Retry"
  // and leaves the status text alone.
  const struct {
    const char* flags;
    const char* statusText;
    const char* label;
    bool enabled, retryIcon, spinner;
    qreal knob;
    const char* sidebarWord;
  } cases[] = {
      {"", "Disconnected", "Start secure connection", true, false, false, 0, "Disconnected"},
      {"C", "Connected", "Disconnect secure connection", true, false, false, 1, "Connected"},
      {"B", "Connecting…", "Connecting…", false, false, true, 0, "Connecting..."},
      {"BC", "Connecting…", "Connecting…", false, false, true, 1, "Connected"},
      {"D", "Disconnect…", "Disconnect…", false, false, true, 0, "Disconnect…"},
      {"DP", "Disconnect…", "Retry", true, true, false, 0, "Disconnect…"},
  };
  open(1000, 760);
  // Looked up once for all cases: a rebuild updates the button in place, so the pointer stays
  // valid.
  auto* button = keyed<ConnectionPrimaryAction>("connection_primary_action");
  ASSERT_NE(keyed("home_connect_button")->findChild<QWidget*>(QStringLiteral("node_action_toggle_connection")), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string f(c.flags);
    // Starts from a blank status, so that no flag of the previous case remains.
    shell.status = {};
    shell.status.connected = f.find('C') != std::string::npos;
    shell.status.busy = f.find('B') != std::string::npos;
    shell.status.disconnecting = f.find('D') != std::string::npos;
    shell.status.cleanupPending = f.find('P') != std::string::npos;
    rebuild();
    EXPECT_EQ(keyed<QLabel>("home_status_text")->text().toStdString(), c.statusText);
    EXPECT_EQ(button->accessibleName().toStdString(), c.label);
    EXPECT_EQ(button->isEnabled(), c.enabled);
    EXPECT_EQ(keyed("cleanup_retry_icon")->isVisible(), c.retryIcon);
    EXPECT_EQ(keyed("connection_primary_action_spinner")->isVisible(), c.spinner);
    // An exact comparison works because reduced motion puts the knob at its end position without
    // an animation.
    EXPECT_EQ(button->knobPosition(), c.knob);
    EXPECT_EQ(keyed("sidebar_service_status")->accessibleName().toStdString(),
              std::string("bramo. Service Status: ") + c.sidebarWord);
    // The recorded calls add up over the cases, so the tap is measured against the count before
    // it; on a disabled button the count must not move.
    const std::size_t before = count("toggle");
    test::tapWidget(button);
    EXPECT_EQ(count("toggle"), before + (c.enabled ? 1 : 0));
  }
}

TEST_F(HomeScreenTest, StatusMessageWithItsDiagnosticCode) {
  open(1000, 760);
  shell.status.error = true;
  // The code's line carries a Chinese label although the screen is in English; the code has to be
  // recognised regardless, and copied without that label.
  shell.status.statusMessage = "The node refused the connection.\n诊断码: KQ-C204";
  rebuild();
  auto* message = keyed<PlainTextLabel>("home_status_message");
  ASSERT_TRUE(message->isVisible());
  EXPECT_EQ(message->maxLines(), 6);
  auto* copy = keyed<QToolButton>("home_status_copy_diagnostic_code");
  ASSERT_TRUE(copy->isVisible());
  EXPECT_EQ(copy->toolTip().toStdString(), "Copy diagnostic code");
  // Emptied first, so that text left from earlier cannot satisfy the check.
  QGuiApplication::clipboard()->clear();
  copy->click();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("KQ-C204")))
      << QGuiApplication::clipboard()->text().toStdString();

  // A message without a code leaves nothing to copy, so the button goes away.
  shell.status.statusMessage = "Plain failure";
  rebuild();
  EXPECT_FALSE(copy->isVisible());
  // The message belongs to the disconnected states: once connected, it is hidden even though the
  // status still carries one.
  shell.status = {};
  shell.status.connected = true;
  shell.status.statusMessage = "Never shown while connected";
  rebuild();
  EXPECT_FALSE(keyed("home_status_message")->isVisible());
}

TEST_F(HomeScreenTest, RuleModeIsRefusedInTunWithItsChineseReason) {
  // The reason for the refusal is expected in Chinese in both languages, unlike the normal tooltip
  // checked further down.
  for (const char* language : {"en_US", "zh_CN"}) {
    SCOPED_TRACE(language);
    shell.nodes.routeMode = RouteMode::global;
    shell.nodes.ruleModeAllowed = false;
    // The shell lives on from one language to the next, so its recorded calls are cleared.
    shell.calls.clear();
    open(1000, 760, language);
    auto* rule = keyed<RouteModeSegment>("route_mode_rule");
    auto* global = keyed<RouteModeSegment>("route_mode_global");
    EXPECT_FALSE(rule->isEnabled());
    EXPECT_EQ(rule->toolTip().toStdString(), "当前内核不支持 TUN 规则模式");
    EXPECT_EQ(rule->accessibleName().toStdString(), "当前内核不支持 TUN 规则模式");
    EXPECT_TRUE(global->selected());
    EXPECT_FALSE(rule->selected());
    test::tapWidget(rule);
    EXPECT_TRUE(shell.calls.empty());
    // A tap on the segment that is already selected is still reported to the shell; the page does
    // not filter it.
    test::tapWidget(global);
    EXPECT_EQ(shell.calls, std::vector<std::string>{"route mode global"});

    // Once rule mode is allowed, the same segment widget is enabled again and its tooltip returns
    // to the window's language.
    shell.nodes.ruleModeAllowed = true;
    rebuild();
    EXPECT_TRUE(rule->isEnabled());
    EXPECT_EQ(rule->toolTip().toStdString(), std::string(language) == "en_US" ? "Rule Mode" : "规则模式");
    test::tapWidget(rule);
    // The earlier global tap is still in the list, so the last entry is what counts.
    EXPECT_EQ(shell.calls.back(), "route mode rule");
  }
}

TEST_F(HomeScreenTest, RoutingRulesEntryOnlyWhereTheAirportOffersThem) {
  open(1000, 760, "zh_CN");
  auto* entry = keyed<QAbstractButton>("home_manage_routing_rules");
  ASSERT_TRUE(entry->isVisible());
  EXPECT_EQ(entry->toolTip().toStdString(), "管理分流规则");
  test::tapWidget(entry);
  EXPECT_EQ(count("routing rules"), 1u);
  // A language switch on the open window reaches the entry through the page's change event,
  // without a rebuild. For Arabic the expected tooltip is the English text.
  test::setLanguage(host, "ar_EG");
  test::drainEvents();
  EXPECT_EQ(entry->toolTip().toStdString(), "Manage routing rules");
  // The entry is hidden, not deleted, so the pointer from above can still be asked.
  shell.offerRoutingRules = false;
  rebuild();
  EXPECT_FALSE(entry->isVisible());
}

// A 1000-character name and names that mix directions or carry direction overrides stay inside
// their cards at every width: cut with an ellipsis, nothing scrolls sideways.
TEST_F(HomeScreenTest, LongAndBidiNamesKeepTheLayout) {
  // "Node " has 5 characters, so 995 more make exactly 1000. The other names bring a right-to-left
  // override with its closing mark, Hebrew with markup characters, and 40 leading spaces before
  // mixed scripts.
  const std::string thousand = "Node " + std::string(995, 'W');
  const std::string names[] = {thousand, "\u202Eسريع 01 | 1.5x\u202C Tokyo", "שרת ישראל 01 <b>x</b>",
                               std::string(40, ' ') + "مزيج mixed " + std::string(300, 'x')};
  // One width for each layout: 1000 is desktop, 599 is mobile.
  for (const int width : {1000, 599}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::to_string(width) + " " + name.substr(0, 24));
      std::vector<ServerNode> nodes = test::demoNodes(3);
      nodes.emplace_back("long.example", name, 443, "vless", nlohmann::ordered_json::object(), "id");
      shell.setNodes(nodes);
      // The long name is appended last, so the last node is the one whose card is measured.
      shell.nodes.selectedNode = shell.nodes.nodeList().back();
      // The first name at a width opens a new window and the following ones arrive by a rebuild,
      // so the card is checked both when built with a name and when updated to one.
      if (!shell.screen || shell.screen->width() != width) open(width, 760);
      else rebuild();
      auto* scroll = keyed<QScrollArea>("home_scroll");
      // The horizontal scroll bar is switched off, so content wider than the viewport would be cut
      // off without a way to reach it.
      EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
      const QRect card = placed("home_selected_route");
      const QRect group = placed("home_route_group");
      EXPECT_LE(card.right(), group.right());
      EXPECT_LE(group.right(), width);
      auto* title = keyed<PlainTextLabel>("home_selected_route_title");
      // At most one line break, in either form, means at most two lines of title.
      EXPECT_LE(title->text().count(QChar::LineSeparator) + title->text().count(u'\n'), 1);
      if (name == thousand) {
        // U+2026 is the ellipsis that marks the cut.
        EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
      }
      // The height limit follows the font: with a line spacing of 20 the card may be 2 * 20 + 48 =
      // 88 high.
      EXPECT_LE(keyed("home_selected_route")->height(), 2 * title->fontMetrics().lineSpacing() + 48);
    }
  }
}

TEST_F(HomeScreenTest, MetricsFollowTheSamplesWhileConnected) {
  // At this width the metrics row depends on the connection; in the wide canvas it would be
  // visible either way.
  open(599, 800);
  shell.status.connected = true;
  rebuild();
  // Samples reach the labels straight through the subscription, with no rebuild and no draining of
  // events. The units step by 1024, so 0.5 MB/s reads as 512 KB/s.
  shell.samples.set({61, 1.0, 0.5});
  EXPECT_TRUE(keyed("home_connection_metrics")->isVisible());
  EXPECT_EQ(keyed<QLabel>("home_metric_elapsed")->text().toStdString(), "00:01:01");
  EXPECT_EQ(keyed<QLabel>("home_metric_upload")->text().toStdString(), "1.0 MB/s");
  EXPECT_EQ(keyed<QLabel>("home_metric_download")->text().toStdString(), "512 KB/s");
  // 3661 seconds are 1 hour, 1 minute and 1 second. 0.0005 * 1024 * 1024 is 524.288, shown as 524
  // B/s.
  shell.samples.set({3661, 0.0005, 0});
  EXPECT_EQ(keyed<QLabel>("home_metric_elapsed")->text().toStdString(), "01:01:01");
  EXPECT_EQ(keyed<QLabel>("home_metric_upload")->text().toStdString(), "524 B/s");
  EXPECT_EQ(keyed<QLabel>("home_metric_download")->text().toStdString(), "0 B/s");
  // The card's wrapper is hidden, which makes the card itself count as not visible.
  shell.status.connected = false;
  rebuild();
  EXPECT_FALSE(keyed("home_connection_metrics")->isVisible());
}

TEST_F(HomeScreenTest, AccountWarningChips) {
  // 96 of 100 GB used leaves 4.0 GB and is expected in the danger tone; an expiry dated the day
  // after the clock's start reads as 2 days in the warning tone.
  shell.account.totalTrafficGb = 100;
  shell.account.usedTrafficGb = 96;
  shell.account.expiryText = "2026-01-02T00:00:00Z";  // the fake clock starts on 2026-01-01
  open(1000, 760);
  auto* traffic = keyed<PlainTextLabel>("home_warning_traffic_text");
  auto* expiry = keyed<PlainTextLabel>("home_warning_expiry_text");
  ASSERT_NE(traffic, nullptr);
  ASSERT_NE(expiry, nullptr);
  EXPECT_EQ(traffic->fullText().toStdString(), "Remaining Traffic: 4.0 GB (96%)");
  EXPECT_EQ(keyed("home_warning_traffic")->property("tone").toString().toStdString(), "danger");
  EXPECT_EQ(expiry->fullText().toStdString(), "2 days Remaining");
  EXPECT_EQ(keyed("home_warning_expiry")->property("tone").toString().toStdString(), "warning");
  // An empty account yields no chips. The rebuild deletes the old ones, so traffic and expiry must
  // not be used after it.
  shell.account = {};
  rebuild();
  EXPECT_FALSE(keyed("home_account_warnings")->isVisible());
}

TEST_F(HomeScreenTest, EntryNetworkHintJoinsTheRouteGroupWhenThereIsOne) {
  test::EntryPoolFixture entries;
  // The pool has to be set before the screen opens, because the entry card is added in the
  // screen's constructor or not at all.
  shell.entryPool = &entries.pool;
  open(1000, 760);
  QWidget* group = keyed("home_route_group");
  ASSERT_NE(group, nullptr);
  // The card is already in the route group but has no panel until the pool holds a hint.
  EXPECT_FALSE(group->findChild<QWidget*>(QStringLiteral("entry_network_panel")));
  entries.pool.hint().set(EntryNetworkHint{"hk"});
  test::drainEvents();
  EXPECT_TRUE(group->findChild<QWidget*>(QStringLiteral("entry_network_panel")));
  EXPECT_TRUE(group->findChild<QWidget*>(QStringLiteral("entry_network_dismiss")));
  shell.window.reset();  // the card goes before its pool
}

TEST_F(HomeScreenTest, BrandMarkAndHistoryButton) {
  test::TempDir dir;
  QImage icon(64, 64, QImage::Format_ARGB32);
  icon.fill(Qt::darkCyan);
  const std::string iconPath = dir.file("app_icon.png").string();
  ASSERT_TRUE(icon.save(QString::fromStdString(iconPath)));
  open(599, 800);
  // The mark is searched inside the mobile row, as the sidebar carries its own brand mark under
  // the same name.
  ASSERT_NE(keyed("mobile_home_brand")->findChild<QWidget*>(QStringLiteral("home_brand_mark")), nullptr);
  // Without a logo the mark shows the capital first letter of the app name: "bramo" gives B, and
  // "aurora" below gives A.
  EXPECT_EQ(keyed<QLabel>("home_brand_fallback")->text().toStdString(), "B");
  // No rebuild follows: the screen listens to the branding and refreshes itself.
  shell.branding.apply(std::make_shared<const AirportBranding>(AirportBranding::fromJson({{"app_name", "aurora"}})), {});
  test::drainEvents();
  EXPECT_EQ(keyed<QLabel>("home_brand_fallback")->text().toStdString(), "A");
  EXPECT_EQ(keyed("mobile_home_brand")->findChild<QWidget*>(QStringLiteral("home_brand_fallback_surface"))->size(),
            QSize(30, 30));
  test::tapWidget(keyed("mobile_home_history"));
  EXPECT_EQ(count("history"), 1u);
  // Crossing to the desktop layout brings up the sidebar, which must already carry the new name.
  // Its mark is 32 wide and high, against 30 in the mobile row.
  resize(1000, 760);
  EXPECT_EQ(keyed("sidebar_service_status")->accessibleName().toStdString(), "aurora. Service Status: Disconnected");
  EXPECT_EQ(keyed("sidebar_brand")->findChild<QWidget*>(QStringLiteral("home_brand_fallback_surface"))->size(),
            QSize(32, 32));
}

// Saves nine pictures, three looks at three widths, named like home_1000_light. The width of 959
// shows a failed connection with its diagnostic code, the other two a running one.
TEST_F(HomeScreenTest, Screenshots) {
  const struct {
    const char* name;
    bool light;
    const char* language;
  } looks[] = {{"light", true, "en_US"}, {"dark", false, "en_US"}, {"arabic", true, "ar_EG"}};
  shell.account.expiryText = "2026-01-03T08:00:00Z";
  shell.branding.apply(test::demoAirportBranding(), {});
  for (const auto& look : looks) {
    // The theme is applied before the window opens, so the widgets are built with its colours.
    test::applyBuiltInTheme(look.light);
    for (const int width : {1000, 959, 599}) {
      shell.status = {};
      if (width == 959) {
        shell.status.error = true;
        shell.status.statusMessage = "Connection timed out. Try another node.\nDiagnostic code: KQ-C203";
      } else {
        shell.status.connected = true;
      }
      open(width, 760, look.language);
      // 4521 seconds give a figure with hours, 1:15:21, and 73 seconds a short one of 1:13.
      shell.samples.set({width == 1000 ? 4521 : 73, 2.4, 0.35});
      test::drainEvents();
      // The brand row of the width's layout shows the airport's whole name.
      const PlainTextLabel* name = nullptr;
      // Both brand bars have a label of this name, so the one that is shown at this width is
      // picked.
      for (const auto* label : host->findChildren<PlainTextLabel*>(QStringLiteral("home_brand_name")))
        if (label->isVisibleTo(host)) name = label;
      ASSERT_NE(name, nullptr) << width << " " << look.name;
      EXPECT_EQ(name->fullText().toStdString(), test::kDemoAirportName);
      // The demo airport's name has to fit uncut at each of the three widths and in both reading
      // directions.
      EXPECT_FALSE(name->elided()) << width << " " << look.name;
      test::saveScreenshot(host, QStringLiteral("home_%1_%2").arg(width).arg(QString::fromLatin1(look.name)));
    }
  }
}

}  // namespace
}  // namespace kq
