#pragma once
// A rounded card around a child that rises under the pointer: in the light theme it carries the
// theme's card shadow, the raised one while hovered; the dark theme draws no shadow. The shadow
// moves over 150 ms (none when the desktop reduces motion). Without hover the card never rises.
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QFrame>

#include "client/ui_kit/theme/app_theme.h"

class QVariantAnimation;

namespace kq {

class HoverCard : public QFrame {
 public:
  HoverCard(QWidget* child, int borderRadius, bool hoverEnabled, QWidget* parent = nullptr);
  ~HoverCard() override;

  bool hovered() const { return hovered_; }
  bool hoverEnabled() const { return hoverEnabled_; }
  // The shadows the card asks for now: the theme's card shadows in the light theme, raised while
  // hovered; none in the dark theme.
  std::vector<BoxShadow> shadows() const;
  // The blur the drawn shadow settles at; 0 without a shadow.
  double targetBlur() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void setHovered(bool hovered);
  void animateShadow();

  bool hoverEnabled_;
  bool hovered_ = false;
  int themeListener_ = 0;
  QPointer<QVariantAnimation> animation_;
};

}  // namespace kq
