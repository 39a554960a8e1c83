#pragma once
// Whether the core can route by rules while TUN carries the traffic. The answer is read from the
// core's capability map and held for a freshness period; callers during a read join it, and a
// failed read keeps the previous answer. Rule mode stays blocked under TUN until a read said yes.
// UI thread only.
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/single_flight.h"

namespace kq {

class TunRuleRoutingProbe {
 public:
  static constexpr std::chrono::seconds kFreshness{15};
  // Asks the core (a fresh capability read) and gives "tun_rule_routing_supported"; throws when
  // the core cannot answer.
  using ProbeAction = std::function<QCoro::Task<bool>()>;
  using Logger = std::function<void(const std::string&)>;

  TunRuleRoutingProbe(ProbeAction probe, std::function<void()> onChanged, Logger log, Clock& clock,
                      std::chrono::milliseconds freshness = kFreshness);

  // No read has completed yet, or the last one is at least the freshness period old, and none runs.
  bool stale() const;
  bool running() const { return flight_.running(); }
  bool lastValue() const { return *value_; }
  // Joins the running read, else starts one.
  QCoro::Task<void> refresh();

  // Every tunnel state event starts a read unless one runs.
  void listenTo(ObservableValue<bool>& tunnelConnected);
  void cancelSubscription() { subscription_.reset(); }

 private:
  static QCoro::Task<void> probeOnce(ProbeAction probe, std::shared_ptr<bool> value,
                                     std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> completed,
                                     std::function<void()> onChanged, Logger log, Clock* clock);

  ProbeAction probe_;
  std::function<void()> onChanged_;
  Logger log_;
  Clock& clock_;
  std::chrono::milliseconds freshness_;
  std::shared_ptr<bool> value_ = std::make_shared<bool>(false);
  std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> completedAt_ =
      std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  SingleFlightTask<void> flight_;
  Subscription subscription_;
};

}  // namespace kq
