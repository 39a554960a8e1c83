/*
 * Paints line icons with QPainter into transparent square pixmaps. drawGlyph holds the shapes in
 * grid units; glyphPixmap sizes the pixmap, sets the scale and optional mirroring, and calls it.
 * glyphIcon and tintedGlyph both build on glyphPixmap, one to gather two resolutions, the other to
 * lay the glyph over a tinted shape. Their units differ: glyphPixmap paints in device pixels and
 * sets the ratio last, while tintedGlyph sets it first and paints in logical pixels.
 */
#include "client/foundation/ui/glyphs.h"

#include <cmath>

#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace kq {
namespace {

// Every glyph is drawn on a 24 x 24 grid and scaled.
void drawGlyph(QPainter& p, Glyph glyph, const QColor& color) {
  // The width is in grid units and scales with the shape: 2 becomes 4 pixels on a 48 pixel pixmap.
  // The round cap also makes each drawPoint a visible dot.
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    case Glyph::successMark:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9)}));
      break;
    case Glyph::errorMark:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
      p.drawPoint(QPointF(12, 16.5));
      break;
    case Glyph::warningMark: {
      QPainterPath triangle;
      triangle.moveTo(12, 3.5);
      triangle.lineTo(21, 19.5);
      triangle.lineTo(3, 19.5);
      triangle.closeSubpath();
      p.drawPath(triangle);
      p.drawLine(QPointF(12, 9.5), QPointF(12, 13.5));
      p.drawPoint(QPointF(12, 16.5));
      break;
    }
    case Glyph::infoMark:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
      p.drawPoint(QPointF(12, 7.5));
      break;
    case Glyph::copy:
      // The front sheet is whole; the one behind shows only its top and left edges, so no line
      // crosses the front.
      p.drawRoundedRect(QRectF(8.5, 8.5, 11, 12), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(15.5, 5.5), QPointF(6.5, 5.5), QPointF(4.5, 7.5), QPointF(4.5, 17)}));
      break;
    case Glyph::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(9.5, 17), QPointF(19, 7)}));
      break;
    case Glyph::close:
      p.drawLine(QPointF(6.5, 6.5), QPointF(17.5, 17.5));
      p.drawLine(QPointF(17.5, 6.5), QPointF(6.5, 17.5));
      break;
    case Glyph::add:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Glyph::refresh: {
      // drawArc takes sixteenths of a degree, counter-clockwise from three o'clock: from 60
      // through 280 to 340, leaving an 80 degree gap at the right.
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
      p.drawPolyline(QPolygonF({QPointF(15, 3.5), QPointF(16.5, 6.5), QPointF(13.5, 8)}));
      break;
    }
    case Glyph::minimize:
      p.drawLine(QPointF(5.5, 12), QPointF(18.5, 12));
      break;
    case Glyph::maximize:
      p.drawRect(QRectF(5.5, 5.5, 13, 13));
      break;
    case Glyph::restore:
      p.drawRect(QRectF(5.5, 8.5, 10, 10));
      p.drawPolyline(QPolygonF({QPointF(8.5, 5.5), QPointF(18.5, 5.5), QPointF(18.5, 15.5)}));
      break;
    case Glyph::back:
      p.drawLine(QPointF(19, 12), QPointF(5.5, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case Glyph::trash:
      p.drawLine(QPointF(4.5, 6.5), QPointF(19.5, 6.5));
      p.drawPolyline(QPolygonF({QPointF(9.5, 6.5), QPointF(9.5, 4), QPointF(14.5, 4), QPointF(14.5, 6.5)}));
      p.drawPolyline(QPolygonF({QPointF(6.5, 6.5), QPointF(7.5, 20), QPointF(16.5, 20), QPointF(17.5, 6.5)}));
      p.drawLine(QPointF(10.5, 10), QPointF(10.5, 16.5));
      p.drawLine(QPointF(13.5, 10), QPointF(13.5, 16.5));
      break;
    case Glyph::history:
      // A negative span runs clockwise: 200 - 310 = -110, the same as 250 degrees, so the gap is
      // 50 degrees at the lower left.
      p.drawArc(QRectF(4, 4, 16, 16), 200 * 16, -310 * 16);
      p.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(4.6, 11.3), QPointF(7.8, 9.8)}));
      p.drawPolyline(QPolygonF({QPointF(12, 8), QPointF(12, 12.5), QPointF(15, 14.5)}));
      break;
    case Glyph::chevron:
      p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
      break;
    case Glyph::download:
      p.drawLine(QPointF(12, 4), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
      p.drawPolyline(QPolygonF({QPointF(5, 16), QPointF(5, 19.5), QPointF(19, 19.5), QPointF(19, 16)}));
      break;
    case Glyph::openLink:
      p.drawPolyline(QPolygonF({QPointF(11, 5.5), QPointF(5.5, 5.5), QPointF(5.5, 18.5), QPointF(18.5, 18.5),
                                QPointF(18.5, 13)}));
      p.drawLine(QPointF(11, 13), QPointF(19, 5));
      p.drawPolyline(QPolygonF({QPointF(14, 5), QPointF(19, 5), QPointF(19, 10)}));
      break;
    case Glyph::systemUpdate:
      p.drawRoundedRect(QRectF(6.5, 3, 11, 18), 2, 2);
      p.drawLine(QPointF(12, 7.5), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(9, 12), QPointF(12, 15), QPointF(15, 12)}));
      break;
    case Glyph::circle:
      p.drawEllipse(QRectF(4, 4, 16, 16));
      break;
    case Glyph::route:
      p.drawEllipse(QRectF(3.5, 15.5, 5, 5));
      p.drawEllipse(QRectF(15.5, 3.5, 5, 5));
      p.drawPolyline(QPolygonF({QPointF(8.5, 18), QPointF(14, 18), QPointF(14, 6), QPointF(15.5, 6)}));
      break;
    case Glyph::blocked:
      p.drawEllipse(QRectF(3.5, 3.5, 17, 17));
      p.drawLine(QPointF(6.5, 17.5), QPointF(17.5, 6.5));
      break;
    case Glyph::layers: {
      const QPolygonF top({QPointF(12, 3.5), QPointF(20.5, 8), QPointF(12, 12.5), QPointF(3.5, 8)});
      p.drawPolygon(top);
      p.drawPolyline(QPolygonF({QPointF(3.5, 12), QPointF(12, 16.5), QPointF(20.5, 12)}));
      p.drawPolyline(QPolygonF({QPointF(3.5, 16), QPointF(12, 20.5), QPointF(20.5, 16)}));
      break;
    }
    case Glyph::timer:
      p.drawEllipse(QRectF(4.5, 5.5, 15, 15));
      p.drawLine(QPointF(12, 13), QPointF(12, 9));
      p.drawLine(QPointF(10, 2.5), QPointF(14, 2.5));
      break;
    case Glyph::arrowUp:
      p.drawLine(QPointF(12, 19), QPointF(12, 5));
      p.drawPolyline(QPolygonF({QPointF(6.5, 10.5), QPointF(12, 5), QPointF(17.5, 10.5)}));
      break;
    case Glyph::arrowDown:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawPolyline(QPolygonF({QPointF(6.5, 13.5), QPointF(12, 19), QPointF(17.5, 13.5)}));
      break;
    case Glyph::globe:
      p.drawEllipse(QRectF(3.5, 3.5, 17, 17));
      p.drawEllipse(QRectF(8.5, 3.5, 7, 17));
      p.drawLine(QPointF(3.5, 12), QPointF(20.5, 12));
      break;
    case Glyph::rules:
      for (const qreal y : {6.5, 12.0, 17.5}) {
        p.drawPoint(QPointF(5, y));
        p.drawLine(QPointF(9, y), QPointF(19.5, y));
      }
      break;
    case Glyph::search:
      p.drawEllipse(QRectF(4.5, 4.5, 11, 11));
      // The lens rim at 45 degrees lies at 10 + 5.5 * 0.707 = 13.9, so a handle from 14 meets it.
      p.drawLine(QPointF(14, 14), QPointF(19.5, 19.5));
      break;
    case Glyph::more:
      p.setBrush(color);
      for (const qreal x : {6.0, 12.0, 18.0}) p.drawEllipse(QPointF(x, 12), 1.1, 1.1);
      break;
    case Glyph::cloudOff: {
      QPainterPath cloud;
      // arcTo takes whole degrees, unlike drawArc, and joins each arc to the last point with a
      // line. The sweeps run clockwise over the left, top and right bumps, and closing the path
      // draws the base back to (7, 18.5).
      cloud.moveTo(7, 18.5);
      cloud.arcTo(QRectF(2.5, 10.5, 8, 8), 270, -180);
      cloud.arcTo(QRectF(6.5, 5, 10, 10), 160, -150);
      cloud.arcTo(QRectF(14, 10.5, 8, 8), 90, -180);
      cloud.closeSubpath();
      p.drawPath(cloud);
      p.drawLine(QPointF(4, 4), QPointF(20, 20));
      break;
    }
    case Glyph::starFilled:
    case Glyph::starOutline: {
      QPolygonF star;
      for (int i = 0; i < 10; ++i) {
        const qreal radius = i % 2 == 0 ? 9.0 : 4.0;
        // Ten corners 36 degrees apart alternate between the outer and inner radius. With y
        // growing downwards, -90 is the top: corner 0 is (12, 3.5) and corner 5, on the inner
        // radius, is (12, 16.5).
        const qreal angle = (-90 + i * 36) * 3.14159265358979 / 180;
        star << QPointF(12 + radius * std::cos(angle), 12.5 + radius * std::sin(angle));
      }
      if (glyph == Glyph::starFilled) p.setBrush(color);
      p.drawPolygon(star);
      break;
    }
    case Glyph::bolt:
      p.drawPolygon(QPolygonF({QPointF(13.5, 3), QPointF(5.5, 13.5), QPointF(11.5, 13.5), QPointF(10.5, 21),
                               QPointF(18.5, 10.5), QPointF(12.5, 10.5)}));
      break;
    case Glyph::gauge:
      // The upper half of a circle centred on (12, 14), where the needle starts and the baseline
      // runs.
      p.drawArc(QRectF(3.5, 5.5, 17, 17), 0, 180 * 16);
      p.drawLine(QPointF(12, 14), QPointF(16, 9.5));
      p.drawLine(QPointF(3.5, 14), QPointF(20.5, 14));
      break;
  }
}

}  // namespace

QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, qreal devicePixelRatio, bool mirrored) {
  // Size 24 at ratio 1.5 gives 36 pixels and a scale of 1.5; the minimum of 1 keeps the pixmap
  // from being null at size 0.
  const int pixels = qMax(1, qRound(size * devicePixelRatio));
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal scale = pixels / 24.0;
  if (mirrored) {
    // Maps x to pixels - scale * x: at 48 pixels, x 5 lands on 38. The negative scale alone would
    // put the shape left of the pixmap.
    p.translate(pixels, 0);
    p.scale(-scale, scale);
  } else {
    p.scale(scale, scale);
  }
  drawGlyph(p, glyph, color);
  p.end();
  // Set only after painting: the painter would otherwise apply the ratio on top of scale.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon glyphIcon(Glyph glyph, const QColor& color, int size, bool mirrored) {
  QIcon icon;
  // Size 20 gives pixmaps of 20 and 40 pixels, between which QIcon picks for the screen's ratio.
  for (qreal ratio : {1.0, 2.0}) icon.addPixmap(glyphPixmap(glyph, color, size, ratio, mirrored));
  return icon;
}

QPixmap tintedGlyph(Glyph glyph, const QColor& color, int side, int glyphSize, qreal tintOpacity,
                    qreal devicePixelRatio, qreal cornerRadius) {
  QPixmap pixmap(qRound(side * devicePixelRatio), qRound(side * devicePixelRatio));
  // Set before the painter opens, so the coordinates below are logical: side 40 at ratio 2 is 80
  // pixels wide but drawn from 0 to 40.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // A copy, so the opacity touches only the shape and the glyph keeps the full colour.
  QColor tint = color;
  tint.setAlphaF(tintOpacity);
  p.setPen(Qt::NoPen);
  p.setBrush(tint);
  // Any negative radius means a circle; 0 gives a square with sharp corners.
  if (cornerRadius < 0)
    p.drawEllipse(QRectF(0, 0, side, side));
  else
    p.drawRoundedRect(QRectF(0, 0, side, side), cornerRadius, cornerRadius);
  // Equal margins centre the glyph: side 40 and glyph size 24 leave 8.
  const qreal inset = (side - glyphSize) / 2.0;
  p.drawPixmap(QPointF(inset, inset), glyphPixmap(glyph, color, glyphSize, devicePixelRatio));
  return pixmap;
}

}  // namespace kq
