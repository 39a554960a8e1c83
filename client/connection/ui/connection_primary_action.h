#pragma once
// The home screen's connect button: a rounded bar with the face's label and its trailing element
// (the switch knob, a spinner, or the retry icon). It is one accessible button named by the
// label; presses reach the toggle only while the face is enabled. The knob slides between its
// ends in 150 ms (at once when animations are off); a glow follows the pointer while enabled.
#include <functional>

#include <QtWidgets/QAbstractButton>

#include "client/connection/connect_button_face.h"
#include "client/connection/ui/home_style.h"

class QLabel;
class QVariantAnimation;

namespace kq {

class BackgroundAwareSpinner;

class ConnectionPrimaryAction : public QAbstractButton {
 public:
  explicit ConnectionPrimaryAction(std::function<void()> onToggle, QWidget* parent = nullptr);

  void setFace(const ConnectButtonFace& face);
  const ConnectButtonFace& face() const { return face_; }
  bool hovered() const { return hovered_; }
  // 0 with the knob at the start, 1 at the end.
  qreal knobPosition() const { return knobAt_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setHovered(bool hovered);
  void applyShadow();
  void placeTrailing();
  QRect trailingRect(QSize size) const;

  std::function<void()> onToggle_;
  ConnectButtonFace face_;
  ShownState<ConnectButtonFace> shown_;
  bool hovered_ = false;
  bool faceSet_ = false;
  qreal knobAt_ = 0;
  QVariantAnimation* knob_;
  QLabel* retryIcon_;
  BackgroundAwareSpinner* spinner_;
};

}  // namespace kq
