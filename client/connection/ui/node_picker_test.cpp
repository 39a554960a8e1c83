// The node picker over the window, opened from the selected-route card of a home screen over a
// stand-in shell: the side dialog and the bottom sheet, the search debounce on the fake clock,
// the list's cases, choosing and starring nodes, the live rate line, keeping an open picker
// current, closing, and screenshots with 200 nodes (light, dark, Arabic).
#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/node_traffic_label.h"
#include "client/connection/ui/home_card_button.h"
#include "client/connection/ui/node_card_delegate.h"
#include "client/connection/ui/node_picker_panel.h"
#include "client/connection/ui/node_picker_route.h"
#include "client/connection/ui/testing/home_demo.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/routing/outbound_builder.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Sends a press and a release straight to the widget, with the point in that widget's own
// coordinates. The release reports no button held, as Qt does once the last one is up.
void clickAt(QWidget* widget, QPoint at) {
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
  }
}

// Shares one demo shell per test: openPicker() shows the home screen and taps its card, the
// lookups find the picker's widgets by object name, and shell.calls records what the picker asked
// of the shell.
class NodePickerTest : public ::testing::Test {
 protected:
  // Eight demo nodes unless a test sets others. Reduced motion gives the route a duration of zero,
  // so it opens in place and a close needs only the event loop to delete it.
  NodePickerTest() : shell(8) {
    MotionPreference::instance().setReduced(true);
    test::applyBuiltInTheme(true);
    setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
    // An exception that escapes a detached task has no caller to reach, so it is turned into a
    // failure of the running test.
    setDetachedErrorHandler([](std::exception_ptr error, const std::string& what) {
      ADD_FAILURE() << what << ": " << errorText(error);
    });
  }
  ~NodePickerTest() override {
    setDetachedErrorHandler(nullptr);
    // The window goes while motion is still reduced and the outbound builder is still set; the
    // final drain lets deletions that were posted meanwhile run before the next test.
    shell.window.reset();
    MotionPreference::instance().setReduced(false);
    setNodeOutboundBuilder(nullptr);
    test::drainEvents();
  }

  // The home screen in a window of that size, its picker opened from the selected-route card.
  NodePickerPanel& openPicker(int width, int height = 760, const char* language = "en_US") {
    shell.show(width, height, language);
    // Read again after each show, so that the lookups below search the window now on screen. Don't
    // keep widgets from an earlier openPicker() call across a new one.
    window = shell.window.get();
    test::tapWidget(window->findChild<HomeCardButton*>(QStringLiteral("home_selected_route_surface")));
    test::drainEvents();
    return *panel();
  }
  // Looked up on each call rather than stored: once the picker is closed and the events are
  // drained, this and route() return null, which the closing tests rely on.
  NodePickerPanel* panel() const { return window->findChild<NodePickerPanel*>(QStringLiteral("node_list_panel")); }
  NodePickerRoute* route() const { return window->findChild<NodePickerRoute*>(QStringLiteral("node_picker_route")); }
  // Null when there is no child of that name and type; the tests use this to check that a control
  // is absent.
  template <typename W = QWidget>
  W* keyed(const char* key) const {
    return window->findChild<W*>(QString::fromLatin1(key));
  }
  // The names in the order shown, which puts favourites first and so differs from the order of
  // shell.nodes.nodeList().
  std::vector<std::string> rowNames() const {
    std::vector<std::string> names;
    const QAbstractItemModel* model = panel()->model();
    for (int row = 0; row < model->rowCount(); ++row) names.push_back(model->index(row, 0).data().toString().toStdString());
    return names;
  }
  // In the viewport's coordinates, so clicks at this point go to the viewport and not to the list
  // itself.
  QPoint rowCentre(int row) const { return panel()->nodeList()->visualRect(panel()->model()->index(row, 0)).center(); }
  // Asks the list's own delegate where it puts the parts of a row, so clicks and pixel checks
  // follow its layout instead of fixed offsets.
  NodeCardDelegate::Parts partsOf(int row) const {
    QStyleOptionViewItem option;
    option.initFrom(panel()->nodeList()->viewport());
    option.rect = panel()->nodeList()->visualRect(panel()->model()->index(row, 0));
    return static_cast<NodeCardDelegate*>(panel()->nodeList()->itemDelegate())->partsOf(option);
  }
  void type(const QString& text) {
    QLineEdit* field = panel()->searchField();
    field->setFocus();
    for (const QChar c : text) {
      // The key code is 0 because the line edit inserts the event's text. Each character is an
      // edit of its own, so each one restarts the search delay.
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(field, &press);
    }
  }

