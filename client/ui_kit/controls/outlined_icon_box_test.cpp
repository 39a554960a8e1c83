#include "client/ui_kit/controls/outlined_icon_box.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>

#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "client/ui_kit/theme/palettes.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// The chat page's back button: box 40, glyph 20, corners 12, in the palette's colours.
OutlinedIconBox::Look backButtonLook(const AppPalette& palette) {
  return {Glyph::back, palette.textPrimary, palette.card, palette.border, 40, 20, 12};
}

QImage render(OutlinedIconBox& box) {
  QImage image(box.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  box.render(&image, {}, {}, QWidget::DrawChildren);  // the box alone, without a window background
  return image;
}

// Where the glyph's ink lies, so its centring and its direction can be read.
struct Ink {
  int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
  long leftHalf = 0, rightHalf = 0;
};

Ink inkOf(const QImage& image, QColor ink, int inset) {
  Ink result;
  for (int y = inset; y < image.height() - inset; ++y)
    for (int x = inset; x < image.width() - inset; ++x) {
      const QColor px = image.pixelColor(x, y);
      if (std::abs(px.red() - ink.red()) + std::abs(px.green() - ink.green()) + std::abs(px.blue() - ink.blue()) > 60)
        continue;
      result.left = std::min(result.left, x), result.right = std::max(result.right, x);
      result.top = std::min(result.top, y), result.bottom = std::max(result.bottom, y);
      (x < image.width() / 2 ? result.leftHalf : result.rightHalf) += 1;
    }
  return result;
}

// The box is its size, outlined 1 pixel wide in the border colour, the glyph centred in the icon
// colour, and the back arrow flips in a right-to-left layout; shot in every theme.
TEST(OutlinedIconBox, SquareOutlinedCentredAndMirroredRightToLeft) {
  for (const auto& pass : test::kThemePasses) {
    SCOPED_TRACE(pass.name);
    test::applyBuiltInTheme(pass.light);
    const AppPalette palette = AppPalette::of();
    OutlinedIconBox box(backButtonLook(palette));
    test::setLanguage(&box, pass.language);
    EXPECT_EQ(box.size(), QSize(40, 40));
    EXPECT_EQ(box.mirrored(), QString::fromLatin1(pass.language) == u"ar");
    box.show();
    test::drainEvents();
    test::saveScreenshot(&box, QStringLiteral("outlined_icon_box_") + QString::fromLatin1(pass.name));
    const QImage image = render(box);

    // Outline: the mid-edge pixel carries the stroke, the one inside it is already the fill.
    const QColor fill = toQColor(palette.card);
    const QColor edge = image.pixelColor(20, 0), inner = image.pixelColor(20, 1);
    EXPECT_NE(edge.rgba(), inner.rgba()) << "an outline is drawn";
    EXPECT_EQ(inner.rgb(), fill.rgb()) << "the outline is 1 pixel wide";
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "rounded corners leave the corner empty";

    const Ink ink = inkOf(image, toQColor(palette.textPrimary), 2);
    ASSERT_GE(ink.right, 0) << "the glyph is drawn in the icon colour";
    // Centred: the glyph's ink is where the 20-pixel glyph alone puts it, moved 10 across and down, both over the fill.
    QImage solo(20, 20, QImage::Format_ARGB32);
    solo.fill(fill);
    QPainter(&solo).drawPixmap(0, 0, glyphPixmap(Glyph::back, toQColor(palette.textPrimary), 20, 1.0, box.mirrored()));
    const Ink alone = inkOf(solo, toQColor(palette.textPrimary), 0);
    EXPECT_EQ(ink.left, alone.left + 10);
    EXPECT_EQ(ink.right, alone.right + 10);
    EXPECT_EQ(ink.top, alone.top + 10);
    EXPECT_EQ(ink.bottom, alone.bottom + 10);
    // The back arrow's head carries most of its ink: left of centre, or right when mirrored.
    if (box.mirrored())
      EXPECT_GT(ink.rightHalf, ink.leftHalf);
    else
      EXPECT_GT(ink.leftHalf, ink.rightHalf);
  }
}

}  // namespace
}  // namespace kq
