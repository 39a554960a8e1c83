// The recovery after an unexpected core stop: one crash record per session, then a series of fast
// reconnects after 2, 4 and 8 s; when they are spent either the guarded disconnect or, with the
// kill switch on, the hold that keeps traffic blocked and retries every 15 s. Every wait is followed
// by a test of the connect serial and the process-wide fences, so a user disconnect, a user connect
// or a sign-out ends the series at its next step. The recovery never takes the lifecycle lock.
#include <algorithm>
#include <utility>

#include "client/connection/core_crash_record.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/text/strings.h"
#include "client/settings/settings_service.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

// The last resort when the event, the core and the session all have no error text, so a crash
// record is never sent with an empty message.
constexpr const char* kNoReportedError = "Core stopped without a reported error";

// The automatic reconnect of a series: never in place, with the session's own connection id.
QCoro::Task<bool> recoveryReconnect(MirdCore& core, MirdCore::RecoveryContext context) {
  // The dereference relies on the classification: a context without a node goes to giveUp and
  // never gets here. The node is copied out because the same context serves the later attempts of
  // the series.
  ServerNode node = *context.node;
  const NodeSwitchOutcome outcome = co_await core.connectWithPolicy(std::move(node), false, context.connectContext,
                                                                    context.routeMode, std::nullopt, true);
  co_return outcome.targetConnected;
}

}  // namespace

// --- classification ---

RecoveryBudgetAction MirdCore::classifyRecoveryAttempt(int attempt, bool killSwitchOn, bool hasNode) {
  // Attempts count from 1. With a node, attempts 1 to 3 are fast, and attempt 4 gives up or, with
  // the kill switch on, becomes the slow retry. Without a node there is nothing to reconnect to,
  // so even attempt 1 gives up and the kill switch makes no difference.
  if (attempt <= kRecoveryFastAttempts && hasNode) return RecoveryBudgetAction::fastRetry;
  return killSwitchOn && hasNode ? RecoveryBudgetAction::slowRetry : RecoveryBudgetAction::giveUp;
}

// Doubles per attempt: 1 gives 2 s, 2 gives 4 s, 3 gives 8 s, and 5 gives 32, cut to 30 s.
std::chrono::seconds MirdCore::recoveryBackoff(int attempt) {
  // The exponent is clamped before the shift, because shifting an int by a negative or too large
  // count is undefined.
  const int exponent = std::clamp(attempt, 0, 5);  // 2^5 already exceeds the cap
  return std::chrono::seconds(std::clamp(1 << exponent, 1, 30));
}

bool MirdCore::killSwitchOn() const {
  // Read again at each attempt, so a switch changed during a series counts from the next
  // classification on.
  return hooks_.killSwitchSetting ? hooks_.killSwitchSetting() : SettingsService::instance().killSwitch();
}

bool MirdCore::recoverySeriesCurrent(const RecoveryContext& context) const {
  // All four must hold: the session is still marked as recovering, no user action has moved the
  // connect serial since the series began, no bounded teardown is running, and the epoch taken at
  // the first detection is still the current one.
  return recovery.failClosed && recovery.userDisconnectGeneration == context.connectSerial &&
         fences_->boundedTeardownsInFlight == 0 && fences_->isCurrent(context.connectEpoch);
}

void MirdCore::endRecoverySeries(const RecoveryContext& context) {
  // A newer session (a user connect or disconnect) owns the flag and the budget now.
  if (recovery.userDisconnectGeneration != context.connectSerial) return;
  // Reached when a sign-out or a bounded teardown stopped the series while the serial stayed the
  // same. No newer session exists then to clear the flag, so it would stay set.
  setRecovering(false);
  recovery.recoveryAttempts = 0;
}

// --- detection ---

void MirdCore::detectUnexpectedStop(UnexpectedStop event) {
  // The caller does not wait for the recovery. The event is moved into the coroutine, which owns
  // it across all its waits.
  spawnDetached(handleUnexpectedStop(std::move(event)), "unexpected core stop recovery");
}