  test::HomeDemoShell shell;
  // Not owned, and null until a test opens the picker or sets it.
  QWidget* window = nullptr;  // the shell's
};

// The widths 960 and 959 sit on either side of the limit, and the other two lie well inside each
// kind.
TEST_F(NodePickerTest, SideDialogFromNineSixtyBottomSheetBelow) {
  const struct {
    int width;
    bool sheet;
  } cases[] = {{1280, false}, {960, false}, {959, true}, {599, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    NodePickerPanel& picker = openPicker(c.width);
    ASSERT_TRUE(shell.screen->pickerOpen());
    EXPECT_EQ(picker.sheet(), c.sheet);
    const QRect body = route()->body()->geometry();
    if (c.sheet) {
      EXPECT_EQ(body.width(), c.width);
      // QRect::bottom() is the last row inside the rectangle: the sheet's top is 760 - 684 = 76,
      // and 76 + 684 - 1 = 759.
      EXPECT_EQ(body.bottom(), 759);
      EXPECT_EQ(body.height(), static_cast<int>(760 * 0.9));
    } else {
      EXPECT_EQ(body.width(), 420);
      EXPECT_EQ(body.top(), 96);
      // right() is inclusive as well, hence the - 1: at 1280 the body spans 844 to 1263, which
      // leaves 16 pixels.
      EXPECT_EQ(c.width - body.right() - 1, 16);
      EXPECT_EQ(760 - body.bottom() - 1, 16);
    }
    EXPECT_EQ(keyed("node_picker_drag_handle") != nullptr, c.sheet);
    EXPECT_EQ(keyed("node_picker_actions_row") != nullptr, c.sheet);
    EXPECT_EQ(keyed("node_action_more") != nullptr, !c.sheet);
    // The refresh control has the same name in the header and in the actions row, so it must be
    // found in both kinds.
    ASSERT_NE(keyed("node_picker_action_refresh_nodes"), nullptr);
    EXPECT_EQ(keyed<QLabel>("node_list_subtitle")->text().toStdString(), "8 nodes available");
    EXPECT_EQ(picker.searchField()->placeholderText().toStdString(), "Search nodes...");
  }
}

// With motion on, the side dialog starts 8 % of the width to the right, transparent, and slides
// into place; with motion reduced (every other case here) it stands in place at once.
TEST_F(NodePickerTest, TheSlideFollowsTheMotionPreference) {
  // Undoes the fixture's setting before the route is built, because the constructor reads the
  // preference to choose its duration.
  MotionPreference::instance().setReduced(false);
  shell.show(1000, 760);
  window = shell.window.get();
  // Taps the card here instead of calling openPicker(), which drains the events and could let the
  // animation move on before its first position is checked.
  test::tapWidget(window->findChild<HomeCardButton*>(QStringLiteral("home_selected_route_surface")));
  ASSERT_NE(route(), nullptr);
  QWidget* body = route()->body();
  // 564, so the slide starts at 564 + 8 % of 1000 = 644.
  const int inPlace = 1000 - 16 - 420;
  EXPECT_EQ(body->x(), inPlace + 80);
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(body->graphicsEffect());
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(fade->opacity(), 0.0);
  // Qt's animation timer runs in real time; 250 ms of it.
  EXPECT_TRUE(test::waitUntil([&] { return body->x() == inPlace && fade->opacity() == 1.0; }, 2s));
}

TEST_F(NodePickerTest, SearchWaitsForThreeHundredMillisecondsOfQuiet) {
  NodePickerPanel& picker = openPicker(1000);
  type(QStringLiteral("ja"));
  shell.clock.advance(299ms);
  // The third letter comes 299 ms after the first two and starts the delay afresh: after another
  // 299 ms, 598 in all, there must still be no search.
  type(QStringLiteral("p"));
  shell.clock.advance(299ms);
  EXPECT_TRUE(std::none_of(shell.calls.begin(), shell.calls.end(), [](const std::string& c) { return c.rfind("search", 0) == 0; }));
  // A rebuild while typing keeps what is being typed.
  shell.rebuild();
  test::drainEvents();
  EXPECT_EQ(picker.searchField()->text().toStdString(), "jap");
  // This completes 300 ms since the last letter, and a single search carries the whole text.
  shell.clock.advance(1ms);
  test::drainEvents();
  EXPECT_EQ(shell.calls, std::vector<std::string>{"search jap"});
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"Japan Tokyo 02"}));
  // The subtitle still counts every node.
  EXPECT_EQ(keyed<QLabel>("node_list_subtitle")->text().toStdString(), "8 nodes available");
  // Once settled, the shell's text wins again.
  shell.nodes.searchQuery = "vless";
  shell.rebuild();
  test::drainEvents();
  EXPECT_EQ(picker.searchField()->text().toStdString(), "vless");
}

