/*
 * Frames one optional child in a card whose colours are read from the palette once, in the
 * constructor.
 */
#include "client/ui_kit/controls/section_card.h"

#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/control_palette.h"

namespace kq {

SectionCard::SectionCard(QWidget* child, int padding, int cornerRadius, std::optional<Color> borderColor,
                         QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("section_card"));
  const AppPalette palette = AppPalette::of();
  // Tied to the object name so that the background and border do not spread to widgets inside the
  // card. HexArgb keeps each colour's alpha.
  setStyleSheet(QStringLiteral("#section_card { background: %1; border: 1px solid %2; border-radius: %3px; }")
                    .arg(toQColor(palette.card).name(QColor::HexArgb),
                         toQColor(borderColor.value_or(palette.border)).name(QColor::HexArgb))
                    .arg(cornerRadius));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  if (child) layout->addWidget(child);
}

}  // namespace kq
