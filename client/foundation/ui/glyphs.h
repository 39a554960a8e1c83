#pragma once
// The few icons the notices and shared controls draw, painted as vectors in any colour, so no icon
// font or image file is needed and every icon takes its colour from the palette.
#include <QtGui/QIcon>
#include <QtGui/QPixmap>

class QColor;

namespace kq {

enum class Glyph {
  successMark, errorMark, warningMark, infoMark, copy, check, close, refresh, back, minimize, maximize, restore,
  // lists, records and downloads
  add, trash, history, chevron, download, openLink, systemUpdate, circle, route, blocked, layers,
  // the home screen's: connection metrics, rules, the node picker
  timer, arrowUp, arrowDown, globe, rules, search, more, cloudOff, starFilled, starOutline, bolt, gauge
};

// A square pixmap of `size` logical pixels for the given device pixel ratio; `mirrored` flips it
// horizontally (the back arrow in right-to-left layouts).
QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, qreal devicePixelRatio = 1.0, bool mirrored = false);
QIcon glyphIcon(Glyph glyph, const QColor& color, int size, bool mirrored = false);
// The glyph centred on a shape of `side` pixels tinted with its colour at `tintOpacity`: a circle,
// or a rounded square when a corner radius is given.
QPixmap tintedGlyph(Glyph glyph, const QColor& color, int side, int glyphSize, qreal tintOpacity,
                    qreal devicePixelRatio, qreal cornerRadius = -1);

}  // namespace kq
