#pragma once
// The bordered cards the rule screens and the account screens build on: surface colour, thin
// border in the palette's border colour, the given radius and inner spacing; some stand in a hover
// card, which rises only where the card answers a tap.
#include <functional>

#include <QtCore/QMargins>
#include <QtWidgets/QFrame>

namespace kq {

class HoverCard;

// A flat bordered surface ("rule_section_card") with the child inside the spacing.
class RuleSectionCard : public QFrame {
 public:
  RuleSectionCard(QWidget* child, QMargins spacing, int cornerRadius, QWidget* parent = nullptr);
};

// The same box without a hover card around it.
QFrame* borderedBox(QWidget* child, QMargins padding, int cornerRadius, QWidget* parent = nullptr);
// The box in a hover card of the same radius that never rises.
HoverCard* borderedPanel(QWidget* child, QMargins padding, int cornerRadius, QWidget* parent = nullptr);
// The box of radius 16 in a hover card that never rises.
HoverCard* roundedTile(QWidget* child, QMargins padding, QWidget* parent = nullptr);
// A box that answers a tap with `onTap`; its hover card rises exactly when it has one.
HoverCard* tappablePanel(QWidget* child, QMargins padding, int cornerRadius, std::function<void()> onTap,
                         QWidget* parent = nullptr);

// The page backdrop: the background colour with a soft glow near the top right corner (brand in
// the dark theme, pale blue in the light one) under the child.
class GlowBackdrop : public QWidget {
 public:
  explicit GlowBackdrop(QWidget* child, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kq
