#pragma once
// The WinInet seam as the UI thread reaches it: each operation on a short-lived worker of its own,
// awaited, its failure coming back unchanged or as the layer's write failure.
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/system_route/windows/win_inet_operations.h"

namespace kq {

// Each on a worker of its own, awaited on the UI thread.
// Write, then notify: false when only the notice failed; a failed write throws it unchanged.
QCoro::Task<bool> writeAndNotifyOnWorker(WinInetOperationsPtr ops, WinInetProxyRecord record);
QCoro::Task<void> notifyOnWorker(WinInetOperationsPtr ops);
QCoro::Task<WinInetProxyRecord> readOnWorker(WinInetOperationsPtr ops, std::optional<std::string> connection);
QCoro::Task<std::vector<std::string>> enumerateRasOnWorker(WinInetOperationsPtr ops);

// writeAndNotifyOnWorker with any failure as WindowsWinInetWriteException(describeWinInetFailure).
QCoro::Task<bool> writeWinInetRecord(WinInetOperationsPtr ops, WinInetProxyRecord record);
// None on success, else the failure's description.
QCoro::Task<std::optional<std::string>> notifyWinInetSafely(WinInetOperationsPtr ops);

}  // namespace kq
