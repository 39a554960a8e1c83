#pragma once
// The Windows form of the egress journal's private file layer (EgressPrivateFiles), straight on the
// Win32 file API: a protected DACL for the current user and LocalSystem only, no reparse point
// followed anywhere (FILE_FLAG_OPEN_REPARSE_POINT, attribute checks on every folder of the path),
// the folder chain opened without FILE_SHARE_DELETE while an operation runs, LockFileEx on the
// sibling ".lock" file, write-through moves. kernel32 and advapi32 are opened from the system
// folder and each function is bound by name on first use.
#include <chrono>
#include <functional>
#include <memory>

#include "client/system_route/egress/private_file_layer.h"

namespace kq::win32 {

// Blocks the worker thread; the lock and install retries wait through it (default: Sleep).
using EgressRetrySleep = std::function<void(std::chrono::milliseconds)>;

std::unique_ptr<EgressPrivateFiles> makeWin32EgressPrivateFiles(EgressRetrySleep sleep = {});

}  // namespace kq::win32
