#pragma once
// The in-app toast: a card with the type's badge, the message and, when the message names a
// support reference, a copy button; plus the dismiss button. It slides and fades in, stays for the
// type's display time (3 s more after a copy) and slides out before it calls onClose. showAppToast
// places it once installFeedbackToasts has run.
#include <functional>

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include "client/foundation/async/clock.h"
#include "client/foundation/ui/notice_type.h"

class QFrame;
class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;
class QVariantAnimation;

namespace kq {

class FeedbackToast : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kEntrance{150};
  static constexpr std::chrono::milliseconds kAfterCopy{3000};

  FeedbackToast(QWidget* host, const QString& message, NoticeType type, std::function<void()> onClose,
                Clock& clock = Clock::system());

  // Closes the toast: exit animation, then onClose. Safe to call more than once.
  void dismiss();

  bool copied() const { return copied_; }
  bool closing() const { return closing_; }
  QString message() const;
  // Where the card sits in its host.
  QRect cardGeometry() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void copy();
  void place();
  void applyProgress(double progress);

  NoticeType type_;
  QString message_;
  std::function<void()> onClose_;
  Clock& clock_;
  QString copyText_;
  QColor shadowColor_;
  QFrame* card_;
  QLabel* text_;
  QToolButton* copyButton_ = nullptr;
  QGraphicsOpacityEffect* opacity_;
  QVariantAnimation* entrance_;
  TimerHandle timer_;
  bool closing_ = false;
  bool copied_ = false;
  double progress_ = 0;
};

// Makes showAppToast place FeedbackToast and colour the foundation's notices from the app palette.
void installFeedbackToasts();

void showSuccessSnackBar(QWidget* context, const std::string& message, Clock& clock = Clock::system());
void showInfoToast(QWidget* context, const std::string& message, Clock& clock = Clock::system());
void showWarningToast(QWidget* context, const std::string& message, Clock& clock = Clock::system());

}  // namespace kq
