#pragma once
// What the start-up asks of the user's own subscriptions: the first load, the load that waits for
// the secure store to be unlocked, and the background merge-restore. The real service replaces
// the default below, which loads nothing and says that the service is not available.
#include <qcoro/qcorotask.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

class UserSubscriptionService {
 public:
  virtual ~UserSubscriptionService() = default;
  // False while the service is not part of the build; the start-up then skips its steps.
  virtual bool available() const { return true; }
  // Fails with the secure store's locked or adoption-deferred error when it cannot load yet.
  virtual QCoro::Task<void> init() = 0;
  // Waits for the unlock (and a deferred adoption) and loads; for a start whose init was put off.
  virtual QCoro::Task<void> initAfterUnlock() = 0;
  virtual QCoro::Task<void> backgroundMergeRestore() = 0;
};

class UnavailableUserSubscriptionService : public UserSubscriptionService {
 public:
  static constexpr const char* kText = "User subscriptions are not available yet in this build";
  bool available() const override { return false; }
  QCoro::Task<void> init() override { throw UnimplementedError(kText); co_return; }
  QCoro::Task<void> initAfterUnlock() override { throw UnimplementedError(kText); co_return; }
  QCoro::Task<void> backgroundMergeRestore() override { co_return; }
};

}  // namespace kq
