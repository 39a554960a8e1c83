/*
 * Lays a child widget over the whole window as a dimming barrier and moves the picker's body
 * across it. One number from 0 to 1, driven by the animation, feeds place() for geometry and
 * opacity and paintEvent() for the barrier, so body and barrier stay in step. close() runs the
 * same animation back to 0 and deletes the route at its end; the destructor then completes
 * closed().
 */
#include "client/connection/ui/node_picker_route.h"

#include <QtCore/QLocale>
#include <QtCore/QVariantAnimation>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/node_picker_panel.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/motion_preference.h"

namespace kq {
namespace {

constexpr auto kMotion = std::chrono::milliseconds(250);
constexpr int kSideWidth = 420, kSideTop = 96, kSideInset = 16;

}  // namespace

NodePickerRoute::NodePickerRoute(QWidget* window, NodePickerPanel* panel) : QWidget(window), panel_(panel) {
  setObjectName(QStringLiteral("node_picker_route"));
  setAccessibleName(QString::fromUtf8(AppLocalizations::of(window->locale()).text(TextKey::selectNode).data()));
  setFocusPolicy(Qt::StrongFocus);
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("node_picker_sheet"));
  auto* layout = new QVBoxLayout(body_);
  layout->setContentsMargins(0, 0, 0, 0);
  panel_->setParent(body_);
  layout->addWidget(panel_);
  // Only the side dialog gets the opacity effect; on the sheet fade_ stays null, so place() may
  // touch it only in the side branch.
  if (!panel_->sheet()) {
    fade_ = new QGraphicsOpacityEffect(body_);
    body_->setGraphicsEffect(fade_);
  }
  motion_ = new QVariantAnimation(this);
  motion_->setStartValue(0.0);
  motion_->setEndValue(1.0);
  connect(motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    shown_ = value.toDouble();
    place();
  });
  // finished also fires at the end of the opening run, so closing_ decides whether the route goes.
  connect(motion_, &QVariantAnimation::finished, this, [this] {
    if (closing_) deleteLater();
  });
  window->installEventFilter(this);
  setGeometry(window->rect());
  const auto duration = animationDuration(kMotion);
  if (duration.count() == 0) {
    shown_ = 1;
  } else {
    motion_->setDuration(static_cast<int>(duration.count()));
    motion_->setEasingCurve(easeOutCubicCurve());
    motion_->start();
  }
  place();
  show();
  raise();
  setFocus();
}

// Completing here releases whoever waits on closed() even when the window deletes the route
// without close().
NodePickerRoute::~NodePickerRoute() {
  if (!closed_.isCompleted()) closed_.completeLater();
}

void NodePickerRoute::close() {
  if (closing_) return;
  closing_ = true;
  const auto duration = animationDuration(kMotion);
  if (duration.count() == 0) {
    deleteLater();
    return;
  }
  motion_->stop();
  motion_->setDuration(static_cast<int>(duration.count()));
  motion_->setEasingCurve(easeInCubicCurve());
  // Starting from shown_ lets a close during the opening run leave from where the body stands: at
  // 0.4 it goes from 0.4 to 0 without jumping to 1.
  motion_->setStartValue(shown_);
  motion_->setEndValue(0.0);
  motion_->start();
}

// The sheet rises from the bottom edge; the side dialog slides in from the right while it fades in.
void NodePickerRoute::place() {
  const QRect area = rect();
  if (panel_->sheet()) {
    // At a window height of 760 the sheet is 684 tall; half shown, its top is at 760 - 342 = 418.
    const int height = static_cast<int>(area.height() * 0.9);
    const int top = area.height() - static_cast<int>(height * shown_);
    body_->setGeometry(0, top, area.width(), height);
  } else {
    const int width = std::min(kSideWidth, std::max(0, area.width() - 2 * kSideInset));
    const int height = std::max(0, area.height() - kSideTop - kSideInset);
    const int slide = static_cast<int>(0.08 * area.width() * (1.0 - shown_));
    const int left = area.width() - kSideInset - width + slide;
    body_->setGeometry(left, kSideTop, width, height);
    fade_->setOpacity(shown_);
  }
  update();
}

void NodePickerRoute::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), toQColor(kBlack, (panel_->sheet() ? 0.54 : 0.42) * shown_));
}

// Presses inside the panel that nothing there took arrive here too: only the barrier closes.
void NodePickerRoute::mousePressEvent(QMouseEvent* event) {
  if (!body_->geometry().contains(event->position().toPoint())) close();
}

void NodePickerRoute::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool NodePickerRoute::eventFilter(QObject* watched, QEvent* event) {
  // The route is in no layout, so it follows the window's size itself; returning false lets the
  // window handle the resize too.
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    place();
  }
  return false;
}

}  // namespace kq
