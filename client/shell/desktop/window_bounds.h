#pragma once
// Window bounds in physical pixels as the geometry channel speaks them, fitting a saved rectangle
// into the monitors that exist now, and the saved bounds in "settings_windows_physical_bounds_v1".
// These rectangles carry float64 edges; the runner's own integer rectangle is a different type,
// hence the namespace.
#include <optional>
#include <string_view>
#include <vector>

namespace kq {
class SettingsService;
}

namespace kq::desktop {

struct PhysicalRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  double width() const { return right - left; }
  double height() const { return bottom - top; }
  // All four edges finite and a positive width and height.
  bool valid() const;
  bool operator==(const PhysicalRect&) const = default;
};

struct WorkArea {
  PhysicalRect rect;
  bool primary = false;
};

struct WindowBoundsReading {
  PhysicalRect rect;
  bool minimized = false;
  bool visible = false;
};

struct SavedWindowBounds {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const SavedWindowBounds&) const = default;
};

inline constexpr double kMinSavedExtent = 100;

// The rectangle moved and shrunk into the work area it overlaps most (ties: the earlier one), else
// into the primary one, else the first usable one; none for an invalid rectangle or no usable area.
std::optional<PhysicalRect> fitToWorkAreas(const PhysicalRect& rect, const std::vector<WorkArea>& workAreas);
// No minimum size: the runner applies its own when it places the window.
PhysicalRect clampRectToArea(const PhysicalRect& rect, const PhysicalRect& area);

// A usable record: {"version": 1, "x", "y", "w", "h"} with finite numbers and w, h >= 100.
std::optional<SavedWindowBounds> parseSavedWindowBounds(std::string_view text);
// None while the settings have no preferences store yet, or for an absent or unusable record.
std::optional<SavedWindowBounds> readSavedWindowBounds(const SettingsService& settings);
// Throws ArgumentError for non-finite values or a width or height below 100, and
// FileSystemException when the store does not keep the record.
void saveWindowBounds(SettingsService& settings, double x, double y, double w, double h);

}  // namespace kq::desktop
