#pragma once
// The app's one-line text input that redraws itself whenever it gains or loses focus: its
// "focused" property follows the focus, so the style sheet can draw the focused border and label,
// and an optional callback lets the screen rebuild what depends on it. Keys pass on unchanged.
#include <functional>

#include "client/ui_kit/controls/app_text_input.h"

namespace kq {

class FocusTrackingTextField : public AppTextInput {
 public:
  explicit FocusTrackingTextField(Options options, std::function<void(bool focused)> onFocusChanged = {},
                                  QWidget* parent = nullptr);

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void follow(bool focused);

  std::function<void(bool)> onFocusChanged_;
};

}  // namespace kq
