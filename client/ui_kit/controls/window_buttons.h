#pragma once
// The two kinds of window-control button the custom title bar draws: the traffic-light dot (a
// 12 px circle that shows its icon while hovered, in a 28 x 32 hit area) and the caption button
// (a 46 x 32 area with a hover background).
#include <functional>

#include <QtWidgets/QAbstractButton>

#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/theme/colors.h"

namespace kq {

class WindowControlButton : public QAbstractButton {
 public:
  WindowControlButton(const QString& id, const QString& tooltip, Color color, Glyph icon, std::function<void()> action,
                      QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Color color_;
  Glyph icon_;
  bool hovered_ = false;
};

// Takes its colours from the theme in force each time it paints, so a button made before the
// user's theme is installed, or kept across a theme change, still draws in the current one.
class CaptionButton : public QAbstractButton {
 public:
  enum class Kind { plain, close };
  // `name` is the button's tooltip and what assistive tools read for it.
  CaptionButton(const QString& name, Glyph icon, Kind kind, std::function<void()> action, QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Glyph icon_;
  Kind kind_;
  bool hovered_ = false;
};

}  // namespace kq
