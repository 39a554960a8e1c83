#pragma once
// The lane rule set service: keeps the core's "lane-dl" rule set on what the current lanes
// document asks for, a published rule set (downloaded, verified and stored by its digest) or the
// document's own short rule list handed over inline. It remembers per data scope what is desired,
// what the core applied and the last rule set it confirmed ("ref.json"), falls back to that one or
// to the inline rules at connect, follows the core's status after each reload, damps a panel that
// withdraws and re-announces a set too often, and reports outcomes as lane reasons and telemetry.
//
// Every state change runs on one serial chain; downloads and the flap hold come back through it.
// UI thread only.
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
#include "client/foundation/async/serial_queue.h"
#include "client/lanes/lane_artefact_service.h"
#include "client/lanes/lane_artifact_slot.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_core_support.h"
#include "client/lanes/lane_download_retry.h"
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

struct LaneRuleSetSession {
  std::int64_t number = 0;
  std::chrono::system_clock::time_point startedAt;
  LaneArtifactSlot slot;
  LaneRuleSetPlan plan;
  bool notDeclared = false;
};

class LaneRuleSet {
 public:
  using Operation = std::function<QCoro::Task<void>()>;

  struct Parts {
    Clock* clock = nullptr;
    LaneArtifactStore::DirectoryProvider directory;
    EntryLanes* reasons = nullptr;
    LaneArtefactTelemetry telemetry;
    std::function<bool()> enabled;  // the entry-lanes capability
    RandomSource random;            // the header-triggered download's jitter; none: no wait
    // The IP set's fields of the daily summary; unset: none.
    std::function<nlohmann::ordered_json()> ipSummary;
  };

  // The production parts: system clock, the application support directory, the process-wide lane
  // reasons, a random source; capability, telemetry and fetcher set by the wiring.
  LaneRuleSet();
  explicit LaneRuleSet(Parts parts);
  ~LaneRuleSet();
  static LaneRuleSet& instance();
  LaneRuleSet(const LaneRuleSet&) = delete;
  LaneRuleSet& operator=(const LaneRuleSet&) = delete;

  // Runs `operation` after every earlier operation; never fails: an error is logged ("[LaneRuleSet]
  // task failed: <type>: <error>") and the chain goes on.
  QCoro::Task<void> runExclusive(Operation operation);

  void setFetcher(LaneArtifactFetcher fetcher) { fetcher_ = std::move(fetcher); }
  void setEnabled(std::function<bool()> enabled) { parts_.enabled = std::move(enabled); }
  void setTelemetry(LaneArtefactTelemetry telemetry) { parts_.telemetry = std::move(telemetry); }
  void setIpSummary(std::function<nlohmann::ordered_json()> summary) { parts_.ipSummary = std::move(summary); }
  bool isEnabled() const { return parts_.enabled && parts_.enabled(); }

  // A published lanes plan, queued on the chain.
  QCoro::Task<void> onPoolUpdate(EntryLanesPlan plan);
  // What the next configuration declares as "lane-dl": the desired file when stored, else a
  // recent last known good file, else the inline rules (also when anything in it fails).
  QCoro::Task<LaneRuleSetPlan> connectPlan(LaneRuleSetCapability capability, std::vector<LaneDownloadRule> rules,
                                           std::optional<std::string> scopeKey);
  // After the core started with `plan`: records what it runs and brings it to the target.
  QCoro::Task<void> beginSession(LaneArtifactSlot slot, LaneRuleSetPlan plan);
  // Brings the running core to the target (the connection's re-apply hook).
  QCoro::Task<void> reapply();
  // The connection dropped its lane artefacts: the pending poll ends and the session is forgotten.
  void clearPending();

  const std::optional<LaneRuleSetState>& state() const { return state_; }
  LaneArtifactStore& store() { return *store_; }

  static std::string downloadPath(const LaneRuleSetDescriptor& descriptor);
  // Records "lane_rule_set_unsupported" with {"reason"} and reports the anomaly "unsupported".
  void recordUnsupported(const std::string& reason);

 private:
  struct StatusPoll {
    std::shared_ptr<LaneRuleSetSession> session;
    LaneRulesSource target;
    std::chrono::system_clock::time_point started;
    TimerHandle timer;
    bool cancelled = false;
  };

  QCoro::Task<void> ensureLoaded();
  QCoro::Task<void> checkScope(std::optional<std::string> scopeKey);
  QCoro::Task<void> saveState(LaneRuleSetState state);
  QCoro::Task<void> applyPoolUpdate(EntryLanesPlan plan);
  QCoro::Task<void> adoptHeld(LaneRuleSetDescriptor descriptor);
  QCoro::Task<void> reconcile();
  QCoro::Task<void> pollTick(std::shared_ptr<StatusPoll> poll);
  QCoro::Task<bool> evaluateStatus(std::shared_ptr<StatusPoll> poll, RuleSetStatus status);
  QCoro::Task<void> markApplied(LaneRulesSource target, RuleSetStatus status, std::shared_ptr<LaneRuleSetSession> session);
  QCoro::Task<void> download(LaneRuleSetRef ref);
  QCoro::Task<void> sweep(std::optional<RuleSetStatus> status);
  QCoro::Task<bool> artefactIntact(const LaneRuleSetRef& ref, bool withExpectedSize);
  void queue(Operation operation);

  LaneRulesSource effectiveTarget() const;
  std::int64_t engineMin(const LaneRuleSetRef& ref) const;
  void scheduleDownload();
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
  void startStatusPoll(const std::shared_ptr<LaneRuleSetSession>& session, const LaneRulesSource& target);
  void cancelPoll();
  void dropScopeState();
  void recordReason(const std::string& code, const nlohmann::ordered_json& extras);
  void reportAnomaly(const std::string& kind, const nlohmann::ordered_json& fields);
  void report(const std::string& kind, const nlohmann::ordered_json& fields);
  void countDaily(const std::string& counter);
  nlohmann::ordered_json appliedFields() const;
  std::int64_t nowMs() const;

  Parts parts_;
  std::unique_ptr<LaneArtifactStore> store_;
  SerialQueue queue_;
  LaneArtifactFetcher fetcher_;
  std::optional<LaneRuleSetState> state_;
  bool loaded_ = false;
  std::optional<std::string> scopeDigest_;
  std::optional<LaneRuleSetCapability> capabilities_;
  std::map<std::string, LaneRuleSetDescriptor> descriptors_;
  std::int64_t sessionCounter_ = 0;
  std::shared_ptr<LaneRuleSetSession> session_;
  std::shared_ptr<StatusPoll> poll_;
  std::set<std::string> failedKeys_;
  std::set<std::string> forceRetry_;
  std::map<std::string, LaneDownloadRetry> retries_;
  std::set<std::string> inFlight_;
  std::map<std::string, TimerHandle> retryTimers_;
  std::optional<std::chrono::system_clock::time_point> staleSince_;
  bool staleReported_ = false;
  bool headerTriggered_ = false;
  LaneRuleSetFlapHold flapHold_;
  LaneGenConflictCap genConflicts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The connect's "lane-dl" plan: none without the core's rule-set capability (reason
// "capability") or without its four rule-set functions ("symbols"), both recorded and reported;
// else the service's plan over the dedicated lane's rules.
QCoro::Task<std::optional<LaneRuleSetPlan>> planLaneRuleSet(LaneRuleSet& service, nlohmann::ordered_json capabilities,
                                                            std::vector<LaneDownloadRule> rules, bool functionsBound,
                                                            std::optional<std::string> scopeKey);

}  // namespace kq
