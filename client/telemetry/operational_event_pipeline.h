#pragma once
// The operational half of the event report service: events whose loss would hide failures
// (operational errors, the connection-session events, lane_rules) are journalled in the outbox
// and kept in a memory index, uploaded in account-routed batches and acknowledged in the journal
// only once the panel took them. A stepped outbox timer (60 s to 600 s) and its own gate drive
// the retries; an account boundary fences everything started before it. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"
#include "client/telemetry/build_info.h"
#include "client/telemetry/event_buffer.h"
#include "client/telemetry/ingest_protocol.h"
#include "client/telemetry/retry_backoff.h"

namespace kq {

class OperationalErrorOutbox;

struct OperationalPipelineParts {
  Clock& clock;
  RandomSource random;
  OperationalErrorOutbox& outbox;
  ObservationSender send;
  std::function<std::optional<std::string>()> userId;
  std::function<BuildInfoMap()> buildInfo;
  std::function<QCoro::Task<bool>()> canUseV3ClientScope;  // absent: loadable
  // The stored lane_rules mute ("lane_rules_telemetry_muted_until_ms"); may throw.
  std::function<std::optional<std::int64_t>()> readMute;
  std::function<void(std::int64_t untilMs)> writeMute;
};

class OperationalEventPipeline {
 public:
  static constexpr std::size_t kReadLimit = 100;
  static constexpr std::size_t kBatchLimit = 200;
  static constexpr std::chrono::hours kLaneRulesMute{24};
  static constexpr std::chrono::milliseconds kBoundaryBudget{2000};
  static constexpr std::chrono::milliseconds kBoundaryPoll{25};

  explicit OperationalEventPipeline(OperationalPipelineParts parts);
  OperationalEventPipeline(const OperationalEventPipeline&) = delete;
  OperationalEventPipeline& operator=(const OperationalEventPipeline&) = delete;

  // True when journalled or refused by the journal's validation; false when journalling failed.
  QCoro::Task<bool> enqueue(nlohmann::ordered_json event, bool flushNow = true);
  QCoro::Task<void> flush();
  void scheduleFlush();
  // Fences running work, empties the memory index and waits for the journal's queued operations.
  QCoro::Task<void> resetForAccountBoundary();
  // The last delivery before an account ends, within 2 s: true when nothing the current account
  // could deliver is left in the journal or the memory index. Never throws.
  QCoro::Task<bool> flushBeforeAccountBoundary();
  QCoro::Task<bool> isLaneRulesMuted();
  QCoro::Task<void> muteLaneRules();
  // Gives 4 under the shell's reduced activity, else 1.
  void setIntervalMultiplier(std::function<int()> hook) { multiplier_ = std::move(hook); }

  const RetryBackoff& gate() const { return gate_; }
  std::size_t indexed() const { return index_.size(); }
  std::uint64_t laneRulesServerRejected() const { return laneRulesRejected_; }
  bool timerArmed() const { return timer_.active(); }
  int stepIndex() const { return step_; }
  bool flushing() const { return running_; }

 private:
  void armFlushTimer(std::uint64_t timerGeneration);
  QCoro::Task<void> onFlushTimer(std::uint64_t timerGeneration);
  QCoro::Task<bool> uploadBatch(std::vector<nlohmann::ordered_json> events, bool preAuth, int rebatch = 0);
  void succeeded(std::size_t n);
  bool indexHoldsDeliverable(const std::string& user) const;

  OperationalPipelineParts parts_;
  RetryBackoff gate_;
  EventBuffer index_;
  std::uint64_t memoryDropped_ = 0;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  TimerHandle timer_;
  std::uint64_t timerGeneration_ = 0;
  int step_ = 0;
  std::function<int()> multiplier_;
  std::optional<std::chrono::system_clock::time_point> mutedUntil_;
  bool muteRead_ = false;
  std::uint64_t total_ = 0, success_ = 0, failed_ = 0, laneRulesRejected_ = 0;
};

}  // namespace kq
