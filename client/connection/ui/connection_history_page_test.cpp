#include "client/connection/ui/connection_history_page.h"

#include <gtest/gtest.h>

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/connection_history_texts.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/ui/app_toast.h"
#include "client/settings/settings_keys.h"
#include "client/settings/settings_service.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/widget_tap.h"

namespace kq {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

TrafficLogRecord record(const std::string& node, int minute, double upload = 1.5) {
  TrafficLogRecord r;
  r.date = sys_days{year{2025} / 3 / 7} + hours{8} + minutes{minute};
  r.node = node;
  r.uploadMb = upload;
  r.downloadMb = 2048;
  r.durationSeconds = 61;
  r.server = "hk.example";
  r.port = 443;
  r.protocol = "vless";
  r.network = "ws";
  r.accessLog = {{{"dest", "a.example:443"}, {"out", "proxy"}}};
  return r;
}

class ConnectionHistoryPageTest : public ::testing::Test {
 protected:
  ConnectionHistoryPageTest()
      : prefs(dir.file("shared_preferences.json")), settings([this]() -> PreferencesStore& { return prefs; }) {
    prefs.load();
    useTrafficLogRecordCheck(settings);
    test::waitFor(settings.init());
  }
  void TearDown() override {
    page = nullptr;
    window.reset();
    test::drainEvents();
  }

  // Newest first: the last one added is on top.
  void add(const TrafficLogRecord& r) { test::waitFor(addConnectionHistory(settings, r)); }

  void open(int width, const char* language = "en", int height = 700) {
    window = std::make_unique<QWidget>();
    test::setLanguage(window.get(), language);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    page = new ConnectionHistoryPage(settings, window.get(), clock);
    layout->addWidget(page);
    window->resize(width, height);
    window->show();
    test::drainEvents();
  }
  void resize(int width) {
    window->resize(width, window->height());
    test::drainEvents();
  }
  template <typename T = QWidget>
  T* keyed(const QString& key) const {
    return window->findChild<T*>(key);
  }
  template <typename T = QWidget>
  T* keyed(const char* key) const {
    return keyed<T>(QString::fromLatin1(key));
  }
  AppDialog* dialog() const {
    test::drainEvents();
    for (AppDialog* d : window->findChildren<AppDialog*>())
      if (d->isVisible()) return d;
    return nullptr;
  }
  // PlainTextLabel has no meta object of its own: findChildren would give every label.
  static std::vector<PlainTextLabel*> elided(const QWidget* in) {
    std::vector<PlainTextLabel*> out;
    for (QLabel* label : in->findChildren<QLabel*>())
      if (auto* e = dynamic_cast<PlainTextLabel*>(label)) out.push_back(e);
    return out;
  }
  std::vector<QWidget*> swipes() const {
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>())
      if (w->objectName().startsWith(QStringLiteral("connection_history_swipe_"))) out.push_back(w);
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return out;
  }
  std::vector<std::string> storedNodes() const {
    std::vector<std::string> nodes;
    for (const auto& held : connectionHistoryRecords(settings)) nodes.push_back(held.record.node);
    return nodes;
  }
  static void drag(QWidget* w, qreal fromX, qreal toX) {
    const qreal y = w->height() / 2.0;
    auto send = [&](QEvent::Type type, qreal x, Qt::MouseButtons buttons) {
      QMouseEvent e(type, QPointF(x, y), w->mapToGlobal(QPointF(x, y)), Qt::LeftButton, buttons, Qt::NoModifier);
      QApplication::sendEvent(w, &e);
    };
    send(QEvent::MouseButtonPress, fromX, Qt::LeftButton);
    for (int step = 1; step <= 4; ++step) send(QEvent::MouseMove, fromX + (toX - fromX) * step / 4, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, toX, Qt::NoButton);
    test::drainEvents();
  }

  test::FakeClock clock;
  test::TempDir dir;
  PreferencesStore prefs;
  SettingsService settings;
  std::unique_ptr<QWidget> window;
  ConnectionHistoryPage* page = nullptr;
};

TEST_F(ConnectionHistoryPageTest, AnEmptyHistoryShowsItsEmptyStateAndNoClearButton) {
  const struct {
    const char* language;
    const char *title, *empty;
  } cases[] = {{"en", "Connection History", "No local connection records yet"}, {"zh_CN", "历史连接记录", "暂无连接记录"}};
  for (const auto& c : cases) {
    open(900, c.language);
    EXPECT_EQ(keyed<QLabel>("connection_history_title")->text().toStdString(), c.title);
    ASSERT_NE(keyed("connection_history_empty"), nullptr);
    EXPECT_EQ(keyed("connection_history_empty")->accessibleName().toStdString(), c.empty);
    EXPECT_EQ(keyed<QLabel>("connection_history_empty_text")->text().toStdString(), c.empty);
    EXPECT_EQ(keyed("connection_history_clear"), nullptr);
    EXPECT_EQ(keyed("connection_history_desktop_table"), nullptr);
  }
}

