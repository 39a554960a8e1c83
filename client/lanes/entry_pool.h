#pragma once
// What the shell asks of the entry pool: the start-up load with its announcement subscriptions,
// the scope flag, the foreground monitoring that follows the window, and the connection flag with
// the connect preflight around an automatic connect. The real entry pool replaces the default
// below, which has no pool and says so.
#include <qcoro/qcorotask.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

class EntryPool {
 public:
  virtual ~EntryPool() = default;
  // False while the entry pool is not part of the build.
  virtual bool available() const { return true; }
  // Subscribes to the entry-pool-version (and, with the lanes capability, lane-rules)
  // announcements once, then loads the pool.
  virtual QCoro::Task<void> attachAnnouncementsAndLoad() = 0;
  virtual void setScope(bool scoped) = 0;
  // Foreground monitoring: the periodic refresh and an immediate one; stopTimers pauses it.
  virtual void onForeground() = 0;
  virtual void stopTimers() = 0;
  // The machine's network changed: in-flight refresh state is dropped and, while the foreground
  // monitoring runs, one refresh follows a burst of changes.
  virtual void onNetworkChange() = 0;
  // The connection flag: whether a connection is active or being made. A changed value bumps the
  // pool's generation and drops its in-flight refresh and cached page.
  virtual void setConnectionActive(bool active) = 0;
  // Before a connect: hands `skip` to the connection flag; unless skipped, refreshes the pool
  // within 3 s. True when the pool was updated or is still suitable; errors are logged and false.
  virtual QCoro::Task<bool> connectPreflight(bool skip) = 0;
  // Sign-out: the monitors stop and everything the pool knew of the account goes, in memory and
  // its stored snapshot; a failure is logged, never raised.
  virtual QCoro::Task<void> clearForSignOut() = 0;

  // The process-wide pool.
  static EntryPool& instance();
};

class UnavailableEntryPool : public EntryPool {
 public:
  static constexpr const char* kText = "Entry pools are not available yet in this build";
  bool available() const override { return false; }
  QCoro::Task<void> attachAnnouncementsAndLoad() override { throw UnimplementedError(kText); co_return; }
  void setScope(bool) override {}
  void onForeground() override {}
  void stopTimers() override {}
  void onNetworkChange() override {}
  void setConnectionActive(bool) override {}
  // No pool to refresh, so never an updated one.
  QCoro::Task<bool> connectPreflight(bool) override { co_return false; }
  // No pool: nothing of an account to clear.
  QCoro::Task<void> clearForSignOut() override { co_return; }
};

inline EntryPool& EntryPool::instance() {
  static UnavailableEntryPool pool;
  return pool;
}

}  // namespace kq
