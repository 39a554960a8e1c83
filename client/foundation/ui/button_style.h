#pragma once
// A filled button look from two colours: background and text, each with an optional disabled
// variant, hover and press overlays derived from the text colour, and optional padding, corner
// radius, minimum size and font. The pointer shows the hand only while the button is enabled.
#include <optional>

#include <QtCore/QMargins>
#include <QtCore/QSize>
#include <QtGui/QColor>

class QAbstractButton;

namespace kq {

struct ButtonStyle {
  QColor background, foreground;
  std::optional<QColor> disabledBackground, disabledForeground;
  std::optional<QMargins> padding;
  std::optional<int> cornerRadius;
  std::optional<QSize> minimumSize;
  std::optional<int> fontPixelSize, fontWeight;

  // The style sheet of a QPushButton or QToolButton with this look.
  QString styleSheet() const;
};

ButtonStyle buttonStyleFrom(QColor background, QColor foreground, std::optional<QColor> disabledBackground = {},
                            std::optional<QColor> disabledForeground = {});

// Styles the button and keeps its cursor in step with its enabled state.
void applyButtonStyle(QAbstractButton* button, const ButtonStyle& style);

}  // namespace kq
