/*
 * Delivers operational events to the panel, keeping each one both in a memory index and in the
 * durable outbox until it is uploaded. enqueue() stores an event and may trigger a flush;
 * otherwise a timer does, with growing steps or the wait that the retry gate demands. flush()
 * merges outbox and index, routes events by account, uploads batches and acknowledges them only
 * after success. `running_` admits one flush at a time, and `generation_` makes work begun before
 * an account change stop after its next await.
 */
#include "client/telemetry/operational_event_pipeline.h"

#include <algorithm>
#include <array>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/telemetry/operational_batches.h"
#include "client/telemetry/operational_error_outbox.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Disposition = OperationalEventUploadDisposition;
using namespace std::chrono;

// Waits between timer flushes, picked by `step_`, which stays at the last entry once it gets
// there.
constexpr std::array<seconds, 4> kTimerSteps{seconds(60), seconds(120), seconds(240), seconds(600)};

void pipelineLog(const std::string& line) { appLog("EventReportService: " + line); }

std::string idOf(const json& event) {
  return event.is_object() && event.contains("event_id") && event["event_id"].is_string()
             ? event["event_id"].get<std::string>()
             : std::string();
}

}  // namespace

OperationalEventPipeline::OperationalEventPipeline(OperationalPipelineParts parts)
    : parts_(std::move(parts)), gate_(parts_.clock, parts_.random) {
  scheduleFlush();
}

// Returns false only when the journal write failed. Even then the event is in the memory index, so
// it can still be uploaded during this run. An event the outbox refuses as invalid is logged and
// still gives true.
QCoro::Task<bool> OperationalEventPipeline::enqueue(json event, bool flushNow) {
  if (event.is_object() && event.contains("event_data") && event["event_data"].is_object() && !isLaneRulesEvent(event)) {
    json data = event["event_data"];
    if (const auto dropped = parts_.outbox.diskDroppedCount(); dropped > 0)
      data["client_outbox_disk_dropped_total"] = dropped;
    event["event_data"] = withBuildInfo(data, parts_.buildInfo ? parts_.buildInfo() : BuildInfoMap{});
  }
  const auto generation = generation_;
  const auto id = idOf(event);
  if (!id.empty()) {
    // An id already held skips the pruning, so re-enqueuing an event does not push out another
    // one.
    if (!index_.contains(id)) {
      while (auto victim = pruneEventBuffer(index_, eventLevelOf(event))) {
        index_.remove(*victim);
        ++memoryDropped_;
      }
    }
    // Set after pruning, so the total includes events dropped to make room for this one.
    if (memoryDropped_ > 0 && event.contains("event_data") && event["event_data"].is_object())
      event["event_data"]["client_outbox_memory_dropped_total"] = memoryDropped_;
    index_.put(id, event);
  }
  bool result = true;
  try {
    co_await parts_.outbox.put(event);
  } catch (const ArgumentError& e) {
    pipelineLog("operational outbox refused event: " + errorText(e));
  } catch (const std::exception& e) {
    pipelineLog("operational outbox persist failed: " + errorText(e));
    result = false;
  }
  // After an account change during the write, the new account's timer and flushes are left alone.
  if (generation == generation_) {
    if (!timer_.active()) armFlushTimer(timerGeneration_);
    if (flushNow && gate_.isOpen()) co_await flush();
  }
  co_return result;
}

// Starts a new timer cycle. The raised number makes a timer flush of the old cycle end without
// arming again.
void OperationalEventPipeline::scheduleFlush() {
  ++timerGeneration_;
  step_ = 0;
  armFlushTimer(timerGeneration_);
}

void OperationalEventPipeline::armFlushTimer(std::uint64_t timerGeneration) {
  if (timerGeneration != timerGeneration_) return;
  timer_.cancel();
  auto delay = gate_.remaining();
  // A closed gate sets the delay on its own. With the gate open, step 2 and a multiplier of 3 give
  // 240 s × 3 = 720 s before jitter.
  if (delay <= microseconds::zero()) {
    auto step = duration_cast<microseconds>(kTimerSteps[std::min(step_, 3)]);
    if (const int m = multiplier_ ? multiplier_() : 1; m >= 2) step *= m;
    delay = randomJitter(step, parts_.random);
  }
  // Rounding up keeps the timer from firing a fraction of a millisecond before the gate opens.
  timer_ = parts_.clock.singleShot(ceil<milliseconds>(delay), [this, timerGeneration] {
    timer_ = TimerHandle();
    spawnDetached(onFlushTimer(timerGeneration), "EventReportService outbox timer");
  });
}

// The step moves on after the flush. A successful upload has set it back to 0, so the next wait
// then uses step 1, 120 s before multiplier and jitter.
QCoro::Task<void> OperationalEventPipeline::onFlushTimer(std::uint64_t timerGeneration) {
  co_await flush();
  if (timerGeneration != timerGeneration_) co_return;
  step_ = std::min(step_ + 1, 3);
  armFlushTimer(timerGeneration);
}