// Each case sets every input of the node state, so nothing carries over from the case before it,
// and the view is recognised by its object name in the stack.
TEST_F(NodePickerTest, ListViewsForTheShellsNodeState) {
  const struct {
    const char* name;
    std::size_t nodes;
    bool refreshing, loadFailed, expired;
    std::string query;
    const char* view;
    const char* text;
  } cases[] = {
      {"load failure", 0, false, true, false, "", "node_list_failure", "Could not load nodes"},
      {"loading", 0, true, false, false, "", "node_list_loading", ""},
      {"expired", 0, false, true, true, "", "node_list_message",
       "Your subscription has expired. Renew it to restore server access."},
      {"no servers", 0, false, false, false, "", "node_list_message", "No servers available"},
      {"no match", 8, false, false, false, "zzz", "node_list_message", "No servers match your search"},
      {"list", 8, false, false, false, "", "node_list", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.setNodes(test::demoNodes(c.nodes));
    shell.nodes.refreshing = c.refreshing;
    shell.nodes.loadFailed = c.loadFailed;
    shell.nodes.loadErrorMessage = "The subscription server did not answer.";
    shell.nodes.loadErrorCode = "KQ-C902 · rid 1a2b";
    shell.account.planActive = !c.expired;
    shell.nodes.searchQuery = c.query;
    openPicker(1000);
    auto* stack = panel()->findChild<QStackedWidget*>();
    EXPECT_EQ(stack->currentWidget()->objectName().toStdString(), c.view);
    if (std::string(c.view) == "node_list_message") {
      EXPECT_EQ(keyed<QLabel>("node_list_message_text")->text().toStdString(), c.text);
    }
    if (std::string(c.view) == "node_list_failure") {
      EXPECT_EQ(keyed<QLabel>("node_load_failure_title")->text().toStdString(), c.text);
      EXPECT_NE(keyed("copyable_error_text"), nullptr);
      // Retry has no call of its own; it reaches the shell as an ordinary refresh.
      test::tapWidget(keyed("node_load_retry"));
      EXPECT_EQ(shell.calls.back(), "refresh");
    }
  }
}

TEST_F(NodePickerTest, ChoosingANodeSelectsItAndClosesThePicker) {
  openPicker(1000);
  // Favourites first, each part in list order.
  const std::vector<ServerNode>& nodes = shell.nodes.nodeList();
  // The demo's favourite is nodes[3], so the rows run 3, 0, 1, 2, 4 and on.
  EXPECT_EQ(rowNames().front(), nodes[3].name());
  EXPECT_EQ(panel()->model()->index(0, 0).data(NodeListModel::KeyRole).toString().toStdString(), "node_card_1");
  EXPECT_EQ(panel()->model()->index(0, 0).data(NodeListModel::FavouriteKeyRole).toString().toStdString(),
            "node_favorite_" + nodes[3].name());
  // Moving nodes[3] to the top shifts only the three nodes before it, so row 4 still shows
  // nodes[4], which the last check relies on.
  const std::string chosen = rowNames().at(4);
  clickAt(panel()->nodeList()->viewport(), rowCentre(4));
  test::drainEvents();
  EXPECT_EQ(shell.calls, std::vector<std::string>{"select " + chosen});
  // Null only after the drain, because close() merely schedules the deletion.
  EXPECT_EQ(route(), nullptr);
  EXPECT_FALSE(shell.screen->pickerOpen());
  EXPECT_EQ(shell.nodes.selectedNode->name(), nodes[4].name());
}

TEST_F(NodePickerTest, TheStarTogglesAFavouriteAndTheOpenPickerFollows) {
  openPicker(599);
  // The last row is nodes[7]; once starred it follows nodes[3] among the favourites and so lands
  // in row 1.
  const std::string last = rowNames().back();
  const int refreshes = shell.screen->pickerRefreshes();
  clickAt(panel()->nodeList()->viewport(), partsOf(7).star.center());
  test::drainEvents();
  EXPECT_EQ(shell.calls, std::vector<std::string>{"favourite " + last});
  ASSERT_NE(route(), nullptr) << "a star keeps the picker open";
  // Favourites first, in list order: the new one joins the earlier one at the top.
  EXPECT_EQ(rowNames()[1], last);
  EXPECT_TRUE(panel()->model()->index(1, 0).data(NodeListModel::FavouriteRole).toBool());
  // Several rebuilds in one frame refresh the picker once.
  shell.rebuild();
  shell.rebuild();
  test::drainEvents();
  // One refresh comes from the star and one from the two rebuilds together; three would mean that
  // rebuilds are no longer merged.
  EXPECT_EQ(shell.screen->pickerRefreshes(), refreshes + 2);
}

TEST_F(NodePickerTest, ActionsReachTheShell) {
  openPicker(1000);
  QMenu* menu = panel()->moreMenu();
  // Triggers the actions without opening the menu, which would need a popup. Their order in the
  // menu gives the first two calls expected below.
  for (QAction* item : menu->actions()) item->trigger();
  test::tapWidget(keyed("node_picker_action_refresh_nodes"));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"smart connect", "test latency", "refresh"}));
  shell.nodes.latencyTestRunning = true;
  shell.nodes.refreshing = true;
  shell.rebuild();
  test::drainEvents();
  // The same menu object is checked after the rebuild, so the open panel has to update its actions
  // in place.
  for (QAction* item : menu->actions()) EXPECT_FALSE(item->isEnabled());
  EXPECT_FALSE(keyed("node_picker_action_refresh_nodes")->isEnabled());
  EXPECT_TRUE(keyed("node_action_more_spinner")->isVisible());
  // While a refresh runs, the subtitle gives its progress text in place of the node count.
  EXPECT_EQ(keyed<QLabel>("node_list_subtitle")->text().toStdString(), "Refresh Nodes…");

  // Emptied so that the comparison below sees only the sheet's calls; both busy flags are cleared
  // too, or the sheet would open with its buttons disabled.
  shell.calls.clear();
  shell.nodes.latencyTestRunning = false;
  shell.nodes.refreshing = false;
  openPicker(599);
  for (const char* key : {"node_picker_action_smart_connect", "node_picker_action_refresh_nodes",
                          "node_picker_action_test_latency"})
    test::tapWidget(keyed(key));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"smart connect", "refresh", "test latency"}));
  shell.nodes.latencyTestRunning = true;
  shell.rebuild();
  test::drainEvents();
  EXPECT_FALSE(keyed("node_picker_action_smart_connect")->isEnabled());
  // Only the latency test is running here: it blocks smart connect but not refresh, which has its
  // own flag.
  EXPECT_TRUE(keyed("node_picker_action_refresh_nodes")->isEnabled());
  EXPECT_EQ(keyed("node_picker_action_test_latency")->toolTip().toStdString(), "Test Latency");
}

