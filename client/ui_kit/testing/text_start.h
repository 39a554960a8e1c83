#pragma once
// Where the screens' texts stand, read from what they draw: a text should start where its layout
// reads from (the right edge in a right-to-left screen) whatever its own script.
#include <cstdlib>
#include <string>
#include <vector>

#include <QtGui/QImage>
#include <QtWidgets/QLabel>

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

}  // namespace kq::test
