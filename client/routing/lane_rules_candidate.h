#pragma once
// The lane rules candidate of a routing hot reload: new lane rules published while a tunnel runs
// become a candidate plan, honouring the re-apply scheduler's back-off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/routing/lane_types.h"

namespace kq {

// The published lane rules status the scheduler reports.
struct LaneRulesStatus {
  std::string digest;
  std::vector<LaneDownloadRule> downloadRules;
  bool ready = false;
};

// What the candidate step needs of the lane rules re-apply scheduler (entry lanes subsystem).
class LaneRulesReapplyScheduler {
 public:
  virtual ~LaneRulesReapplyScheduler() = default;
  // The running connection's plan; none when not connected or routing updates are deferred.
  virtual std::optional<LaneSplitPlan> currentPlan() const = 0;
  // The published status when it differs from the plan's rules and was not applied yet, else none.
  virtual std::optional<LaneRulesStatus> pendingLaneRules(const std::optional<LaneSplitPlan>& plan) const = 0;
  virtual bool due() const = 0;
  virtual void setDue(bool due) = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::milliseconds remainingBackoff(std::chrono::steady_clock::time_point now) const = 0;
  virtual std::chrono::milliseconds currentBackoff() const = 0;
  virtual void recordAttempt(std::chrono::steady_clock::time_point now) = 0;
  virtual void armRetryTimer(std::chrono::milliseconds delay) = 0;
  virtual std::uint64_t generation() const = 0;
};

struct LaneRulesCandidate {
  LaneSplitPlan plan;
  std::string digest;
  LaneSplitPlan previousPlan;
  std::uint64_t generation = 0;
};

// A candidate plan for the hot reload, or none (nothing pending, or still backing off: the retry
// timer is armed for the rest of the back-off).
std::optional<LaneRulesCandidate> prepareHotReloadCandidate(LaneRulesReapplyScheduler& scheduler, bool regexSupported);

}  // namespace kq
