/*
 * Collects events in a bounded in-memory queue and uploads them in batches, while operational
 * events go through a separate pipeline that this service owns. A realtime event is sent at once
 * if the gate is open and joins the queue if that fails. The gate is closed and reopened by upload
 * results, and flushes come from the periodic timer, a full enough queue or the retry timer. An
 * account boundary empties the queue and makes a flush still under way ignore its result.
 */
#include "client/telemetry/event_report_service.h"

#include <algorithm>

#include "client/foundation/async/detached.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/telemetry/ingest_protocol.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kIngest = "client.telemetry.ingest";

void log(const std::string& line) { appLog("EventReportService: " + line); }

}  // namespace

// The gate and the pipeline are built from parts_, so parts_ must stay declared ahead of them in
// the class. The periodic callback captures this and must not fire once the service is gone.
EventReportService::EventReportService(EventReportParts parts)
    : parts_(std::move(parts)),
      gate_(parts_.clock, parts_.random),
      operational_({parts_.clock, parts_.random, parts_.outbox, parts_.send, parts_.userId, parts_.buildInfo,
                    parts_.canUseV3ClientScope, parts_.readLaneRulesMute, parts_.writeLaneRulesMute}) {
  periodic_ = parts_.clock.periodic(kPeriodicFlush, [this] { spawnDetached(flush(), "EventReportService periodic flush"); });
}

std::optional<std::chrono::seconds> EventReportService::retryAfter(const std::exception_ptr& error) const {
  return retryAfterOf(error, parts_.clock.now());
}

// Returns the new event's id, or an empty string when a standard exception interrupted the
// recording. A failed upload is no such case: the event is buffered and its id returned. The id is
// set once, so a later resend carries the same one.
QCoro::Task<std::string> EventReportService::record(json data, EventType type, bool realtime,
                                                    std::optional<EventLevel> level) {
  try {
    auto event = std::make_shared<TelemetryEvent>();
    event->eventId = makeOperationTag("event");
    event->deviceId = parts_.deviceId ? parts_.deviceId() : "";
    event->userId = parts_.userId ? parts_.userId() : std::nullopt;
    event->eventType = type;
    event->eventLevel = level;
    event->timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(parts_.clock.now().time_since_epoch()).count();
    event->eventData = withBuildInfo(data, parts_.buildInfo ? parts_.buildInfo() : BuildInfoMap{});
    event->isRealtime = realtime;
    const std::string id = event->eventId;
    if (realtime && gate_.isOpen()) {
      auto error = (co_await uploadEvent(event)).error;
      if (!error) {
        gate_.reset();
      } else {
        gate_.recordFailure(retryAfter(error));
        buffer(event);
        scheduleRetry();
      }
      co_return id;
    }
    buffer(event);
    // The flush is awaited, so the caller that reaches the threshold also waits for the upload.
    if (queue_.size() >= kFlushThreshold) co_await flush();
    co_return id;
  } catch (const std::exception& e) {
    log("记录事件异常: " + errorText(e));
  }
  co_return std::string();
}

void EventReportService::buffer(EventPtr event) {
  std::size_t evicted = 0;
  // Making room before the push keeps the queue at kQueueCap or below. An evicted event that is
  // already part of pending_ is still held there and still goes out with that batch.
  while (queue_.size() >= kQueueCap) {
    queue_.pop_front();
    ++evicted;
  }
  dropped_ += evicted;
  // Read before the move, which leaves the pointer empty.
  const auto type = std::string(wireName(event->eventType));
  queue_.push_back(std::move(event));
  if (evicted > 0)
    log("Buffer overflow, evicted " + std::to_string(evicted) + " oldest events (dropped total " +
        std::to_string(dropped_) + ")");
  log("事件已缓冲 (" + type + ") - 缓冲队列: " + std::to_string(queue_.size()) + "/" + std::to_string(kFlushThreshold));
}

void EventReportService::scheduleRetry() {
  // One retry timer is enough, as its flush looks at the whole queue.
  if (retryTimer_.active()) return;
  // Rounds up so that the timer does not fire while the gate is still closed: 1.2 ms left becomes
  // 2 ms, where cutting to 1 ms would be too early.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(gate_.remaining());
  retryTimer_ = parts_.clock.singleShot(wait, [this] {
    // Cleared first, because the flush may need to schedule the next retry and would otherwise
    // find this timer in the way.
    retryTimer_ = TimerHandle();
    spawnDetached(flush(), "EventReportService retry");
  });
}

