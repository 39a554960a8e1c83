/*
 * Checks how text is cut and broken, that markup in outside text stays text, and that alignment
 * follows the layout direction. The cases need no shown window: they call the free functions or
 * read a label's properties directly.
 */
#include "client/ui_kit/controls/plain_text_label.h"

#include <gtest/gtest.h>

#include <QtGui/QFontMetrics>

namespace kq {
namespace {

TEST(PlainTextLabel, CutsToItsLinesAndBreaksLongWordsAnywhere) {
  const QFont font;
  // Measured in the font under test, so the cases depend on its proportions and not on a pixel
  // count.
  const int width = QFontMetrics(font).horizontalAdvance(QStringLiteral("MMMMMMMMMM"));
  // The 15 letters need a second line but not a third: one written break, no cut. The 200 letters
  // break once and are cut on line two. The words wrap at blanks, so no break is written.
  const struct {
    QString text;
    int lines;
    int separators;  // breaks inserted inside words
    bool cut;
  } cases[] = {
      {QStringLiteral("short"), 2, 0, false},
      {QString(200, u'W'), 2, 1, true},
      {QString(15, u'W'), 3, 1, false},
      {QStringLiteral("one two three four five six seven eight nine ten"), 2, 0, true},
  };
  for (const auto& c : cases) {
    const QString shown = elideToLines(c.text, font, width, c.lines);
    EXPECT_EQ(shown.count(QChar::LineSeparator), c.separators) << c.text.toStdString();
    EXPECT_EQ(shown.endsWith(QChar(0x2026)), c.cut) << c.text.toStdString();
    // One separator parts two lines, so the count plus one must stay within the limit.
    EXPECT_LE(shown.count(QChar::LineSeparator) + 1, c.lines);
  }
}

TEST(PlainTextLabel, OutsideTextIsNeverMarkup) {
  EXPECT_EQ(plainTextToolTip(QStringLiteral("Select HK 01")).toStdString(), "Select HK 01");
  const QString tip = plainTextToolTip(QStringLiteral("Select <img src=\"file:///etc/x\"><b>HK</b>"));
  EXPECT_FALSE(tip.contains(QStringLiteral("<img"))) << tip.toStdString();
  // The tag has to survive in escaped form; merely dropping it would pass the check above.
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;HK&lt;/b&gt;"))) << tip.toStdString();

  PlainTextLabel label(nullptr, 2);
  label.setFullText(QStringLiteral("<b>bold</b>"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

// A Latin name in a right-to-left layout starts at the right edge.
TEST(PlainTextLabel, AlignsByTheLayoutsDirection) {
  PlainTextLabel label;
  label.setFullText(QStringLiteral("bramo"));
  EXPECT_TRUE(label.alignment() & Qt::AlignLeft);
  label.setLayoutDirection(Qt::RightToLeft);
  EXPECT_TRUE(label.alignment() & Qt::AlignRight);
  // Without AlignAbsolute Qt swaps left and right in a right-to-left layout, and AlignRight would
  // put the text at the left edge.
  EXPECT_TRUE(label.alignment() & Qt::AlignAbsolute);
  label.setTextAlignment(Qt::AlignCenter);
  EXPECT_TRUE(label.alignment() & Qt::AlignHCenter);
}

}  // namespace
}  // namespace kq