// Takes the first error text that is not empty: the one reported with the event, then the core's,
// then the session's, then the fixed text. It runs before the attempt counter goes up, so
// recovery_attempt_before is 0 for the first stop of a fresh session.
void MirdCore::reportUnexpectedStop(const UnexpectedStop& event) {
  std::optional<std::string> coreError;
  if (core_->loaded()) {
    try {
      coreError = core_->lastError();
    } catch (...) {
      // A failed read is only logged; the choice below then goes on to the session's message, and
      // the recovery itself is not stopped by it.
      log("[MirdCore] Failed to read core last_error after stop: " + errorText(std::current_exception()));
    }
  }
  std::string error;
  if (event.reportedError && !event.reportedError->empty()) {
    error = *event.reportedError;
  } else if (coreError && !coreError->empty()) {
    error = *coreError;
  } else if (session.lastErrorMessage && !session.lastErrorMessage->empty()) {
    error = *session.lastErrorMessage;
  } else {
    error = kNoReportedError;
  }
  DiagBreadcrumbs::instance().addError("core_unexpected_stop:" + event.trigger);
  recordEngineExit(EngineExit{event.trigger, event.probeDetail});
  const auto lifecycle = coreLifecycleState();
  const auto rss = residentMemoryBytes_ ? residentMemoryBytes_() : std::nullopt;
  // The values are taken here, before the detached task runs, because the recovery changes the
  // session soon afterwards. An unknown lifecycle state or memory size is written as null, so the
  // keys are present in each record.
  json details{{"trigger", event.trigger},
               {"platform", toLowerAscii(platformName_)},
               {"route_mode", std::string(enumName(session.routeMode))},
               {"tunnel_mode", std::string(tunnelModeWord(session.activeMode))},
               {"protocol", session.activeNode ? session.activeNode->protocol() : std::string("unknown")},
               {"native_tun_active", session.nativeTunActive},
               {"cleanup_pending", cleanup.cleanupPending},
               {"ffi_loaded", ffiLoaded()},
               {"lifecycle_state", lifecycle ? json(*lifecycle) : json(nullptr)},
               {"rss_bytes", rss ? json(*rss) : json(nullptr)},
               {"recovery_attempt_before", recovery.recoveryAttempts}};
  spawnDetached(recordUnexpectedStop(LogRedactor::redact(error), std::move(details)), "unexpected stop crash report");
}

QCoro::Task<void> MirdCore::recordUnexpectedStop(std::string error, json details) {
  CrashCapture report;
  report.crashType = "core_unexpected_stop";
  report.errorMessage = std::move(error);
  report.extra = std::move(details);
  CrashReport& reports = crashReport();
  // The setting is read before the wait, so a change during the capture does not affect this
  // record. It governs the upload only; the capture happens either way.
  const bool upload = hooks_.crashReportSetting ? hooks_.crashReportSetting() : SettingsService::instance().crashReport();
  co_await reports.capture(std::move(report));
  if (upload) reports.uploadPendingReports();
}

// --- one attempt ---

QCoro::Task<void> MirdCore::handleUnexpectedStop(UnexpectedStop event) {
  // A continuation is a later attempt of a running series; without one this is a first detection.
  // The loop repeats only for a continuation that waited for the lock, and then the fences are
  // tested again because they may have moved meanwhile.
  const bool continuation = event.continuation.has_value();
  for (;;) {
    if (continuation && !recoverySeriesCurrent(*event.continuation)) {
      endRecoverySeries(*event.continuation);
      co_return;
    }
    // Recorded before the two tests below, so a stop seen under the lifecycle lock or during a
    // running recovery still gets its record. The flag keeps it to one per session.
    if (event.report && !recovery.unexpectedStopRecorded) {
      recovery.unexpectedStopRecorded = true;
      reportUnexpectedStop(event);
    }
    // One attempt at a time. Each path out of an attempt has to clear this flag, or later
    // detections, including the series' own next attempt, would end here.
    if (recovery.crashRecoveryActive) {
      log("[MirdCore] Crash recovery already in progress, skipping");
      co_return;
    }
    if (!lifecycleLockHeld()) break;
    log("[MirdCore] Connection lock held; deferring crash recovery");
    // A first detection leaves the outcome to the running lifecycle operation: when the session
    // still runs afterwards, the next health check sees the stop again.
    if (!continuation) co_return;
    while (lifecycleLockHeld()) co_await clock_->sleep(kStatusCheckDeferral);
  }

  // No suspension point lies between the lock test and this line, so another detection cannot
  // start an attempt in between.
  recovery.crashRecoveryActive = true;
  setRecovering(true);
  RecoveryContext context;
  // A continuation keeps the serial and epoch of the first detection. Taking fresh ones here would
  // make the series look current again after a user action.
  if (continuation) {
    context = *event.continuation;
  } else {
    context.trigger = event.trigger;
    context.node = session.activeNode;
    context.connectContext = session.connectionSessionId;
    context.routeMode = session.routeMode;
    context.connectSerial = recovery.userDisconnectGeneration;
    context.connectEpoch = fences_->connectEpoch;
  }
  DiagBreadcrumbs::instance().addError("core_recovery_started:" + event.trigger);
  // Counted up before the classification, so the first attempt is 1 and the give-up after three
  // fast ones is logged as 4/3.
  const int attempt = ++recovery.recoveryAttempts;
  log("[MirdCore] Core crashed, recovery attempt " + std::to_string(attempt) + "/" + std::to_string(kRecoveryFastAttempts));
  // Only the first detection of a series is reported to the entry pool, and only when there is a
  // node to report.
  if (!continuation && session.activeNode && hooks_.reportRecoveryToEntryPool) {
    hooks_.reportRecoveryToEntryPool(event.probeDetail.value_or(json::object()), std::string(tunnelModeWord(session.activeMode)),
                                     event.trigger, session.connectingNode, core_->loaded() ? core_->coreVersion() : std::string(),
                                     *session.activeNode);
  }

  try {
    switch (classifyRecoveryAttempt(attempt, killSwitchOn(), context.node.has_value())) {
      case RecoveryBudgetAction::giveUp:
        co_await giveUpRecovery(std::move(context));
        break;
      case RecoveryBudgetAction::slowRetry:
        co_await slowRetryRecovery(std::move(context));
        break;
      case RecoveryBudgetAction::fastRetry:
        co_await fastRetryRecovery(std::move(context), attempt);
        break;
    }
  } catch (...) {
    // Without this an exception would leave the flag set and block recovery for good.
    recovery.crashRecoveryActive = false;
    throw;
  }
}

