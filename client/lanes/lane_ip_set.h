#pragma once
// The lane IP set service: keeps the core supplied with the IP set the current lanes document
// names. It remembers the desired set per data scope ("ref.json" beside "ref.scope"), downloads and
// verifies it into its store with growing waits between failures, asks the core through the
// "lane-ip" slot to load it (or an empty inline set when none is desired), follows the core's
// status until it is ready, and reports every outcome as a lane reason and as telemetry.
//
// Every state change runs on one serial chain, so an update, a connect plan, a commit and a status
// poll never overlap; downloads run beside it and come back through the apply step. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/serial_queue.h"
#include "client/lanes/lane_artefact_service.h"
#include "client/lanes/lane_artifact_slot.h"
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_core_support.h"
#include "client/lanes/lane_download_retry.h"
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
  std::int64_t sequence = 0;
  std::chrono::system_clock::time_point startedAt;
  LaneArtifactSlot slot;
  LaneIpSetPlan plan;
  bool notDeclared = false;
  bool fileSource = false;
};

class LaneIpSet {
 public:
  using Operation = std::function<QCoro::Task<void>()>;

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
  ~LaneIpSet();
  static LaneIpSet& instance();
  LaneIpSet(const LaneIpSet&) = delete;
  LaneIpSet& operator=(const LaneIpSet&) = delete;

  // Runs `operation` once every earlier operation has finished. The returned task completes with
  // it and never fails: an error is logged ("[LaneIpSet] task failed: <type>: <error>") and the
  // chain goes on with the next operation. The chain moves in the caller's turn, so operations run
  // in call order even when the returned tasks are awaited later or never.
  QCoro::Task<void> runExclusive(Operation operation);

  void setFetcher(LaneArtifactFetcher fetcher) { fetcher_ = std::move(fetcher); }
  void setEnabled(std::function<bool()> capable) { parts_.capable = std::move(capable); }
  void setTelemetry(LaneArtefactTelemetry telemetry) { parts_.telemetry = std::move(telemetry); }
  bool isEnabled() const { return parts_.capable && parts_.capable(); }

  // A published lanes plan, queued on the chain.
  QCoro::Task<void> onPoolUpdate(EntryLanesPlan plan);
  // The IP set the next configuration references; none without one, without capability, or when
  // the body fails (logged). A missing file is fetched meanwhile; the plan still names it.
  QCoro::Task<std::optional<LaneIpSetPlan>> connectPlan(std::optional<LaneIpSetCapability> support,
                                                              std::optional<std::string> scopeKey);
  // After the core started with `plan`: records what it loaded and brings it to the desired set.
  QCoro::Task<void> commitAfterConnect(LaneArtifactSlot slot, LaneIpSetPlan plan);
  // Brings the running core to the desired set (the connection's re-apply hook).
  QCoro::Task<void> reapply();
  // The connection dropped its lane artefacts: the pending poll ends and the session is forgotten.
  void clearPending();

  // {"ip_state", "sha16", "n_v4", "n_v6"} for the rule set reports; empty before the state loads.
  nlohmann::ordered_json statusSummary() const;
  const std::optional<LaneIpSetState>& state() const { return state_; }
  LaneArtifactStore& store() { return *store_; }

  static std::string downloadPath(const LaneIpSetDescriptor& descriptor);

 private:
  struct StatusPoll {
    std::shared_ptr<LaneIpSetConnectSession> session;
    std::optional<LaneIpSetDescriptor> descriptor;
    std::chrono::system_clock::time_point started;
    TimerHandle timer;
    bool cancelled = false;
  };

  QCoro::Task<void> ensureLoaded();
  QCoro::Task<void> checkScope(std::optional<std::string> scopeKey);
  QCoro::Task<void> saveState(LaneIpSetState state);
  QCoro::Task<void> applyPoolUpdate(EntryLanesPlan plan);
  QCoro::Task<void> reconcile();
  QCoro::Task<void> pollTick(std::shared_ptr<StatusPoll> poll);
  QCoro::Task<void> download(LaneIpSetDescriptor descriptor);
  QCoro::Task<void> sweep(std::optional<RuleSetStatus> status);
  void queue(Operation operation);

  void scheduleDownload();
  void recordDownloadFailure(const LaneIpSetDescriptor& descriptor, const std::string& code,
                             const std::optional<std::string>& detail);
  void handleReloadResult(const std::shared_ptr<LaneIpSetConnectSession>& session,
                      const std::optional<LaneIpSetDescriptor>& descriptor, std::optional<std::int64_t> code);
  void recordFailure(const std::shared_ptr<LaneIpSetConnectSession>& session,
                     const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code);
  void recordDeferred(const std::optional<LaneIpSetDescriptor>& descriptor, const std::string& code);
  void reportReady(const std::optional<LaneIpSetDescriptor>& descriptor, const RuleSetStatus& status,
                   const LaneIpSetConnectSession& session);
  void startStatusPoll(const std::shared_ptr<LaneIpSetConnectSession>& session,
                       const std::optional<LaneIpSetDescriptor>& descriptor);
  void cancelPoll();
  void dropScopeState();
  void recordReason(const std::string& code, const nlohmann::ordered_json& extras);
  void reportAnomaly(const nlohmann::ordered_json& fields, const std::string& kind);
  std::string attemptKey(const std::optional<LaneIpSetDescriptor>& descriptor, const LaneIpSetConnectSession& session) const;
  std::int64_t nowMs() const;

  Parts parts_;
  std::unique_ptr<LaneArtifactStore> store_;
  SerialQueue queue_;
  LaneArtifactFetcher fetcher_;
  std::optional<LaneIpSetState> state_;
  bool loaded_ = false;
  std::optional<std::string> scopeDigest_;
  std::int64_t connectCounter_ = 0;
  std::shared_ptr<LaneIpSetConnectSession> session_;
  std::shared_ptr<StatusPoll> poll_;
  std::set<std::string> failedAttempts_;
  std::set<std::string> forceRetry_;
  std::set<std::string> openFailureRetries_;
  std::map<std::string, LaneDownloadRetry> retries_;
  std::set<std::string> inFlight_;
  std::map<std::string, TimerHandle> retryTimers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kq
