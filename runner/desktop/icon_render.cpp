// Draws the bramo application icon at the sizes the desktop looks for:
//   kq_icon_render <icon theme folder>  ->  <folder>/<n>x<n>/apps/kindelvar-bramo.png
#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <cstdio>

namespace {

// All coordinates are fractions of the side length, so one drawing serves each size. At 256 the
// plate starts at 10.24 and is 235.52 wide, which leaves the same 4% margin on each side.
QImage drawIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so without this the margin and the rounded corners could
  // show garbage.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QLinearGradient fill(0, 0, s, s);
  fill.setColorAt(0, QColor(0x2D, 0x6B, 0xF0));
  fill.setColorAt(1, QColor(0x12, 0x2E, 0x8A));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.2, s * 0.2);
  // A "K" as a stem and two arms, with a small node where they meet.
  QPen pen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.drawLine(QPointF(s * 0.34, s * 0.26), QPointF(s * 0.34, s * 0.74));
  p.drawLine(QPointF(s * 0.40, s * 0.52), QPointF(s * 0.68, s * 0.26));
  p.drawLine(QPointF(s * 0.46, s * 0.47), QPointF(s * 0.68, s * 0.74));
  // The node is painted last to cover the inner ends of the arms, and without a pen so that it
  // gets no white outline.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x7F, 0xE0, 0xC0));
  p.drawEllipse(QPointF(s * 0.44, s * 0.50), s * 0.07, s * 0.07);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // QGuiApplication has already removed the options it recognises from argc, so this counts what
  // is left.
  if (argc != 2) {
    std::fprintf(stderr, "usage: kq_icon_render <folder>\n");
    return 2;
  }
  for (int size : {16, 32, 48, 64, 128, 256}) {
    const QString dir = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/%1x%1/apps").arg(size);
    // mkpath also succeeds for an existing folder, so a second run overwrites the icons. The first
    // failure ends the run and leaves the smaller sizes on disk.
    if (!QDir().mkpath(dir) || !drawIcon(size).save(dir + QStringLiteral("/kindelvar-bramo.png"), "PNG")) {
      std::fprintf(stderr, "kq_icon_render: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
