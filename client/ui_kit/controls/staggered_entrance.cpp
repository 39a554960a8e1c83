/*
 * Wraps a child and derives its opacity and vertical offset from one progress value. The
 * constructor sets it to 0 and arms the delay; start then runs controller_ or jumps straight to 1,
 * and each animation step goes through apply. A resize applies the stored progress again, so the
 * child keeps its phase at the new size. There is no layout here, so size questions are passed on
 * to the child.
 */
#include "client/ui_kit/controls/staggered_entrance.h"

#include <QtCore/QVariantAnimation>
#include <QtWidgets/QGraphicsOpacityEffect>

#include "client/ui_kit/controls/motion_preference.h"

namespace kq {

// The child must not be null, as it is used without a check.
StaggeredEntrance::StaggeredEntrance(QWidget* child, std::chrono::milliseconds delay,
                                     std::chrono::milliseconds duration, QWidget* parent, Clock& clock)
    : QWidget(parent), child_(child), fade_(new QGraphicsOpacityEffect(this)), controller_(new QVariantAnimation(this)) {
  setObjectName(QStringLiteral("staggered_entrance"));
  child_->setParent(this);
  setSizePolicy(child_->sizePolicy());
  fade_->setOpacity(0);
  setGraphicsEffect(fade_);
  controller_->setStartValue(0.0);
  controller_->setEndValue(1.0);
  controller_->setDuration(static_cast<int>(duration.count()));
  controller_->setEasingCurve(cubicCurve(0, 0, 0.58, 1));
  connect(controller_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { apply(value.toReal()); });
  apply(0);
  // The handle is a member: a row that goes away before its delay never starts.
  delay_ = clock.singleShot(delay, [this] { start(); });
}

std::chrono::milliseconds StaggeredEntrance::staggerDelay(int index) {
  // Index 7 waits 210 ms and index 8 not at all; a negative index also gives 0.
  return index >= 0 && index <= 7 ? std::chrono::milliseconds(30 * index) : std::chrono::milliseconds(0);
}

void StaggeredEntrance::start() {
  started_ = true;
  if (animationsDisabled() || controller_->duration() <= 0) {
    apply(1);
    return;
  }
  controller_->start();
}

// At height 50 and progress 0.4 the child sits 0.1 * 50 * 0.6 = 3 px low.
void StaggeredEntrance::apply(qreal progress) {
  progress_ = progress;
  fade_->setOpacity(progress);
  // The child's own place once complete; before, up to a tenth of its height lower.
  const int offset = qRound(0.1 * height() * (1 - progress));
  child_->setGeometry(0, offset, width(), height());
}

void StaggeredEntrance::resizeEvent(QResizeEvent*) { apply(progress_); }

QSize StaggeredEntrance::sizeHint() const { return child_->sizeHint(); }
QSize StaggeredEntrance::minimumSizeHint() const { return child_->minimumSizeHint(); }
bool StaggeredEntrance::hasHeightForWidth() const { return child_->hasHeightForWidth(); }
int StaggeredEntrance::heightForWidth(int width) const { return child_->heightForWidth(width); }

}  // namespace kq
