#pragma once
// The lane-rules reapply scheduler of a lane split session: when the entry pool publishes download
// rules other than those in force, the routing hot reload takes them as its candidate, spaced by a
// back-off of 10 s doubling to 60 s; a candidate the core refused waits until a forced reload moves
// the generation on or other rules arrive. It fills the connection service's reload hooks and
// records the outcomes as lane reasons. UI thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/lanes/lane_rules_digest.h"
#include "client/routing/lane_rules_candidate.h"

namespace kq {

class EntryLanes;
class EntryPool;
class MirdCore;

class LaneRulesScheduler final : public LaneRulesReapplyScheduler {
 public:
  static constexpr std::chrono::seconds kFirstBackoff{10};
  static constexpr std::chrono::seconds kMaxBackoff{60};

  LaneRulesScheduler(MirdCore& mird, EntryPool& pool, EntryLanes& lanes);
  LaneRulesScheduler(const LaneRulesScheduler&) = delete;
  LaneRulesScheduler& operator=(const LaneRulesScheduler&) = delete;

  // Points the connection service's reload hooks at this scheduler and re-checks on every lanes
  // plan the entry pool publishes.
  void install();
  // Re-evaluates: asks for a routing reload when new rules are due, else waits out the back-off.
  void tick();
  // Forgets timer, failure, applied generation and attempts; the request generation stays.
  void reset();
  // The lanes plan whose rules should replace the plan's, or none.
  std::optional<EntryLanesPlan> dueLanesPlan(const std::optional<LaneSplitPlan>& plan) const;
  int attempts() const { return attempts_; }

  // LaneRulesReapplyScheduler
  std::optional<LaneSplitPlan> currentPlan() const override;
  std::optional<LaneRulesStatus> pendingLaneRules(const std::optional<LaneSplitPlan>& plan) const override;
  bool due() const override { return timerFired_; }
  void setDue(bool due) override { timerFired_ = due; }
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::milliseconds remainingBackoff(std::chrono::steady_clock::time_point now) const override;
  std::chrono::milliseconds currentBackoff() const override;
  void recordAttempt(std::chrono::steady_clock::time_point now) override { lastAttemptAt_ = now; }
  void armRetryTimer(std::chrono::milliseconds delay) override;
  std::uint64_t generation() const override { return requestGeneration_; }

 private:
  bool reloadDue() const;
  nlohmann::ordered_json summary(const std::optional<std::string>& reason, const std::optional<std::string>& code) const;
  void record(const std::string& code, const nlohmann::ordered_json& extras) const;
  void noteApplied(std::uint64_t generation, bool candidateTaken);
  void noteFailure(const std::string& detail, const std::string& reasonWord);
  void defer(const std::string& reasonWord);

  MirdCore& mird_;
  EntryPool& pool_;
  EntryLanes& lanes_;
  std::uint64_t requestGeneration_ = 0;
  std::optional<std::uint64_t> lastAppliedGeneration_;
  std::optional<std::pair<std::string, std::uint64_t>> lastFailure_;  // digest, generation
  std::optional<std::chrono::steady_clock::time_point> lastAttemptAt_;
  TimerHandle timer_;
  bool timerFired_ = false;
  int attempts_ = 0;
  std::optional<LaneRulesCandidate> lastRequest_;  // the candidate the running reload took
  Subscription lanePlans_;
};

}  // namespace kq
