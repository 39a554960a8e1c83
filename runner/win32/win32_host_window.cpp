/*
 * Owns the runner's top-level window from creation to teardown and routes its messages. Creation
 * stores the object's address in the window during WM_NCCREATE, then sets up the geometry channel
 * and a timer that shows the window if nothing else has. From then on the static procedure finds
 * the object again and passes it the messages, and power events and later starts' arguments go on
 * to the messenger's channels. Teardown can begin in destroy() or with WM_DESTROY, and each route
 * leads into the other without doing the work twice.
 */
#include "runner/win32/win32_host_window.h"

#include <shellscalingapi.h>
#include <versionhelpers.h>

#include "runner/common/desktop_power.h"
#include "runner/common/window_geometry_handler.h"
#include "runner/embedding/app_entry.h"
#include "runner/win32/win32_host_messages.h"
#include "runner/win32/win32_instance_platform.h"
#include "runner/win32/win32_window_theme.h"

namespace kq::win32 {

namespace {

constexpr UINT kShowNowMessage = WM_APP + 0x101;  // stands in for the show timer when it cannot be set
// Counts the C++ objects, not the window handles, so the class stays registered until the last
// object goes, even while none of them has a window.
int liveWindows = 0;
bool classRegistered = false;

// Falls back to 96 DPI, a scale of 1, when there is no monitor or the query fails.
UINT monitorDpi(HMONITOR monitor) {
  UINT x = 96, y = 96;
  return monitor && ::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y) == S_OK && x != 0 ? x : 96;
}

}  // namespace

bool isWindows7() {
  // Windows 7 is version 6.1 and Windows 8 is 6.2, so the two checks together accept 6.1 alone.
  // The answer cannot change while the process runs and is worked out once.
  static const bool value = IsWindowsVersionOrGreater(6, 1, 0) && !IsWindowsVersionOrGreater(6, 2, 0);
  return value;
}

Win32HostWindow::Win32HostWindow(BinaryMessenger& messenger)
    : messenger_(messenger), instanceChannel_(messenger, kSingleInstanceChannel) {
  ++liveWindows;
}

Win32HostWindow::~Win32HostWindow() {
  // The window has to go first: a class cannot be unregistered while a window of it exists.
  destroy();
  if (--liveWindows == 0 && classRegistered) {
    ::UnregisterClassW(kRunnerWindowClass, nullptr);
    classRegistered = false;
  }
}

bool Win32HostWindow::create(const std::wstring& title, POINT origin, SIZE size) {
  destroy();
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!classRegistered) {
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(101));
    wc.hInstance = instance;
    wc.lpszClassName = kRunnerWindowClass;
    wc.lpfnWndProc = wndProc;
    if (!::RegisterClassW(&wc)) return false;
    classRegistered = true;
  }
  // On a monitor at 144 DPI the scale is 1.5, so origin 10, 10 and size 1280 x 720 become 15, 15
  // and 1920 x 1080.
  const double scale = monitorDpi(::MonitorFromPoint(origin, MONITOR_DEFAULTTONEAREST)) / 96.0;
  const bool win7 = isWindows7();
  // The last argument reaches WM_NCCREATE as lpCreateParams, and window_ is set there, before this
  // call returns. onCreated() relies on that.
  HWND window = ::CreateWindowExW(win7 ? WS_EX_APPWINDOW : 0, kRunnerWindowClass, title.c_str(),
                                  win7 ? 0x82070000u : WS_OVERLAPPEDWINDOW, static_cast<int>(origin.x * scale),
                                  static_cast<int>(origin.y * scale), static_cast<int>(size.cx * scale),
                                  static_cast<int>(size.cy * scale), nullptr, nullptr, instance, this);
  if (!window) return false;
  updateTheme(window);
  onCreated();
  if (win7) installFramelessSubclass(window);
  return true;
}

