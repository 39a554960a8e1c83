/*
 * Turns the stored leading or trailing alignment into a fixed left or right for the current layout
 * direction, when built, when a new alignment is set and when the direction changes.
 */
#include "client/ui_kit/controls/directional_label.h"

#include <QtCore/QEvent>
#include <QtWidgets/QStyle>

namespace kq {

DirectionalLabel::DirectionalLabel(QWidget* parent) : QLabel(parent) { applyAlignment(); }

DirectionalLabel::DirectionalLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { applyAlignment(); }

void DirectionalLabel::setTextAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  applyAlignment();
}

void DirectionalLabel::applyAlignment() {
  // AlignAbsolute stops QLabel from mirroring the resolved side again.
  setAlignment(QStyle::visualAlignment(layoutDirection(), alignment_) | Qt::AlignAbsolute);
}

void DirectionalLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::LayoutDirectionChange) applyAlignment();
}

}  // namespace kq
