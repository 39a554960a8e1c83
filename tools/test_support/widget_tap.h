#pragma once
// A left click on a widget as a user makes it: a button is clicked, any other widget gets a press
// and a release at its centre; and text typed into a widget as a keyboard would. For widget tests
// and in-process walks (needs Qt Widgets).
#include <QtCore/QCoreApplication>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QKeyEvent>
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

// One key press and release per character; a character outside the Basic Multilingual Plane comes
// committed by the input method, as an emoji picker hands it over.
inline void typeText(QWidget* w, const QString& text) {
  for (const char32_t c : text.toUcs4()) {
    const QString character = QString::fromUcs4(&c, 1);
    if (character.size() > 1) {
      QInputMethodEvent commit;
      commit.setCommitString(character);
      QCoreApplication::sendEvent(w, &commit);
      continue;
    }
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent event(type, 0, Qt::NoModifier, character);
      QCoreApplication::sendEvent(w, &event);
    }
  }
}

}  // namespace kq::test
