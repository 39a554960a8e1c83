#include "client/ui_kit/controls/vertical_scroll.h"

#include <QtCore/QEvent>
#include <QtWidgets/QLayout>
#include <QtWidgets/QScrollBar>

namespace kq {
namespace {

class DialogBodyScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override {
    const QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    int side = parentWidget() ? parentWidget()->contentsRect().width() : width();
    // Inside the parent's layout margins: the lines wrap at the width the content gets.
    if (parentWidget() && parentWidget()->layout()) {
      const QMargins margins = parentWidget()->layout()->contentsMargins();
      side -= margins.left() + margins.right();
    }
    side -= 2 * frameWidth();
    // The height at the width left beside a scroll bar: once shown, the bar stays while the
    // narrower lines are taller than the room they were measured for.
    const int height = content->hasHeightForWidth()
                           ? content->heightForWidth(side - verticalScrollBar()->sizeHint().width())
                           : content->sizeHint().height();
    return {side + 2 * frameWidth(), height + 2 * frameWidth()};
  }

 protected:
  // The content's layout changed (a section opened): the dialog around asks for the new height.
  bool viewportEvent(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::viewportEvent(event);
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
