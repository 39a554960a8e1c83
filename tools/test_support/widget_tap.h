#pragma once
// A left click on a widget as a user makes it: a button is clicked, any other widget gets a press
// and a release at its centre. For widget tests and in-process walks (needs Qt Widgets).
#include <QtGui/QMouseEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

namespace kq::test {

inline void tapWidget(QWidget* w) {
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->click();
    return;
  }
  const QPointF at(w->width() / 2.0, w->height() / 2.0);
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, at, w->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
  }
}

}  // namespace kq::test
