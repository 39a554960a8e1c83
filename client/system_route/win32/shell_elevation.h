#pragma once
// The shell32 calls of the elevation: IsUserAnAdmin, ShellExecuteW (the "runas" restart) and
// CommandLineToArgvW (this process's arguments, split as the run-time splits them, for the
// restart), bound by name from the system folder once per process.
#include <windows.h>

namespace kq::win32 {

struct ShellElevation {
  using IsUserAnAdminFn = BOOL(WINAPI*)();
  using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                             LPCWSTR directory, INT show);
  using CommandLineToArgvWFn = LPWSTR*(WINAPI*)(LPCWSTR commandLine, int* count);

  IsUserAnAdminFn isUserAnAdmin = nullptr;
  ShellExecuteWFn shellExecute = nullptr;
  CommandLineToArgvWFn commandLineToArgv = nullptr;

  // The process's bindings, made on the first call. Each function is null when it is missing, so
  // one absent call fails only what needs it (no IsUserAnAdmin reads as no administrator).
  static const ShellElevation& bind();
};

}  // namespace kq::win32
