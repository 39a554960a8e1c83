#pragma once
// The entrance of a list row or greeting: after its delay the child fades in while it slides up
// from a tenth of its height below its place, along the ease-out cubic (0, 0, 0.58, 1). With
// animations turned off by the desktop it shows in its final place at once when the delay ends.
// Rows of one list get growing delays (staggerDelay), so they arrive one after another.
#include <chrono>

#include <QtWidgets/QWidget>

#include "client/foundation/async/clock.h"

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace kq {

class StaggeredEntrance : public QWidget {
 public:
  StaggeredEntrance(QWidget* child, std::chrono::milliseconds delay, std::chrono::milliseconds duration,
                    QWidget* parent = nullptr, Clock& clock = Clock::system());

  // 30 ms per row for the first eight rows (from 0), none from the ninth on: a long history
  // must not keep its later rows waiting.
  static std::chrono::milliseconds staggerDelay(int index);

  // 0 before the entrance, 1 once it is complete.
  qreal progress() const { return progress_; }
  bool started() const { return started_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void start();
  void apply(qreal progress);

  QWidget* child_;
  QGraphicsOpacityEffect* fade_;
  QVariantAnimation* controller_;
  TimerHandle delay_;
  qreal progress_ = 0;
  bool started_ = false;
};

}  // namespace kq
