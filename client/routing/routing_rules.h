#pragma once
// The user's rule subscriptions as the root shell starts and re-scopes them. The rule
// subscriptions service replaces the default below, which answers that they are not available yet.
// (The airport's routing-rules pack is the store in client/routing/rules/.)
#include <cstdint>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

class RuleSubscriptions {
 public:
  virtual ~RuleSubscriptions() = default;
  virtual QCoro::Task<void> ensureLoaded() = 0;
  virtual QCoro::Task<void> refresh() = 0;
  virtual void resetForAirport(std::string airportId, std::int64_t loginGeneration) = 0;
  // The airport's service answered a rule-subscription refresh as one that has none.
  virtual bool unsupportedFor(const std::string& airportId) const {
    (void)airportId;
    return false;
  }
};

class UnavailableRuleSubscriptions : public RuleSubscriptions {
 public:
  static constexpr const char* kText = "Rule subscriptions are not available yet in this build";
  QCoro::Task<void> ensureLoaded() override { throw UnimplementedError(kText); co_return; }
  QCoro::Task<void> refresh() override { throw UnimplementedError(kText); co_return; }
  void resetForAirport(std::string, std::int64_t) override {}
};

}  // namespace kq
