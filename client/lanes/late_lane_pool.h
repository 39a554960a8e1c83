#pragma once
// A connect made before the panel published a lane rule set runs without a dedicated lane. When
// such a rule set arrives while the session runs, a hot reload cannot add the lane (it needs a new
// outbound and new routing at once), so the pool reconnects the session to the same node once the
// rule set service holds that rule set as desired and a split can be planned. A plan that meets a
// settling connection is held and examined again when it settles; one reconnect per plan key.
// UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/enums/connection_enums.h"
#include "client/lanes/lane_rules_digest.h"

namespace kq {

// The plan's scope key, its snapshot version and its rule set (generation ":" raw digest), each on
// a line of its own; the plan carries a rule set.
std::string lateLaneKey(const EntryLanesPlan& plan);

struct LateLanePoolSetup {
  std::string owner;       // names the owner in log lines
  Clock* clock = nullptr;  // default Clock::system()
  std::function<LateLanePoolConnection()> connectionState;
  std::function<std::optional<std::string>()> scopeKey;
  // Whether the rule set service holds the descriptor as its desired rule set.
  std::function<QCoro::Task<bool>(LaneRuleSetDescriptor descriptor)> isDesired;
  // Whether a reconnect of the running session with this plan would run a lane split.
  std::function<QCoro::Task<bool>(EntryLanesPlan plan)> planCheck;
  // Starts the reconnect; false when it cannot start.
  std::function<bool()> reconnect;
  std::function<void(const std::string& line)> log;  // default appLog
};

class LateLanePool {
 public:
  explicit LateLanePool(LateLanePoolSetup setup);
  LateLanePool(const LateLanePool&) = delete;
  LateLanePool& operator=(const LateLanePool&) = delete;

  // Every lanes plan of the entry pool's stream; one without a snapshot changes nothing.
  void onLanesPlan(const EntryLanesPlan& plan);
  // The connection settled (lifecycle lock released, fail-closed cleared): a held plan is examined
  // again, once, in a later turn.
  void scheduleRecheck();
  // A user disconnect: the held plan goes and any check started before it does nothing.
  void reset();
  bool isEligible(const EntryLanesPlan& plan);
  QCoro::Task<void> check(EntryLanesPlan plan, std::int64_t generation);

  const std::optional<EntryLanesPlan>& heldPlan() const { return heldPlan_; }
  int reconnectCount() const { return reconnectCount_; }
  std::int64_t generation() const { return generation_; }

 private:
  void log(const std::string& text) const;

  LateLanePoolSetup setup_;
  Clock& clock_;
  std::optional<EntryLanesPlan> heldPlan_;
  bool recheckScheduled_ = false;
  TimerHandle recheck_;
  std::int64_t generation_ = 0;
  std::optional<std::string> lastReconnectKey_;
  int reconnectCount_ = 0;
};

}  // namespace kq
