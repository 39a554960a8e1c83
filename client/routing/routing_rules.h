#pragma once
// The routing-rules pack as the root shell drives it: load once, refresh (force joins a fetch in
// progress for the same scope), and move to another airport's scope. The rule packs service
// replaces the default below, which answers that the packs are not available yet.
#include <cstdint>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

class RoutingRules {
 public:
  virtual ~RoutingRules() = default;
  virtual QCoro::Task<void> ensureLoaded() = 0;
  virtual QCoro::Task<void> startPeriodicRefresh(bool force) = 0;  // the pack's refresh(force)
  virtual void resetForAirport(std::string airportId, std::int64_t loginGeneration) = 0;  // resetScope
};

class UnavailableRoutingRules : public RoutingRules {
 public:
  static constexpr const char* kText = "Routing rule packs are not available yet in this build";
  QCoro::Task<void> ensureLoaded() override { throw UnimplementedError(kText); co_return; }
  QCoro::Task<void> startPeriodicRefresh(bool) override { throw UnimplementedError(kText); co_return; }
  void resetForAirport(std::string, std::int64_t) override {}
};

// The user's rule subscriptions, as the shell starts and re-scopes them.
class RuleSubscriptions {
 public:
  virtual ~RuleSubscriptions() = default;
  virtual QCoro::Task<void> ensureLoaded() = 0;
  virtual QCoro::Task<void> refresh() = 0;
  virtual void resetForAirport(std::string airportId, std::int64_t loginGeneration) = 0;
};

class UnavailableRuleSubscriptions : public RuleSubscriptions {
 public:
  static constexpr const char* kText = "Rule subscriptions are not available yet in this build";
  QCoro::Task<void> ensureLoaded() override { throw UnimplementedError(kText); co_return; }
  QCoro::Task<void> refresh() override { throw UnimplementedError(kText); co_return; }
  void resetForAirport(std::string, std::int64_t) override {}
};

}  // namespace kq