TEST_F(NodePickerTest, LatencyAndLiveRatesRepaintInPlace) {
  openPicker(1000);
  const QAbstractItemModel* model = panel()->model();
  const int row = 1;  // the list's first node after the favourite
  // A reference into the shell's own list, since the latency written further down must reach the
  // node that the model shows.
  const ServerNode& node = shell.nodes.nodeList()[0];
  // Without a rate for its tag a row has no rate line at all, rather than one showing zeros.
  EXPECT_FALSE(model->index(row, 0).data(NodeListModel::RateLineRole).isValid());
  const auto tag = nodeOutboundTag(node);
  ASSERT_TRUE(tag);
  // The first number is the upload and the second the download, in bytes per second: 2048 / 1024
  // gives 2 KB/s, and 3 * 1048576 gives 3.0 MB/s.
  shell.rates.set({{*tag, {2048, 3 * 1048576.0}}});
  EXPECT_EQ(model->index(row, 0).data(NodeListModel::RateLineRole).toString().toStdString(), "↑2 KB/s  ↓3.0 MB/s");
  // The latency test writes into the shell's nodes and bumps the revision.
  const_cast<ServerNode&>(node).latencyMs = 7;
  shell.revision.set(1);
  // Read with no rebuild and no drain in between, so the revision alone must make the new value
  // visible.
  EXPECT_EQ(model->index(row, 0).data(NodeListModel::LatencyRole).toString().toStdString(), "7ms");
}