TEST_F(ConnectionHistoryPageTest, BreakpointsChooseTableOrCardsAndThePadding) {
  add(record("HK 01", 1));
  const struct {
    int width;
    bool cards;
    int side, bottom, titlePx;
  } cases[] = {{599, true, 16, 110, 24}, {600, false, 16, 24, 28}, {767, false, 16, 24, 28}, {768, false, 24, 24, 28},
               {420, true, 16, 110, 24}};
  open(900);
  for (const auto& c : cases) {
    resize(c.width);
    EXPECT_EQ(page->narrow(), c.cards) << c.width;
    EXPECT_EQ(keyed("connection_history_desktop_table") != nullptr, !c.cards) << c.width;
    EXPECT_EQ(keyed("connection_history_mobile_card_HK 01") != nullptr, c.cards) << c.width;
    const QMargins margins = keyed("connection_history_content")->layout()->contentsMargins();
    EXPECT_EQ(margins, QMargins(c.side, 16, c.side, c.bottom)) << c.width;
    EXPECT_NE(keyed("connection_history_content")->styleSheet().indexOf(QStringLiteral("font-size: %1px").arg(c.titlePx)), -1);
  }
  // The same breakpoint decides between the dialog and the sheet.
  for (const int width : {599, 600}) {
    resize(width);
    test::tapWidget(width < 600 ? swipes()[0] : keyed("connection_history_row_1"));
    AppDialog* shown = dialog();
    ASSERT_NE(shown, nullptr) << width;
    EXPECT_NE(shown->findChild<QWidget*>(QString::fromLatin1(width < 600 ? "connection_history_detail_sheet"
                                                                          : "connection_history_detail_dialog")),
              nullptr)
        << width;
    shown->findChild<QToolButton*>(QStringLiteral("connection_history_detail_close"))->click();
    EXPECT_EQ(dialog(), nullptr);
  }
}

TEST_F(ConnectionHistoryPageTest, TheTableListsRecordsInOrderAndARowOpensItsDetail) {
  add(record("older", 1, 0.5));
  add(record("newer", 2));
  open(900);
  auto* table = keyed("connection_history_desktop_table");
  ASSERT_NE(table, nullptr);
  auto texts = [&](const char* row) {
    std::vector<std::string> out;
    for (auto* label : elided(keyed(row))) out.push_back(label->fullText().toStdString());
    return out;
  };
  EXPECT_EQ(texts("connection_history_row_1"),
            (std::vector<std::string>{formatHistoryDate(record("newer", 2).date), "newer", "1.50 MB", "2.00 GB"}));
  EXPECT_EQ(texts("connection_history_row_2")[2], "512 KB");
  EXPECT_EQ(keyed("connection_history_row_3"), nullptr);
  // The rows sit in the page's own scroll, not in one of their own.
  EXPECT_EQ(table->findChildren<QScrollArea*>().size(), 0u);

  test::tapWidget(keyed("connection_history_row_2"));
  AppDialog* shown = dialog();
  ASSERT_NE(shown, nullptr);
  QWidget* detail = shown->findChild<QWidget*>(QStringLiteral("connection_history_detail_dialog"));
  ASSERT_NE(detail, nullptr);
  EXPECT_LE(detail->width(), 720);
  EXPECT_LE(detail->height(), qRound(700 * 0.78));
  EXPECT_EQ(shown->findChild<QLabel*>(QStringLiteral("connection_history_detail_title"))->text(), QStringLiteral("older"));
  shown->findChild<QToolButton*>(QStringLiteral("connection_history_detail_close"))->click();
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(ConnectionHistoryPageTest, ASwipeDeletesExactlyTheSwipedRecord) {
  add(record("HK", 1));
  add(record("JP", 2));
  add(record("HK", 3));
  // An entry in another shape, added since the list was loaded, is not shown; the cards after it
  // still delete their own stored entries.
  test::waitFor(settings.addConnectionHistory(Json{{"node", "damaged"}, {"uploadMb", "lots"}}));
  open(420);
  std::vector<QWidget*> cards = swipes();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_TRUE(cards[0]->objectName().endsWith(QStringLiteral("_1")));

  // Half-way back, and a swipe the other way, leave the card where it was.
  drag(cards[2], 400, 300);
  drag(cards[2], 100, 380);
  EXPECT_EQ(settings.connectionHistory().size(), 4u);

  drag(cards[2], 390, 60);  // the older "HK"
  test::drainEvents();
  EXPECT_EQ(storedNodes(), (std::vector<std::string>{"HK", "JP"}));
  ASSERT_EQ(settings.connectionHistory().size(), 3u);
  EXPECT_EQ(settings.connectionHistory()[0].value("node", ""), "damaged");
  EXPECT_EQ(TrafficLogRecord::fromJson(settings.connectionHistory()[1]).date, record("HK", 3).date);
  EXPECT_EQ(swipes().size(), 2u);
}

TEST_F(ConnectionHistoryPageTest, InRightToLeftTheSwipeRunsTowardsTheRight) {
  add(record("HK", 1));
  open(420, "ar");
  drag(swipes()[0], 30, 360);
  EXPECT_TRUE(settings.connectionHistory().empty());
}

TEST_F(ConnectionHistoryPageTest, TheDetailCopiesTheExportTheSessionAndTheDomains) {
  const TrafficLogRecord r = record("HK 01", 1);
  add(r);
  open(420);
  test::tapWidget(swipes()[0]);
  AppDialog* shown = dialog();
  ASSERT_NE(shown, nullptr);
  QWidget* sheet = shown->findChild<QWidget*>(QStringLiteral("connection_history_detail_sheet"));
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("connection_history_detail_drag_handle"))->size(), QSize(36, 4));
  EXPECT_LE(sheet->height(), qRound(700 * 0.82));
  EXPECT_EQ(shown->frameGeometry().bottom(), window->mapToGlobal(QPoint(0, window->height() - 1)).y())
      << "along the bottom of the window";

  const SessionExport texts = buildSessionExport(r);
  QClipboard* clipboard = QGuiApplication::clipboard();
  shown->findChild<QToolButton*>(QStringLiteral("connection_history_detail_copy"))->click();
  EXPECT_EQ(clipboard->text().toStdString(), texts.full);
  QWidget* notice = currentAppToast();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"))->text(),
            QStringLiteral("Copied to clipboard"));
  shown->findChild<QToolButton*>(QStringLiteral("connection_history_detail_copy_domains"))->click();
  EXPECT_EQ(clipboard->text().toStdString(), texts.accessLog);

  // A long press on the session box copies the session text.
  QWidget* log = shown->findChild<QWidget*>(QStringLiteral("connection_history_detail_log"))->parentWidget();
  const QPointF at(log->width() / 2.0, log->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, log->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(log, &press);
  clock.advance(milliseconds(500));
  QMouseEvent release(QEvent::MouseButtonRelease, at, log->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(log, &release);
  EXPECT_EQ(clipboard->text().toStdString(), texts.session);

  // The view keeps the record it was opened with.
  test::waitFor(settings.clearConnectionHistory());
  test::drainEvents();
  EXPECT_NE(dialog(), nullptr);
  EXPECT_EQ(shown->findChild<QLabel*>(QStringLiteral("connection_history_detail_title"))->text(), QStringLiteral("HK 01"));
}

TEST_F(ConnectionHistoryPageTest, ClearAllAsksFirst) {
  add(record("HK", 1));
  for (const bool confirm : {false, true}) {
    open(900);
    keyed<QPushButton>("connection_history_clear")->click();
    AppDialog* asked = dialog();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->findChild<QLabel*>(QStringLiteral("confirm_dialog_title"))->text(), QStringLiteral("Clear All"));
    EXPECT_EQ(asked->findChild<QLabel*>(QStringLiteral("confirm_dialog_message"))->text(),
              QStringLiteral("Clear all connection history?"));
    asked->findChild<QPushButton*>(QString::fromLatin1(confirm ? "confirm_dialog_confirm" : "confirm_dialog_cancel"))
        ->click();
    test::drainEvents();
    EXPECT_EQ(settings.connectionHistory().empty(), confirm);
    EXPECT_EQ(prefs.contains(settings_keys::kConnectionHistory), !confirm);
    EXPECT_EQ(keyed("connection_history_empty") != nullptr, confirm);
  }
}

