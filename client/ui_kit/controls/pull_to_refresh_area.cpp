/*
 * Adds up upward wheel movement made while the view is already at the top, and runs onRefresh_
 * once the sum reaches kPullDistance; F5 runs it directly. The sum lives in pulled_ and the time
 * of its latest step in lastPull_, while setPulled keeps the strip matching the sum. Any other
 * wheel movement drops the sum and scrolls as usual.
 */
#include "client/ui_kit/controls/pull_to_refresh_area.h"

#include <algorithm>

#include <QtGui/QKeySequence>
#include <QtGui/QShortcut>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollBar>

#include "client/foundation/async/clock.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

PullToRefreshArea::PullToRefreshArea(std::function<void()> onRefresh, Clock& clock, QWidget* parent)
    : QScrollArea(parent), onRefresh_(std::move(onRefresh)), clock_(clock) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  strip_ = new QProgressBar(this);
  strip_->setObjectName(QStringLiteral("pull_to_refresh_strip"));
  strip_->setRange(0, kPullDistance);
  strip_->setTextVisible(false);
  strip_->setFixedHeight(3);
  strip_->setStyleSheet(QStringLiteral("QProgressBar{background:transparent;border:none;}"
                                       "QProgressBar::chunk{background:%1;}")
                            .arg(toQColor(AppPalette::of().brand).name()));
  strip_->hide();
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  // Works only while the focus is in this area or a child, leaving F5 free elsewhere in the
  // window.
  f5->setContext(Qt::WidgetWithChildrenShortcut);
  connect(f5, &QShortcut::activated, this, [this] {
    if (onRefresh_) onRefresh_();
  });
}

void PullToRefreshArea::wheelEvent(QWheelEvent* event) {
  const int up = event->angleDelta().y();
  if (up <= 0 || verticalScrollBar()->value() > verticalScrollBar()->minimum()) {
    setPulled(0);
    QScrollArea::wheelEvent(event);
    return;
  }
  event->accept();
  const auto now = clock_.monotonicNow();
  // With notches of 120, a second one within 600 ms makes 240 and refreshes; after a longer pause
  // it counts as 120 again.
  const bool resumed = lastPull_ && now - *lastPull_ <= kPullPause;
  lastPull_ = now;
  setPulled((resumed ? pulled_ : 0) + up);
  if (pulled_ < kPullDistance) return;
  // Cleared before the callback, so the next notch begins a new pull.
  setPulled(0);
  lastPull_.reset();
  if (onRefresh_) onRefresh_();
}

void PullToRefreshArea::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  strip_->setGeometry(0, 0, viewport()->width(), strip_->height());
}

void PullToRefreshArea::setPulled(int distance) {
  pulled_ = distance;
  strip_->setValue(std::min(distance, kPullDistance));
  strip_->setVisible(distance > 0);
  if (distance > 0) strip_->raise();
}

}  // namespace kq
