#include "client/ui_kit/controls/directional_line_edit.h"

#include <QtCore/QEvent>
#include <QtWidgets/QStyle>

namespace kq {

DirectionalLineEdit::DirectionalLineEdit(QWidget* parent) : QLineEdit(parent) { applyAlignment(); }

// Absolute, so the placeholder's own script no longer mirrors it; the typed text lands where a
// leading alignment put it before.
void DirectionalLineEdit::applyAlignment() {
  setAlignment(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeading) | Qt::AlignAbsolute | Qt::AlignVCenter);
}

void DirectionalLineEdit::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  if (event->type() == QEvent::LayoutDirectionChange) applyAlignment();
}

}  // namespace kq
