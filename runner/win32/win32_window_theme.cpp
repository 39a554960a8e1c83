/*
 * Sets the dark title bar from the registry and, separately, gives a window a frameless border
 * through a subclass procedure. That procedure removes the standard frame, then answers hit tests
 * by passing the cursor and window rectangle to framelessHitTest and the zone to hitTestCode.
 */
#include "runner/win32/win32_window_theme.h"

#include <commctrl.h>
#include <dwmapi.h>

namespace kq::win32 {

namespace {

constexpr UINT_PTR kFramelessSubclassId = 247;
constexpr DWORD kImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

LRESULT CALLBACK framelessHitTestProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  // Returning 0 here leaves the proposed window rectangle as the client area, so no standard frame
  // remains.
  if (message == WM_NCCALCSIZE && wParam == TRUE) return 0;
  if (message == WM_NCHITTEST) {
    RECT rect{};
    if (::GetWindowRect(window, &rect)) {
      // Screen coordinates are negative left of or above the primary monitor, so the sign must
      // survive: 0xFFF6 is -10, not 65526.
      const auto x = static_cast<std::int16_t>(LOWORD(lParam));
      const auto y = static_cast<std::int16_t>(HIWORD(lParam));
      return hitTestCode(framelessHitTest(PhysicalRect{rect.left, rect.top, rect.right, rect.bottom}, x, y));
    }
  }
  return ::DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace

void updateTheme(HWND window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return;
  const BOOL dark = light == 0 ? TRUE : FALSE;
  ::DwmSetWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof(dark));
}

LRESULT hitTestCode(HitZone zone) {
  switch (zone) {
    case HitZone::topLeft: return HTTOPLEFT;
    case HitZone::topRight: return HTTOPRIGHT;
    case HitZone::bottomLeft: return HTBOTTOMLEFT;
    case HitZone::bottomRight: return HTBOTTOMRIGHT;
    case HitZone::left: return HTLEFT;
    case HitZone::right: return HTRIGHT;
    case HitZone::top: return HTTOP;
    case HitZone::bottom: return HTBOTTOM;
    case HitZone::client: break;
  }
  return HTCLIENT;
}

bool installFramelessSubclass(HWND window) {
  // The subclass must be in place first, because SWP_FRAMECHANGED sends the WM_NCCALCSIZE that it
  // answers. Call this on the window's own thread.
  if (!::SetWindowSubclass(window, framelessHitTestProc, kFramelessSubclassId, 0)) return false;
  ::SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}

}  // namespace kq::win32
