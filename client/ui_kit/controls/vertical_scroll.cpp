#include "client/ui_kit/controls/vertical_scroll.h"

namespace kq {
namespace {

class DialogBodyScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override {
    const QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    const int side = (parentWidget() ? parentWidget()->contentsRect().width() : width()) - 2 * frameWidth();
    const int height = content->hasHeightForWidth() ? content->heightForWidth(side) : content->sizeHint().height();
    return {side + 2 * frameWidth(), height + 2 * frameWidth()};
  }
};

QScrollArea* configured(QScrollArea* scroll, const QString& key, QWidget* content) {
  scroll->setObjectName(key);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A content widget with a background of its own keeps it: its own sheet comes first.
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; } "
                                       "QScrollArea > QWidget > QWidget { background: transparent; }"));
  if (content) scroll->setWidget(content);
  return scroll;
}

}  // namespace

QScrollArea* verticalScrollArea(const QString& key, QWidget* parent, QWidget* content) {
  return configured(new QScrollArea(parent), key, content);
}

QScrollArea* verticalScrollArea(QScrollArea* made, const QString& key, QWidget* content) {
  return configured(made, key, content);
}

QScrollArea* dialogBodyScrollArea(const QString& key, QWidget* parent, QWidget* content) {
  return configured(new DialogBodyScroll(parent), key, content);
}

}  // namespace kq
