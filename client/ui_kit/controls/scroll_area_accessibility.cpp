#include "client/ui_kit/controls/scroll_area_accessibility.h"

#include <QtGui/QAccessible>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QAccessibleWidget>

namespace kq {
namespace {

// Asked under each class name from the most derived one up: the subclasses Qt describes itself
// (item views, text edits) are answered under their own names before these two are reached.
QAccessibleInterface* scrollAreaAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String("QScrollArea") && className != QLatin1String("QAbstractScrollArea")) return nullptr;
  auto* area = qobject_cast<QAbstractScrollArea*>(object);
  return area ? new QAccessibleWidget(area, QAccessible::Client) : nullptr;
}

}  // namespace

void installScrollAreaAccessibility() { QAccessible::installFactory(scrollAreaAccessible); }

}  // namespace kq
