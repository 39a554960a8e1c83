/*
 * Keeps a widget stretched over its window and masked to its unhidden children. One event filter
 * serves two sources: the window, for its size and new siblings, and the child widgets, for
 * changes that need a new mask.
 */
#include "client/ui_kit/controls/root_overlay.h"

#include <QtCore/QChildEvent>
#include <QtCore/QTimer>
#include <QtGui/QRegion>

namespace kq {

RootOverlay::RootOverlay(QWidget* window) : QWidget(window) {
  setObjectName(QString::fromLatin1(kOverlayName));
  setGeometry(window->rect());
  window->installEventFilter(this);
  updateMask();
}

bool RootOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) {
      setGeometry(parentWidget()->rect());
    } else if (event->type() == QEvent::ChildAdded) {
      // A sibling added later would cover us; go back on top once it is in place.
      QTimer::singleShot(0, this, [this] { raise(); });
    }
    return false;
  }
  switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
      updateMask();
      break;
    default:
      break;
  }
  return false;
}

void RootOverlay::childEvent(QChildEvent* event) {
  QWidget::childEvent(event);
  if (event->added() && event->child()->isWidgetType()) event->child()->installEventFilter(this);
  // Deferred because a child is announced while it may still be under construction, before it has
  // its place.
  if (event->added() || event->removed()) QTimer::singleShot(0, this, [this] { updateMask(); });
}

void RootOverlay::updateMask() {
  QRegion region;
  for (QObject* child : children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    // Asks isHidden, not isVisible: while the overlay itself is hidden none of its children count
    // as visible, so it would never come back.
    if (widget && !widget->isHidden()) region += widget->geometry();
  }
  if (region.isEmpty()) {
    hide();
    return;
  }
  setMask(region);
  show();
  raise();
}

}  // namespace kq
