// The gate's recovery machinery: the periodic session refresh, and the background verification of
// a saved session the panel could not confirm, retried on a growing schedule and cut short when the
// tunnel comes up or another request validates the session.
#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "client/account/auth_gate.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/local_identity_reset.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"

namespace kq {

using namespace std::chrono_literals;

// ---- periodic session refresh ------------------------------------------------------------------

void AuthGate::scheduleSessionRefresh() {
  // Without a guard or a refresh part nothing is scheduled. The same guard goes to the refresh and
  // to the reverification after it.
  std::optional<std::function<bool()>> guard = sessionGuard();
  if (!guard || !recoveryParts_.refreshSession) return;
  auto life = life_;
  std::function<QCoro::Task<void>()> onSessionEnded = [this, life, guard = *guard]() -> QCoro::Task<void> {
    // The refresh may report the end of the session after the gate is gone, so the copied flag is
    // read before any member.
    if (!*life) co_return;
    (void)co_await reverifySession(guard);
  };
  spawnDetached(recoveryParts_.refreshSession(*guard, std::move(onSessionEnded)), "session refresh");
}

// ---- background verification retries ----------------------------------------------------------

std::chrono::seconds AuthGate::backgroundRetryDelay(int attempt) {
  // Attempts count from 1, as startBackgroundRetries sets, so the waits run 30, 60, 120 and 300
  // seconds and then stay at 600.
  switch (attempt) {
    case 0:
    case 1:
      return 30s;
    case 2:
      return 60s;
    case 3:
      return 120s;
    case 4:
      return 300s;
    default:
      return 600s;
  }
}

// Two generations must match: the retry one moves in cancelRetryTimers, the login one with the
// session cache. An answer for an older run or an earlier login is thereby ignored.
bool AuthGate::isRetryCurrent(std::int64_t retryGeneration, std::int64_t loginGeneration) const {
  return *life_ && retryGeneration == retries_.generation && authenticated_ && !logoutInProgress_ &&
         loginGeneration == parts_.cache.generation();
}

// Only paused and detached count as background. With no lifecycle source, or no known state,
// requests are allowed.
bool AuthGate::inBackground() const {
  if (!recoveryParts_.lifecycleState) return false;
  const std::optional<AppLifecycleState> state = recoveryParts_.lifecycleState();
  return state == AppLifecycleState::paused || state == AppLifecycleState::detached;
}

// Starts one run for the current login and does nothing while a run is already going. The run ends
// through cancelRetryTimers.
void AuthGate::startBackgroundRetries() {
  if (!*life_ || !authenticated_ || logoutInProgress_ || backgroundRetriesRunning()) return;
  backgroundVerificationPending_ = true;
  retries_.loginGeneration = parts_.cache.generation();
  retries_.attempt = 1;
  retries_.inFlight = retries_.rerunRequested = retries_.userInfoAcceptancePending = false;
  retries_.tunnelBecameActive = retries_.lastTunnelState = false;
  // Each callback below keeps this number and compares it, so a late one from a cancelled run does
  // nothing.
  const std::int64_t generation = retries_.generation;
  if (recoveryParts_.sessionValidated) {
    retries_.validation = recoveryParts_.sessionValidated->subscribe([this, generation](const std::int64_t& login) {
      // A validation of another login says nothing about this one and is dropped.
      if (!retries_.loginGeneration || login != *retries_.loginGeneration || !isRetryCurrent(generation, login)) return;
      // With a request of its own in flight the run only notes the validation.
      // attemptBackgroundRetry uses the note if its answer is inconclusive, so the acceptance is
      // applied once.
      if (retries_.inFlight) {
        retries_.userInfoAcceptancePending = true;
        return;
      }
      spawnDetached(acceptBackgroundRetry(SavedSessionVerification::accepted, retries_.attempt, "user_info"),
                    "background retry acceptance");
    });
  }
  watchTunnelForRetry();
  // Watching the tunnel may already have started an attempt or ended this run, so the timer is set
  // only if neither happened.
  if (retries_.generation == generation && backgroundRetriesRunning() && !retries_.inFlight) scheduleBackgroundRetry();
}

void AuthGate::watchTunnelForRetry() {
  const std::int64_t generation = retries_.generation;
  auto life = life_;
  // The query finds a tunnel that is already up and the subscription below sees later changes.
  // They share lastTunnelState, so a tunnel noticed by both starts one retry.
  if (parts_.tunnelActive) {
    spawnDetached(
        [](AuthGate* self, std::shared_ptr<bool> life, std::int64_t generation) -> QCoro::Task<void> {
          bool active = false;
          try {
            active = co_await self->parts_.tunnelActive();
          } catch (...) {
            // An unknown tunnel state is treated as if the tunnel had come up: no retry starts,
            // but a later acceptance withholds auto-connect.
            if (*life && self->retries_.generation == generation) self->retries_.tunnelBecameActive = true;
            co_return;
          }
          // The subscription may have reported the tunnel while the query waited. lastTunnelState
          // is then set and the retry has already been asked for.
          if (!*life || self->retries_.generation != generation || !active || self->retries_.lastTunnelState) co_return;
          self->retries_.lastTunnelState = true;
          self->retries_.tunnelBecameActive = true;
          self->runBackgroundRetry(true);
        }(this, life, generation),
        "background retry tunnel state");
  }
  if (!recoveryParts_.tunnelConnected) return;
  retries_.tunnel = recoveryParts_.tunnelConnected->subscribe([this, generation](const bool& connected) {
    if (retries_.generation != generation) return;
    // Only the change from down to up counts: the reports up, up, down, up start a retry on the
    // first and the fourth.
    const bool edge = connected && !retries_.lastTunnelState;
    retries_.lastTunnelState = connected;
    if (!edge) return;
    // Stays set for the rest of the run, even if the tunnel drops again, and makes
    // acceptBackgroundRetry withhold auto-connect.
    retries_.tunnelBecameActive = true;
    runBackgroundRetry(true);
  });
}

// Keeps a single timer: an earlier one is cancelled and the wait starts afresh from the current
// attempt number.
void AuthGate::scheduleBackgroundRetry(bool deferred) {
  retries_.timer.cancel();
  const std::chrono::seconds delay = backgroundRetryDelay(retries_.attempt);
  mark("auth.session.background_retry.scheduled", "attempt=" + std::to_string(retries_.attempt) +
                                                      " delay=" + std::to_string(delay.count()) + "s" +
                                                      (deferred ? " deferred=background" : ""));
  const std::int64_t generation = retries_.generation;
  retries_.timer = parts_.clock.singleShot(delay, [this, generation] {
    if (retries_.generation != generation) return;
    // The handle is cleared first, so runBackgroundRetry sees no active timer and can set a new
    // one if the app is in the background.
    retries_.timer = TimerHandle();
    runBackgroundRetry(false);
  });
}

// Common entry for the timer, a tunnel coming up and a requested rerun. It starts at most one
// request at a time.
void AuthGate::runBackgroundRetry(bool viaTunnel) {
  if (!backgroundRetriesRunning()) return;
  if (retries_.inFlight) {
    // A tunnel that comes up during a request is remembered, and if that request is inconclusive
    // the next one starts without a delay.
    if (viaTunnel) retries_.rerunRequested = true;
    return;
  }
  const std::int64_t login = *retries_.loginGeneration;
  // The login changed or a logout began, so the run ends and the hold on auto-connect is released
  // with it.
  if (!isRetryCurrent(retries_.generation, login)) {
    abandonBackgroundRetries();
    return;
  }
  if (inBackground()) {
    // No request while in the background: the same attempt waits its delay again.
    if (!retries_.timer.active()) scheduleBackgroundRetry(true);
    return;
  }
  retries_.timer.cancel();
  // Set before the task is spawned, because the task may run at once and clear the flag itself.
  retries_.inFlight = true;
  spawnDetached(attemptBackgroundRetry(retries_.generation, login, retries_.attempt), "background session retry");
}

QCoro::Task<void> AuthGate::attemptBackgroundRetry(std::int64_t retryGeneration, std::int64_t loginGeneration,
                                                   int attempt) {
  auto life = life_;
  // Passed to the request so it can tell when its answer no longer matters. The copied flag comes
  // first because isRetryCurrent reads members.
  std::function<bool()> guard = [this, life, retryGeneration, loginGeneration] {
    return *life && isRetryCurrent(retryGeneration, loginGeneration);
  };
  const SavedSessionVerification outcome = co_await requestSessionVerification(true, std::move(guard));
  // A changed generation means this run was cancelled during the request. inFlight may then belong
  // to a newer run and must be left alone.
  if (!*life || retries_.generation != retryGeneration) co_return;
  retries_.inFlight = false;
  const std::string detail = "attempt=" + std::to_string(attempt);
  switch (outcome) {
    case SavedSessionVerification::accepted:
    case SavedSessionVerification::offlineTrusted:
      co_await acceptBackgroundRetry(outcome, attempt, std::nullopt);
      co_return;
    case SavedSessionVerification::unverified:
      // Another request validated this login while this one got no clear answer, so the session is
      // accepted on that evidence.
      if (retries_.userInfoAcceptancePending) {
        co_await acceptBackgroundRetry(SavedSessionVerification::accepted, attempt, "user_info");
        co_return;
      }
      mark("auth.session.background_retry.inconclusive", detail);
      // Raised before either branch, so an immediate rerun also counts. An inconclusive attempt 1
      // without a rerun waits 60 seconds as attempt 2.
      retries_.attempt = attempt + 1;
      if (retries_.rerunRequested) {
        retries_.rerunRequested = false;
        runBackgroundRetry(true);
      } else {
        scheduleBackgroundRetry();
      }
      co_return;
    case SavedSessionVerification::rejected:
    case SavedSessionVerification::rejectionTeardownPending:
      mark("auth.session.background_retry.rejected", detail);
      // The run is closed before the outcome is applied, so no timer or tunnel event can start
      // another request during the teardown.
      cancelRetryTimers();
      co_await applyVerificationOutcome(outcome, false);
      co_return;
    // The outcome belongs to a session that was replaced, so it is not applied and only the run is
    // closed.
    case SavedSessionVerification::superseded:
      mark("auth.session.background_retry.superseded", detail);
      abandonBackgroundRetries();
      co_return;
  }
}

// Reached from a request's answer or from another request's validation. The attempt comes as a
// parameter because cancelRetryTimers sets the stored one to zero.
QCoro::Task<void> AuthGate::acceptBackgroundRetry(SavedSessionVerification outcome, int attempt,
                                                  std::optional<std::string> via) {
  std::optional<AppLifecycleState> state;
  if (recoveryParts_.lifecycleState) state = recoveryParts_.lifecycleState();
  // Stricter than inBackground: a known state other than resumed withholds auto-connect, while an
  // unknown one counts as foreground.
  const bool foreground = !state || state == AppLifecycleState::resumed;
  // Worked out before the run is closed. Auto-connect needs the start-up window still open, the
  // app in front and no tunnel seen coming up during the run.
  const bool allowed = autoConnectWindowOpen_ && foreground && !retries_.tunnelBecameActive;
  mark("auth.session.background_retry.accepted", "attempt=" + std::to_string(attempt) +
                                                     (via ? " via=" + *via : std::string()) +
                                                     (allowed ? " auto_connect=allowed" : " auto_connect=withheld"));
  cancelRetryTimers();
  co_await applyVerificationOutcome(outcome, allowed);
}

// Ends the run without a verdict on the session and lets go of auto-connect, which would otherwise
// keep waiting for one.
void AuthGate::abandonBackgroundRetries() {
  cancelRetryTimers();
  releaseAutoConnect();
}

void AuthGate::cancelRetryTimers() {
  // Moving the generation turns callbacks that are already queued into no-ops, which cancelling
  // the timer and subscriptions alone would not promise.
  ++retries_.generation;
  retries_.timer.cancel();
  retries_.tunnel.reset();
  retries_.validation.reset();
  retries_.loginGeneration.reset();
  retries_.inFlight = retries_.rerunRequested = retries_.userInfoAcceptancePending = false;
  retries_.attempt = 0;
}

// Opening again restarts the full window, since the old timer is cancelled first.
void AuthGate::openAutoConnectWindow() {
  autoConnectWindowTimer_.cancel();
  autoConnectWindowOpen_ = true;
  autoConnectWindowTimer_ = parts_.clock.singleShot(kAutoConnectWindow, [this] {
    autoConnectWindowOpen_ = false;
    // Past the window the retries go on, but auto-connect no longer waits for them, and a later
    // acceptance is marked as withheld.
    if (backgroundRetriesRunning()) releaseAutoConnect();
  });
}

void AuthGate::closeAutoConnectWindow() {
  autoConnectWindowTimer_.cancel();
  autoConnectWindowOpen_ = false;
}

}  // namespace kq

