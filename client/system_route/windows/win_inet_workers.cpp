/*
 * Runs each blocking WinInet call as a job on a named worker and suspends the caller until it
 * ends. The plain wrappers let exceptions through unchanged; the two at the end build on them and
 * turn a failure into this layer's write exception or into text. The jobs hold their own copies of
 * the arguments and a shared reference to the operations, so they do not depend on the caller's
 * objects.
 */
#include "client/system_route/windows/win_inet_workers.h"

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/route_exceptions.h"

namespace kq {

QCoro::Task<bool> writeAndNotifyOnWorker(WinInetOperationsPtr ops, WinInetProxyRecord record) {
  auto work = [ops, record]() -> bool {
    // This call stays outside the try: a failed write must reach the caller, and no notice may go
    // out for settings that were not written.
    ops->writePerConnectionOptions(record);
    try {
      ops->notifySettingsChanged();
      return true;
    } catch (...) {
      // The settings are already stored here, so a failed notice is reported as false and not as a
      // failed write.
      return false;
    }
  };
  co_return co_await runOnWorker(std::move(work), "wininet-write");
}

QCoro::Task<void> notifyOnWorker(WinInetOperationsPtr ops) {
  auto work = [ops] { ops->notifySettingsChanged(); };
  co_await runOnWorker(std::move(work), "wininet-notify");
}

QCoro::Task<WinInetProxyRecord> readOnWorker(WinInetOperationsPtr ops, std::optional<std::string> connection) {
  auto work = [ops, connection] { return ops->readPerConnectionOptions(connection); };
  co_return co_await runOnWorker(std::move(work), "wininet-read");
}

QCoro::Task<std::vector<std::string>> enumerateRasOnWorker(WinInetOperationsPtr ops) {
  auto work = [ops] { return ops->enumerateRasEntries(); };
  co_return co_await runOnWorker(std::move(work), "wininet-ras");
}

QCoro::Task<bool> writeWinInetRecord(WinInetOperationsPtr ops, WinInetProxyRecord record) {
  std::exception_ptr failure;
  bool notified = false;
  try {
    notified = co_await writeAndNotifyOnWorker(std::move(ops), std::move(record));
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed notice never gets here as an exception, having already become false.
  if (failure) throw WindowsWinInetWriteException(describeWinInetFailure(failure));
  co_return notified;
}

QCoro::Task<std::optional<std::string>> notifyWinInetSafely(WinInetOperationsPtr ops) {
  std::exception_ptr failure;
  try {
    co_await notifyOnWorker(std::move(ops));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return describeWinInetFailure(failure);
  co_return std::nullopt;
}

}  // namespace kq
