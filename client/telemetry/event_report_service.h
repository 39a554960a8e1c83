#pragma once
// The process-wide collector of client telemetry. Its event buffer: events recorded here wait in a
// bounded queue (500, oldest evicted) and go to the panel in batches (200 in V3, at once when
// realtime and the gate is open), behind one cool-down gate; nothing of it is persisted. Its
// operational pipeline journals the events that must not be lost. An account boundary empties
// both and fences running flushes. UI thread only.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"
#include "client/telemetry/build_info.h"
#include "client/telemetry/connection_telemetry.h"
#include "client/telemetry/ingest_protocol.h"
#include "client/telemetry/operational_event_pipeline.h"
#include "client/telemetry/retry_backoff.h"
#include "client/telemetry/telemetry_event.h"

namespace kq {

struct EventReportParts {
  Clock& clock;
  RandomSource random;
  ObservationSender send;
  std::function<std::string()> deviceId;                 // "" when none
  std::function<std::optional<std::string>()> userId;    // the signed-in user
  std::function<BuildInfoMap()> buildInfo;
  // The operational pipeline's journal and what it reads besides.
  OperationalErrorOutbox& outbox;
  std::function<QCoro::Task<bool>()> canUseV3ClientScope = {};
  std::function<std::optional<std::int64_t>()> readLaneRulesMute = {};
  std::function<void(std::int64_t untilMs)> writeLaneRulesMute = {};
  // What connection telemetry reads besides; each may be absent. The core's recent flows
  // ({"flows": [...]}, none while no core is loaded), the session a failure belongs to (the newest
  // pending intent, else the active one), the error journal and the diagnostic connect trail.
  std::function<std::optional<std::string>(std::int64_t limit)> recentFlowsJson = {};
  std::function<std::optional<SessionIntent>()> currentSession = {};
  std::function<void(const std::string& tag, const std::string& text)> errorJournalAppend = {};
  std::function<void(const ConnectTrailEntry& entry)> connectTrail = {};
};

// One failure of any subsystem, as an operational error event takes it.
struct OperationalErrorReport {
  std::string context;
  nlohmann::ordered_json details = nullptr;  // a map, or null
  std::string errorType;
  std::string error;  // the failure's text, redacted here
  std::string traceId;
  std::optional<std::string> eventId = {};
  bool includeRecentFlows = true;
  std::string source = "error_display";
  std::optional<std::string> userId = {};
};

class EventReportService {
 public:
  static constexpr std::size_t kQueueCap = 500;
  static constexpr std::size_t kFlushThreshold = 50;
  static constexpr std::size_t kBatchSize = 200;
  static constexpr std::chrono::seconds kPeriodicFlush{300};

  explicit EventReportService(EventReportParts parts);
  EventReportService(const EventReportService&) = delete;
  EventReportService& operator=(const EventReportService&) = delete;
  // Over the panel, the device manager and this build (the telemetry wiring).
  static EventReportService& instance();

  // The event id; the empty text when recording failed. Never throws.
  QCoro::Task<std::string> record(nlohmann::ordered_json data, EventType type, bool realtime,
                                  std::optional<EventLevel> level = std::nullopt);
  // Uploads one batch of the queue; returns at once while another flush runs.
  QCoro::Task<void> flush();
  // Empties the queue, drops the pending batch and fences a running flush.
  void resetBufferForAccountBoundary();

  QCoro::Task<bool> enqueueOperationalEvent(nlohmann::ordered_json event, bool flushNow = true) {
    return operational_.enqueue(std::move(event), flushNow);
  }
  QCoro::Task<void> flushOperationalOutbox() { return operational_.flush(); }
  void scheduleFlush() { operational_.scheduleFlush(); }
  QCoro::Task<bool> isLaneRulesMuted() { return operational_.isLaneRulesMuted(); }
  // Both halves fenced and emptied; completes once the journal's queued operations finished.
  QCoro::Task<void> resetForAccountBoundary();
  // The outbox timer from its first step and one operational flush, not awaited.
  void flushAfterAccountBoundary();
  OperationalEventPipeline& operational() { return operational_; }

  // One event of a connect attempt's life, journalled; ArgumentError "eventType" for another type.
  QCoro::Task<void> recordConnectionSession(EventType type, std::string outcome, SessionIntent intent,
                                            ConnectionSessionValues values = {});
  // An "operational_error" event, journalled: the journal's result (true also when its validation
  // refused the event). The message is redacted; the recent flows never make it fail.
  QCoro::Task<bool> recordOperationalError(OperationalErrorReport report);
  // What an account boundary left undelivered, per drained connect session (the active one first):
  // an "operational_error" warning without a user id, journalled, not flushed at once. At most 32.
  QCoro::Task<void> recordTeardownGap(std::vector<std::string> sessionIds, std::string outcome, bool lifecycleIncomplete,
                                      bool flowIncomplete);
  // The summaries of the core's recent flows closed since `since`; never fails.
  nlohmann::ordered_json recentFlowsForEvent(std::optional<std::chrono::system_clock::time_point> since) const;

  std::size_t queued() const { return queue_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  const RetryBackoff& gate() const { return gate_; }
  bool flushing() const { return running_ || operational_.flushing(); }

 private:
  using EventPtr = std::shared_ptr<const TelemetryEvent>;
  // An upload's failure is its result, not thrown.
  struct UploadOutcome {
    std::exception_ptr error;
  };

  void buffer(EventPtr event);
  void scheduleRetry();
  QCoro::Task<UploadOutcome> uploadBatch(std::vector<EventPtr> batch);
  QCoro::Task<UploadOutcome> uploadEvent(EventPtr event);
  std::optional<std::chrono::seconds> retryAfter(const std::exception_ptr& error) const;

  EventReportParts parts_;
  RetryBackoff gate_;
  std::deque<EventPtr> queue_;
  std::vector<EventPtr> pending_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t total_ = 0, success_ = 0, failed_ = 0, dropped_ = 0;
  TimerHandle retryTimer_;
  TimerHandle periodic_;
  OperationalEventPipeline operational_;
};

}  // namespace kq
