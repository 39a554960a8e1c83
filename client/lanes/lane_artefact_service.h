#pragma once
// What the two lane artefact services (IP set and rule set) share: the guard of their operation
// chains, the schedule of the core status poll, the telemetry hooks, and the base that keeps their
// stored record per data scope, their downloads with growing waits and their core status poll.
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
#include "client/lanes/lane_artifact_store.h"
#include "client/lanes/lane_download_retry.h"
#include "client/lanes/lane_rules_digest.h"
#include "client/lanes/rule_set_status.h"

namespace kq {

class EntryLanes;
class LaneRulesTelemetry;

// The lane rules telemetry as a service uses it; each hook may be unset (nothing is sent).
struct LaneArtefactTelemetry {
  std::function<void(const std::string& kind, const nlohmann::ordered_json& fields)> anomaly;
  std::function<void(const std::string& kind, const nlohmann::ordered_json& fields)> report;
  std::function<void(const std::string& counter, std::int64_t amount)> countDaily;
  std::function<void(std::int64_t seconds)> raiseStale;
};

// Each message as a job of its own beside the service: telemetry never delays or fails its work
// (a failure logs "[<tag>] telemetry failed: <type>").
LaneArtefactTelemetry laneArtefactTelemetry(LaneRulesTelemetry& telemetry, std::string tag);
// The same over a telemetry that is made when it is first used.
LaneArtefactTelemetry laneArtefactTelemetry(std::function<LaneRulesTelemetry&()> telemetry, std::string tag);

// Runs one operation of a chain; an error is logged ("[<tag>] task failed: <type>: <error>") and
// swallowed, so the chain goes on.
QCoro::Task<void> runLaneOperation(std::string tag, std::function<QCoro::Task<void>()> operation);

// The wait before the next status poll after `elapsed` since the poll began: 250 ms for the first
// 5 s, then 2 s; none once the next tick would pass 60 s.
std::optional<std::chrono::milliseconds> laneStatusPollDelay(std::chrono::nanoseconds elapsed);

// One status poll of the core after a reload: the session and the target it waits for.
template <class Session, class Target>
struct LaneStatusPoll {
  std::shared_ptr<Session> session;
  Target target;
  std::chrono::system_clock::time_point started;
  TimerHandle timer;
  bool cancelled = false;
};

// The part both services run alike. `State` is the "ref.json" record (fromJson, toJsonText),
// `Session` a core session (number, startedAt, slot, notDeclared), `Target` what a reload asks the
// core to run. Every state change runs on one serial chain; downloads run beside it and come back
// through the service's reconcile. UI thread only.
template <class State, class Session, class Target>
class LaneArtefactService {
 public:
  using Operation = std::function<QCoro::Task<void>()>;
  using Poll = LaneStatusPoll<Session, Target>;

  virtual ~LaneArtefactService();
  LaneArtefactService(const LaneArtefactService&) = delete;
  LaneArtefactService& operator=(const LaneArtefactService&) = delete;

  // Runs `operation` once every earlier operation has finished. The returned task completes with
  // it and never fails: an error is logged ("[<tag>] task failed: <type>: <error>") and the chain
  // goes on with the next operation. The chain moves in the caller's turn, so operations run in
  // call order even when the returned tasks are awaited later or never.
  QCoro::Task<void> runExclusive(Operation operation);

  void setFetcher(LaneArtifactFetcher fetcher) { fetcher_ = std::move(fetcher); }
  void setEnabled(std::function<bool()> enabled) { enabled_ = std::move(enabled); }
  void setTelemetry(LaneArtefactTelemetry telemetry) { telemetry_ = std::move(telemetry); }
  bool isEnabled() const { return enabled_ && enabled_(); }

  // A published lanes plan, queued on the chain.
  QCoro::Task<void> onPoolUpdate(EntryLanesPlan plan);
  // Brings the running core to the desired set (the connection's re-apply hook).
  QCoro::Task<void> reapply();
  // The connection dropped its lane artefacts: the pending poll ends and the session is forgotten.
  void clearPending();

