#include "client/ui_kit/controls/retired_widget.h"

#include <QtGui/QAccessible>
#include <QtWidgets/QAbstractScrollArea>

namespace kq {

void forgetHiddenScrollAreas(QWidget* hidden) {
  if (!hidden) return;
  QList<QAbstractScrollArea*> areas = hidden->findChildren<QAbstractScrollArea*>();
  if (auto* self = qobject_cast<QAbstractScrollArea*>(hidden)) areas.prepend(self);
  for (QAbstractScrollArea* area : areas) {
    if (QAccessibleInterface* known = QAccessible::queryAccessibleInterface(area))
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
  }
}

void retireWidget(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  forgetHiddenScrollAreas(widget);
  widget->deleteLater();
}

}  // namespace kq