// Sends at most one batch per call and lets only one flush run at a time. The batch stays in
// pending_ until it succeeds, so a retry sends the same events again and newer ones wait their
// turn.
QCoro::Task<void> EventReportService::flush() {
  if ((queue_.empty() && pending_.empty()) || running_) co_return;
  if (!gate_.isOpen()) {
    scheduleRetry();
    co_return;
  }
  running_ = true;
  const auto generation = generation_;
  try {
    if (pending_.empty())
      pending_.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(std::min(kBatchSize, queue_.size())));
    // A copy, since pending_ can be cleared by an account boundary while the upload is suspended.
    const auto batch = pending_;
    log("开始上报 " + std::to_string(batch.size()) + " 个事件...");
    auto error = (co_await uploadBatch(batch)).error;
    if (!error) gate_.reset();
    else gate_.recordFailure(retryAfter(error));
    // The buffers were reset during the upload, so the queue may now hold events from after the
    // boundary. The gate has still taken note of the result.
    if (generation != generation_) {
      running_ = false;
      co_return;
    }
    if (!error) {
      // Matches by pointer and not by position, because events may have been added or evicted
      // during the upload.
      queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                  [&](const EventPtr& e) { return std::find(batch.begin(), batch.end(), e) != batch.end(); }),
                   queue_.end());
      pending_.clear();
      log("批量上报成功, 剩余 " + std::to_string(queue_.size()) + " 个事件");
    } else {
      scheduleRetry();
      log("批量上报失败 (failures=" + std::to_string(gate_.failureCount()) + "), " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(gate_.remaining()).count()) +
          " ms 后重试");
    }
  } catch (const std::exception& e) {
    log("刷新缓冲区异常: " + errorText(e));
  }
  running_ = false;
}

// A retry timer may stay active; if it finds both lists empty, its flush returns at once.
void EventReportService::resetBufferForAccountBoundary() {
  queue_.clear();
  pending_.clear();
  ++generation_;
}

QCoro::Task<void> EventReportService::resetForAccountBoundary() {
  resetBufferForAccountBoundary();
  co_await operational_.resetForAccountBoundary();
}

void EventReportService::flushAfterAccountBoundary() {
  operational_.scheduleFlush();
  spawnDetached(operational_.flush(), "EventReportService operational flush");
}

// Hands an upload error back as a value, which lets flush update the gate before deciding about
// the batch.
QCoro::Task<EventReportService::UploadOutcome> EventReportService::uploadBatch(std::vector<EventPtr> batch) {
  json params{{"device_id", parts_.deviceId ? parts_.deviceId() : ""}, {"events", json::array()}};
  for (const auto& e : batch) params["events"].push_back(e->toCompactJson());
  std::exception_ptr error;
  try {
    const auto ack = co_await parts_.send(kIngest, buildIngestBody(params));
    total_ += batch.size();
    ++success_;
    // The count is for the log line alone and falls back to the batch size when the reply has no
    // integer "inserted".
    const auto inserted = ack.contains("inserted") && ack["inserted"].is_number_integer()
                              ? ack["inserted"].get<std::int64_t>()
                              : static_cast<std::int64_t>(batch.size());
    log("批量上报成功 (" + std::to_string(batch.size()) + " 个事件, 插入 " + std::to_string(inserted) + " 条)");
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    ++failed_;
    log("批量上报异常: " + errorText(error));
  }
  co_return UploadOutcome{error};
}

// Sends the event's fields at the top level of the body, with no "events" array around them.
// Buffering after a failure is left to record.
QCoro::Task<EventReportService::UploadOutcome> EventReportService::uploadEvent(EventPtr event) {
  json params = event->toCompactJson();
  params["device_id"] = parts_.deviceId ? parts_.deviceId() : "";
  std::exception_ptr error;
  try {
    co_await parts_.send(kIngest, buildIngestBody(params));
    ++success_;
    log("事件上报成功 (" + std::string(wireName(event->eventType)) + ")");
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    ++failed_;
    log("上报单事件异常: " + errorText(error));
  }
  co_return UploadOutcome{error};
}

}  // namespace kq
