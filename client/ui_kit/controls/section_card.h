#pragma once
// The rounded card sections of settings-like screens sit in: card colour, a 1 px border (the
// palette's border colour unless given), no elevation, the child inside the padding.
#include <optional>

#include <QtWidgets/QFrame>

#include "client/ui_kit/theme/colors.h"

namespace kq {

class SectionCard : public QFrame {
 public:
  // The screens pass padding 20 (some 24) and radius 16.
  SectionCard(QWidget* child, int padding = 20, int cornerRadius = 16, std::optional<Color> borderColor = std::nullopt,
              QWidget* parent = nullptr);
};

}  // namespace kq
