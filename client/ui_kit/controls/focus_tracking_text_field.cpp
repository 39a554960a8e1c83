#include "client/ui_kit/controls/focus_tracking_text_field.h"

#include <QtWidgets/QStyle>

namespace kq {

FocusTrackingTextField::FocusTrackingTextField(Options options, std::function<void(bool)> onFocusChanged,
                                               QWidget* parent)
    : AppTextInput(std::move(options), parent), onFocusChanged_(std::move(onFocusChanged)) {
  setProperty("focused", false);
}

void FocusTrackingTextField::focusInEvent(QFocusEvent* event) {
  AppTextInput::focusInEvent(event);
  follow(true);
}

void FocusTrackingTextField::focusOutEvent(QFocusEvent* event) {
  AppTextInput::focusOutEvent(event);
  follow(false);
}

void FocusTrackingTextField::follow(bool focused) {
  if (property("focused").toBool() == focused) return;
  setProperty("focused", focused);
  // A dynamic property takes effect in the style sheet only once the style is applied again.
  style()->unpolish(this);
  style()->polish(this);
  update();
  if (onFocusChanged_) onFocusChanged_(focused);
}

}  // namespace kq