TEST_F(NodePickerTest, BarrierAndEscapeClose) {
  openPicker(1000);
  // At width 1000 the dialog starts at x = 564, so x = 20 is on the barrier.
  clickAt(route(), QPoint(20, 400));
  test::drainEvents();
  EXPECT_EQ(route(), nullptr);
  openPicker(599);
  // The body takes no mouse presses, so Qt passes this one on to the route, as (10, 86) in its
  // coordinates. That is inside the body's geometry, so the route must not close.
  clickAt(route()->body(), QPoint(10, 10));  // inside the sheet: stays
  test::drainEvents();
  ASSERT_NE(route(), nullptr);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(route(), &escape);
  test::drainEvents();
  EXPECT_EQ(route(), nullptr);
  EXPECT_FALSE(shell.screen->pickerOpen());
}

TEST_F(NodePickerTest, LongNamesStayInsideTheirCards) {
  std::vector<ServerNode> nodes = test::demoNodes(4);
  // A name of 1000 characters with hardly a place to break, which must be cut and not widen the
  // card.
  nodes.emplace_back("long.example", "Node " + std::string(995, 'W'), 443, "vless", nlohmann::ordered_json::object(), "id");
  // The name holds a right-to-left override and its closing mark around mixed text, so its drawing
  // order differs from its stored order.
  nodes.emplace_back("bidi.example", "\u202Eسريع 01 | 1.5x\u202C Tokyo", 443, "trojan", nlohmann::ordered_json::object(), "id");
  shell.setNodes(nodes);
  for (const int width : {1000, 599}) {
    openPicker(width);
    QListView* list = panel()->nodeList();
    // A maximum of 0 means there is nothing to scroll to sideways.
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    for (int row = 0; row < panel()->model()->rowCount(); ++row) {
      const auto parts = partsOf(row);
      // Requires the upper half of the name's rectangle, over its full width, to lie within the
      // card.
      EXPECT_TRUE(parts.card.contains(parts.name.adjusted(0, 0, 0, -parts.name.height() / 2))) << row;
      EXPECT_LE(parts.card.right(), list->viewport()->width());
    }
  }
}

