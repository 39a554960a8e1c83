#pragma once
// Rectangles and monitors in physical (device) pixels, and the placement rules shared by the
// geometry channel and the activation of the running copy.
#include <cstdint>
#include <optional>
#include <vector>

namespace kq {

struct PhysicalRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int64_t width() const { return std::int64_t{right} - left; }
  std::int64_t height() const { return std::int64_t{bottom} - top; }
  bool operator==(const PhysicalRect&) const = default;
};

struct MonitorInfo {
  PhysicalRect bounds;
  PhysicalRect workArea;
  bool primary = false;
  std::uint32_t dpi = 96;  // 0 counts as 96
};

// The monitor nearest to `r` (largest overlap, else smallest distance); nullptr when there is none.
const MonitorInfo* monitorNearestRect(const std::vector<MonitorInfo>& monitors, const PhysicalRect& r);

// Fits `r` into the monitor's work area: at least 800 x 600 logical pixels at the monitor's DPI,
// at most the work area (which wins), moved inside it. Fails without a usable monitor or rectangle.
std::optional<PhysicalRect> fitRectToWorkArea(const PhysicalRect& r, const MonitorInfo* monitor);

// The window rectangle limited to the work area and centred in it; nullopt when either has no
// positive size.
std::optional<PhysicalRect> centreInWorkArea(const PhysicalRect& window, const PhysicalRect& workArea);

}  // namespace kq
