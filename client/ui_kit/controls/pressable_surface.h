#pragma once
// The tappable surface most custom buttons are made of: it holds a child, reacts to taps and long
// presses only while enabled with a tap action, draws dimmed when disabled (half opacity unless
// told otherwise), shows hover and press feedback (unless feedback is off) and keeps a minimum size.
// Assistive tools see it as a button under its accessible name, pressable while it reacts to taps.
#include <functional>

#include <QtWidgets/QWidget>

#include "client/foundation/async/clock.h"

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace kq {

class PressableSurface : public QWidget {
 public:
  struct Options {
    std::function<void()> onTap;
    std::function<void()> onLongPress;
    bool enabled = true;
    qreal disabledOpacity = 0.5;
    qreal cornerRadius = 8;
    int minimumSize = 0;  // when above 0, at least that wide and that high
    bool feedback = true;
    QString semanticLabel;
    std::optional<Qt::CursorShape> cursor;
  };

  PressableSurface(QWidget* child, Options options, QWidget* parent = nullptr, Clock& clock = Clock::system());

  bool active() const { return options_.enabled && static_cast<bool>(options_.onTap); }
  bool hovered() const { return hovered_; }
  void setSurfaceEnabled(bool enabled);
  // A tap from the keyboard or an assistive tool: the tap action, while active.
  void activate();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setHovered(bool hovered);
  void applyEnabled();

  Options options_;
  QGraphicsOpacityEffect* dim_;
  QVariantAnimation* tint_;
  Clock& clock_;
  TimerHandle longPress_;
  bool hovered_ = false;
  bool pressed_ = false;
  bool longPressFired_ = false;
};

}  // namespace kq
