#pragma once
// Resize borders of the frameless window: 8 pixels inside each edge, corners first.
#include <cstdint>

#include "runner/common/physical_rect.h"

namespace kq {

enum class HitZone { client, left, right, top, topLeft, topRight, bottom, bottomLeft, bottomRight };

inline constexpr int kFramelessBorder = 8;

HitZone framelessHitTest(const PhysicalRect& window, std::int32_t x, std::int32_t y, int border = kFramelessBorder);

}  // namespace kq
