#pragma once
// The service control manager calls of advapi32 and GetLastError of kernel32, bound by name from
// the system folder once per process: whether the Wintun driver's service is registered.
#include <windows.h>
#include <winsvc.h>

namespace kq::win32 {

struct ServiceManagerApi {
  using OpenSCManagerWFn = SC_HANDLE(WINAPI*)(LPCWSTR machine, LPCWSTR database, DWORD access);
  using OpenServiceWFn = SC_HANDLE(WINAPI*)(SC_HANDLE manager, LPCWSTR name, DWORD access);
  using CloseServiceHandleFn = BOOL(WINAPI*)(SC_HANDLE handle);
  using GetLastErrorFn = DWORD(WINAPI*)();

  OpenSCManagerWFn openSCManager = nullptr;
  OpenServiceWFn openService = nullptr;
  CloseServiceHandleFn closeServiceHandle = nullptr;
  GetLastErrorFn getLastError = nullptr;

  // The process's bindings, made on the first call; null when any function is missing.
  static const ServiceManagerApi* bind();
};

}  // namespace kq::win32
