#include "client/ui_kit/controls/scroll_area_accessibility.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QAccessible>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/retired_widget.h"

namespace kq {
namespace {

// A tool reads a scroll area's child count, then asks for each child by index. Between the two the
// area's vertical bar hides (its content shrank, the area was hidden, or its page was retired):
// every index the tool read must still answer, by the id it holds.
TEST(ScrollAreaAccessibility, EveryChildAToolCountedStillAnswersOnceTheScrollBarHides) {
  installScrollAreaAccessibility();
  const struct {
    const char* name;
    void (*change)(QScrollArea& area, QWidget& content);
  } cases[] = {
      {"content shrank", [](QScrollArea&, QWidget& content) { content.setMinimumHeight(10); }},
      {"area hidden", [](QScrollArea& area, QWidget&) { area.hide(); }},
      {"page retired", [](QScrollArea& area, QWidget&) { retireWidget(area.parentWidget()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(300, 200);
    auto* column = new QVBoxLayout(&window);
    auto* page = new QWidget(&window);
    column->addWidget(page);
    auto* pageColumn = new QVBoxLayout(page);
    auto* area = new QScrollArea(page);
    auto* content = new QWidget;
    content->setMinimumHeight(2000);
    area->setWidget(content);
    area->setWidgetResizable(true);
    pageColumn->addWidget(area);
    window.show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(area->verticalScrollBar()->isVisible());

    QAccessibleInterface* walked = QAccessible::queryAccessibleInterface(area);
    ASSERT_NE(walked, nullptr);
    const QAccessible::Id id = QAccessible::uniqueId(walked);
    const int read = walked->childCount();
    ASSERT_GE(read, 2) << "the viewport and the vertical bar's box";

    c.change(*area, *content);
    QCoreApplication::processEvents();
    QAccessibleInterface* asked = QAccessible::accessibleInterface(id);
    ASSERT_NE(asked, nullptr);
    EXPECT_GE(asked->childCount(), read);
    for (int i = 0; i < read; ++i) {
      QAccessibleInterface* child = asked->child(i);
      ASSERT_NE(child, nullptr) << "child " << i;
      EXPECT_EQ(asked->indexOfChild(child), i);
    }
    EXPECT_EQ(asked->child(read + 5), nullptr) << "an index past the end answers nothing";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The subclasses Qt describes itself keep their own interfaces: a text edit stays editable text.
TEST(ScrollAreaAccessibility, ATextEditKeepsItsTextInterface) {
  installScrollAreaAccessibility();
  QTextEdit edit;
  edit.setPlainText(QStringLiteral("rules"));
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&edit);
  ASSERT_NE(iface, nullptr);
  ASSERT_NE(iface->textInterface(), nullptr);
  EXPECT_EQ(iface->textInterface()->text(0, 5), QStringLiteral("rules"));
}

}  // namespace
}  // namespace kq