// Separate runs of pixel rows that carry ink in the text column of a row's card.
int textLinesDrawn(const QImage& list, const QRect& card, const QRect& column) {
  // Two pixels in from the card's corner, a spot taken as plain background for comparison.
  const QRgb background = list.pixel(card.left() + 2, card.top() + 2);
  const auto inked = [&](int y) {
    for (int x = column.left(); x <= column.right(); ++x) {
      const QRgb p = list.pixel(x, y);
      // Compares brightness on the 0 to 255 scale; a difference of 60 or less, such as the faint
      // edge of a glyph, doesn't count as ink.
      if (std::abs(qGray(p) - qGray(background)) > 60) return true;
    }
    return false;
  };
  int lines = 0;
  bool previous = false;
  for (int y = card.top() + 1; y < card.bottom(); ++y) {
    const bool now = inked(y);
    // Counts only the step from an empty row to an inked one: rows reading 0 1 1 0 1 0 give 2
    // lines. Lines that touch would count as one.
    if (now && !previous) ++lines;
    previous = now;
  }
  return lines;
}

TEST_F(NodePickerTest, ANameOfTwoLinesIsDrawnOnTwoLinesAboveItsSubline) {
  std::vector<ServerNode> nodes = test::demoNodes(1);
  // Grows by 12 characters a round, 5, 17, 29 and so on up to 65, with spaces where the name can
  // wrap.
  std::string name = "Tokyo";
  while (name.size() < 60) name += " Osaka Kyoto";
  nodes.emplace_back("two.example", name, 443, "vless", nlohmann::ordered_json::object(), "id");
  shell.setNodes(nodes);
  for (const int width : {1000, 599}) {
    openPicker(width);
    QListView* list = panel()->nodeList();
    const int row = panel()->model()->rowCount() - 1;
    // The grab holds only what the viewport shows, so the row has to be in view first; partsOf()
    // is called afterwards because scrolling moves the row's rectangle.
    list->scrollTo(panel()->model()->index(row, 0));
    test::drainEvents();
    const QImage drawn = list->viewport()->grab().toImage();
    const auto parts = partsOf(row);
    // As wide as the name but as high as the card, so the subline is counted while parts beside
    // the name are left out.
    const QRect column(parts.name.left(), parts.card.top(), parts.name.width(), parts.card.height());
    EXPECT_EQ(textLinesDrawn(drawn, parts.card, column), 3) << "two lines of the name, then the subline; width " << width;
    // A single-line name stays one line over its subline.
    EXPECT_EQ(textLinesDrawn(drawn, partsOf(0).card,
                             QRect(partsOf(0).name.left(), partsOf(0).card.top(), partsOf(0).name.width(), partsOf(0).card.height())),
              2);
  }
}

TEST_F(NodePickerTest, Screenshots) {
  const struct {
    const char* name;
    bool light;
    const char* language;
  } looks[] = {{"light", true, "en_US"}, {"dark", false, "en_US"}, {"arabic", true, "ar_EG"}};
  shell.setNodes(test::demoNodes(200));
  shell.nodes.selectedNode = shell.nodes.nodeList()[1];
  // These two come first, so the rows run 3, 17, 0, 1 and the selected node stands in row 3, near
  // the top of the picture.
  shell.nodes.favouriteNames = {shell.nodes.nodeList()[3].name(), shell.nodes.nodeList()[17].name()};
  shell.status.connected = true;
  shell.branding.apply(test::demoAirportBranding(), {});
  for (const auto& look : looks) {
    test::applyBuiltInTheme(look.light);
    // Three looks at two widths give six pictures, the side dialog at 1000 and the sheet at 599,
    // named like picker_1000_light.
    for (const int width : {1000, 599}) {
      openPicker(width, 760, look.language);
      // Set once the picker is open, so the rate arrives as a live update: 18432 / 1024 is 18 KB/s
      // up, with 2.6 MB/s down.
      if (const auto tag = nodeOutboundTag(shell.nodes.nodeList()[1])) shell.rates.set({{*tag, {18432, 2.6 * 1048576}}});
      test::drainEvents();
      const auto* name = keyed<PlainTextLabel>("home_brand_name");
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(name->fullText().toStdString(), test::kDemoAirportName);
      test::saveScreenshot(window, QStringLiteral("picker_%1_%2").arg(width).arg(QString::fromLatin1(look.name)));
    }
  }
}

}  // namespace
}  // namespace kq
