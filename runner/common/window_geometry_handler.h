#pragma once
// The runner side of "com.kindelvar.app/windows_window_geometry": reads the window's bounds and the
// monitors' work areas and places the hidden window, all in physical pixels. The platform supplies
// the window and the monitors through WindowGeometryBackend; the rules are the same everywhere.
#include <optional>
#include <vector>

#include "runner/common/physical_rect.h"
#include "runner/embedding/method_channel.h"

namespace kq {

class WindowGeometryBackend {
 public:
  virtual ~WindowGeometryBackend() = default;
  virtual bool hasWindow() const = 0;
  // The outer rectangle (frame included); nullopt when there is no window or it cannot be read.
  virtual std::optional<PhysicalRect> windowRect() const = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  // The monitors whose work area could be read, in enumeration order.
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // Moves the outer rectangle to `r` without showing or activating the window.
  virtual bool moveWindow(const PhysicalRect& r) = 0;
};

// Answers `call` exactly once through `result`.
void handleWindowGeometryCall(WindowGeometryBackend& backend, const MethodCall& call, MethodResult& result);

// Argument readers of setPhysicalWindowBounds.
std::optional<double> readNumberArgument(const EncodableMap& map, const std::string& key);
std::optional<std::int32_t> readInt32Argument(const EncodableMap& map, const std::string& key);

EncodableMap boundsToMap(const PhysicalRect& r);

}  // namespace kq
