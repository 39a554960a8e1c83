#pragma once
// Moves the core's close summaries to the panel exactly once per account: a batch is taken from
// the core, stored as the one pending batch in the outbox, uploaded, recorded as acknowledged and
// only then acknowledged to the core. Every stored batch carries the account scope; at an account
// boundary the core's pending flows are acknowledged without upload and the outbox is reset. UI
// thread only; every step after a wait checks the generation, which a restart raises.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"
#include "client/foundation/async/shared_task.h"
#include "client/telemetry/flow_batch.h"
#include "client/telemetry/retry_backoff.h"

namespace kq {

class FlowObservabilityOutbox;

// The scope the flows of one signed-in account are stored under; ArgumentError for an empty id.
std::string flowAccountScope(const std::string& airportId, const std::string& userId);

class FlowObservabilityUploader {
 public:
  // The core's pending-flows document for at most `limit` flows, or none.
  using FetchPendingFlows = std::function<QCoro::Task<std::optional<std::string>>(int limit)>;
  // Whether the core took the acknowledgement of these record keys.
  using AcknowledgeFlows = std::function<QCoro::Task<bool>(std::vector<std::string> recordKeys)>;
  // Uploads one body; answers the panel's data. Failures carry their retry-after.
  using SendFlowEvents = std::function<QCoro::Task<nlohmann::ordered_json>(nlohmann::ordered_json body)>;

  struct Deps {
    FlowObservabilityOutbox& outbox;
    Clock& clock;
    SendFlowEvents send;
    std::function<std::optional<std::string>()> accountScope;  // none: nobody signed in
    std::string appVersion;
    std::string platform;
    RandomSource random = makeRandomSource();
  };

  static constexpr std::chrono::seconds kDrainBudget{2};
  static constexpr std::chrono::seconds kFollowUpDelay{2};
  static constexpr std::chrono::seconds kBoundaryFlushBudget{2};

  explicit FlowObservabilityUploader(Deps deps);
  FlowObservabilityUploader(const FlowObservabilityUploader&) = delete;
  FlowObservabilityUploader& operator=(const FlowObservabilityUploader&) = delete;

  // Binds the core each time it is initialised; without `acknowledge` the core cannot forget.
  QCoro::Task<void> attachCore(AcknowledgeFlows acknowledge, FetchPendingFlows fetch, std::string coreVersion);
  QCoro::Task<void> uploadPending();
  void uploadNowAndFollowUp();
  // Tries for at most 2 s to leave nothing undelivered before the account changes.
  QCoro::Task<bool> flushBeforeAccountBoundary();
  // Single flight: a second call joins the running reset.
  QCoro::Task<void> resetForAccountBoundary();

  bool disabled() const { return disabled_; }
  bool hasPendingBatch() const { return pending_.has_value(); }
  // A run is under way: its passes, the core's acknowledgement and the outbox writes.
  bool uploading() const { return uploading_; }

 private:
  struct CoreOps {
    FetchPendingFlows fetch;
    AcknowledgeFlows acknowledge;
  };
  using Core = std::shared_ptr<const CoreOps>;

  QCoro::Task<void> runPasses(std::uint64_t generation, const CoreOps* noted);
  QCoro::Task<bool> restoreOnce(std::uint64_t generation);
  QCoro::Task<bool> drainCoreFlows(std::uint64_t generation, Core core);
  QCoro::Task<bool> flushCoreAcknowledgements(std::uint64_t generation);
  QCoro::Task<void> restart();
  QCoro::Task<bool> isDrained(std::chrono::steady_clock::time_point deadline);
  void schedulePeriodic();
  QCoro::Task<void> periodicRun();
  void armRetry();
  void armUploadSoon();
  void rememberAcknowledged(const std::vector<std::string>& keys);
  void forgetAcknowledged(const std::vector<std::string>& keys);
  void logFailure();

  Deps deps_;
  RetryBackoff gate_;
  Core core_;
  std::string coreVersion_;
  std::optional<FlowBatch> pending_;
  // Delivered to the panel, not yet acknowledged to the core; oldest first.
  std::list<std::string> acknowledged_;
  std::unordered_map<std::string, std::list<std::string>::iterator> acknowledgedIndex_;
  std::uint64_t generation_ = 0;
  bool uploading_ = false;
  bool moreToDo_ = false;
  bool restored_ = false;
  bool disabled_ = false;
  TimerHandle uploadSoon_;
  TimerHandle retry_;
  TimerHandle periodic_;
  TimerHandle followUp_;
  std::optional<SharedTask<void>> reset_;
};

}  // namespace kq
