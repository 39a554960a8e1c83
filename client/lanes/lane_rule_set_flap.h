#pragma once
// Two guards of the rule set service against a panel that keeps changing its mind: the flap hold
// parks a rule set that was withdrawn and re-admitted too often for 60 s, and the generation
// conflict cap lets at most three conflicts of a UTC day be reported. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/foundation/async/clock.h"
#include "client/lanes/lane_descriptors.h"

namespace kq {

class LaneRuleSetFlapHold {
 public:
  using Readmit = std::function<void(const LaneRuleSetDescriptor& descriptor)>;
  LaneRuleSetFlapHold(Clock& clock, Readmit readmit) : clock_(clock), readmit_(std::move(readmit)) {}

  // Parks the descriptor; a hold during the wait only replaces it, the first hold's 60 s stand.
  void hold(const LaneRuleSetDescriptor& descriptor);
  void cancel();
  const std::optional<LaneRuleSetDescriptor>& held() const { return held_; }

 private:
  Clock& clock_;
  Readmit readmit_;
  std::optional<LaneRuleSetDescriptor> held_;
  TimerHandle timer_;
};

class LaneGenConflictCap {
 public:
  explicit LaneGenConflictCap(Clock& clock) : clock_(clock) {}
  // True for the first three calls of each UTC day.
  bool admit();

 private:
  Clock& clock_;
  std::string day_;
  int count_ = 0;
};

}  // namespace kq