  const std::optional<State>& state() const { return state_; }
  LaneArtifactStore& store() { return *store_; }

 protected:
  struct Setup {
    std::string tag;
    LaneArtifactLayout layout;
    std::int64_t byteBudget = 0;
    std::size_t refMaxBytes = 0;
    Clock* clock = nullptr;
    LaneArtifactStore::DirectoryProvider directory;
    EntryLanes* reasons = nullptr;
    LaneArtefactTelemetry telemetry;
    std::function<bool()> enabled;
  };
  explicit LaneArtefactService(Setup setup);

  // What each service decides itself.
  virtual QCoro::Task<void> applyPoolUpdate(EntryLanesPlan plan) = 0;
  virtual QCoro::Task<void> reconcile() = 0;
  virtual QCoro::Task<void> pollTick(std::shared_ptr<Poll> poll) = 0;
  virtual void scheduleDownload() = 0;
  // After the stored record was read into state().
  virtual void recordRestored() {}
  // What the service keeps of a scope beside the shared state.
  virtual void forgetScope() {}

  void queue(Operation operation);
  // Reads the record once; a failed read throws and the next operation reads again.
  QCoro::Task<void> ensureLoaded();
  // A new data scope drops the previous scope's record and names the new one in "ref.scope".
  QCoro::Task<void> checkScope(std::optional<std::string> scopeKey);
  // Takes `state` and writes it as "ref.json"; a failed write keeps it in memory (logged).
  QCoro::Task<void> saveState(State state);
  void dropScopeState();

  // Starts `start` for the set `sha` now, after its retry wait, or after `jitter`; nothing while
  // it runs or waits already.
  void scheduleDownloadOf(const std::string& sha, std::chrono::milliseconds jitter, std::function<void()> start);
  // Fetches, verifies and stores one artefact (`reusePresent`: an intact stored file counts even
  // without a fetcher). Done: the service reconciles. Failed: `failed(code, detail)` records it and
  // the next try is scheduled.
  QCoro::Task<void> runDownload(LaneDownloadRequest request, bool reusePresent,
                                std::function<void(const std::string& code, const std::optional<std::string>& detail)> failed);
  // Counts a failed download of `sha`: the wait before its next try, and whether it was the first.
  std::pair<std::chrono::seconds, bool> countDownloadFailure(const std::string& sha);

  void startStatusPoll(const std::shared_ptr<Session>& session, const Target& target);
  void armPoll(const std::shared_ptr<Poll>& poll, std::chrono::milliseconds delay);
  void cancelPoll();
  // The core's status in the running session, when it declares the slot.
  std::optional<RuleSetStatus> sessionStatus() const;
  QCoro::Task<void> sweepStore(std::set<std::string> keep, bool force);

  void recordReason(const std::string& code, const nlohmann::ordered_json& extras);
  void sendAnomaly(const std::string& kind, const nlohmann::ordered_json& fields);
  void sendReport(const std::string& kind, const nlohmann::ordered_json& fields);
  void countDaily(const std::string& counter, std::int64_t amount = 1);
  std::int64_t nowMs() const;
  Clock& clock() const { return *clock_; }
  const std::string& tag() const { return tag_; }

  std::optional<State> state_;
  std::optional<std::string> scopeDigest_;
  std::shared_ptr<Session> session_;
  std::int64_t sessionCounter_ = 0;
  std::shared_ptr<Poll> poll_;
  SerialQueue queue_;
  LaneArtifactFetcher fetcher_;
  LaneArtefactTelemetry telemetry_;
  std::set<std::string> failedAttempts_;
  std::set<std::string> forceRetry_;
  std::map<std::string, LaneDownloadRetry> retries_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  std::string tag_;
  std::size_t refMaxBytes_;
  Clock* clock_;
  EntryLanes* reasons_;
  std::function<bool()> enabled_;

 protected:
  std::unique_ptr<LaneArtifactStore> store_;

 private:
  bool loaded_ = false;
  std::set<std::string> inFlight_;
  std::map<std::string, TimerHandle> retryTimers_;
};

}  // namespace kq
