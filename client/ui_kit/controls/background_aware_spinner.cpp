/*
 * Draws a ring whose rotation comes from a looping 0 to 360 degree animation, one turn a second.
 * Listener calls from reasons_ start and stop that animation through follow(), and painting picks
 * the moving or still shape from whether it runs.
 */
#include "client/ui_kit/controls/background_aware_spinner.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

#include "client/foundation/platform/background_reasons.h"

namespace kq {

BackgroundReasons& BackgroundAwareSpinner::defaultReasons() { return BackgroundReasons::instance(); }

BackgroundAwareSpinner::BackgroundAwareSpinner(QWidget* parent, BackgroundReasons& reasons)
    : QWidget(parent), reasons_(reasons) {
  setObjectName(QStringLiteral("background_aware_spinner"));
  turn_ = new QVariantAnimation(this);
  turn_->setStartValue(0.0);
  turn_->setEndValue(360.0);
  turn_->setDuration(1000);
  turn_->setLoopCount(-1);
  connect(turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  listener_ = reasons_.addChangeListener([this](bool background) { follow(background); });
  // The listener reports changes, so the present state is applied once by hand.
  follow(reasons_.isBackground());
}

// The listener captures this, so it must not outlive the widget.
BackgroundAwareSpinner::~BackgroundAwareSpinner() { reasons_.removeChangeListener(listener_); }

bool BackgroundAwareSpinner::spinning() const { return turn_->state() == QAbstractAnimation::Running; }

void BackgroundAwareSpinner::setColor(const QColor& color) {
  color_ = color;
  update();
}

void BackgroundAwareSpinner::follow(bool background) {
  if (background)
    turn_->stop();
  else if (!spinning())
    turn_->start();
  update();
}

void BackgroundAwareSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color_, 2, Qt::SolidLine, Qt::RoundCap));
  // Leaves room for the 2 pixel pen, which straddles the ring: an 18x18 widget gets a 16 pixel
  // ring at (1, 1).
  const qreal side = qMin(width(), height()) - 2;
  const QRectF ring((width() - side) / 2, (height() - side) / 2, side, side);
  if (!spinning()) {
    p.drawArc(ring, 90 * 16, -180 * 16);  // half a turn, still
    return;
  }
  // Qt counts arc angles anticlockwise from three o'clock in sixteenths of a degree. Subtracting
  // makes the ring turn clockwise: value 0 starts at the top, value 90 at three o'clock.
  const int start = 90 - static_cast<int>(turn_->currentValue().toDouble());
  p.drawArc(ring, start * 16, -270 * 16);
}

}  // namespace kq
