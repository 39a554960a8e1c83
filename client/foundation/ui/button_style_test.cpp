/*
 * Checks the generated sheet as text, then applies it to a real button and toggles that button to
 * see the cursor follow.
 */
#include "client/foundation/ui/button_style.h"

#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

namespace kq {
namespace {

TEST(ButtonStyle, ColoursForEachStateAndTheCursorFollowsEnabled) {
  const QColor danger(0xEF, 0x44, 0x44), white(0xFF, 0xFF, 0xFF), grey(0x80, 0x80, 0x80);
  // The first row has no disabled background, so its rule must repeat the normal one; the second
  // puts grey there. Neither sets a disabled text colour, so white stays in both.
  const struct {
    std::optional<QColor> disabledBackground;
    QString disabledRule;
  } cases[] = {
      {std::nullopt, QStringLiteral("QAbstractButton:disabled { background: #ffef4444; color: #ffffffff; }")},
      {grey, QStringLiteral("QAbstractButton:disabled { background: #ff808080; color: #ffffffff; }")},
  };
  for (const auto& c : cases) {
    ButtonStyle style = buttonStyleFrom(danger, white, c.disabledBackground);
    style.cornerRadius = 12;
    style.minimumSize = QSize(64, 40);
    const QString sheet = style.styleSheet();
    // Only the start is compared, because the optional fields are appended after the two colours.
    EXPECT_TRUE(sheet.startsWith(QStringLiteral("QAbstractButton { background: #ffef4444; color: #ffffffff;")))
        << sheet.toStdString();
    EXPECT_TRUE(sheet.contains(QStringLiteral("border-radius: 12px;")));
    EXPECT_TRUE(sheet.contains(c.disabledRule)) << sheet.toStdString();
    // White laid over the red at 0.08 has to move it off #ffef4444.
    EXPECT_FALSE(sheet.contains(QStringLiteral("QAbstractButton:hover { background: #ffef4444;")))
        << "hover is tinted by the text colour";

    QPushButton button(QStringLiteral("Delete"));
    applyButtonStyle(&button, style);
    EXPECT_EQ(button.minimumSize(), QSize(64, 40));
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    // Nothing is styled again between these steps, so only the event filter can change the cursor.
    button.setEnabled(false);
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    button.setEnabled(true);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  }
}

}  // namespace
}  // namespace kq
