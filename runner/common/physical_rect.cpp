/*
 * Decides where a window may be placed, by pure arithmetic on rectangles and monitor data. A
 * caller picks the nearest monitor first and then fits the rectangle into that monitor's work
 * area; centring is a separate path that needs no monitor. Edges are subtracted in 64 bits and
 * narrowed to 32 bits at the end.
 */
#include "runner/common/physical_rect.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kq {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int64_t overlapArea(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t w = std::min<std::int64_t>(a.right, b.right) - std::max<std::int64_t>(a.left, b.left);
  const std::int64_t h = std::min<std::int64_t>(a.bottom, b.bottom) - std::max<std::int64_t>(a.top, b.top);
  // Both sides must be positive before multiplying: two negative sides, as with diagonally
  // separate rectangles, would otherwise give a positive area.
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between two rectangles (0 when they touch or overlap).
std::int64_t distanceSquared(const PhysicalRect& a, const PhysicalRect& b) {
  const std::int64_t dx = std::max<std::int64_t>({0, std::int64_t{b.left} - a.right, std::int64_t{a.left} - b.right});
  const std::int64_t dy = std::max<std::int64_t>({0, std::int64_t{b.top} - a.bottom, std::int64_t{a.top} - b.bottom});
  return dx * dx + dy * dy;
}

std::int64_t minimumExtent(std::uint32_t dpi, double logical) {
  // Rounds up so the minimum is not undercut: 800 logical pixels at 100 dpi are 833.3 and become
  // 834.
  const double value = std::ceil(static_cast<double>(dpi) * logical / 96.0);
  return value >= static_cast<double>(kInt32Max) ? kInt32Max : static_cast<std::int64_t>(value);
}

}  // namespace

const MonitorInfo* monitorNearestRect(const std::vector<MonitorInfo>& monitors, const PhysicalRect& r) {
  const MonitorInfo* best = nullptr;
  std::int64_t bestOverlap = 0;
  for (const auto& m : monitors) {
    const std::int64_t area = overlapArea(m.bounds, r);
    // The strict comparison keeps the earlier monitor on a tie and leaves `best` null when nothing
    // overlaps, which starts the distance pass. The result points into `monitors` and must not
    // outlive it.
    if (area > bestOverlap) best = &m, bestOverlap = area;
  }
  if (best) return best;
  std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
  for (const auto& m : monitors) {
    const std::int64_t d = distanceSquared(m.bounds, r);
    if (d < bestDistance) best = &m, bestDistance = d;
  }
  return best;
}

std::optional<PhysicalRect> fitRectToWorkArea(const PhysicalRect& r, const MonitorInfo* monitor) {
  if (!monitor) return std::nullopt;
  const PhysicalRect& w = monitor->workArea;
  if (w.width() <= 0 || w.height() <= 0) return std::nullopt;
  const std::uint32_t dpi = monitor->dpi == 0 ? 96 : monitor->dpi;
  const std::int64_t minWidth = minimumExtent(dpi, 800.0);
  const std::int64_t minHeight = minimumExtent(dpi, 600.0);
  if (r.width() <= 0 || r.height() <= 0 || r.width() > kInt32Max || r.height() > kInt32Max) return std::nullopt;
  // The work area is applied last, so it wins over the minimum size.
  const std::int64_t width = std::min(std::max(r.width(), minWidth), w.width());
  const std::int64_t height = std::min(std::max(r.height(), minHeight), w.height());
  // The right edge is pulled in first, then the left. As the width is at most that of the work
  // area, the second step cannot push the right edge out again: left 1800 with width 1000 on 0 to
  // 1920 becomes 920.
  const std::int64_t left = std::max<std::int64_t>(std::min<std::int64_t>(r.left, w.right - width), w.left);
  const std::int64_t top = std::max<std::int64_t>(std::min<std::int64_t>(r.top, w.bottom - height), w.top);
  return PhysicalRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                      static_cast<std::int32_t>(left + width), static_cast<std::int32_t>(top + height)};
}

std::optional<PhysicalRect> centreInWorkArea(const PhysicalRect& window, const PhysicalRect& workArea) {
  if (window.width() <= 0 || window.height() <= 0) return std::nullopt;
  const std::int64_t width = std::min(window.width(), workArea.width());
  const std::int64_t height = std::min(window.height(), workArea.height());
  if (width <= 0 || height <= 0) return std::nullopt;
  // An odd remainder is halved downwards, so the spare pixel ends up on the right, and likewise at
  // the bottom.
  const std::int64_t left = workArea.left + (workArea.width() - width) / 2;
  const std::int64_t top = workArea.top + (workArea.height() - height) / 2;
  return PhysicalRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                      static_cast<std::int32_t>(left + width), static_cast<std::int32_t>(top + height)};
}

}  // namespace kq
