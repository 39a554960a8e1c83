#pragma once
// What the root shell asks of the subscription service: the cached or fresh node list, a forced
// fetch, the cache reset and the stream of subscription version changes. The real service
// replaces the default below, which answers that subscriptions are not available yet.
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/observable.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/nodes/server_node.h"

namespace kq {

struct FastLoadResult {
  std::optional<std::vector<ServerNode>> nodes;
  bool expired = false;  // the nodes came from a cache that has expired
};

class SubscriptionService {
 public:
  virtual ~SubscriptionService() = default;
  virtual QCoro::Task<FastLoadResult> fastLoad() = 0;
  virtual QCoro::Task<std::vector<ServerNode>> fetchNodes(bool force) = 0;
  virtual QCoro::Task<void> clearCache(bool keepSubscriptionUrl) = 0;
  // Called on every change of the subscription version.
  [[nodiscard]] virtual Subscription onVersionChanged(std::function<void()> listener) = 0;

  // The process-wide service.
  static SubscriptionService& instance();
};

class UnavailableSubscriptionService : public SubscriptionService {
 public:
  static constexpr const char* kText = "Subscriptions are not available yet in this build";
  QCoro::Task<FastLoadResult> fastLoad() override { throw UnimplementedError(kText); co_return {}; }
  QCoro::Task<std::vector<ServerNode>> fetchNodes(bool) override { throw UnimplementedError(kText); co_return {}; }
  QCoro::Task<void> clearCache(bool) override { co_return; }
  Subscription onVersionChanged(std::function<void()>) override { return {}; }
};

inline SubscriptionService& SubscriptionService::instance() {
  static UnavailableSubscriptionService service;
  return service;
}

}  // namespace kq
