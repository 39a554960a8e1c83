#pragma once
// The geometry channel's view of the host HWND and the monitors (physical pixels, as Win32 has them).
#include <windows.h>

#include "runner/common/window_geometry_handler.h"

namespace kq::win32 {

class Win32WindowGeometry : public WindowGeometryBackend {
 public:
  explicit Win32WindowGeometry(HWND window) : window_(window) {}

  bool hasWindow() const override { return window_ != nullptr; }
  std::optional<PhysicalRect> windowRect() const override;
  bool isVisible() const override { return window_ && ::IsWindowVisible(window_); }
  bool isMinimized() const override { return window_ && ::IsIconic(window_); }
  std::vector<MonitorInfo> monitors() const override;
  bool moveWindow(const PhysicalRect& r) override;

 private:
  HWND window_;
};

}  // namespace kq::win32
