#include "client/ui_kit/controls/retired_widget.h"

#include <QtGui/QAccessible>
#include <QtWidgets/QAbstractScrollArea>

namespace kq {
namespace {

// An assistive tool may still hold the retired scroll areas from its last walk of the tree. Hidden,
// a scroll area counts fewer children than the tool read (its scroll bars drop out), and Qt's
// scroll area answers a child past its end with whatever pointer lies there: the tool's next
// question crashed the program. Forgotten, that question finds nothing.
void forgetScrollAreas(QWidget* widget) {
  QList<QAbstractScrollArea*> areas = widget->findChildren<QAbstractScrollArea*>();
  if (auto* self = qobject_cast<QAbstractScrollArea*>(widget)) areas.prepend(self);
  for (QAbstractScrollArea* area : areas) {
    if (QAccessibleInterface* known = QAccessible::queryAccessibleInterface(area))
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(known));
  }
}

}  // namespace

void retireWidget(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  forgetScrollAreas(widget);
  widget->deleteLater();
}

}  // namespace kq
