/*
 * Checks both halves of retiring a page in a shown window: removal at once, deletion later.
 */
#include "client/ui_kit/controls/retired_widget.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

namespace kq {
namespace {

TEST(RetireWidget, TakesThePageOutOfItsWindowAtOnceAndDeletesItOnceItsEventHasReturned) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  // A QPointer turns null when its widget is destroyed, which is how the test sees the deletion.
  QPointer<QWidget> page = new QWidget(&window);
  column->addWidget(page);
  window.show();
  QCoreApplication::processEvents();

  retireWidget(page);
  ASSERT_TRUE(page) << "deleted only once the event that may be running in it has returned";
  EXPECT_EQ(page->parentWidget(), nullptr);
  EXPECT_FALSE(page->isVisible());
  EXPECT_EQ(window.findChild<QWidget*>(), nullptr);
  // Delivers the pending deletion by hand, as no event loop is running here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(page);
}

}  // namespace
}  // namespace kq
