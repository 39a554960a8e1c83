/*
 * Fits a window rectangle into the current monitors and keeps window bounds as a JSON record in
 * the preferences. Fitting first picks one work area, then leaves shrinking and moving to the
 * clamp. Reading and saving apply the same limits, so bounds that pass the check on saving also
 * pass it on reading. They differ on failure: reading gives no value, while saving throws.
 */
#include "client/shell/desktop/window_bounds.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_keys.h"
#include "client/settings/settings_service.h"

namespace kq::desktop {

namespace {

// Both sides are tested before multiplying, because two negative extents, as for rectangles apart
// on both axes, would give a positive area. Rectangles that only touch give 0.
double overlapArea(const PhysicalRect& a, const PhysicalRect& b) {
  const double w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const double h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Limits `value` to [low, high]; `low` when the range is empty.
double limit(double value, double low, double high) { return high < low ? low : std::clamp(value, low, high); }

std::optional<double> finiteNumber(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// x and y need only be finite: a monitor left of or above the origin has negative coordinates.
bool usableBounds(double x, double y, double w, double h) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && w >= kMinSavedExtent &&
         h >= kMinSavedExtent;
}

}  // namespace

bool PhysicalRect::valid() const {
  return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom) && width() > 0 &&
         height() > 0;
}

std::optional<PhysicalRect> fitToWorkAreas(const PhysicalRect& rect, const std::vector<WorkArea>& workAreas) {
  // Holds pointers into the caller's vector, which are used only during this call.
  std::vector<const WorkArea*> usable;
  const WorkArea* primary = nullptr;
  for (const auto& area : workAreas) {
    if (!area.rect.valid()) continue;
    usable.push_back(&area);
    if (area.primary && !primary) primary = &area;
  }
  if (!rect.valid() || usable.empty()) return std::nullopt;
  const WorkArea* chosen = nullptr;
  double best = 0;
  for (const WorkArea* area : usable) {
    const double overlap = overlapArea(rect, area->rect);
    // Starting from 0 with a strict comparison means an area without overlap is never chosen here
    // and an equal overlap keeps the earlier area.
    if (overlap > best) {
      best = overlap;
      chosen = area;
    }
  }
  if (!chosen) chosen = primary ? primary : usable.front();
  return clampRectToArea(rect, chosen->rect);
}

// Size is settled first because the furthest allowed left and top depend on it. For {5000, 5000,
// 6000, 5720} in {0, 0, 1920, 1040} the size stays 1000 by 720, left drops to 1920 - 1000 = 920
// and top to 1040 - 720 = 320.
PhysicalRect clampRectToArea(const PhysicalRect& rect, const PhysicalRect& area) {
  const double width = limit(rect.width(), 0, area.width());
  const double height = limit(rect.height(), 0, area.height());
  // When the width fills the area, rounding can put the upper limit just below area.left; `limit`
  // then returns the left edge, where std::clamp would have undefined behaviour.
  const double left = limit(rect.left, area.left, area.right - width);
  const double top = limit(rect.top, area.top, area.bottom - height);
  return PhysicalRect{left, top, left + width, top + height};
}

std::optional<SavedWindowBounds> parseSavedWindowBounds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object check turns away
  // along with arrays and plain values.
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto version = doc.find("version");
  // Compared as a double, so 1.0 is accepted as well as 1, but the string "1" is not.
  if (version == doc.end() || !version->is_number() || version->get<double>() != 1) return std::nullopt;
  const auto x = finiteNumber(doc, "x"), y = finiteNumber(doc, "y"), w = finiteNumber(doc, "w"),
             h = finiteNumber(doc, "h");
  if (!x || !y || !w || !h || !usableBounds(*x, *y, *w, *h)) return std::nullopt;
  return SavedWindowBounds{*x, *y, *w, *h};
}

std::optional<SavedWindowBounds> readSavedWindowBounds(const SettingsService& settings) {
  const PreferencesStore* store = settings.preferences();
  if (!store) return std::nullopt;
  try {
    const auto text = store->getString(settings_keys::kWindowsPhysicalBounds);
    return text ? parseSavedWindowBounds(*text) : std::nullopt;
  } catch (...) {
    return std::nullopt;  // a damaged store or a value of another type is no record
  }
}

void saveWindowBounds(SettingsService& settings, double x, double y, double w, double h) {
  // Checked before the store is opened, so refused bounds leave an earlier record untouched.
  if (!usableBounds(x, y, w, h)) throw ArgumentError("Windows physical window bounds are invalid");
  // The ordered type writes the keys in this order; the plain json type would sort them.
  const nlohmann::ordered_json record{{"version", 1}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
  PreferencesStore& store = settings.openPreferences();
  if (!store.setString(settings_keys::kWindowsPhysicalBounds, record.dump()))
    throw FileSystemException("Could not write preference " + std::string(settings_keys::kWindowsPhysicalBounds),
                              store.file().string());
}

}  // namespace kq::desktop
