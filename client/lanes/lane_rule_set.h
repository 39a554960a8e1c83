#pragma once
// The lane rule set service: keeps the core's "lane-dl" rule set on what the current lanes
// document asks for, a published rule set (downloaded, verified and stored by its digest) or the
// document's own short rule list handed over inline. It remembers per data scope what is desired,
// what the core applied and the last rule set it confirmed ("ref.json"), falls back to that one or
// to the inline rules at connect, follows the core's status after each reload, damps a panel that
// withdraws and re-announces a set too often, and reports outcomes as lane reasons and telemetry.
//
// Its chain, record, scope, downloads and status poll are the shared lane artefact service's; the
// flap hold comes back through the chain.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"
#include "client/lanes/lane_artefact_service.h"
#include "client/lanes/lane_artifact_slot.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_core_support.h"
#include "client/lanes/lane_rule_set_flap.h"
#include "client/lanes/lane_rule_set_rules.h"
#include "client/lanes/lane_rule_set_state.h"
#include "client/lanes/lane_rules_digest.h"
#include "client/lanes/rule_set_status.h"
#include "client/routing/lane_types.h"

namespace kq {

class EntryLanes;

// The configuration's "lane-dl" record of a plan.
LaneRuleSetSource laneRuleSetSource(const LaneRuleSetPlan& plan);
// [{"domain", "match_kind", "ports"}, ...]: the inline reload's text and the plan's rules.
nlohmann::ordered_json laneDownloadRulesJson(const std::vector<LaneDownloadRule>& rules);

// Query answers that carried a valid lane-rules header and those that did not.
struct LaneHeaderCounts {
  std::uint64_t seen = 0;
  std::uint64_t missing = 0;
};

struct LaneRuleSetSession {
  std::int64_t number = 0;
  std::chrono::system_clock::time_point startedAt;
  LaneArtifactSlot slot;
  LaneRuleSetPlan plan;
  bool notDeclared = false;
};

extern template class LaneArtefactService<LaneRuleSetState, LaneRuleSetSession, LaneRulesSource>;

class LaneRuleSet final : public LaneArtefactService<LaneRuleSetState, LaneRuleSetSession, LaneRulesSource> {
 public:
  struct Parts {
    Clock* clock = nullptr;
    LaneArtifactStore::DirectoryProvider directory;
    EntryLanes* reasons = nullptr;
    LaneArtefactTelemetry telemetry;
    std::function<bool()> enabled;  // the entry-lanes capability
    RandomSource random;            // the header-triggered download's jitter; none: no wait
    // The IP set's fields of the daily summary; unset: none.
    std::function<nlohmann::ordered_json()> ipSummary;
    // The process-wide counts of query answers with and without the lane-rules header; unset: none.
    std::function<LaneHeaderCounts()> headerCounts = {};
  };

  // The production parts: system clock, the application support directory, the process-wide lane
  // reasons, a random source; capability, telemetry and fetcher set by the wiring.
  LaneRuleSet();
  explicit LaneRuleSet(Parts parts);
  static LaneRuleSet& instance();

  void setIpSummary(std::function<nlohmann::ordered_json()> summary) { ipSummary_ = std::move(summary); }

  // What the next configuration declares as "lane-dl": the desired file when stored, else a
  // recent last known good file, else the inline rules (also when anything in it fails).
  QCoro::Task<LaneRuleSetPlan> connectPlan(LaneRuleSetCapability capability, std::vector<LaneDownloadRule> rules,
                                           std::optional<std::string> scopeKey);
  // After the core started with `plan`: records what it runs and brings it to the target.
  QCoro::Task<void> beginSession(LaneArtifactSlot slot, LaneRuleSetPlan plan);
  // Whether the scope's record desires exactly this published rule set; false without the
  // capability or when the record cannot be read.
  QCoro::Task<bool> isDesired(LaneRuleSetDescriptor descriptor);

  static std::string downloadPath(const LaneRuleSetDescriptor& descriptor);
  // Records "lane_rule_set_unsupported" with {"reason"} and reports the anomaly "unsupported".
  void recordUnsupported(const std::string& reason);

 private:
  QCoro::Task<void> applyPoolUpdate(EntryLanesPlan plan) override;
  QCoro::Task<void> reconcile() override;
  QCoro::Task<void> pollTick(std::shared_ptr<Poll> poll) override;
  void scheduleDownload() override;
  void recordRestored() override;
  void forgetScope() override;
  QCoro::Task<void> adoptHeld(LaneRuleSetDescriptor descriptor);
  QCoro::Task<bool> evaluateStatus(std::shared_ptr<Poll> poll, RuleSetStatus status);
  QCoro::Task<void> markApplied(LaneRulesSource target, RuleSetStatus status, std::shared_ptr<LaneRuleSetSession> session);
  QCoro::Task<void> download(LaneRuleSetRef ref);
  QCoro::Task<void> sweep(std::optional<RuleSetStatus> status);
  QCoro::Task<bool> artefactIntact(const LaneRuleSetRef& ref, bool withExpectedSize);

  LaneRulesSource effectiveTarget() const;
  std::int64_t engineMin(const LaneRuleSetRef& ref) const;
  void startDownload(const LaneRuleSetRef& ref);
  void recordDownloadFailure(const LaneRuleSetRef& ref, const std::string& code, const std::optional<std::string>& detail);
  void handleReloadResult(const std::shared_ptr<LaneRuleSetSession>& session, const LaneRulesSource& target,
                          std::optional<std::int64_t> code);
  void recordFailure(const std::shared_ptr<LaneRuleSetSession>& session, const LaneRulesSource& target,
                     const std::string& code);
  void recordDeferred(const LaneRulesSource& target, const std::string& code);
  void reportTimeout(const LaneRulesSource& target, const RuleSetStatus& status);
  void recordGenConflict(const LaneRuleSetRef& desired, const LaneRuleSetDescriptor& announced);
  void recordFlap(const LaneRuleSetDescriptor& descriptor);
  void checkStale();
  void reportDaily();
  nlohmann::ordered_json appliedFields() const;

  RandomSource random_;
  std::function<nlohmann::ordered_json()> ipSummary_;
  std::function<LaneHeaderCounts()> headerCounts_;
  LaneHeaderCounts headerMarks_;  // the counts at the last daily step
  std::optional<LaneRuleSetCapability> capabilities_;
  std::map<std::string, LaneRuleSetDescriptor> descriptors_;
  std::optional<std::chrono::system_clock::time_point> staleSince_;
  bool staleReported_ = false;
  bool headerTriggered_ = false;
  LaneRuleSetFlapHold flapHold_;
  LaneGenConflictCap genConflicts_;
};

// The connect's "lane-dl" plan: none without the core's rule-set capability (reason
// "capability") or without its four rule-set functions ("symbols"), both recorded and reported;
// else the service's plan over the dedicated lane's rules.
QCoro::Task<std::optional<LaneRuleSetPlan>> planLaneRuleSet(LaneRuleSet& service, nlohmann::ordered_json capabilities,
                                                            std::vector<LaneDownloadRule> rules, bool functionsBound,
                                                            std::optional<std::string> scopeKey);

}  // namespace kq
