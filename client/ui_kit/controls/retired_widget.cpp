/*
 * Hides and unparents a widget, then leaves its deletion to the event loop.
 */
#include "client/ui_kit/controls/retired_widget.h"

#include <QtWidgets/QWidget>

namespace kq {

void retireWidget(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

}  // namespace kq
