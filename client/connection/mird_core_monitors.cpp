// What watches a running session: the 30 s status poll with its immediate checks, the TUN event
// notifier that wakes it, the engine health check, the liveness probe cadence and the kelvora
// report loop; plus the flow, connectivity and failure-record helpers the monitors' users need.
#include <algorithm>
#include <exception>

#include "client/connection/connectivity.h"
#include "client/connection/core_crash_record.h"
#include "client/connection/flow_acknowledgement.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

// Rethrowing is how the text is reached, since an exception_ptr hides its type. A null pointer, or
// a thrown object not derived from std::exception, ends in the fixed text at the bottom.
std::string monitorErrorText(std::exception_ptr error) {
  try {
    // The null test has to come first: rethrowing a null exception_ptr is undefined behaviour.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

// --- probe state ---

void MirdCore::resetProbeState() {
  // The generation moves on instead of going back to zero, so a number noted before the reset no
  // longer matches afterwards.
  ++liveness.livenessGeneration;
  liveness.livenessProbeRunning = false;
  liveness.livenessTicksSinceProbe = 0;
  tun.healthyTicks = 0;
  liveness.counters = FreshEgressCounters{};
  liveness.breakerAtFailure.reset();
  liveness.lastLivenessResult.reset();
  liveness.livenessExpediteReason.reset();
  liveness.pendingFailureDetail.reset();
  livenessPolicy.reset();
}

// --- session monitors ---

void MirdCore::startSessionMonitors() {
  // Both resets come before the new timer: resetStatusMonitors() stops the poll and any queued
  // check, so running it later would kill the poll armed below.
  resetStatusMonitors();
  resetProbeState();
  // The poll must be armed before the notifier starts and before the check at the end, because
  // scheduleStatusCheck() ignores requests while this timer is inactive. Its first tick comes a
  // whole interval later.
  tun.tunStatusTimer = clock_->periodic(kStatusPollInterval, [this] { livenessTick(); });
  if (core_->loaded() && core_->tunHealthWaitExported() && core_->libraryPath()) {
    // The notifier outlives a session: a later start finds it here and merely starts it again. If
    // it reports an error, the poll carries on alone.
    if (!tun.tunNotifier) {
      tun.tunNotifier = std::make_unique<TunEventNotifier>(
          *core_->libraryPath(), [this] { scheduleStatusCheck(); },
          [this](const std::string& error) { log("[MirdCore] TUN notifications unavailable; polling retained: " + error); },
          tunNotifierSpawn_);
    }
    tun.tunNotifier->start();
  }
  // Covers the gap before the first poll tick, so an engine that is already down is noticed at
  // once.
  scheduleStatusCheck();
}

// Requests are dropped without a running poll and merged while a check is waiting. The zero delay
// makes the check run from the clock, not inside the caller.
void MirdCore::scheduleStatusCheck() {
  if (!tun.tunStatusTimer.active() || tun.tunStatusCheckTimer.active()) return;
  tun.tunStatusCheckTimer = clock_->singleShot(std::chrono::milliseconds(0), [this] { runStatusCheck(); });
}

void MirdCore::runStatusCheck() {
  // The slot is emptied before the check, which leaves room for a new request or for the deferral
  // below.
  tun.tunStatusCheckTimer = TimerHandle();
  if (!tun.tunStatusTimer.active()) return;
  // checkEngineHealth() would just return false here and the request would be lost until the next
  // poll tick. Trying again keeps it alive, and the waiting timer also absorbs further requests.
  if (lifecycleLockHeld() || recovery.crashRecoveryActive) {
    tun.tunStatusCheckTimer = clock_->singleShot(kStatusCheckDeferral, [this] { runStatusCheck(); });
    return;
  }
  checkEngineHealth();
}

// The cadence is dense at first, then sparse. Tick 2 probes and zeroes the count, ticks 3, 4 and 5
// raise it to 1, 2 and 3, and tick 6 reaches 4, which is above 3. Unhealthy ticks leave both
// counters alone.
void MirdCore::livenessTick() {
  if (!checkEngineHealth()) return;
  ++liveness.livenessTicksSinceProbe;
  ++tun.healthyTicks;
  if (tun.healthyTicks <= 2 || liveness.livenessTicksSinceProbe > 3) {
    liveness.livenessTicksSinceProbe = 0;
    hook(hooks_.runLivenessProbe);
  }
}

void MirdCore::expediteLivenessOnWake() {
  if (!session.isRunning || !tun.tunStatusTimer.active()) return;
  log("[MirdCore] expedited liveness probe requested (system-wake)");
  liveness.livenessExpediteReason = "system-wake";
  // Nothing is probed here. The next healthy tick raises 4 to 5 and so passes the threshold, even
  // straight after a probe.
  liveness.livenessTicksSinceProbe = 4;
}

// False has two meanings: the check did not apply (no poll, no core, no session, lock held,
// recovery active), or a stop was found and already handed to detectUnexpectedStop().
bool MirdCore::checkEngineHealth() {
  if (!tun.tunStatusTimer.active() || !core_->loaded() || !session.isRunning || lifecycleLockHeld() ||
      recovery.crashRecoveryActive)
    return false;
  bool engineRunning = false;
  try {
    engineRunning = core_->isNativeRunning();
  } catch (...) {
    // An engine that cannot answer is treated as stopped.
    engineRunning = false;
  }
  if (!engineRunning) {
    log("[MirdCore] Core engine stopped unexpectedly");
    detectUnexpectedStop("dravi_state_stopped", std::nullopt, true);
    return false;
  }
  if (session.activeMode != TunnelMode::tun || !session.nativeTunActive) return true;
  std::optional<std::string> problem;
  try {
    problem = tunDataPlaneProblem(freshRuntimeStatus());
  } catch (...) {
    // Unlike the engine query above, a status that cannot be read is no proof of failure, so the
    // session stays healthy.
    log("[MirdCore] TUN runtime status unavailable: " + monitorErrorText(std::current_exception()));
    return true;
  }
  if (!problem) return true;
  log("[MirdCore] TUN data plane failed: " + *problem);
  detectUnexpectedStop("tun_data_plane_failed", problem, true);
  return false;
}

void MirdCore::detectUnexpectedStop(const std::string& trigger, std::optional<std::string> reportedError, bool report) {
  // An installed hook replaces the detection completely; without one the arguments are packed into
  // an event for the other overload.
  if (hooks_.detectUnexpectedStop) {
    hooks_.detectUnexpectedStop(trigger, reportedError, report);
    return;
  }
  UnexpectedStop event;
  event.trigger = trigger;
  event.reportedError = std::move(reportedError);
  event.report = report;
  detectUnexpectedStop(std::move(event));
}

// --- kelvora entry quality report ---

bool MirdCore::coreBindsKelvora() const {
  // A core that has just one or two of the three entry points counts as having none.
  return core_->loaded() && core_->hasSlot("dravi_kelvora_status") && core_->hasSlot("dravi_kelvora_subscribe") &&
         core_->hasSlot("dravi_kelvora_switch");
}

void MirdCore::startKelvoraQualityReport() { kelvoraReport.start(coreBindsKelvora()); }

std::optional<json> MirdCore::queryKelvoraStatus() {
  if (!coreBindsKelvora()) return std::nullopt;
  try {
    return core_->kelvoraStatus();
  } catch (const std::exception& e) {
    log(std::string("[MirdCore] queryKelvoraStatus error: ") + e.what());
    return std::nullopt;
  }
}

// True covers a delivered report and also a pass with nothing to do; false marks a failed pass,
// after which the report loop waits longer.
QCoro::Task<bool> MirdCore::reportKelvoraEntryQuality() {
  if (kelvoraReport.entryQualityReportRunning() || !session.isRunning) co_return true;
  // Set before the co_await, so that a second call made while the send is suspended leaves at the
  // top.
  kelvoraReport.setEntryQualityReportRunning(true);
  std::optional<std::string> failure;
  try {
    // A missing status becomes an empty object, which yields no samples and therefore a good pass.
    const json status = queryKelvoraStatus().value_or(json::object());
    json samples = kelvoraSamples(kelvoraArms(status));
    if (!samples.empty()) {
      // Thrown inside the try, so a missing sender takes the same route as a refused report.
      if (!hooks_.sendKelvoraEntryReport) throw StateError("no panel client for the kelvora report");
      json params{{"samples", std::move(samples)}};
      auto send = hooks_.sendKelvoraEntryReport(std::move(params));
      (void)co_await std::move(send);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kelvoraReport.setEntryQualityReportRunning(false);
  if (!failure) co_return true;
  log("[MirdCore] Kelvora entry quality report failed: " + *failure);
  co_return false;
}

// --- flows ---

bool MirdCore::coreHasFlowFunctions() const {
  return core_->loaded() && core_->hasSlot("dravi_query_pending_flows") &&
         core_->hasSlot("dravi_acknowledge_uploaded_flows");
}

// A core without the pending and acknowledge pair falls back to its recent flows;
// acknowledgeFlows() refuses on such a core.
std::optional<std::string> MirdCore::pendingFlows(std::int64_t limit) {
  if (!coreHasFlowFunctions()) return recentFlowsJson(limit);
  return core_->queryPendingFlows(std::clamp<std::int64_t>(limit, 1, 200));
}

std::optional<std::string> MirdCore::recentFlowsJson(std::int64_t limit) {
  if (!core_->loaded()) return std::nullopt;
  // Clamped before the cast, because a negative limit would turn into a huge unsigned count.
  const auto kept = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 200));
  const std::optional<std::string> text = core_->queryRecentFlows(static_cast<std::int64_t>(kept));
  if (!text) return std::nullopt;
  try {
    json document = json::parse(*text);
    if (document.is_object()) {
      // The newest flows are the last ones; a core that answers more than asked keeps only those.
      if (auto flows = document.find("flows"); flows != document.end() && flows->is_array() && flows->size() > kept) {
        // The tail is copied into a new array first, since the iterators point into the array that
        // the next line replaces. With 300 flows and a limit of 8, indexes 292 to 299 remain.
        json last(flows->end() - static_cast<std::ptrdiff_t>(kept), flows->end());
        *flows = std::move(last);
      }
    }
    // The text is written anew from the parsed document, so its spacing and key order may differ
    // from the core's answer.
    return document.dump();
  } catch (const std::exception& e) {
    log(std::string("[MirdCore] recentFlowsJson parse error: ") + e.what());
    return std::nullopt;
  }
}

bool MirdCore::acknowledgeFlows(const std::vector<std::string>& items) {
  if (!coreHasFlowFunctions()) return false;
  // One malformed item refuses the whole list, and nothing reaches the core.
  const auto keys = parseFlowAcknowledgements(items);
  if (!keys) return false;
  return core_->acknowledgeUploadedFlows(*keys);
}

// --- connectivity ---

bool MirdCore::isOffline() {
  Connectivity& connectivity = connectivity_ ? *connectivity_ : Connectivity::system();
  return networkTypeLabel(connectivity.checkConnectivity()) == "none";
}

QCoro::Task<bool> MirdCore::isNetworkOffline() {
  Connectivity* connectivity = connectivity_;
  // The source is a parameter and not a capture: parameters live in the coroutine frame, captures
  // in the lambda object.
  auto read = [](Connectivity* source) -> QCoro::Task<std::vector<ConnectivityResult>> {
    co_return source->checkConnectivity();
  };
  try {
    const auto results = co_await withTimeout(read(connectivity), kOfflineCheckLimit, *clock_);
    co_return networkTypeLabel(results) == "none";
  } catch (...) {
    co_return false;  // a platform that cannot tell is not offline
  }
}

// --- failure records ---

QCoro::Task<void> MirdCore::recordCoreFailure(std::string failureType, std::string message) {
  // The kq:: qualifier matters. Unqualified, the name would find this member function and hide the
  // free one.
  co_await kq::recordCoreFailure(crashReport(), std::move(failureType), std::move(message), lastCoreError(),
                                 session.socksPort, session.httpPort);
}

}  // namespace kq
