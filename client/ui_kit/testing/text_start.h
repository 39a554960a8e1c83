#pragma once
// Where the screens' texts stand, read from what they draw: a text should start where its layout
// reads from (the right edge in a right-to-left screen) whatever its own script.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <QtGui/QImage>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>

namespace kq::test {

// The shown, uncentred labels under `root` (and root itself) whose drawn text stands nearer their
// end than their start, as "name: text". Half a line's height of slack covers the blank side of a
// closing full-width mark.
inline std::vector<std::string> textsAwayFromTheirStart(QWidget* root) {
  std::vector<std::string> away;
  QList<QLabel*> labels = root->findChildren<QLabel*>();
  if (auto* self = qobject_cast<QLabel*>(root)) labels.prepend(self);
  for (QLabel* label : labels) {
    if (label->text().isEmpty() || !label->isVisibleTo(root->window()) || (label->alignment() & Qt::AlignHCenter))
      continue;
    // Ink is what differs from the label's top corner: a styled label may fill its background.
    const QImage ink = label->grab().toImage();
    const QRect area = label->contentsRect();
    const qreal ratio = ink.devicePixelRatio();
    const QRgb ground = ink.pixel(0, 0);
    const auto differs = [ground](QRgb p) {
      return std::abs(qRed(p) - qRed(ground)) + std::abs(qGreen(p) - qGreen(ground)) +
                 std::abs(qBlue(p) - qBlue(ground)) + std::abs(qAlpha(p) - qAlpha(ground)) >
             96;
    };
    int first = -1;
    int last = -1;
    for (int x = area.left(); x <= area.right(); ++x) {
      for (int y = area.top(); y <= area.bottom(); ++y) {
        if (!differs(ink.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio)))) continue;
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
    if (first < 0) continue;
    const int leftGap = first - area.left();
    const int rightGap = area.right() - last;
    const bool rtl = label->layoutDirection() == Qt::RightToLeft;
    const int startGap = rtl ? rightGap : leftGap;
    const int endGap = rtl ? leftGap : rightGap;
    if (startGap > endGap + label->fontMetrics().height() / 2)
      away.push_back((label->objectName() + QStringLiteral(": ") + label->text()).toStdString());
  }
  return away;
}

// The columns a line edit's text or placeholder takes, as what differs from the same field drawn
// empty; {-1, -1} when it draws nothing there.
inline std::pair<int, int> lineEditTextColumns(QLineEdit* field) {
  const QString text = field->text();
  const QString placeholder = field->placeholderText();
  const QImage drawn = field->grab().toImage();
  field->setText(QString());
  field->setPlaceholderText(QString());
  const QImage empty = field->grab().toImage();
  field->setPlaceholderText(placeholder);
  field->setText(text);
  const qreal ratio = drawn.devicePixelRatio();
  std::pair<int, int> columns{-1, -1};
  for (int x = 0; x < field->width(); ++x) {
    for (int y = 0; y < field->height(); ++y) {
      const QPoint at(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
      if (drawn.pixel(at) == empty.pixel(at)) continue;
      if (columns.first < 0) columns.first = x;
      columns.second = x;
      break;
    }
  }
  return columns;
}

// Whether the field's text or placeholder stands nearer the side its layout reads from.
inline bool lineEditTextAtItsStart(QLineEdit* field) {
  const auto [first, last] = lineEditTextColumns(field);
  if (first < 0) return false;
  const int leftGap = first;
  const int rightGap = field->width() - 1 - last;
  return field->layoutDirection() == Qt::RightToLeft ? rightGap < leftGap : leftGap < rightGap;
}

}  // namespace kq::test
