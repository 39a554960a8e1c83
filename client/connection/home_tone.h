#pragma once
// The palette roles the home screen colours its texts, dots and chips by.
#include "client/ui_kit/theme/palettes.h"

namespace kq {

enum class HomeTone { primaryText, secondaryText, tertiaryText, progress, success, warning, danger };

inline Color homeToneColor(HomeTone tone, const AppPalette& palette) {
  switch (tone) {
    case HomeTone::primaryText: return palette.textPrimary;
    case HomeTone::secondaryText: return palette.textSecondary;
    case HomeTone::tertiaryText: return palette.textMuted;
    case HomeTone::progress: return palette.accent;
    case HomeTone::success: return palette.success;
    case HomeTone::warning: return palette.warning;
    case HomeTone::danger: return palette.danger;
  }
  return palette.textPrimary;
}

}  // namespace kq
