/*
 * Applies the options to the line edit once, at construction, and connects only the callbacks that
 * were given.
 */
#include "client/ui_kit/controls/app_text_input.h"

namespace kq {

AppTextInput::AppTextInput(Options options, QWidget* parent) : DirectionalLineEdit(parent), autofocus_(options.autofocus) {
  setObjectName(QStringLiteral("app_text_input"));
  setPlaceholderText(options.placeholder);
  setMaxLength(options.maxLength);
  setMinimumHeight(48);
  if (options.obscured) {
    setEchoMode(QLineEdit::Password);
    setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  }
  if (options.onChanged) connect(this, &QLineEdit::textChanged, this, std::move(options.onChanged));
  if (options.onSubmitted) {
    // returnPressed carries no text, so the current text is read at the moment of submission.
    connect(this, &QLineEdit::returnPressed, this, [this, fn = std::move(options.onSubmitted)] { fn(text()); });
  }
}

void AppTextInput::showEvent(QShowEvent* event) {
  DirectionalLineEdit::showEvent(event);
  // Takes focus on the first show only; showing the input again later leaves focus where the user
  // put it.
  if (autofocus_ && !focused_) {
    focused_ = true;
    setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace kq