TEST_F(ConnectionHistoryPageTest, LongAndBidiNamesKeepTheLayout) {
  add(record(std::string(1000, 'W'), 1));
  add(record("\u05E9\u05DC\u05D5\u05DD \u202Eevil\u202C <b>x</b>", 2));
  for (const int width : {420, 900}) {
    open(width);
    auto* scroll = keyed<QScrollArea>("connection_history_scroll");
    EXPECT_LE(keyed("connection_history_content")->width(), scroll->viewport()->width()) << width;
    for (auto* label : elided(window.get())) {
      // Two lines at most, however the font spaces them.
      const QFontMetrics metrics = label->fontMetrics();
      EXPECT_LE(label->heightForWidth(label->width()), 2 * std::max(metrics.lineSpacing(), metrics.height()) + 2) << width;
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  }
}

TEST_F(ConnectionHistoryPageTest, Screenshots) {
  add(record("Tokyo 02", 1, 0.25));
  add(record("香港 01 · IPLC", 2));
  const struct {
    bool light;
    const char* language;
    int width;
    const char* shot;
  } passes[] = {{true, "en", 900, "connection_history_light"},
                {false, "en", 420, "connection_history_dark_cards"},
                {true, "ar", 900, "connection_history_arabic"}};
  for (const auto& p : passes) {
    test::applyBuiltInTheme(p.light);
    open(p.width, p.language, 600);
    test::saveScreenshot(window.get(), QString::fromLatin1(p.shot));
  }
  test::applyBuiltInTheme(false);
  open(900, "en", 700);
  test::tapWidget(keyed("connection_history_row_1"));
  AppDialog* shown = dialog();
  ASSERT_NE(shown, nullptr);
  test::saveScreenshot(shown, QStringLiteral("connection_history_detail_dark"));
}

}  // namespace
}  // namespace kq
