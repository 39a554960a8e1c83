#pragma once
// The Windows registry and WinInet seams of the system proxy, backed by advapi32, wininet,
// rasapi32 and user32 from the system folder.
#include <memory>

#include "client/system_route/windows/win_inet_operations.h"
#include "client/system_route/windows/windows_registry.h"

namespace kq {

std::shared_ptr<WindowsRegistry> makeWin32WindowsRegistry();
WinInetOperationsPtr makeWin32WinInetOperations();

}  // namespace kq
