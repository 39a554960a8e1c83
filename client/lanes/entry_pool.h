#pragma once
// What the shell asks of the entry pool: the start-up load with its announcement subscriptions,
// the scope flag, and the foreground monitoring that follows the window. The real entry pool
// replaces the default below, which has no pool and says so.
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
};

inline EntryPool& EntryPool::instance() {
  static UnavailableEntryPool pool;
  return pool;
}

}  // namespace kq
