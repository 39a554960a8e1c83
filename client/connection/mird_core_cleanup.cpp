// Ending a session: the user disconnect and the disconnect, the ordered fail-closed cleanup with
// its single-flight native stop, the stop verdict, cleanup pending with bounded automatic retries
// and the report when they are spent, the system route changes and the start-up sweep.
#include "client/connection/records/core_values.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/classify/client_error_code.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/system_command.h"
#include "client/system_route/system_proxy_ops.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

namespace {

// Shown when the cleanup ran to its end but could not confirm the stop; the message below it is
// for a cleanup that threw.
constexpr const char* kCleanupUnsafe =
    "Tunnel cleanup did not finish safely. Retry cleanup before creating another connection.";
constexpr const char* kCleanupThrew = "Tunnel cleanup raised an unexpected error. The client will remain fail-closed and retry.";

template <typename T>
struct Settled {
  // Tells a finished task from a failed one; on failure value stays empty and error holds the
  // exception.
  bool succeeded = false;
  std::optional<T> value;
  std::exception_ptr error;
};

// Turns a failure into data, so one failing task cannot cut short the wait for the other under
// whenAll. The target is held by reference and must outlive the task.
template <typename T>
QCoro::Task<void> settleInto(QCoro::Task<T> task, Settled<T>& out) {
  try {
    out.value = co_await task;
    out.succeeded = true;
  } catch (...) {
    out.error = std::current_exception();
  }
}

// A void task has no value to store, so true marks its completion.
QCoro::Task<void> settleVoidInto(QCoro::Task<void> task, Settled<bool>& out) {
  try {
    co_await task;
    out.value = true;
    out.succeeded = true;
  } catch (...) {
    out.error = std::current_exception();
  }
}

// Takes the place of the native stop when the core library is not loaded, so both cases can be
// awaited alike; 0 is the success code.
QCoro::Task<std::int64_t> nothingToStop() { co_return 0; }

// Runs detached with nobody to receive an exception, hence the catch. An attempt that ends
// unconfirmed without throwing is rescheduled inside runTeardownCleanup.
QCoro::Task<void> retryCleanup(MirdCore& core) {
  try {
    co_await core.runFailClosedCleanup();
  } catch (...) {
    core.log("[MirdCore] Automatic cleanup retry failed: " + errorText(std::current_exception()));
    core.scheduleCleanupRetry();
  }
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// --- cleanup pending and the retry budget ---

void MirdCore::setCleanupPending(bool value) {
  // Setting the value it already has does nothing, so repeated failures neither refill the retry
  // budget nor notify the listeners again.
  if (cleanup.cleanupPending == value) return;
  cleanup.cleanupPending = value;
  // Only leaving the pending state cancels the timer, refills the budget and allows a new
  // exhaustion report.
  if (!value) {
    cleanup.cleanupRetryTimer.cancel();
    cleanup.cleanupRetryTimer = TimerHandle();
    cleanup.cleanupRetrySchedule.reset();
    cleanup.cleanupRetryExhaustedReported = false;
  }
  cleanupPendingNotifier.set(value);
}

// Starts a cleanup or joins the one in progress. The pending flag is raised only for a new one; a
// caller who joins leaves the flag as the running cleanup has it.
QCoro::Task<CoreTeardownResult> MirdCore::runFailClosedCleanup() {
  if (!cleanup.cleanupTask.running()) setCleanupPending(true);
  return cleanup.cleanupTask.run([this] { return runTeardownCleanup(); });
}

void MirdCore::scheduleCleanupRetry() {
  // At most one timer is armed, so the several failure paths that call this for one attempt use up
  // a single delay.
  if (!cleanup.cleanupPending || cleanup.cleanupRetryTimer.active()) return;
  // The schedule yields the next delay, or nothing once the budget is spent. Pending then stays
  // set, and only an explicit cleanup can clear it.
  if (auto delay = cleanup.cleanupRetrySchedule.next()) {
    cleanup.cleanupRetryTimer = clock_->singleShot(*delay, [this] { onCleanupRetryTimer(); });
    return;
  }
  log("[MirdCore] Automatic cleanup retry budget exhausted; waiting for an explicit retry without releasing fail-closed state");
  // Further failed attempts still log the line above, but telemetry hears of it once per pending
  // period.
  if (cleanup.cleanupRetryExhaustedReported) return;
  cleanup.cleanupRetryExhaustedReported = true;
  reportCleanupRetryExhausted();
}

void MirdCore::onCleanupRetryTimer() {
  // Drops the fired handle first, so the retry can arm the next timer if it fails as well.
  cleanup.cleanupRetryTimer = TimerHandle();
  // A running cleanup or stop schedules again itself when it fails.
  if (!cleanup.cleanupPending || cleanup.cleanupTask.running() || cleanup.stopTask.running()) return;
  spawnDetached(retryCleanup(*this), "automatic cleanup retry");
}

void MirdCore::reportCleanupRetryExhausted() {
  DiagBreadcrumbs::instance().addError("tunnel_cleanup_retry_exhausted");
  // The message may quote system output, so it is redacted before it leaves the process; an empty
  // or absent one is replaced by a fixed text.
  const std::string message = LogRedactor::redact(session.lastErrorMessage && !session.lastErrorMessage->empty()
                                                      ? *session.lastErrorMessage
                                                      : std::string("Tunnel cleanup retry budget exhausted"));
  const auto lifecycle = coreLifecycleState();
  const auto rss = residentMemoryBytes_ ? residentMemoryBytes_() : std::nullopt;
  json details{{"platform", toLowerAscii(platformName_)},
               {"route_mode", std::string(enumName(session.routeMode))},
               {"tunnel_mode", std::string(tunnelModeWord(session.activeMode))},
               {"protocol", session.activeNode ? session.activeNode->protocol() : std::string("unknown")},
               {"native_tun_active", session.nativeTunActive},
               {"cleanup_pending", cleanup.cleanupPending},
               {"ffi_loaded", isCoreLoaded()},
               {"lifecycle_state", lifecycle ? json(*lifecycle) : json(nullptr)},
               {"rss_bytes", rss ? json(*rss) : json(nullptr)}};
  const json summary = runtimeStatusSummary();
  // Copied last, so a summary key with the same name as one above replaces it.
  for (const auto& [key, value] : summary.items()) details[key] = value;
  details = errorDetailMap(details, cleanup.lastNativeStepFailure, message);
  if (hooks_.reportRecoveryTelemetry) hooks_.reportRecoveryTelemetry(details, "tunnel_cleanup_failure", message);
}

void MirdCore::recordNativeStepFailure(std::exception_ptr error, const std::string& step, std::optional<std::string> detail,
                                       std::optional<std::int64_t> exitCode, std::optional<std::string> code) {
  // The first failure of a cleanup wins, because later ones are often its consequences.
  // runTeardownCleanup and the start-up sweep clear the record when they begin.
  if (cleanup.lastNativeStepFailure) return;
  CoreFailureDetail failure;
  failure.step = step;
  failure.exitCode = exitCode;
  // A non-empty code given by the caller comes first, then the class of the error, and KQ-C101
  // where neither says anything.
  if (code && !code->empty()) {
    failure.code = *code;
  } else if (error) {
    const ClientErrorCode classified = classifyClientError(error);
    failure.code = classified.kind == ConnectionFailureKind::unknown ? "KQ-C101" : classified.code;
  } else {
    failure.code = "KQ-C101";
  }
  if (error) {
    failure.error = errorTypeName(error) + ": " + LogRedactor::redact(error);
    if (isSystemCommandError(error)) {
      // A desktop settings program that failed names its sub-command, exit code and what it said.
      CommandFailureDetail command = commandFailureDetail(error, failure.code, step);
      failure.step = std::move(command.step);
      failure.service = std::move(command.service);
      // An exit code passed in by the caller takes precedence over the one taken from the command
      // error.
      if (!failure.exitCode) failure.exitCode = command.exitCode;
      failure.stderrText = std::move(command.stderrText);
    }
  } else if (detail) {
    // The plain detail is used only without an exception. Text that is blank after redaction and
    // trimming leaves the error field unset.
    std::string text = trimmed(LogRedactor::redact(*detail));
    if (!text.empty()) failure.error = std::move(text);
  }
  cleanup.lastNativeStepFailure = std::move(failure);
}

// --- the cleanup body ---

QCoro::Task<CoreTeardownResult> MirdCore::runTeardownCleanup() {
  // Each attempt describes its own failure, so what an earlier attempt recorded must not block it.
  cleanup.lastNativeStepFailure.reset();
  try {
    const CoreTeardownResult result = co_await teardownSession();
    if (result.confirmed()) {
      finalizeDisconnected();
    } else {
      session.lastErrorMessage = kCleanupUnsafe;
      // Recorded only if the core is what failed. A networking failure was already noted in
      // stopCoreWithNetworking, and that earlier record stays when both went wrong.
      if (!result.coreStopped) recordNativeStepFailure(nullptr, "core_stop", lastCoreError(), result.stopResult);
      log("[MirdCore] Disconnect cleanup failed (networkingStopped=" + boolText(result.networkingStopped) +
          ", coreStopped=" + boolText(result.coreStopped) + ", stopResult=" + std::to_string(result.stopResult) +
          "); remaining fail-closed in cleanup state");
      scheduleCleanupRetry();
    }
    co_return result;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    session.lastErrorMessage = kCleanupThrew;
    recordNativeStepFailure(error, "cleanup_exception");
    log("[MirdCore] Disconnect cleanup threw: " + errorText(error));
    scheduleCleanupRetry();
    // Rethrown so that whoever awaits the cleanup learns of it; the retry is already scheduled by
    // then.
    throw;
  }
}

// In TUN mode the core removes its own routes, so its stop covers the networking as well. In the
// other modes the system proxy has to be undone separately.
QCoro::Task<CoreTeardownResult> MirdCore::teardownSession() {
  if (session.activeMode == TunnelMode::tun) return stopCoreOwnedTun();
  return stopCoreWithNetworking();
}

QCoro::Task<CoreTeardownResult> MirdCore::stopCoreOwnedTun() {
  // Without the library no core can be running here, so both halves count as stopped.
  if (!ffiLoaded()) co_return CoreTeardownResult{true, true, 0};
  std::int64_t code = -1;
  try {
    code = co_await stopNativeRetained();
  } catch (...) {
    log("[MirdCore] Core-owned TUN stop failed: " + errorText(std::current_exception()));
    co_return CoreTeardownResult{false, false, -1};
  }
  // One verdict fills both fields, because the routes go down with the core.
  const bool stopped = confirmCoreStopped(code);
  co_return CoreTeardownResult{stopped, stopped, code};
}

QCoro::Task<CoreTeardownResult> MirdCore::stopCoreWithNetworking() {
  co_await cleanup.operationQueue.drain();  // an apply or recovery still queued finishes first
  const bool loaded = ffiLoaded();
  // Both results live in this coroutine's frame, which outlasts the two tasks that write to them
  // because whenAll is awaited below.
  Settled<std::int64_t> stop;
  Settled<bool> networking;
  std::vector<QCoro::Task<void>> both;
  // The two run side by side, so a slow native stop does not leave the system proxy pointing at a
  // closing listener for longer than needed.
  both.push_back(settleInto(loaded ? stopNativeRetained() : nothingToStop(), stop));
  both.push_back(settleVoidInto(teardownDesktopNetworking(), networking));
  co_await whenAll(std::move(both));

  // Code -1 stands for a stop that threw and therefore returned nothing.
  const std::int64_t code = stop.succeeded && stop.value ? *stop.value : -1;
  bool coreStopped = false;
  if (!stop.succeeded) {
    log("[MirdCore] Native stop failed: " + errorText(stop.error));
  } else {
    coreStopped = loaded ? confirmCoreStopped(code) : true;
  }
  if (!networking.succeeded) {
    const std::string text = networking.error ? errorText(networking.error) : std::string();
    log("[MirdCore] Desktop networking teardown failed: " + text);
    recordNativeStepFailure(networking.error, "networking_teardown",
                            text.empty() ? std::string("unknown teardown failure") : text);
  }
  co_return CoreTeardownResult{networking.succeeded, coreStopped, code};
}

// Code 0 is accepted whatever the lifecycle says. Any other code is checked against the lifecycle
// state: code 5 with state 0 counts as stopped, code 5 with state 2 does not. Without a state the
// core is asked directly, and a failed question counts as still running.
bool MirdCore::confirmCoreStopped(std::int64_t code) {
  const auto state = coreLifecycleState();
  if (code == 0) {
    if (state && *state != 0) {
      log("[MirdCore] dravi_end reported success while lifecycle=" + std::to_string(*state) +
          "; treating the stop as complete (fail-open) and continuing");
    }
    return true;
  }
  if (state) return *state == 0;
  try {
    return !core_->isNativeRunning();
  } catch (...) {
    return false;
  }
}

// --- the native stop ---

QCoro::Task<std::int64_t> MirdCore::stopNativeRetained() {
  // One native stop at a time: a caller who arrives while it runs waits for the same one. A caller
  // whose time limit expires leaves it running for the next to join.
  return cleanup.stopTask.run([this] { return stopNativeCore(); });
}

QCoro::Task<std::int64_t> MirdCore::stopNativeCore() {
  if (hooks_.closeHubrinTransports) {
    try {
      // Bounded and allowed to fail, because a transport that hangs must not keep the core from
      // being stopped.
      co_await withTimeout(hooks_.closeHubrinTransports(), kTransportCloseLimit, *clock_);
    } catch (...) {
      log("[MirdCore] Timed out closing hubrin client transports before dravi_end; continuing native stop: " +
          errorText(std::current_exception()));
    }
  }
  co_return co_await core_->stop();
}

QCoro::Task<std::int64_t> MirdCore::stop() {
  try {
    // The limit ends only this wait, not the stop itself; stopTask.running() stays true until the
    // native call returns.
    co_return co_await withTimeout(stopNativeRetained(), kStopBudget, *clock_);
  } catch (const TimeoutException&) {
    log("[MirdCore] stop() timed out after 5s; native operation retained (worker isolate is still running)");
  } catch (...) {
    // There is no stack to print; the error's text stands for it.
    const std::string text = errorText(std::current_exception());
    log("[MirdCore] stop() failed: " + text + "\n" + text);
  }
  co_return -1;  // the native call goes on, retained
}

// --- disconnect ---

QCoro::Task<bool> MirdCore::userDisconnect() {
  // Raised before waiting for the lock, so a failed recovery queued for the same lock finds its
  // captured number outdated and leaves the disconnect to the user's call.
  ++recovery.userDisconnectGeneration;
  hook(hooks_.dropLateLanePoolPending);
  clearFailClosed("user disconnect");
  setRecovering(false);
  recovery.recoveryAttempts = 0;  // a series that is still waiting ends at its next step
  co_await acquireLifecycleLock();
  bool result = false;
  // Kept aside so that the lock is released on both paths before the error goes on to the caller.
  std::exception_ptr error;
  try {
    result = co_await disconnect("userDisconnect");
    // A recovery attempt that was waiting made the finalisation keep the node for its reconnect;
    // after the user's disconnect nothing reconnects.
    if (!session.isRunning && recovery.crashRecoveryActive) {
      session.activeNode.reset();
      session.effectiveNode.reset();
      session.connectionSessionId.reset();
    }
  } catch (...) {
    error = std::current_exception();
  }
  releaseLifecycleLock();
  if (error) std::rethrow_exception(error);
  co_return result;
}

QCoro::Task<void> MirdCore::disconnectAfterFailedRecovery(std::int64_t capturedSerial, std::uint64_t capturedEpoch) {
  co_await acquireLifecycleLock();
  std::exception_ptr error;
  try {
    // Checked only once the lock is held. While this call waited, the user may have disconnected,
    // another teardown may have begun or a newer session may have replaced the captured one, and
    // in each case it must do nothing.
    if (recovery.failClosed && recovery.userDisconnectGeneration == capturedSerial &&
        fences_->boundedTeardownsInFlight == 0 && fences_->isCurrent(capturedEpoch)) {
      const bool stopped = co_await disconnect("disconnectAfterFailedRecovery");
      // False may only mean that the time limit ran out. The lock is then kept, without a limit,
      // until the stop has settled, so no connect can slip in between.
      if (!stopped && cleanup.cleanupPending) co_await waitForStop();
    }
  } catch (...) {
    error = std::current_exception();
  }
  releaseLifecycleLock();
  if (error) std::rethrow_exception(error);
}

// Reports failure as false and does not throw for a failed or overdue cleanup. After a timeout the
// cleanup goes on in the background, so false does not mean that it has ended.
QCoro::Task<bool> MirdCore::disconnect(std::string requestedBy) {
  log("[MirdCore] disconnect() requested by " + requestedBy);
  // Before anything can re-arm them.
  resetStatusMonitors();
  hook(hooks_.stopSessionMonitors);
  resetRelayProbe();  // the entry quality reports
  try {
    const CoreTeardownResult result = co_await withTimeout(runFailClosedCleanup(), kDisconnectBudget, *clock_);
    co_return result.networkingStopped && result.coreStopped;
  } catch (const TimeoutException&) {
    std::string phase = "null";
    std::string code = "null";
    try {
      if (auto status = runtimeStatus(); status && status->is_object()) {
        phase = stringOrNull(status->value("shutdown_phase", json())).value_or("null");
        code = stringOrNull(status->value("shutdown_phase_code", json())).value_or("null");
      }
    } catch (...) {
      // The phase is only for the log line.
    }
    // The budget is in milliseconds, hence the division for the log text.
    log("[MirdCore] Disconnect cleanup is still running after " + std::to_string(kDisconnectBudget.count() / 1000) +
        "s; retaining the operation and keeping UI in disconnecting state (shutdownPhase=" + phase + ", code=" + code + ")");
    co_return false;
  } catch (...) {
    log("[MirdCore] Disconnect error: " + errorText(std::current_exception()));
    co_return false;
  }
}

// Waits for the cleanup and then the native stop, without end when no limit is given. It may start
// a cleanup itself if one is pending and nothing is running.
QCoro::Task<bool> MirdCore::waitForStop(std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = clock_->monotonicNow() + *limit;
  // Each wait gets what is left of the one deadline; a timeout or a failed operation is "not settled".
  auto settled = [this, deadline](QCoro::Task<void> wait) -> QCoro::Task<bool> {
    try {
      if (!deadline) {
        co_await std::move(wait);
        co_return true;
      }
      const auto remaining =
          std::chrono::duration_cast<std::chrono::microseconds>(*deadline - clock_->monotonicNow());
      if (remaining < std::chrono::microseconds(1)) co_return false;
      // Rounded up, so 300 microseconds left become a wait of 1 ms and not of 0; less than one
      // microsecond has already been turned away above.
      co_await withTimeout(std::move(wait), std::chrono::ceil<std::chrono::milliseconds>(remaining), *clock_);
      co_return true;
    } catch (...) {
      co_return false;
    }
  };
  // When a cleanup is pending but a native stop is still running on its own, no new cleanup is
  // started; the second block waits for that stop.
  if (cleanup.cleanupTask.running() || (cleanup.cleanupPending && !cleanup.stopTask.running())) {
    QCoro::Task<bool> cleaning =
        settled([](QCoro::Task<CoreTeardownResult> task) -> QCoro::Task<void> { co_await task; }(runFailClosedCleanup()));
    const bool cleaned = co_await std::move(cleaning);
    if (!cleaned) co_return false;
  }
  if (cleanup.stopTask.running()) {
    QCoro::Task<bool> stopping =
        settled([](QCoro::Task<std::int64_t> task) -> QCoro::Task<void> { co_await task; }(stopNativeRetained()));
    const bool stopped = co_await std::move(stopping);
    if (!stopped) co_return false;
  }
  // Judged from the state, because a cleanup can finish without an exception and still be
  // unconfirmed and pending.
  co_return !cleanup.cleanupPending && !cleanup.stopTask.running();
}

// Joins what is already running and starts nothing itself. With nothing running the answer is true
// at once, whatever the pending flag says.
QCoro::Task<bool> MirdCore::waitForRetainedStop() {
  if (!cleanup.stopTask.running() && !cleanup.cleanupTask.running()) co_return true;
  try {
    if (cleanup.cleanupTask.running()) co_await runFailClosedCleanup();
    if (cleanup.stopTask.running()) co_await stopNativeRetained();
  } catch (...) {
    co_return false;
  }
  // The core's own state decides if it can be read, 0 meaning stopped; otherwise the pending flag
  // stands in for it.
  const auto state = coreLifecycleState();
  if (state) co_return *state == 0;
  co_return !cleanup.cleanupPending;
}

QCoro::Task<bool> MirdCore::waitForRetainedCleanup(std::chrono::milliseconds budget) {
  if (!cleanup.cleanupPending) co_return true;
  // Pending with no cleanup running means there is nothing to wait for: an attempt has failed and
  // the next is not under way.
  if (!cleanup.cleanupTask.running()) co_return false;
  try {
    const CoreTeardownResult result = co_await withTimeout(runFailClosedCleanup(), budget, *clock_);
    co_return result.confirmed();
  } catch (...) {
    co_return false;
  }
}

// --- desktop networking ---

QCoro::Task<void> MirdCore::teardownDesktopNetworking() {
  if (session.activeMode == TunnelMode::tun && session.nativeTunActive) co_return;  // the core's stop removes TUN
  // This mode leaves the system's proxy settings alone, and undoing them here could overwrite the
  // user's own.
  if (session.activeMode == TunnelMode::proxyOnly) {
    log("[MirdCore] proxyOnly mode — skipping system route teardown");
    co_return;
  }
  co_await setSystemRoute(false);
}

namespace {

// The enable's steps; once cancelled (past the time limit) nothing more is written.
QCoro::Task<void> applySystemProxy(std::shared_ptr<SystemProxyOps> ops, LocalProxyListeners listeners,
                                   ApplyCancellation cancellation) {
  // The order matters: old captures are dropped, the user's present settings are captured before
  // they are overwritten, and ownership is written only after the route is set. Capturing later
  // would save our own proxy as the state to restore.
  ops->clearCapturedProxyEntries();
  co_await ops->captureDesktopProxyState(listeners);
  cancellation.throwIfCancelled();
  co_await ops->setPlatformRoute(true, listeners, cancellation);
  cancellation.throwIfCancelled();
  co_await ops->writeLegacyProxyOwner(listeners);
}

}  // namespace

QCoro::Task<void> MirdCore::setSystemRoute(bool enable) {
  if (!enable) {
    // Goes through the same queue as the enable, so a restore cannot overtake an apply that is
    // still writing.
    co_await cleanup.operationQueue.run([this] { return restoreSystemRoute(); });
    co_return;
  }
  // The caller waits for this answer and not for the queued step, so it hears of a timeout while
  // the step still occupies the queue.
  Completer<void> answer;
  SharedTask<void> answered = answer.future();
  // Not awaited: it may hold the queue past the answer (enableSystemRoute reports its own failures).
  spawnDetached(cleanup.operationQueue.run([this, answer] { return enableSystemRoute(answer); }),
                "MirdCore.enableSystemRoute");
  co_await answered;
}

QCoro::Task<void> MirdCore::restoreSystemRoute() {
  const LocalProxyListeners listeners{session.httpPort, session.socksPort, session.socksEnabled};
  std::shared_ptr<SystemProxyOps> ops = systemProxyOps_;
  // A restore or release by port counts the session's own listeners as ours.
  ops->setCurrentListeners(listeners);
  try {
    // A captured state is put back first. Only when there is none is the route simply switched
    // off.
    const bool restored = co_await ops->recoverDesktopProxyState();
    if (!restored) co_await ops->setPlatformRoute(false, listeners, {});
  } catch (...) {
    log("[MirdCore] Set system route error: " + errorText(std::current_exception()));
    // Rethrown so that the teardown counts networking as not stopped and the cleanup stays
    // pending.
    throw;
  }
}

QCoro::Task<void> MirdCore::enableSystemRoute(Completer<void> answer) {
  const LocalProxyListeners listeners{session.httpPort, session.socksPort, session.socksEnabled};
  std::shared_ptr<SystemProxyOps> ops = systemProxyOps_;
  ops->setCurrentListeners(listeners);
  ApplyCancellation cancellation;
  // Shared because it may be awaited twice: first under the time limit and then, after a timeout,
  // until it really ends.
  SharedTask<void> applying(applySystemProxy(ops, listeners, cancellation));
  std::exception_ptr timeout;
  try {
    co_await withTimeout(applying, kSystemRouteEnableLimit, *clock_);
  } catch (const TimeoutException& e) {
    log("[MirdCore] Set system route timed out: " + errorText(e));
    timeout = std::current_exception();
  } catch (...) {
    log("[MirdCore] Set system route error: " + errorText(std::current_exception()));
    // The error goes to the caller through the answer, so this detached step itself ends normally.
    answer.fail(std::current_exception());
    co_return;
  }
  if (!timeout) {
    answer.complete();
    co_return;
  }
  // Past the limit the apply writes nothing more and the caller hears of it now; it may still be
  // inside a write, so the queue (and the restore behind it) waits for its end. Its late failure
  // is logged by the time limit.
  cancellation.cancel();
  answer.fail(timeout);
  try {
    // Awaited only to keep the queue occupied; the caller already has the timeout as its answer.
    co_await applying;
  } catch (...) {
  }
}

// --- start-up sweep ---

QCoro::Task<void> MirdCore::recoverDesktopNetworkState() {
  cleanup.lastNativeStepFailure.reset();
  try {
    if (core_->loaded()) {
      // A positive number counts the routes removed and -1 is a failed sweep, which is only logged
      // and does not stop the steps below; 0 passes silently.
      const std::int64_t recovered = core_->recoverOrphanedNativeTun();
      if (recovered > 0) {
        log("[MirdCore] Recovered " + std::to_string(recovered) + " stale native-TUN route(s) from a previous unclean exit");
      } else if (recovered == -1) {
        log("[MirdCore] Native-TUN orphan sweep failed inside the core: " + lastCoreError().value_or("no detail"));
      }
    }
    // An engine a killed host left behind still serves its listeners: an open proxy while the app
    // says disconnected. Its end is best effort; the connect's pre-check looks again.
    try {
      QCoro::Task<void> ending = endStaleEngines();
      co_await std::move(ending);
    } catch (...) {
      log("[MirdCore] Start-up sweep: ending stale engines failed: " + errorText(std::current_exception()));
    }
    // The queued step is built before the await: a temporary closure inside an awaited expression
    // that throws is destroyed twice by this compiler.
    SystemProxyOps* ops = systemProxyOps_.get();
    ops->setCurrentListeners({session.httpPort, session.socksPort});
    QCoro::Task<bool> recovering = cleanup.operationQueue.run([ops] { return ops->recoverDesktopProxyState(); });
    const bool found = co_await std::move(recovering);
    if (found) log("[MirdCore] Recovering desktop proxy state from previous session");
    // Reached only if the proxy recovery did not throw, so an earlier error text survives a failed
    // sweep until it is replaced below.
    session.lastErrorMessage.reset();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Lower-cased so that the search below finds the phrase however the error capitalised it.
    const std::string text = toLowerAscii(errorText(error));
    std::string message;
    std::string step;
    if (text.find("macos tun route/dns cleanup was not confirmed") != std::string::npos) {
      message = "Stale macOS TUN route/DNS cleanup was not confirmed";
      step = "startup_tun_cleanup";
    } else {
      message = "Previous " + platformName_ + " proxy settings could not be restored. Retry cleanup before connecting.";
      step = "startup_proxy_recovery";
    }
    session.lastErrorMessage = message;
    // The message's own class when it has one; else the error's, as for any failed step.
    const ClientErrorCode classified = classifyClientError(message);
    // Without a code of its own the message passes none, and recordNativeStepFailure then
    // classifies the exception instead.
    recordNativeStepFailure(error, step, std::nullopt, std::nullopt,
                            classified.kind == ConnectionFailureKind::unknown ? std::nullopt
                                                                              : std::optional<std::string>(classified.code));
    // Proxy steps report themselves; a failure of the sweep's own is reported once per key.
    if (step == "startup_proxy_recovery" && cleanup.lastNativeStepFailure &&
        cleanup.lastNativeStepFailure->step.rfind("proxy_", 0) != 0 && hooks_.reportStartupRecoveryFailure) {
      hooks_.reportStartupRecoveryFailure(*cleanup.lastNativeStepFailure);
    }
    // Must come before the scheduling, which returns at once while nothing is pending.
    setCleanupPending(true);
    scheduleCleanupRetry();
    if (hooks_.recordFinalizationDiagnostics) hooks_.recordFinalizationDiagnostics(error, message);
    log("[MirdCore] Desktop network recovery failed; recovery state retained for retry: " + errorText(error));
    throw;
  }
}

}  // namespace kq
