#include "client/connection/ui/floating_banner.h"

#include <QtCore/QEvent>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>

#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/root_overlay.h"

namespace kq {

int bannerTopInset(const QWidget* overlay) {
  const QWidget* window = overlay ? overlay->parentWidget() : nullptr;
  const auto* content = window ? window->findChild<const QWidget*>(QString::fromLatin1(kRootAppName)) : nullptr;
  if (!content || content->isHidden()) return 0;
  return qMax(0, content->mapTo(window, QPoint(0, 0)).y() - overlay->pos().y());
}

FloatingBanner::FloatingBanner(const char* key, Color background, QMargins padding, const QString& partsStyle,
                               QWidget* parent)
    : QFrame(parent) {
  setObjectName(QString::fromLatin1(key));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#%1 { background-color: %2; border: none; border-radius: %3px; }\n")
                    .arg(objectName(), QString::fromStdString(background.hex()))
                    .arg(kRadius) +
                partsStyle);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(padding);
  row_->setSpacing(12);

  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(toQColor(kBlack, 0.25));
  shadow->setBlurRadius(18);
  shadow->setOffset(0, 4);
  setGraphicsEffect(shadow);
  if (parent) parent->installEventFilter(this);
}

bool FloatingBanner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return false;
}

void FloatingBanner::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  place();
}

void FloatingBanner::place() {
  if (!parentWidget()) return;
  const int width = qMax(0, parentWidget()->width() - 2 * kMargin);
  layout()->activate();
  const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
  setGeometry(kMargin, bannerTopInset(parentWidget()) + kMargin, width, height);
}

}  // namespace kq
