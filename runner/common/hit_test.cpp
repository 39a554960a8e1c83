/*
 * Tests a point against a band along each edge; two bands that meet give a corner, one gives its
 * edge, none the client area.
 */
#include "runner/common/hit_test.h"

namespace kq {

HitZone framelessHitTest(const PhysicalRect& window, std::int32_t x, std::int32_t y, int border) {
  // Computed in 64 bits, so adding the border cannot overflow near the ends of the 32-bit range.
  const bool top = std::int64_t{y} < std::int64_t{window.top} + border;
  const bool left = std::int64_t{x} < std::int64_t{window.left} + border;
  const bool right = std::int64_t{x} >= std::int64_t{window.right} - border;
  const bool bottom = std::int64_t{y} >= std::int64_t{window.bottom} - border;
  if (top && left) return HitZone::topLeft;
  if (top && right) return HitZone::topRight;
  if (bottom && left) return HitZone::bottomLeft;
  if (bottom && right) return HitZone::bottomRight;
  if (left) return HitZone::left;
  if (right) return HitZone::right;
  if (top) return HitZone::top;
  if (bottom) return HitZone::bottom;
  return HitZone::client;
}

}  // namespace kq
