/*
 * Answers geometry queries from live Win32 calls and caches nothing, so each result reflects the
 * moment of the call. monitors() hands its vector's address to the enumeration callback, which
 * adds one entry per readable monitor.
 */
#include "runner/win32/win32_window_geometry.h"

#include <shellscalingapi.h>

namespace kq::win32 {

namespace {

PhysicalRect fromRect(const RECT& r) { return PhysicalRect{r.left, r.top, r.right, r.bottom}; }

BOOL CALLBACK enumWorkAreasProc(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<MonitorInfo>*>(param);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (::GetMonitorInfoW(monitor, &info)) {
    UINT dpiX = 96, dpiY = 96;
    // A failed DPI query falls back to 96, which is 100% scaling.
    if (::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY) != S_OK) dpiX = 96;
    out->push_back(MonitorInfo{fromRect(info.rcMonitor), fromRect(info.rcWork), (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
                               dpiX});
  }
  // TRUE keeps the enumeration going, even after a monitor that could not be read.
  return TRUE;
}

}  // namespace

std::optional<PhysicalRect> Win32WindowGeometry::windowRect() const {
  RECT rect{};
  if (!window_ || !::GetWindowRect(window_, &rect)) return std::nullopt;
  return fromRect(rect);
}

std::vector<MonitorInfo> Win32WindowGeometry::monitors() const {
  std::vector<MonitorInfo> out;
  ::EnumDisplayMonitors(nullptr, nullptr, enumWorkAreasProc, reinterpret_cast<LPARAM>(&out));
  return out;
}

bool Win32WindowGeometry::moveWindow(const PhysicalRect& r) {
  // SetWindowPos wants a size, hence width and height from the edges; the flags keep stacking
  // order and focus unchanged.
  return window_ && ::SetWindowPos(window_, nullptr, r.left, r.top, static_cast<int>(r.width()),
                                   static_cast<int>(r.height()), SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace kq::win32
