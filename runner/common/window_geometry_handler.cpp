/*
 * Answers the window geometry calls by turning backend state into maps and by placing the hidden
 * window. Reading calls reply with one map or a list of them. Setting runs through validation, a
 * fit on the nearest monitor, a move and a read-back, with at most one corrective move. Success is
 * reported only when the final rectangle is one that the fitting rule would leave unchanged.
 */
#include "runner/common/window_geometry_handler.h"

#include <cmath>
#include <limits>

namespace kq {

namespace {

constexpr char kBoundsUnavailable[] = "WINDOW_BOUNDS_UNAVAILABLE";
constexpr char kWorkAreasUnavailable[] = "DISPLAY_WORK_AREAS_UNAVAILABLE";
constexpr char kInvalidBounds[] = "INVALID_PHYSICAL_BOUNDS";
constexpr char kSetFailed[] = "SET_PHYSICAL_BOUNDS_FAILED";

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kGeometryInt32Max = std::numeric_limits<std::int32_t>::max();

// With no monitors the lookup gives null, which the fit turns into nullopt, so callers have a
// single failure to test.
std::optional<PhysicalRect> fitOnNearest(const std::vector<MonitorInfo>& monitors, const PhysicalRect& r) {
  return fitRectToWorkArea(r, monitorNearestRect(monitors, r));
}

void setPhysicalWindowBounds(WindowGeometryBackend& backend, const EncodableValue& arguments, MethodResult& result) {
  const auto* map = arguments.getIf<EncodableMap>();
  // These stay empty when the arguments are not a map, so that case falls into the same error as a
  // missing or unusable value.
  std::optional<std::int32_t> x, y, width, height;
  if (map) {
    x = readInt32Argument(*map, "x");
    y = readInt32Argument(*map, "y");
    width = readInt32Argument(*map, "width");
    height = readInt32Argument(*map, "height");
  }
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) {
    result.error(kInvalidBounds, std::string("Physical window bounds are invalid."));
    return;
  }
  // Added in 64 bits because two valid arguments can pass the limit together: 2147483000 + 1000
  // does not fit into 32 bits.
  const std::int64_t right = std::int64_t{*x} + *width;
  const std::int64_t bottom = std::int64_t{*y} + *height;
  if (right > kGeometryInt32Max || bottom > kGeometryInt32Max) {
    result.error(kInvalidBounds, std::string("Physical window bounds exceed Win32 limits."));
    return;
  }
  if (!backend.hasWindow()) {
    result.error(kSetFailed, std::string("The main window bounds could not be applied."));
    return;
  }
  // A visible window is left where it is. This is a successful reply of false, not an error, so a
  // caller has to look at the value.
  if (backend.isVisible()) {
    result.success(EncodableValue(false));
    return;
  }
  const PhysicalRect requested{*x, *y, static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
  // Read once, so the request, the read-back and the final check are all judged against the same
  // monitors.
  const std::vector<MonitorInfo> monitors = backend.monitors();
  const auto fitted = fitOnNearest(monitors, requested);
  if (!fitted) {
    result.error(kSetFailed, std::string("The target display work area is unavailable."));
    return;
  }
  if (!backend.moveWindow(*fitted)) {
    result.error(kSetFailed, std::string("The main window bounds could not be applied."));
    return;
  }
  // A move that reports success may still end elsewhere, so the real rectangle is read instead of
  // assumed.
  const auto applied = backend.windowRect();
  if (!applied) {
    result.error(kSetFailed, std::string("The applied window bounds could not be read back."));
    return;
  }
  if (!(*applied == *fitted)) {
    const auto refitted = fitOnNearest(monitors, *applied);
    if (!refitted) {
      result.error(kSetFailed, std::string("The resulting display work area is unavailable."));
      return;
    }
    // A rectangle that differs from the request but already satisfies the rule is accepted without
    // a second move.
    if (!(*applied == *refitted) && !backend.moveWindow(*refitted)) {
      result.error(kSetFailed, std::string("The stabilized window bounds could not be applied."));
      return;
    }
  }
  const auto final = backend.windowRect();
  if (!final) {
    result.error(kSetFailed, std::string("The stabilized window bounds could not be read back."));
    return;
  }
  // Fitting a rectangle that is inside its work area and large enough returns it unchanged, so
  // equality here proves both. There is no third move if it fails.
  const auto check = fitOnNearest(monitors, *final);
  if (check && *check == *final) {
    result.success(EncodableValue(true));
  } else {
    result.error(kSetFailed, std::string("The resulting window bounds are not safely visible."));
  }
}

}  // namespace

// Accepts the three numeric types a map value can hold here; booleans, strings, nulls and
// non-finite doubles give nullopt, the same as a missing key.
std::optional<double> readNumberArgument(const EncodableMap& map, const std::string& key) {
  const auto it = map.find(EncodableValue(key));
  if (it == map.end()) return std::nullopt;
  if (const auto* i32 = it->second.getIf<std::int32_t>()) return static_cast<double>(*i32);
  if (const auto* i64 = it->second.getIf<std::int64_t>()) return static_cast<double>(*i64);
  if (const auto* f64 = it->second.getIf<double>()) {
    if (std::isfinite(*f64)) return *f64;
  }
  return std::nullopt;
}

std::optional<std::int32_t> readInt32Argument(const EncodableMap& map, const std::string& key) {
  const auto value = readNumberArgument(map, key);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // The range is tested before rounding, so 2147483647.4 is refused although it would round to a
  // valid number. It also keeps llround within its range.
  if (*value < static_cast<double>(kInt32Min) || *value > static_cast<double>(kGeometryInt32Max)) return std::nullopt;
  const long long rounded = std::llround(*value);
  if (rounded < kInt32Min || rounded > kGeometryInt32Max) return std::nullopt;
  return static_cast<std::int32_t>(rounded);
}

// Numbers are sent as doubles, which hold all of these values exactly.
EncodableMap boundsToMap(const PhysicalRect& r) {
  return EncodableMap{{EncodableValue("x"), EncodableValue(static_cast<double>(r.left))},
                      {EncodableValue("y"), EncodableValue(static_cast<double>(r.top))},
                      {EncodableValue("width"), EncodableValue(static_cast<double>(r.width()))},
                      {EncodableValue("height"), EncodableValue(static_cast<double>(r.height()))}};
}

void handleWindowGeometryCall(WindowGeometryBackend& backend, const MethodCall& call, MethodResult& result) {
  if (call.method == "getPhysicalWindowBounds") {
    const auto rect = backend.hasWindow() ? backend.windowRect() : std::nullopt;
    if (!rect) {
      result.error(kBoundsUnavailable, std::string("The main window bounds are unavailable."));
      return;
    }
    EncodableMap reply = boundsToMap(*rect);
    reply[EncodableValue("visible")] = EncodableValue(backend.isVisible());
    reply[EncodableValue("minimized")] = EncodableValue(backend.isMinimized());
    result.success(EncodableValue(std::move(reply)));
  } else if (call.method == "getPhysicalDisplayWorkAreas") {
    EncodableList areas;
    for (const auto& monitor : backend.monitors()) {
      EncodableMap entry = boundsToMap(monitor.workArea);
      entry[EncodableValue("primary")] = EncodableValue(monitor.primary);
      areas.emplace_back(std::move(entry));
    }
    // No monitor is reported as an error, so a successful reply has at least one entry.
    if (areas.empty()) {
      result.error(kWorkAreasUnavailable, std::string("No display work areas are available."));
      return;
    }
    result.success(EncodableValue(std::move(areas)));
  } else if (call.method == "setPhysicalWindowBounds") {
    setPhysicalWindowBounds(backend, call.arguments, result);
  } else {
    result.notImplemented();
  }
}

}  // namespace kq
