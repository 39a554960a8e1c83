// The rule editor's list over more loaded entries than a widget can be tall.
#include "client/rule_subscriptions/ui/rule_entry_list.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/rule_subscriptions/ui/rule_entry_row.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// `count` entries "domain:<prefix><i>.example", every one shown, in a list filling a window of
// `size`, with the page button below the rows.
struct ShownList {
  ShownList(std::size_t count, const std::string& prefix, RuleEntryAction action, QSize size) {
    all.reserve(count);
    for (std::size_t i = 0; i < count; ++i) all.emplace_back("domain:" + prefix + std::to_string(i) + ".example", action, false);
    std::vector<std::uint32_t> positions(count);
    std::iota(positions.begin(), positions.end(), 0u);
    picked = PickedRuleEntries(all, std::move(positions));
    window.resize(size);
    auto* column = new QVBoxLayout(&window);
    list = new RuleEntryList([this]() -> const PickedRuleEntries& { return picked; },
                             [](RuleEntryRow& row, const RuleEntry& entry) { row.bind(entry, {}, {}); }, &window);
    column->addWidget(list);
    more = new QPushButton(QStringLiteral("加载更多"), list->viewport());
  }

  std::vector<RuleEntry> all;
  PickedRuleEntries picked;
  QWidget window;
  RuleEntryList* list = nullptr;
  QPushButton* more = nullptr;
};

// Past 16,777,215 px (Qt's widget limit) at the row pitch: the last entries sit where no widget
// reaches, yet scrolled to the end the last one shows, with the page button below it; the wheel
// still moves the rows by its own small step there.
TEST(RuleEntryListTest, TheLastOfMoreEntriesThanAWidgetIsTallShowsAtTheEnd) {
  static constexpr std::size_t kCount = 400'000;
  ShownList shown(kCount, "h", RuleEntryAction::direct, QSize(600, 700));
  const std::vector<RuleEntry>& all = shown.all;
  RuleEntryList* list = shown.list;
  QPushButton* more = shown.more;
  shown.window.show();
  list->refresh(nullptr, more);
  test::drainEvents();

  QWidget* viewport = list->viewport();
  const auto onScreen = [&](QWidget* w) { return QRect(w->mapTo(viewport, QPoint(0, 0)), w->size()); };
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_FALSE(list->rowsInView().empty());
  const int pitch = list->rowsInView().front()->height() + RuleEntryList::kSpacing;
  ASSERT_GT(static_cast<std::int64_t>(kCount) * pitch, QWIDGETSIZE_MAX) << "the fixture must pass the limit";
  EXPECT_EQ(list->rowsInView().front()->entry().host(), "domain:h0.example");
  EXPECT_FALSE(viewport->rect().intersects(onScreen(more))) << "the button waits below the view";

  bar->setValue(bar->maximum());
  test::drainEvents();
  std::vector<RuleEntryRow*> rows = list->rowsInView();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()->entry().host(), all.back().host());
  EXPECT_TRUE(viewport->rect().contains(onScreen(rows.back())));
  EXPECT_TRUE(viewport->rect().contains(onScreen(more)));
  EXPECT_LT(onScreen(rows.back()).bottom(), onScreen(more).top());
  EXPECT_TRUE(more->isVisible());
  for (RuleEntryRow* row : rows) EXPECT_TRUE(viewport->rect().intersects(onScreen(row))) << row->entry().host();

  // One notch up moves the rows down by the wheel's step, less than a row pitch per line.
  const int before = onScreen(rows.back()).top();
  const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
  QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(viewport, &wheel);
  test::drainEvents();
  const int step = bar->singleStep() * QApplication::wheelScrollLines();
  ASSERT_LT(bar->singleStep(), pitch);
  EXPECT_EQ(bar->value(), bar->maximum() - step);
  rows = list->rowsInView();
  const auto last = std::find_if(rows.begin(), rows.end(),
                                 [&](RuleEntryRow* row) { return row->entry().host() == all.back().host(); });
  ASSERT_NE(last, rows.end()) << "the last entry is still in view";
  EXPECT_EQ(onScreen(*last).top(), before + step);
}

// Tab walks the buttons of the rows in view and then reaches the page button, made before the
// rows; each is scrolled fully into view when reached, the far-off page button too.
TEST(RuleEntryListTest, TabbingScrollsTheFocusedControlIntoView) {
  ShownList shown(40, "t", RuleEntryAction::block, QSize(500, 300));
  const std::vector<RuleEntry>& all = shown.all;
  RuleEntryList* list = shown.list;
  QPushButton* more = shown.more;
  shown.window.show();
  QApplication::setActiveWindow(&shown.window);
  list->refresh(nullptr, more);
  test::drainEvents();
  QWidget* viewport = list->viewport();
  QWidget* start = list->rowsInView().front()->findChild<QToolButton*>();
  ASSERT_NE(start, nullptr);
  start->setFocus(Qt::TabFocusReason);
  test::drainEvents();
  bool scrolled = false;
  for (int tab = 0; tab < 4 * static_cast<int>(all.size()) && QApplication::focusWidget() != more; ++tab) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QCoreApplication::sendEvent(QApplication::focusWidget(), &press);
    test::drainEvents();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    if (!viewport->isAncestorOf(focused)) break;
    const QRect at(focused->mapTo(viewport, QPoint(0, 0)), focused->size());
    EXPECT_TRUE(viewport->rect().contains(at)) << "tab " << tab << ": " << focused->metaObject()->className();
    scrolled = scrolled || list->verticalScrollBar()->value() > 0;
  }
  EXPECT_TRUE(scrolled);
  EXPECT_EQ(QApplication::focusWidget(), more);
}

}  // namespace
}  // namespace kq