QCoro::Task<void> OperationalEventPipeline::flush() {
  if (running_ || !gate_.isOpen()) co_return;
  const auto user = parts_.userId ? parts_.userId().value_or("") : std::string();
  const auto generation = generation_;
  running_ = true;
  // Clears the flag on every way out, including the early returns and exceptions; a flag left set
  // would block all later flushes.
  struct Running {
    bool& flag;
    ~Running() { flag = false; }
  } clear{running_};
  auto changed = [&] { return generation != generation_; };

  EventBuffer collected;
  try {
    auto keep = [user](const json& e) { return operationalDisposition(e, user) != Disposition::waitForAccount; };
    for (auto& e : co_await parts_.outbox.readForUpload(static_cast<int>(kReadLimit), keep))
      if (auto id = idOf(e); !id.empty()) collected.put(id, std::move(e));
  } catch (const std::exception& e) {
    // A failed read does not end the flush: the events in memory can still go out.
    pipelineLog("operational outbox read failed: " + errorText(e));
  }
  if (changed()) co_return;
  // Brings in events whose journal write failed and which therefore exist only in memory.
  for (const auto& [id, e] : index_.entries()) collected.put(id, e);

  std::vector<json> preAuth, account;
  for (const auto& [id, e] : collected.entries()) {
    if (changed()) co_return;
    switch (operationalDisposition(e, user)) {
      case Disposition::waitForAccount:
        break;
      // Removed without an upload, first from the journal and then from the index. If the journal
      // fails, the flush ends and the event stays for another attempt.
      case Disposition::discardWrongAccount:
        try {
          co_await parts_.outbox.ack(id);
        } catch (const std::exception& err) {
          pipelineLog("operational outbox ack failed: " + errorText(err));
          co_return;
        }
        index_.remove(id);
        break;
      case Disposition::preAuth:
        preAuth.push_back(e);
        break;
      case Disposition::authenticated:
        account.push_back(e);
        break;
    }
  }
  if (parts_.canUseV3ClientScope && !account.empty() && !co_await parts_.canUseV3ClientScope()) {
    // Without a client scope only the pre-auth operation carries them; lane_rules wait for one.
    std::vector<json> lane;
    for (auto& e : account) (isLaneRulesEvent(e) ? lane : preAuth).push_back(std::move(e));
    account = std::move(lane);
  }
  // Pre-auth batches go first. A failed upload ends the whole flush, so the batches after it stay
  // stored and wait for the gate.
  for (const bool isPreAuth : {true, false}) {
    for (auto& batch : splitBatches(isPreAuth ? preAuth : account, kBatchLimit, kBatchLimit)) {
      if (changed()) co_return;
      if (!co_await uploadBatch(batch, isPreAuth)) co_return;
      // If the account changed during the upload, the acknowledgements are skipped and the events
      // stay in the journal.
      if (changed()) co_return;
      for (const auto& e : batch) {
        const auto id = idOf(e);
        // Acknowledged one by one after the upload. If this fails, the events not yet acknowledged
        // are kept and will be sent again.
        try {
          co_await parts_.outbox.ack(id);
        } catch (const std::exception& err) {
          pipelineLog("operational outbox ack failed: " + errorText(err));
          co_return;
        }
        index_.remove(id);
      }
    }
  }
}

// One accepted batch opens the gate again and returns the timer to its shortest step.
void OperationalEventPipeline::succeeded(std::size_t n) {
  total_ += n;
  ++success_;
  gate_.reset();
  step_ = 0;
}

