#pragma once
// The connection's status banners float over the whole app at the top of its content (below the
// window's own title bar), 8 px in from the edges: a rounded box with a soft shadow, as tall as
// its texts need at that width. Its parent is the window's overlay; it follows its resizes.
#include <QtCore/QMargins>
#include <QtWidgets/QFrame>

#include "client/ui_kit/theme/colors.h"

class QHBoxLayout;

namespace kq {

// The top of the app's content in `overlay`'s coordinates: 0 without a root app beside it.
int bannerTopInset(const QWidget* overlay);

class FloatingBanner : public QFrame {
 public:
  static constexpr int kMargin = 8;
  static constexpr int kRadius = 12;

  // key: the objectName; the style sheet of the subclass's parts goes after the box's own.
  FloatingBanner(const char* key, Color background, QMargins padding, const QString& partsStyle, QWidget* parent);

 protected:
  QHBoxLayout* row() const { return row_; }
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void place();

  QHBoxLayout* row_;
};

}  // namespace kq
