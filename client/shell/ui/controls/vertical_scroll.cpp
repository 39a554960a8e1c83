#include "client/shell/ui/controls/vertical_scroll.h"

namespace kq {

QScrollArea* verticalScrollArea(const QString& key, QWidget* parent, QWidget* content) {
  auto* scroll = new QScrollArea(parent);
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

}  // namespace kq