QCoro::Task<void> MirdCore::giveUpRecovery(RecoveryContext context) {
  log("[MirdCore] Max recovery attempts reached, giving up");
  std::exception_ptr error;
  try {
    co_await disconnectAfterFailedRecovery(context.connectSerial, context.connectEpoch);
  } catch (...) {
    // The error is kept until the state below is settled, and only then thrown on. Otherwise a
    // failed disconnect would leave the session marked as recovering.
    error = std::current_exception();
  }
  // The disconnect suspends, so the user may have acted meanwhile. With a moved serial the flag,
  // budget and node belong to the newer session and stay untouched.
  if (recovery.userDisconnectGeneration == context.connectSerial) {
    setRecovering(false);
    // The disconnect ran while this attempt owned the session, so the finalisation kept what a
    // reconnect would need; nothing reconnects now. A spent budget left behind would give the next
    // session's first stop no fast attempt at all.
    recovery.recoveryAttempts = 0;
    if (!session.isRunning) {
      session.activeNode.reset();
      session.effectiveNode.reset();
      session.connectionSessionId.reset();
    }
  }
  recovery.crashRecoveryActive = false;
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> MirdCore::slowRetryRecovery(RecoveryContext context) {
  // The hold is entered and published once; later slow retries of the same series find it set and
  // leave the notifier alone.
  if (!recovery.killSwitchHold) {
    recovery.killSwitchHold = true;
    killSwitchHoldNotifier.set(true);
    log("[MirdCore] kill-switch ON → FAIL-CLOSED: holding traffic blocked (no teardown, no direct-route restore); "
        "slow-retry until the tunnel recovers or the user disconnects");
  }
  // Resetting the budget makes the attempt after this one number 1, so a failed slow retry is
  // followed by new fast attempts after 2, 4 and 8 s before the next 15 s wait.
  recovery.recoveryAttempts = 0;
  co_await clock_->sleep(kKillSwitchRetryDelay);
  if (!recoverySeriesCurrent(context)) {
    endRecoverySeries(context);
    recovery.crashRecoveryActive = false;
    co_return;
  }
  // The old core has to finish stopping before a reconnect. If it does not settle, no connect is
  // tried and the next attempt is scheduled. The fences are tested once more afterwards because
  // this wait also suspends.
  const bool settled = co_await waitForStop();
  bool restored = false;
  if (settled) {
    if (!recoverySeriesCurrent(context)) {
      endRecoverySeries(context);
      recovery.crashRecoveryActive = false;
      co_return;
    }
    std::exception_ptr error;
    try {
      restored = co_await recoveryReconnect(*this, context);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      log("[MirdCore] fail-closed slow-retry failed: " + errorText(error));
    } else if (!restored) {
      log("[MirdCore] fail-closed slow-retry connect returned false");
    }
  }
  // Cleared before the next attempt is scheduled, since that attempt would otherwise be skipped as
  // already in progress.
  recovery.crashRecoveryActive = false;
  // A reconnect that took clears the hold itself ("tunnel restored"); recovering stays until the
  // liveness probe hears the node.
  if (!restored) scheduleNextRecoveryAttempt(context);
}

QCoro::Task<void> MirdCore::fastRetryRecovery(RecoveryContext context, int attempt) {
  const std::chrono::seconds delay = recoveryBackoff(attempt);
  log("[MirdCore] Retrying in " + std::to_string(delay.count()) + "s (exponential backoff)...");
  co_await clock_->sleep(delay);
  // The lambdas hold their own copy of the context, and the connect lambda hands another copy to
  // its coroutine, so no task depends on a reference to this one.
  auto isValid = [this, context] { return recoverySeriesCurrent(context); };
  auto waitSettled = [this] { return waitForStop(); };
  // Listeners see "not connected" only when a reconnect really starts. A cancelled or unsettled
  // attempt leaves the notifier as it was.
  auto onStart = [this] { runningNotifier.set(false); };
  auto connect = [this, context] { return recoveryReconnect(*this, context); };
  auto onError = [this](std::exception_ptr error) { log("[MirdCore] Recovery failed: " + errorText(error)); };
  const RecoveryConnectResult outcome = co_await runRecoveryConnect(onStart, connect, onError, isValid, waitSettled);
  switch (outcome) {
    case RecoveryConnectResult::connected:
      // Neither the budget nor the recovering flag is reset here: a local connect does not yet
      // show that the node answers.
      log("[MirdCore] Recovery connect completed (local checks only)");
      recovery.crashRecoveryActive = false;
      break;
    case RecoveryConnectResult::cancelled:
      endRecoverySeries(context);
      recovery.crashRecoveryActive = false;
      break;
    case RecoveryConnectResult::failed:
      log("[MirdCore] Recovery connect failed");
      [[fallthrough]];
    case RecoveryConnectResult::cleanupPending:
      recovery.crashRecoveryActive = false;
      scheduleNextRecoveryAttempt(context);
      break;
  }
}

QCoro::Task<RecoveryConnectResult> MirdCore::runRecoveryConnect(std::function<void()> onStart,
                                                                std::function<QCoro::Task<bool>()> connect,
                                                                std::function<void(std::exception_ptr)> onError,
                                                                std::function<bool()> isValid,
                                                                std::function<QCoro::Task<bool>()> waitForSettled) {
  // Validity is asked before and after the wait for the stop. Only an attempt that passes both and
  // has settled calls onStart and connect, so cancelled and cleanupPending mean that nothing was
  // started.
  if (!isValid()) co_return RecoveryConnectResult::cancelled;
  const bool settled = co_await waitForSettled();
  if (!settled) co_return RecoveryConnectResult::cleanupPending;
  if (!isValid()) co_return RecoveryConnectResult::cancelled;
  onStart();
  bool connected = false;
  std::exception_ptr error;
  try {
    connected = co_await connect();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    onError(error);
    co_return RecoveryConnectResult::failed;
  }
  co_return connected ? RecoveryConnectResult::connected : RecoveryConnectResult::failed;
}

void MirdCore::scheduleNextRecoveryAttempt(const RecoveryContext& context) {
  if (!recoverySeriesCurrent(context)) {
    endRecoverySeries(context);
    return;
  }
  // Its own task, never run inside the attempt that failed.
  nextRecoveryAttempt_ = clock_->singleShot(std::chrono::milliseconds(0), [this, context] {
    // Tested again when the timer fires, because a fence can move between the scheduling and the
    // run.
    if (!recoverySeriesCurrent(context)) {
      endRecoverySeries(context);
      return;
    }
    UnexpectedStop next;
    next.trigger = context.trigger;
    next.continuation = context;
    detectUnexpectedStop(std::move(next));
  });
}

// --- accepted route snapshot ---

std::optional<json> MirdCore::acceptedRouteSnapshot(const std::string& configText) const {
  // Returns a copy of the config's "R" object. A text that does not parse is logged with the
  // error's type name only, because a parse error's message can quote the config. Valid JSON whose
  // root or "R" is no object gives nothing, without a log line.
  json document;
  try {
    document = json::parse(configText);
  } catch (const std::exception& e) {
    log("[MirdCore] accepted config route snapshot unavailable: " + errorTypeName(e));
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  auto route = document.find("R");
  if (route == document.end() || !route->is_object()) return std::nullopt;
  return *route;
}

}  // namespace kq