// Returns true when the batch is finished with and may be acknowledged, which includes lane_rules
// the server refused for good. On other failures it records the wait in the gate, arms the timer
// for it and returns false.
QCoro::Task<bool> OperationalEventPipeline::uploadBatch(std::vector<json> events, bool preAuth, int rebatch) {
  const bool laneOnly = !preAuth && !events.empty() && std::all_of(events.begin(), events.end(), isLaneRulesEvent);
  const json params{{"payload_id", operationalPayloadId(events, rebatch)}, {"events", events}};
  // The exception is carried out of the handler because C++ forbids co_await inside a catch block,
  // and both the mute and the second attempt need it.
  std::exception_ptr error;
  try {
    co_await parts_.send(preAuth ? "client.telemetry.preauth" : "client.telemetry.ingest", buildIngestBody(params));
    succeeded(events.size());
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<std::int64_t> refusedCount;
  bool receiptConflict = false;
  try {
    std::rethrow_exception(error);
  } catch (const ObservationPartialRejection& p) {
    // Only a batch made up entirely of lane_rules may be dropped this way; in other batches a
    // partial rejection counts as a failure.
    if (laneOnly && p.permanentlyRejected()) refusedCount = p.rejected();
  } catch (const EncryptedHttpException& h) {
    receiptConflict = h.code() == 2002 && h.isBusinessError() && !h.integrityFailure() && h.reason() == "receipt_conflict";
  } catch (...) {
  }
  if (refusedCount) {
    succeeded(events.size());
    laneRulesRejected_ += static_cast<std::uint64_t>(*refusedCount);
    co_await muteLaneRules();
    pipelineLog("server refused " + std::to_string(*refusedCount) + " of " + std::to_string(events.size()) +
        " lane_rules event(s); dropped, regular lane_rules muted for " + std::to_string(kLaneRulesMute.count()) + " h");
    co_return true;
  }
  // A receipt conflict concerns the payload id, so the same events are sent once more under an id
  // made with rebatch 1. A second conflict falls through to the failure path, which bounds the
  // recursion.
  if (receiptConflict && rebatch == 0) co_return co_await uploadBatch(std::move(events), preAuth, 1);
  ++failed_;
  const auto wait = gate_.recordFailure(retryAfterOf(error, parts_.clock.now()));
  pipelineLog("operational upload of " + std::to_string(events.size()) + " event(s) failed, retry in " +
      std::to_string(duration_cast<milliseconds>(wait).count()) + " ms: " + errorText(error));
  armFlushTimer(timerGeneration_);
  co_return false;
}

bool OperationalEventPipeline::indexHoldsDeliverable(const std::string& user) const {
  return std::any_of(index_.entries().begin(), index_.entries().end(), [&](const auto& entry) {
    return operationalDisposition(entry.second, user) != Disposition::waitForAccount;
  });
}

// Tries to deliver everything the current user can send before the account changes, within one
// time budget. True means that neither the index nor the journal holds a deliverable event; events
// waiting for another account do not count. False means time ran out or a step failed.
QCoro::Task<bool> OperationalEventPipeline::flushBeforeAccountBoundary() {
  Clock& clock = parts_.clock;
  const auto deadline = clock.monotonicNow() + kBoundaryBudget;
  auto left = [&] { return duration_cast<milliseconds>(deadline - clock.monotonicNow()); };
  const auto user = parts_.userId ? parts_.userId().value_or("") : std::string();
  auto keep = [user](const json& e) { return operationalDisposition(e, user) != Disposition::waitForAccount; };
  while (left() > milliseconds::zero()) {
    if (!gate_.isOpen()) {
      const auto wait = ceil<milliseconds>(gate_.remaining());
      // Gives up at once when the gate would open only at or after the deadline, instead of
      // sleeping the budget away.
      if (wait >= left()) co_return false;
      co_await clock.sleep(wait);
      continue;
    }
    // flush() returns immediately while another one runs, so this polls until that one has
    // finished.
    if (running_) {
      co_await clock.sleep(std::min(left(), kBoundaryPoll));
      continue;
    }
    try {
      co_await withTimeout(flush(), left(), clock);
    } catch (const std::exception&) {
      co_return false;  // the time-out, or a failure of the flush
    }
    if (running_) continue;
    if (left() <= milliseconds::zero()) co_return false;
    std::vector<json> rest;
    try {
      // One event is enough to know that something is left.
      rest = co_await withTimeout(parts_.outbox.readForUpload(1, keep), left(), clock);
    } catch (const std::exception&) {
      co_return false;
    }
    if (indexHoldsDeliverable(user)) continue;
    if (rest.empty()) co_return true;
  }
  co_return false;
}

// Raising the generation comes first, so a running flush stops at its next check. The index is
// emptied but the journal is not: its events stay for their own account. The drain lets journal
// operations already queued finish.
QCoro::Task<void> OperationalEventPipeline::resetForAccountBoundary() {
  ++generation_;
  index_ = EventBuffer();
  co_await parts_.outbox.drain();
}

QCoro::Task<bool> OperationalEventPipeline::isLaneRulesMuted() {
  if (!mutedUntil_ && !muteRead_) {
    // Set before the read, so the stored mute is read at most once, even when reading fails.
    muteRead_ = true;
    try {
      if (auto ms = parts_.readMute ? parts_.readMute() : std::nullopt)
        mutedUntil_ = system_clock::time_point(milliseconds(*ms));
    } catch (const std::exception& e) {
      pipelineLog("lane_rules mute read failed: " + errorText(e));
    }
  }
  co_return mutedUntil_ && parts_.clock.now() < *mutedUntil_;
}

QCoro::Task<void> OperationalEventPipeline::muteLaneRules() {
  // The mute takes effect in memory before it is written, so it holds for this run even if the
  // write fails.
  mutedUntil_ = parts_.clock.now() + kLaneRulesMute;
  muteRead_ = true;
  try {
    if (parts_.writeMute) parts_.writeMute(duration_cast<milliseconds>(mutedUntil_->time_since_epoch()).count());
  } catch (const std::exception& e) {
    pipelineLog("lane_rules mute write failed: " + errorText(e));
  }
  co_return;
}

}  // namespace kq
