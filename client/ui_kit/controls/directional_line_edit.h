#pragma once
// A line edit whose placeholder and text start on the layout's leading side. Qt places a
// placeholder by its own script: a Chinese or Latin hint in a right-to-left screen would stand at
// the left edge while the screen's other texts, and the typed text, start at the right.
#include <QtWidgets/QLineEdit>

namespace kq {

class DirectionalLineEdit : public QLineEdit {
 public:
  explicit DirectionalLineEdit(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyAlignment();
};

}  // namespace kq
