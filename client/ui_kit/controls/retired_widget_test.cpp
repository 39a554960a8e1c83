#include "client/ui_kit/controls/retired_widget.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtGui/QAccessible>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

namespace kq {
namespace {

// An assistive tool walks the tree one question at a time: it reads a scroll area's child count,
// then asks for each child by index. A page retired between the two must not leave it an area
// that now counts fewer children than it read: Qt answers an index past the end with a wild
// pointer.
TEST(RetireWidget, LeavesAnAssistiveToolNoScrollAreaWithFewerChildrenThanItRead) {
  for (const bool wholePage : {false, true}) {
    SCOPED_TRACE(wholePage ? "the page holding the area" : "the area itself");
    QWidget window;
    window.resize(300, 200);
    auto* column = new QVBoxLayout(&window);
    auto* page = new QWidget(&window);
    column->addWidget(page);
    auto* pageColumn = new QVBoxLayout(page);
    auto* area = new QScrollArea(page);
    auto* tall = new QWidget;
    tall->setMinimumHeight(2000);
    area->setWidget(tall);
    pageColumn->addWidget(area);
    window.show();
    QCoreApplication::processEvents();

    QAccessibleInterface* walked = QAccessible::queryAccessibleInterface(area);
    ASSERT_NE(walked, nullptr);
    const QAccessible::Id id = QAccessible::uniqueId(walked);
    const int read = walked->childCount();
    ASSERT_EQ(read, 2) << "the viewport and the vertical scroll bar's box";

    QPointer<QWidget> retired = wholePage ? page : static_cast<QWidget*>(area);
    retireWidget(retired);
    if (QAccessibleInterface* asked = QAccessible::accessibleInterface(id)) {
      EXPECT_GE(asked->childCount(), read) << "the tool's next question, by the id it holds";
    }
    ASSERT_TRUE(retired) << "deleted only once the event that may be running in it has returned";
    EXPECT_EQ(retired->parentWidget(), nullptr);
    EXPECT_FALSE(retired->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(retired);
  }
}

}  // namespace
}  // namespace kq
