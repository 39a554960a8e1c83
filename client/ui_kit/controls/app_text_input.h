#pragma once
// The app's one-line text input: start-aligned, optionally obscured with "•", submitting on
// Return, and owning its focus for its lifetime.
#include <functional>

#include "client/ui_kit/controls/directional_line_edit.h"

namespace kq {

class AppTextInput : public DirectionalLineEdit {
 public:
  struct Options {
    QString placeholder;
    bool obscured = false;
    bool autofocus = false;
    int maxLength = 32767;
    std::function<void(const QString&)> onChanged;
    std::function<void(const QString&)> onSubmitted;
  };

  explicit AppTextInput(Options options, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool autofocus_;
  bool focused_ = false;
};

}  // namespace kq