void Win32HostWindow::onCreated() {
  geometry_ = std::make_unique<Win32WindowGeometry>(window_);
  geometryChannel_ = std::make_unique<MethodChannel>(messenger_, kWindowGeometryChannel);
  geometryChannel_->setMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    handleWindowGeometryCall(*geometry_, call, *result);
  });
  if (!::SetTimer(window_, kShowFallbackTimerId, kShowFallbackMs, nullptr)) ::PostMessageW(window_, kShowNowMessage, 0, 0);
}

// The result is ShowWindow's own: whether the window was visible before the call, not whether
// showing it worked.
bool Win32HostWindow::show() { return window_ && ::ShowWindow(window_, SW_SHOWNORMAL); }

void Win32HostWindow::destroy() {
  if (geometryChannel_) {
    // The handler uses geometry_, so it is removed before geometry_ is released below.
    geometryChannel_->setMethodCallHandler({});
    geometryChannel_.reset();
  }
  geometry_.reset();
  if (window_) {
    ::KillTimer(window_, kShowFallbackTimerId);
    HWND window = window_;
    // Cleared before DestroyWindow, which sends WM_DESTROY at once and so enters destroy() again;
    // the nested call then finds nothing left to do.
    window_ = nullptr;
    ::DestroyWindow(window);
  }
}

LRESULT CALLBACK Win32HostWindow::wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<Win32HostWindow*>(create->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    using EnableScalingFn = BOOL(WINAPI*)(HWND);
    // This call only has an effect during WM_NCCREATE, and it is looked up by name because older
    // systems lack it.
    if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
      if (auto fn = reinterpret_cast<EnableScalingFn>(
              reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling"))))
        fn(window);
    }
    self->window_ = window;
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  // Some messages, such as WM_GETMINMAXINFO, arrive before WM_NCCREATE has stored the pointer;
  // they get the default handling.
  auto* self = reinterpret_cast<Win32HostWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  return self ? self->messageHandler(window, message, wParam, lParam) : ::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT Win32HostWindow::messageHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SHOWWINDOW:
      // However the window came to be shown, the fallback is no longer needed.
      if (wParam == TRUE) ::KillTimer(window, kShowFallbackTimerId);
      break;
    case WM_TIMER:
      if (wParam == kShowFallbackTimerId) {
        ::KillTimer(window, kShowFallbackTimerId);
        if (!::IsWindowVisible(window)) show();
        return 0;
      }
      break;
    case kShowNowMessage:
      show();
      return 0;
    case WM_POWERBROADCAST:
      if (const auto method = powerBroadcastMethod(wParam)) sendDesktopPowerEvent(messenger_, *method);
      break;
    case WM_COPYDATA:
      // A later start's arguments (a "kindelvar:" link) go on to the application.
      if (const auto args = forwardedArguments(reinterpret_cast<const COPYDATASTRUCT*>(lParam))) {
        instanceChannel_.invokeMethod("activate", EncodableValue(EncodableList(args->begin(), args->end())));
        return TRUE;
      }
      break;
    case WM_DESTROY:
      ::KillTimer(window, kShowFallbackTimerId);
      // The window is already being destroyed here, so the handle is dropped first and destroy()
      // releases the channel and the geometry without calling DestroyWindow again.
      window_ = nullptr;
      destroy();
      if (quitOnClose_) ::PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // lParam holds the rectangle the system suggests for the new DPI.
      const auto* r = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      updateTheme(window);
      return 0;
    case WM_NCCALCSIZE:
      // Returning 0 with the rectangle untouched makes the whole window client area, which removes
      // the frame. A maximised window reaches past the monitor's edges, so its client area is set
      // to the work area instead.
      if (wParam == TRUE && isWindows7()) {
        if (::IsZoomed(window)) {
          MONITORINFO info{};
          info.cbSize = sizeof(info);
          if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info))
            reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] = info.rcWork;
        }
        return 0;
      }
      break;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace kq::win32
