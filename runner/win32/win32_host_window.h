#pragma once
// The runner's top-level window on Windows: window class "PLOMTAR_RUNNER_WIN32_WINDOW", created
// hidden and scaled for its monitor's DPI, the show fallback, the title-bar theme, the Windows 7
// frameless frame, sleep and wake, the geometry channel, and the arguments of later starts.
#include <windows.h>

#include <memory>
#include <string>

#include "runner/embedding/binary_messenger.h"
#include "runner/embedding/method_channel.h"
#include "runner/win32/win32_window_geometry.h"

namespace kq::win32 {

class Win32HostWindow {
 public:
  explicit Win32HostWindow(BinaryMessenger& messenger);
  ~Win32HostWindow();
  Win32HostWindow(const Win32HostWindow&) = delete;
  Win32HostWindow& operator=(const Win32HostWindow&) = delete;

  // Origin and size in logical pixels; false when the window cannot be created.
  bool create(const std::wstring& title, POINT origin, SIZE size);
  bool show();
  void destroy();
  HWND handle() const { return window_; }
  void setQuitOnClose(bool quit) { quitOnClose_ = quit; }

 private:
  static LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT messageHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void onCreated();

  BinaryMessenger& messenger_;
  HWND window_ = nullptr;
  bool quitOnClose_ = false;
  std::unique_ptr<Win32WindowGeometry> geometry_;
  std::unique_ptr<MethodChannel> geometryChannel_;
  MethodChannel instanceChannel_;
};

bool isWindows7();

}  // namespace kq::win32
