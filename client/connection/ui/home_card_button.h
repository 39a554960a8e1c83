#pragma once
// The pressable rounded cards of the home screen (the selected route, the routing rules entry): a
// fill, a 1 px border, a tint under the pointer and while pressed. Its content lets the pointer
// through, so the whole card is one button.
#include <QtWidgets/QAbstractButton>

#include "client/ui_kit/theme/colors.h"

namespace kq {

class HomeCardButton : public QAbstractButton {
 public:
  explicit HomeCardButton(QWidget* parent = nullptr);

  void setLook(Color fill, Color border, qreal radius);
  // Called once the content is in place.
  void letPointerThrough();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Color fill_, border_;
  qreal radius_ = 12;
};

}  // namespace kq