// ---- start-up issues and automatic recovery ----------------------------------------------------

namespace kq {

namespace {

bool recoveryContains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A wait of the automatic machinery: any error counts as "not yet".
QCoro::Task<bool> runGuardedBool(std::function<QCoro::Task<bool>()> wait) {
  // A missing part reads as "not yet", so callers can pass an optional function straight in.
  if (!wait) co_return false;
  try {
    co_return co_await wait();
  } catch (...) {
  }
  co_return false;
}

// Remembers what was reported, keyed by launch id and, for network issues, also by issue class.
// The second network set allows one further report once the automatic retries are used up.
struct ReportedIssues {
  std::set<std::string> deviceIdentity, adoptionDeferred, waivedIdentity;
  std::set<std::pair<std::string, std::string>> network, networkExhausted;
};

ReportedIssues& reportedIssues() {
  // Lives as long as the process, so a gate created later does not repeat the reports of an
  // earlier one.
  static ReportedIssues reported;
  return reported;
}

// For b of 1, 2 and 3 this gives 2, 4 and 8 seconds, and from 4 on 15. The callers skip the wait
// when b is 0.
std::chrono::seconds backoffWait(int b) { return b < 4 ? std::chrono::seconds(1 << b) : std::chrono::seconds(15); }

}  // namespace

std::chrono::seconds AuthGate::autoRetryDelay(int retries) {
  std::chrono::seconds delay = kAutoRetryDelay;
  // Doubles once per retry, so three retries give eight times the base delay, up to 300 seconds.
  // The loop stops at the cap, so a large count cannot overflow.
  for (int i = 0; i < retries && delay < 300s; ++i) delay = std::min<std::chrono::seconds>(delay * 2, 300s);
  return delay;
}

std::string AuthGate::networkCause(const std::string& text) {
  // The first marker found wins, so the order matters: a text naming both TimeoutException and
  // SocketException is reported as timeout.
  static const std::pair<std::string_view, std::string_view> rules[] = {
      {"ApiRealityRequestUncertain", "request_uncertain"},
      {"HTTP request may have been sent", "request_uncertain"},
      {"TimeoutException", "timeout"},
      {"HandshakeException", "tls"},
      {"TlsException", "tls"},
      {"SocketException", "socket"},
      {"RhttpNetworkException", "rhttp_network"},
      {"V3 key operation HTTP failure", "http_status"},
  };
  for (const auto& [marker, cause] : rules)
    if (recoveryContains(text, marker)) return std::string(cause);
  // Tried only when no marker matched. "V3 bootstrap failed: dns_error" gives bootstrap_dns_error,
  // and the capture ends at the first character that is not a letter, digit or underscore.
  static const std::regex bootstrap("V3 bootstrap failed: (\\w+)");
  std::smatch match;
  if (std::regex_search(text, match, bootstrap)) return "bootstrap_" + match[1].str();
  return "other";
}

bool AuthGate::resetOffered() const {
  if (!issue_) return false;
  if (!flags_.canRetry && !flags_.stoppedToProtect && !flags_.signInAgain) return false;
  // Any one of these hides the reset, whatever the flags above say.
  if (flags_.clockSkew || flags_.deviceIdentityPending || flags_.network || flags_.slow) return false;
  if (waivedIdentityPending_ && !resetOfferElapsed_) return false;
  // A deferred adoption needs both the elapsed delay and a current need for consent. The consent
  // part is asked on each call, so the answer can change between two redraws.
  if (adoptionDeferred_) return resetOfferElapsed_ && adoptionNeedsConsent();
  return true;
}

bool AuthGate::adoptionNeedsConsent() const {
  if (!recoveryParts_.needsAdoptionConsent) return false;
  try {
    return recoveryParts_.needsAdoptionConsent();
  } catch (...) {
    // If the question fails, consent counts as not needed, so the reset is not offered for a
    // deferred adoption.
    return false;
  }
}

bool AuthGate::waiverOffered() const {
  return issue_ && flags_.deviceIdentityPending && !flags_.slow && waiverOfferElapsed_;
}

// Arms what the new issue can wait for and clears what no longer applies. A slow result leaves
// existing offers as they are, since the check may still be running.
void AuthGate::armEnvironmentRecovery(bool recoverable, bool slow, std::int64_t s) {
  autoRetryTimer_.cancel();
  if (adoptionDeferred_ || waivedIdentityPending_) {
    armResetOffer();
  } else if (!slow) {
    clearResetOffer();
  }
  if (flags_.deviceIdentityPending) {
    armWaiverOffer();
    // The wait holds only while environmentSequence_ equals this number, so any later step of the
    // sequence ends it.
    if (recoverable) spawnDetached(waitForDeviceIdentity(s + 1), "device identity wait");
  } else if (!slow) {
    clearWaiverOffer();
  }
  // Read here rather than taken from s, because clearWaiverOffer above may just have advanced the
  // sequence and an older number would end the wait at once.
  if (adoptionDeferred_ && recoverable) spawnDetached(waitForAdoption(environmentSequence_), "storage adoption wait");
}

void AuthGate::continueEnvironmentRecovery(bool recoverable, std::exception_ptr error, bool slow,
                                           const std::string& issueClass) {
  // Deferred adoption and a pending waived identity are retried without a limit. Network issues
  // stop at kNetworkAutoRetryLimit.
  if (flags_.canRetry && (adoptionDeferred_ || waivedIdentityPending_ ||
                          (flags_.network && networkAutoRetries_ < kNetworkAutoRetryLimit)))
    scheduleAutoRetry();
  if (flags_.network && recoverable) {
    // Started before the triggers open, so one that fires at once is held until the throttle ends
    // instead of causing an immediate recheck.
    startTriggerThrottle();
    startRetryTriggers();
    if (networkChangedWhileLoading_) {
      networkChangedWhileLoading_ = false;
      // Goes through the throttle just started, so a network change seen during the check leads to
      // a retry when the throttle ends.
      onRetryTrigger("network_changed");
    }
  } else if (!(slow && triggers_)) {
    // Triggers stay open for a slow result that already had them. In other cases without a
    // recoverable network issue they are closed.
    stopRetryTriggers();
  }
  reportEnvironmentFailure(std::move(error), slow, issueClass);
}

void AuthGate::armResetOffer() {
  // Repeated failures do not restart the delay: it counts from the first one until
  // clearResetOffer.
  if (resetOfferTimer_.active() || resetOfferElapsed_) return;
  resetOfferTimer_ = parts_.clock.singleShot(kOfferDelay, [this] {
    if (!*life_) return;
    resetOfferElapsed_ = true;
    changed();
  });
}

void AuthGate::clearResetOffer() {
  resetOfferTimer_.cancel();
  resetOfferElapsed_ = false;
  // The adoption backoff belongs to the same series of failures, so the next series again rechecks
  // at once after its first commit.
  adoptionBackoff_ = 0;
}

void AuthGate::armWaiverOffer() {
  // Stays set after the timer has fired, so the offer is armed once per series and remains until
  // clearWaiverOffer.
  if (waiverOfferArmed_) return;
  waiverOfferArmed_ = true;
  waiverOfferTimer_ = parts_.clock.singleShot(kOfferDelay, [this] {
    if (!*life_) return;
    waiverOfferElapsed_ = true;
    changed();
  });
}

void AuthGate::clearWaiverOffer() {
  // Both background waits compare this number in environmentWaitHolds, so raising it makes those
  // still running stop at their next test.
  ++environmentSequence_;
  waiverOfferTimer_.cancel();
  waiverOfferArmed_ = false;
  waiverOfferElapsed_ = false;
  identityReadyBackoff_ = 0;
}

// Drops the timed retry and any held trigger but leaves the trigger subscription open.
// stopRetryTriggers closes that.
void AuthGate::cancelAutoRetry() {
  autoRetryTimer_.cancel();
  throttleTimer_.cancel();
  pendingTrigger_.reset();
}

void AuthGate::scheduleAutoRetry() {
  autoRetryTimer_.cancel();
  std::chrono::seconds delay = kAutoRetryDelay;
  // Only network retries slow down while the UI is hidden. The adoption and waived-identity waits
  // keep the base delay.
  if (!adoptionDeferred_ && !waivedIdentityPending_ && recoveryParts_.uiHidden && recoveryParts_.uiHidden())
    delay = autoRetryDelay(networkAutoRetries_);
  autoRetryTimer_ = parts_.clock.singleShot(delay, [this] { autoRetry(); });
}

void AuthGate::autoRetry(bool countAsAttempt, std::optional<std::string> trigger) {
  if (!*life_ || loading_ || !issue_) return;
  // Another action is running, so the retry is put off by a full delay and no counter is raised.
  if (busy_) {
    scheduleAutoRetry();
    return;
  }
  std::string label;
  if (adoptionDeferred_) {
    label = "attempt=" + std::to_string(++adoptionRetries_) + " adoption_deferred";
  } else if (waivedIdentityPending_) {
    label = "attempt=" + std::to_string(++waivedRetries_) + " waived_identity_pending";
  } else if (countAsAttempt) {
    label = "attempt=" + std::to_string(++networkAutoRetries_);
  } else {
    label = "signal_retry after=" + std::to_string(networkAutoRetries_);
  }
  if (trigger) label += " trigger=" + *trigger;
  mark("auth_gate.environment.auto_retry", label);
  // The issue stays on screen through the silent check.
  keptIssue_ = lastIssue_;
  // One past the current check, naming the check that recheck is about to begin. It must be set
  // before the spawn, since the task may start at once.
  keptGeneration_ = checkGeneration_ + 1;
  spawnDetached(recheck(true), "start-up automatic retry");
}

void AuthGate::onRetryTrigger(const std::string& trigger) {
  if (!*life_) return;
  if (loading_) {
    // Of the signals that arrive during a check only a network change is remembered, and only
    // while triggers are open. The others are dropped.
    if (trigger == "network_changed" && triggers_) networkChangedWhileLoading_ = true;
    return;
  }
  if (busy_ || !issue_ || !flags_.network) return;
  // After the last automatic attempt only a network change can still start a retry.
  if (trigger != "network_changed" && networkAutoRetries_ >= kNetworkAutoRetryLimit) return;
  if (throttleTimer_.active()) {
    // One trigger is held, the latest, except that a held network change is not overwritten: it
    // alone still counts after the retry limit.
    if (pendingTrigger_ != "network_changed") pendingTrigger_ = trigger;
    return;
  }
  handleTrigger(trigger);
}

void AuthGate::handleTrigger(const std::string& trigger) {
  // The timed retry is cancelled so it does not follow right behind the one started here.
  autoRetryTimer_.cancel();
  autoRetry(false, trigger);
}

void AuthGate::startTriggerThrottle() {
  throttleTimer_.cancel();
  pendingTrigger_.reset();
  throttleTimer_ = parts_.clock.singleShot(kTriggerThrottle, [this] {
    // The handle is cleared before the held trigger is replayed, and the slot is emptied by the
    // exchange. Otherwise onRetryTrigger could find the throttle active and hold the trigger
    // again.
    throttleTimer_ = TimerHandle();
    if (std::optional<std::string> pending = std::exchange(pendingTrigger_, std::nullopt)) onRetryTrigger(*pending);
  });
}

void AuthGate::startRetryTriggers() {
  // Triggers that are already open are kept, so repeated network failures do not subscribe twice.
  if (triggers_ || !recoveryParts_.openRetryTriggers) return;
  auto life = life_;
  try {
    triggers_ = recoveryParts_.openRetryTriggers([this, life](const std::string& trigger) {
      if (*life) onRetryTrigger(trigger);
    });
  } catch (...) {
    // Failing to open the triggers is not an error for the gate: the timed retries still run.
    triggers_.reset();
  }
}

void AuthGate::stopRetryTriggers() {
  networkChangedWhileLoading_ = false;
  triggers_.reset();
  throttleTimer_.cancel();
  pendingTrigger_.reset();
}

// True while the issue a wait was started for is still the one on screen. A check, a user action
// or a new sequence number ends the wait.
bool AuthGate::environmentWaitHolds(std::int64_t s, bool adoption) const {
  return *life_ && environmentSequence_ == s && !loading_ && !busy_ && issue_ &&
         (adoption ? adoptionDeferred_ : flags_.deviceIdentityPending);
}

QCoro::Task<void> AuthGate::waitForDeviceIdentity(std::int64_t s) {
  if (!recoveryParts_.waitForUnlock) co_return;
  auto life = life_;
  // Started from inside onEnvironmentFailure: a store that answers at once must not recheck there.
  co_await detail::ResumeFromEventLoop{};
  int wakeups = 0;
  while (*life && environmentWaitHolds(s, false)) {
    // Waits in slices of 15 seconds, so the conditions are tested again even if the store never
    // signals.
    std::function<QCoro::Task<bool>()> waitUnlock = [this] { return recoveryParts_.waitForUnlock(15s); };
    bool unlocked = co_await runGuardedBool(std::move(waitUnlock));
    if (!*life || !environmentWaitHolds(s, false)) co_return;
    if (!unlocked) {
      // A wait that ended without a signal does not prove the store is locked, so it is tried
      // directly once before the next slice.
      unlocked = co_await runGuardedBool(recoveryParts_.tryUnlockNow);
      if (!*life || !environmentWaitHolds(s, false)) co_return;
    }
    ++wakeups;
    if (!unlocked) continue;
    // The counter outlives this wait. If rechecks keep failing although the store opens, the first
    // runs at once and later ones after 2, 4, 8 and then 15 seconds.
    const int b = identityReadyBackoff_++;
    if (b > 0) {
      co_await parts_.clock.sleep(backoffWait(b));
      if (!*life || !environmentWaitHolds(s, false)) co_return;
    }
    mark("auth_gate.environment.device_identity_ready", "wakeups=" + std::to_string(wakeups));
    co_await recheck(false);
    co_return;
  }
}

QCoro::Task<void> AuthGate::waitForAdoption(std::int64_t s) {
  if (!recoveryParts_.waitForAdoptionCommit) co_return;
  auto life = life_;
  co_await detail::ResumeFromEventLoop{};
  while (*life && environmentWaitHolds(s, true)) {
    // Same pattern as the identity wait, but with 20-second slices and no direct attempt in
    // between. Only a reported commit leads to a recheck.
    std::function<QCoro::Task<bool>()> waitCommit = [this] { return recoveryParts_.waitForAdoptionCommit(20s); };
    const bool committed = co_await runGuardedBool(std::move(waitCommit));
    if (!*life || !environmentWaitHolds(s, true)) co_return;
    if (!committed) continue;
    // Counts commits whose recheck did not settle the issue. clearResetOffer sets it back to zero.
    const int b = adoptionBackoff_++;
    if (b > 0) {
      co_await parts_.clock.sleep(backoffWait(b));
      if (!*life || !environmentWaitHolds(s, true)) co_return;
    }
    mark("auth_gate.environment.adoption_committed");
    co_await recheck(false);
    co_return;
  }
}

QCoro::Task<void> AuthGate::recoverDeviceIdentity() {
  if (loading_ || busy_) co_return;
  auto life = life_;
  // Being busy also ends the background waits, so they do not start a recheck of their own next to
  // this one.
  busy_ = true;
  changed();
  (void)co_await runGuardedBool(recoveryParts_.tryUnlockNow);
  if (!*life) co_return;
  busy_ = false;
  changed();
  // Runs whether or not the unlock succeeded: the new check decides what is shown next.
  co_await recheck(false);
}

void AuthGate::reportEnvironmentFailure(std::exception_ptr error, bool slow, const std::string& issueClass) {
  std::string launch = "-";
  try {
    if (recoveryParts_.launchId) launch = recoveryParts_.launchId().value_or("-");
  } catch (...) {
  }
  ReportedIssues& reported = reportedIssues();
  const bool waiting = flags_.deviceIdentityPending || adoptionDeferred_ || waivedIdentityPending_;
  const bool exhausted = flags_.canRetry && networkAutoRetries_ >= kNetworkAutoRetryLimit;
  if (waiting) {
    bool fresh = false;
    // Every pending state is recorded, not just the first, and one new entry is enough to report.
    // The same states in the same launch are then silent.
    if (flags_.deviceIdentityPending) fresh |= reported.deviceIdentity.insert(launch).second;
    if (adoptionDeferred_) fresh |= reported.adoptionDeferred.insert(launch).second;
    if (waivedIdentityPending_) fresh |= reported.waivedIdentity.insert(launch).second;
    if (!fresh) return;
  } else if (flags_.network) {
    const std::pair<std::string, std::string> key{launch, issueClass};
    // The first failure of a class is reported and repeats are dropped. Once the attempts are used
    // up, one more report passes.
    if (!reported.network.insert(key).second && !(exhausted && reported.networkExhausted.insert(key).second)) return;
  }
  // Placed after the filters, so a repeat is neither recorded nor reported. Issues that are
  // neither waiting nor network ones pass every time.
  if (recoveryParts_.recordStartupFailure) recoveryParts_.recordStartupFailure(error, issueClass, slow);

  const std::string kind = slow ? "startup_environment_ui_timeout" : "startup_environment_failure";
  const std::string message =
      slow ? "Startup environment checks exceeded the UI deadline" : "Startup environment checks failed";
  // Without the detailed reporter the plain one gets the kind, message and error, and the fields
  // below are not built.
  if (!recoveryParts_.reportStartupIssue) {
    if (parts_.reportIssue) parts_.reportIssue(kind, message, error);
    return;
  }
  const std::string text = errorText(error);
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["launch_id"] = launch;
  // The current check is not a retry, so a count of 3 gives 2. The lower bound keeps a count of
  // zero from turning negative.
  fields["retry_in_process"] = std::max<std::int64_t>(0, authGateChecksInProcess() - 1);
  std::string mode = "-";
  try {
    if (recoveryParts_.storageMode) mode = recoveryParts_.storageMode().value_or("-");
  } catch (...) {
  }
  fields["storage_mode"] = mode;
  fields["issue_class"] = issueClass;
  if (flags_.network) {
    fields["auto_retries"] = networkAutoRetries_;
    fields["auto_retries_exhausted"] = exhausted;
    fields["network_stage"] = recoveryContains(text, "V3 bootstrap failed") ? "v3_bootstrap" : "key_operation";
    fields["network_cause"] = networkCause(text);
    std::string bootstrap = "-";
    try {
      if (recoveryParts_.lastBootstrapFailure) bootstrap = recoveryParts_.lastBootstrapFailure().value_or("-");
    } catch (...) {
    }
    fields["bootstrap_failure"] = bootstrap;
  }
  if (flags_.keyRejected) fields["key_rejection_code"] = flags_.keyRejectionCode.value_or(-1);
  // Written after the line above, so with both flags set the clock-skew code is the one that
  // stays.
  if (flags_.clockSkew) fields["key_rejection_code"] = 1003;
  if (slow) fields["pending_stage"] = flags_.serverWait ? "v3_bootstrap" : "-";

  auto life = life_;
  spawnDetached(
      [](AuthGate* self, std::shared_ptr<bool> life, QCoro::Task<void> report) -> QCoro::Task<void> {
        try {
          // The report gets two seconds, and a timeout or failure ends here as a debug line, so it
          // cannot disturb start-up.
          co_await withTimeout(std::move(report), 2s, self->parts_.clock);
        } catch (...) {
          if (*life) self->debug("[AuthGate] Startup diagnostics unavailable: " + errorText(std::current_exception()));
        }
      }(this, life, recoveryParts_.reportStartupIssue(kind, message, error, std::move(fields))),
      "start-up issue report");
}

// ---- the issue view's reset and waiver ---------------------------------------------------------

QCoro::Task<StartupSignInResetResult> AuthGate::resetSignIn() {
  using Result = StartupSignInResetResult;
  if (loading_ || busy_ || logoutInProgress_) co_return Result::failed;
  // The adoption settled itself in the meantime, so nothing is erased and a new check is enough.
  if (issue_ && adoptionDeferred_ && !adoptionNeedsConsent()) {
    mark("auth_gate.environment.identity_reset_skipped", "adoption_consent_not_needed");
    co_await recheck(false);
    co_return Result::notNeeded;
  }
  if (!resetOffered() || !recoveryParts_.resetLocalIdentity) co_return Result::failed;
  auto life = life_;
  busy_ = true;
  changed();
  // Keeps quick-login links and background retries out while the identity is being reset, since
  // both test this flag.
  logoutInProgress_ = true;
  // A reset that stopped on a pending revocation sets this flag, so the next one tells the reset
  // it may abandon that logout.
  const bool allowAbandonLogout = logoutRevocationPending_;
  const bool consentOnly = adoptionDeferred_;
  // Makes work tied to the old login stale, including a background retry that is still waiting for
  // its answer.
  parts_.cache.nextGeneration();
  if (parts_.resetRuleSubscriptionState) parts_.resetRuleSubscriptionState();

  Result result = Result::failed;
  try {
    // Shared with the body, which can still store its result if it runs longer than this coroutine
    // waits.
    auto outcome = std::make_shared<std::optional<LocalIdentityResetOutcome>>();
    std::function<QCoro::Task<void>()> body = [this, life, outcome, allowAbandonLogout,
                                               consentOnly]() -> QCoro::Task<void> {
      // Asked again just before the erase, because the need for consent may have gone while the
      // tunnel was being stopped.
      if (consentOnly && !adoptionNeedsConsent()) {
        *outcome = LocalIdentityResetOutcome::notNeeded;
        co_return;
      }
      *outcome = co_await recoveryParts_.resetLocalIdentity(allowAbandonLogout, consentOnly);
    };
    const TunnelTeardownResult teardown = co_await runBoundedTunnelTeardown(
        parts_.disconnectTunnel, std::move(body), parts_.tunnelActive, parts_.fences, parts_.clock);
    if (*life) {
      // The result counts only if the teardown had no error, the tunnel is down and the body
      // stored an outcome. Anything else is a failure.
      if (!teardown.error && !teardown.stillConnected && *outcome) {
        if (**outcome == LocalIdentityResetOutcome::notNeeded) {
          mark("auth_gate.environment.identity_reset_skipped", "adoption_consent_not_needed");
          result = Result::notNeeded;
        } else {
          const bool partial = **outcome == LocalIdentityResetOutcome::partial;
          result = partial ? Result::partlyReset : Result::reset;
          logoutRevocationPending_ = false;
          mark("auth_gate.environment.identity_reset", partial ? "partial" : "complete");
        }
      } else {
        mark("auth_gate.environment.identity_reset_failed", "tunnel_not_stopped");
      }
    }
  } catch (const LogoutRevocationPendingError&) {
    // The reset stopped because a logout is still to be revoked. The flag lets the user's next
    // reset go ahead without it.
    if (*life) {
      logoutRevocationPending_ = true;
      mark("auth_gate.environment.identity_reset_failed", "logout_revocation_pending");
      result = Result::logoutPending;
    }
  } catch (...) {
    if (*life) mark("auth_gate.environment.identity_reset_failed", ErrorCategory::of(std::current_exception()).label());
  }
  if (!*life) co_return result;
  logoutInProgress_ = false;
  busy_ = false;
  changed();
  // A failed or pending reset starts no new check, so the caller's result is what tells the user.
  if (result == Result::reset || result == Result::partlyReset || result == Result::notNeeded) co_await recheck(false);
  co_return result;
}

QCoro::Task<void> AuthGate::waiveDeviceIdentity() {
  // The conditions of the offer are tested again, since the issue may have changed between drawing
  // the button and this call.
  if (loading_ || busy_ || !issue_ || !flags_.deviceIdentityPending || !waiverOfferElapsed_ ||
      !recoveryParts_.waiveDeviceIdentity)
    co_return;
  auto life = life_;
  busy_ = true;
  changed();
  try {
    co_await recoveryParts_.waiveDeviceIdentity();
    if (*life) mark("auth_gate.environment.device_identity_waived");
  } catch (...) {
    if (*life)
      mark("auth_gate.environment.device_identity_waiver_failed", ErrorCategory::of(std::current_exception()).label());
  }
  if (!*life) co_return;
  busy_ = false;
  changed();
  // Rechecks after a failed waiver too, so the view shows the state as it now is.
  co_await recheck(false);
}

}  // namespace kq
