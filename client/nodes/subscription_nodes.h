#pragma once
// What the root shell asks of the subscription service: the cached or fresh node list, a forced
// fetch, the cache reset and the stream of subscription version changes. SubscriptionService is the
// real one; tests of the shell give their own.
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/observable.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/nodes/model/server_node.h"

namespace kq {

struct FastLoadResult {
  std::optional<std::vector<ServerNode>> nodes;
  bool expired = false;  // the nodes came from a cache that has expired
};

class SubscriptionNodes {
 public:
  virtual ~SubscriptionNodes() = default;
  virtual QCoro::Task<FastLoadResult> fastLoad() = 0;
  virtual QCoro::Task<std::vector<ServerNode>> fetchNodes(bool force) = 0;
  // `retainVersion` keeps the last subscription version; `clearSnapshot` also deletes the stored
  // node snapshot.
  virtual QCoro::Task<void> clearCache(bool retainVersion, bool clearSnapshot) = 0;
  // Called on every change of the subscription version.
  [[nodiscard]] virtual Subscription onVersionChanged(std::function<void()> listener) = 0;
};

// For compositions without a panel: nothing to load.
class UnavailableSubscriptionNodes : public SubscriptionNodes {
 public:
  static constexpr const char* kText = "Subscriptions are not available in this composition";
  QCoro::Task<FastLoadResult> fastLoad() override { throw UnimplementedError(kText); co_return {}; }
  QCoro::Task<std::vector<ServerNode>> fetchNodes(bool) override { throw UnimplementedError(kText); co_return {}; }
  QCoro::Task<void> clearCache(bool, bool) override { co_return; }
  Subscription onVersionChanged(std::function<void()>) override { return {}; }
};

}  // namespace kq
