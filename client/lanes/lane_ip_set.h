#pragma once
// The lane IP set service: keeps the core supplied with the IP set the current lanes document
// names. It remembers the desired set per data scope ("ref.json" beside "ref.scope"), downloads and
// verifies it into its store with growing waits between failures, asks the core through the
// "lane-ip" slot to load it (or an empty inline set when none is desired), follows the core's
// status until it is ready, and reports every outcome as a lane reason and as telemetry.
//
// Its chain, record, scope, downloads and status poll are the shared lane artefact service's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/lanes/lane_artefact_service.h"
#include "client/lanes/lane_artifact_slot.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_core_support.h"
#include "client/lanes/lane_ip_set_state.h"
#include "client/lanes/lane_rules_digest.h"
#include "client/lanes/rule_set_status.h"

namespace kq {

class EntryLanes;

// The artefact a connect's configuration references.
struct LaneIpSetPlan {
  std::string path;
  LaneIpSetDescriptor descriptor;
};

struct LaneIpSetConnectSession {
  std::int64_t number = 0;
  std::chrono::system_clock::time_point startedAt;
  LaneArtifactSlot slot;
  LaneIpSetPlan plan;
  bool notDeclared = false;
  bool fileSource = false;
};

extern template class LaneArtefactService<LaneIpSetState, LaneIpSetConnectSession, std::optional<LaneIpSetDescriptor>>;

class LaneIpSet final
    : public LaneArtefactService<LaneIpSetState, LaneIpSetConnectSession, std::optional<LaneIpSetDescriptor>> {
 public:
  struct Parts {
    Clock* clock = nullptr;
    LaneArtifactStore::DirectoryProvider directory;
    EntryLanes* reasons = nullptr;
    LaneArtefactTelemetry telemetry;
    std::function<bool()> capable;  // "lane_ip" at level 1
  };

  // The production parts: system clock, the application support directory, the process-wide lane
  // reasons; capability and telemetry set by the wiring.
  LaneIpSet();
  explicit LaneIpSet(Parts parts);
  static LaneIpSet& instance();

  // The IP set the next configuration references; none without one, without capability, or when
  // the body fails (logged). A missing file is fetched meanwhile; the plan still names it.
  QCoro::Task<std::optional<LaneIpSetPlan>> connectPlan(std::optional<LaneIpSetCapability> support,
                                                              std::optional<std::string> scopeKey);
  // After the core started with `plan`: records what it loaded and brings it to the desired set.
  QCoro::Task<void> commitAfterConnect(LaneArtifactSlot slot, LaneIpSetPlan plan);

  // {"ip_state", "sha16", "n_v4", "n_v6"} for the rule set reports; empty before the state loads.
  nlohmann::ordered_json statusSummary() const;

  static std::string downloadPath(const LaneIpSetDescriptor& descriptor);

 private:
  QCoro::Task<void> applyPoolUpdate(EntryLanesPlan plan) override;
  QCoro::Task<void> reconcile() override;
  QCoro::Task<void> pollTick(std::shared_ptr<Poll> poll) override;
  void scheduleDownload() override;
  void forgetScope() override { openFailureRetries_.clear(); }
  QCoro::Task<void> download(LaneIpSetDescriptor descriptor);
  QCoro::Task<void> sweep(std::optional<RuleSetStatus> status);

  void recordDownloadFailure(const LaneIpSetDescriptor& descriptor, const std::string& code,
                             const std::optional<std::string>& detail);
  void handleReloadResult(const std::shared_ptr<LaneIpSetConnectSession>& session,
                      const std::optional<LaneIpSetDescriptor>& descriptor, std::optional<std::int64_t> code);
  void recordFailure(const std::shared_ptr<LaneIpSetConnectSession>& session,
                     const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code);
  void recordDeferred(const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code);
  void reportReady(const std::optional<LaneIpSetDescriptor>& descriptor, const RuleSetStatus& status,
                   const LaneIpSetConnectSession& session);
  void reportAnomaly(const nlohmann::ordered_json& fields, const std::string& kind);
  std::string attemptKey(const std::optional<LaneIpSetDescriptor>& descriptor, const LaneIpSetConnectSession& session) const;

  std::set<std::string> openFailureRetries_;
};

}  // namespace kq
