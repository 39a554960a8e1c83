/*
 * Decides whether the user sees the splash, the sign-in view, the signed-in shell or a start-up
 * issue. A check awaits the prerequisites, security initialization and the saved session in that
 * order; a failure is turned into issue flags and recovery, a success settles the account owner
 * and starts the signed-in work. A session can also be admitted on offline trust and verified
 * afterwards, and that outcome is then applied to the running shell. Coroutines may outlive the
 * gate, so they copy the shared life flag and test it after suspending, while generation counters
 * tell stale work from current.
 */
#include "client/account/auth_gate.h"

#include "client/account/auth_gate_budgets.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_api.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/service_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/secure_storage/startup_issue.h"

namespace kq {

using namespace std::chrono_literals;

namespace {

// One counter for the whole process: disposing a gate and creating another continues the count
// instead of restarting it.
std::int64_t& checksInProcess() {
  static std::int64_t count = 0;
  return count;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

std::int64_t authGateChecksInProcess() { return checksInProcess(); }

AuthGate::AuthGate(AuthGateParts parts) : parts_(std::move(parts)) {
  // The claim methods dereference this pointer without a test, so it must be set before the gate
  // is used.
  if (!parts_.claims) parts_.claims = &AutoConnectClaims::instance();
}

AuthGate::~AuthGate() { dispose(); }

void AuthGate::initState() {
  // A second call on a live gate does nothing; otherwise it would subscribe twice and start a
  // competing check.
  if (*life_) return;
  *life_ = true;
  // Every return to the foreground renews the session when its interval has passed.
  if (recoveryParts_.watchResumed) resumed_ = recoveryParts_.watchResumed([this] { scheduleSessionRefresh(); });
  mark("auth_gate.init_state");
  subscribeQuickLoginLinks();
  if (parts_.deviceRemoved) {
    deviceRemovedListener_ = parts_.deviceRemoved->subscribe([this](const bool& raised) {
      if (raised) onDeviceRemoved();
    });
  }
  // QCoro tasks start eagerly, so the check runs to its first suspension inside this call. The
  // life flag must already be true, because awaitStep reads it to decide whether to go on.
  spawnDetached(checkAuth(), "start-up gate check");
  if (parts_.afterFrame) {
    auto life = life_;
    parts_.afterFrame([this, life] {
      if (!*life) return;
      mark("auth_gate.frame_1");
      mark("auth_gate.splash.remove", "first_frame");
    });
  }
}

void AuthGate::dispose() {
  // Lets the destructor follow an explicit dispose without repeating the work. The flag drops
  // before the teardown below, so a coroutine resuming later sees a dead gate and leaves its
  // members alone.
  if (!*life_) return;
  *life_ = false;
  resumed_.reset();
  ++environmentSequence_;
  deviceRemovedListener_.reset();
  linkSubscription_.reset();
  cancelRetryTimers();
  closeAutoConnectWindow();
  cancelAutoRetry();
  stopRetryTriggers();
  releaseAutoConnect();
}

void AuthGate::changed() {
  if (*life_ && onChanged) onChanged();
}

void AuthGate::mark(const std::string& stage, const std::string& detail) const {
  if (parts_.mark) parts_.mark(stage, detail);
}

void AuthGate::debug(const std::string& line) const {
  if (parts_.debugLog) parts_.debugLog(line);
}

// ---- what the view shows -----------------------------------------------------------------------

AuthGate::View AuthGate::view() const {
  if (!loading_) {
    if (issue_) return View::issue;
    return authenticated_ ? View::shell : View::signIn;
  }
  // During a check, a kept issue replaces the splash only if it was kept for this very generation;
  // one left from an older check is ignored.
  if (keptIssue_ && keptGeneration_ == checkGeneration_ && !authenticated_) return View::keptIssue;
  return View::splash;
}

StartupIssueModel AuthGate::issueModel() const {
  // The dereference holds because view() answers keptIssue only when the optional is set.
  if (view() == View::keptIssue) return *keptIssue_;
  StartupIssueModel m = flags_;
  m.resetOffered = resetOffered();
  m.waiverOffered = waiverOffered();
  m.logoutRevocationPending = logoutRevocationPending_;
  return m;
}

std::optional<std::function<bool()>> AuthGate::sessionGuard() const {
  const auto holds = [this] {
    return *life_ && authenticated_ && !loading_ && !logoutInProgress_ && !rejectedSessionRetained_;
  };
  if (!holds()) return std::nullopt;
  // The guard is pinned to the values read here. Taken at cache generation 4, it turns false once
  // the cache reads 5, even if the gate is signed in and idle again.
  const std::int64_t generation = parts_.cache.generation();
  const std::string airport = parts_.airportId();
  auto life = life_;
  return std::function<bool()>([this, life, holds, generation, airport] {
    // The copied flag must be tested first: holds() goes through the gate pointer, which may
    // dangle once the gate is gone.
    return *life && holds() && parts_.airportId() == airport && parts_.cache.generation() == generation;
  });
}

// ---- the check ---------------------------------------------------------------------------------

QCoro::Task<bool> AuthGate::awaitStep(std::int64_t generation, SharedTask<void> step, bool recoverable) {
  // True tells checkAuth to continue. False means it must stop, because the failure has already
  // been reported or the gate has been disposed.
  auto life = life_;
  try {
    co_await withTimeout(step, kUiDeadline, parts_.clock);
    co_return *life;
  } catch (const TimeoutException&) {
    if (*life) {
      // Report first, then follow the late step. The follower also starts eagerly, and if the step
      // has just finished it acts only when the slow issue is already showing.
      onEnvironmentFailure(recoverable, std::make_exception_ptr(StartupStepTimeout(kUiDeadline)), true);
      continueAfterDeadline(generation, step, recoverable);
    }
  } catch (...) {
    if (*life) onEnvironmentFailure(recoverable, std::current_exception(), false);
  }
  co_return false;
}

void AuthGate::continueAfterDeadline(std::int64_t generation, SharedTask<void> step, bool recoverable) {
  auto life = life_;
  // The lambda captures nothing and takes its state as parameters, because parameters are copied
  // into the coroutine frame while captures would die with the temporary closure at the first
  // suspension.
  spawnDetached(
      [](AuthGate* self, std::shared_ptr<bool> life, std::int64_t generation, SharedTask<void> step,
         bool recoverable) -> QCoro::Task<void> {
        try {
          co_await step;
        } catch (...) {
          // A late failure replaces the slow issue with its real cause, but only while that issue
          // is still on screen for the same check.
          if (*life && self->isShowingSlowIssue(generation))
            self->onEnvironmentFailure(recoverable, std::current_exception(), false);
          co_return;
        }
        if (!*life || !self->isShowingSlowIssue(generation)) co_return;
        self->mark("auth_gate.environment.late_ready");
        // The check that timed out has already returned, so a late success starts a whole new
        // check rather than resuming the old one.
        co_await self->recheck(false);
      }(this, life, generation, std::move(step), recoverable),
      "start-up gate late step");
}

bool AuthGate::isShowingSlowIssue(std::int64_t generation) const {
  return *life_ && generation == checkGeneration_ && !loading_ && !busy_ && issue_ && flags_.slow;
}

QCoro::Task<void> AuthGate::checkAuth() {
  auto life = life_;
  backgroundVerificationPending_ = false;
  cancelRetryTimers();
  closeAutoConnectWindow();
  // Marks older work as stale. If check 3 timed out and a retry starts check 4, the late step of
  // check 3 finds a different generation and ends without touching the view.
  const std::int64_t g = ++checkGeneration_;
  ++checksInProcess();
  try {
    mark("auth_gate.check_auth.start");
    mark("auth_gate.prerequisites.await");
    // Passed as not recoverable, so a failure here leaves canRetry false; the security and session
    // steps below pass true.
    if (!co_await awaitStep(g, parts_.prerequisites, false)) co_return;

    mark("auth_gate.prerequisites.ready");
    mark("security.initialize.start");
    // Converts an outcome that is not ok into an exception, so awaitStep handles it like any other
    // failure. The task is shared because awaitStep and the late-step follower may both await it.
    SharedTask<void> security([](AuthGate* self, std::shared_ptr<bool> life) -> QCoro::Task<void> {
      const SecurityOutcome outcome = co_await self->parts_.securityInitialize();
      if (outcome.ok || !*life) co_return;
      self->debug("[AuthGate] Security initialization failed: " + outcome.message.value_or(""));
      throw StateError(outcome.message && !outcome.message->empty() ? *outcome.message
                                                                     : std::string("Security initialization failed"));
    }(this, life));
    if (!co_await awaitStep(g, security, true)) co_return;
    debug("[AuthGate] Security initialized successfully");
    mark("security.initialize.success");
    clearWaiverOffer();
    clearResetOffer();

    // The result lives on the heap because the session step can finish after a time-out has ended
    // this coroutine and its frame.
    auto check = std::make_shared<std::optional<SavedSessionCheck>>();
    SharedTask<void> session([](AuthGate* self, std::shared_ptr<std::optional<SavedSessionCheck>> out)
                                 -> QCoro::Task<void> {
      std::function<QCoro::Task<SavedSessionCheck>()> run = [self] { return self->checkStoredSession(); };
      *out = co_await self->sessionCheck_.run(std::move(run));
    }(this, check));
    if (!co_await awaitStep(g, session, true)) co_return;
    // The inner optional is set here: awaitStep returns true only after the step completed
    // normally, and its last act is the assignment.
    const SavedSessionCheck result = **check;

    if (result.superseded) {
      // During a sign-out, or once a newer check has begun, the superseded result is dropped
      // silently, so it cannot put an issue over their state.
      if (!logoutInProgress_ && checkGeneration_ == g)
        onEnvironmentFailure(true, std::make_exception_ptr(StateError("Session verification superseded")), false);
      co_return;
    }
    if (keptGeneration_ == g) {
      keptIssue_.reset();
      lastIssue_.reset();
      retryQueued_ = false;
    }
    // A rejected session that was retained still counts as authenticated for the view, but gets no
    // auto-connect claim, device registration or refresh from this check.
    const bool signedIn = result.authenticated && !rejectedSessionRetained_;
    if (signedIn) {
      // Settled while still loading, so a purge after an account change has finished or failed
      // before the shell appears.
      co_await settleAccountOwner();
      if (!*life) co_return;
    }
    if (signedIn) {
      claimAutoConnect();
    } else {
      releaseAutoConnect();
    }
    // Awaited before loading_ is cleared, so the splash stays up until egress recovery ends. A
    // session still to be verified in the background skips this step.
    if (signedIn && !result.verifyInBackground && parts_.checkEgressRecovery) {
      co_await parts_.checkEgressRecovery();
      if (!*life) co_return;
    }
    authenticated_ = result.authenticated;
    loading_ = false;
    keptIssue_.reset();
    lastIssue_.reset();
    retrying_.set(false);
    stopRetryTriggers();
    if (parts_.completeTimeline) parts_.completeTimeline(result.authenticated ? "startup.authenticated" : "startup.unauthenticated");
    changed();
    handlePendingConfirmLink();
    // Work for a session that is already verified. For an optimistic one, applyVerificationOutcome
    // performs the same steps after the server accepts it.
    if (signedIn && !result.verifyInBackground) {
      mark("device.register.background.schedule");
      if (parts_.registerDevice) parts_.registerDevice();
      startBundleScope();
      runStartupAutoConnect();
    }
    if (signedIn) scheduleSessionRefresh();
    if (result.authenticated && result.verifyInBackground) {
      backgroundVerificationPending_ = true;
      openAutoConnectWindow();
      // An unverified result comes from an online attempt made moments ago, so it waits for the
      // retries. An offline-trust result has not asked the server yet and does so at once.
      if (!result.unverified) {
        mark("auth.session.verify.background.schedule");
        spawnDetached(verifyOptimisticSession(), "optimistic session verification");
      } else {
        mark("auth.session.verify.background.deferred");
        startBackgroundRetries();
      }
    }
  } catch (...) {
    if (!*life) co_return;
    debug("[AuthGate] _checkAuth failed: " + errorText(std::current_exception()));
    onEnvironmentFailure(true, std::current_exception(), false);
  }
}

QCoro::Task<void> AuthGate::recheck(bool silent) {
  // A running check or other busy work wins; the request is dropped, not queued.
  if (!*life_ || loading_ || busy_) co_return;
  cancelAutoRetry();
  ++environmentSequence_;
  resetTransientState();
  if (silent) {
    // A silent recheck raises the retrying signal in place of changed(), so listeners are not told
    // that the gate went back to loading.
    retrying_.set(true);
  } else {
    changed();
  }
  co_await checkAuth();
}

void AuthGate::resetTransientState() {
  loading_ = true;
  issue_ = nullptr;
  flags_ = {};
  adoptionDeferred_ = waivedIdentityPending_ = false;
}

void AuthGate::retry() {
  // A retry asked for during a silent one is remembered, and onEnvironmentFailure replays it if
  // that attempt fails.
  if (retrying_.value()) {
    retryQueued_ = true;
    return;
  }
  if (!*life_ || loading_ || busy_ || !flags_.canRetry) return;
  // A pending device identity has its own recovery, which takes the place of a full recheck.
  if (flags_.deviceIdentityPending) {
    spawnDetached(recoverDeviceIdentity(), "device identity recovery");
    return;
  }
  spawnDetached(recheck(false), "start-up retry");
}

void AuthGate::onEnvironmentFailure(bool recoverable, std::exception_ptr error, bool slow) {
  if (!*life_) return;
  const std::string text = errorText(error);
  mark(slow ? "auth_gate.environment.slow" : "auth_gate.environment.failed", text);
  StartupIssueClass issueClass = StartupIssueClass::other;
  bool serverWait = false;
  // A slow step has no real error to classify yet, so the class stays other and the gate only asks
  // whether a bootstrap request is in flight. If that probe throws, serverWait stays false.
  if (slow) {
    try {
      serverWait = parts_.bootstrapInFlight && parts_.bootstrapInFlight();
    } catch (...) {
    }
  } else {
    issueClass = classifyStartupIssue(error);
  }
  flags_.network = issueClass == StartupIssueClass::network;
  flags_.keyRejected = issueClass == StartupIssueClass::keyRejected;
  flags_.keyRejectionCode = flags_.keyRejected ? keyRejectionCode(text) : std::nullopt;
  flags_.clockSkew = issueClass == StartupIssueClass::clockSkew;
  // Set only for code 4007 on a recoverable failure. It also makes the issue hopeless below, so
  // the user is offered a sign-in and canRetry is false.
  flags_.signInAgain = recoverable && flags_.keyRejected && flags_.keyRejectionCode == 4007;
  flags_.stoppedToProtect =
      recoverable && (issueClass == StartupIssueClass::identityStorage || issueClass == StartupIssueClass::keyJournal);
  const bool writeFailure = contains(text, "storage keyring not writable") ||
                            contains(text, "secure storage has no write key") ||
                            contains(text, "protected storage field unreadable");
  // Repeating the check cannot help in these cases. An identity storage issue whose text contains
  // "storage keyring not writable" loses its retry, while the same class with an unlisted text
  // keeps it.
  const bool hopeless = issueClass == StartupIssueClass::keyJournal || flags_.signInAgain ||
                        (issueClass == StartupIssueClass::identityStorage && writeFailure);
  flags_.canRetry = recoverable && !hopeless;
  flags_.deviceIdentityPending = !slow && isDeviceIdentityUnavailable(text);
  adoptionDeferred_ = !slow && isStorageAdoptionDeferred(text);
  waivedIdentityPending_ = !slow && isWaivedIdentityPending(text);
  flags_.serverWait = serverWait;
  flags_.slow = slow;
  ++environmentSequence_;
  // Copied before keptIssue_ is reset below, because the comparison that decides whether to notify
  // the view still needs it.
  const std::optional<StartupIssueModel> kept =
      keptIssue_ && keptGeneration_ == checkGeneration_ ? keptIssue_ : std::nullopt;
  authenticated_ = false;
  loading_ = false;
  keptIssue_.reset();
  issue_ = error;
  // Receives the sequence as it stood before this failure counted itself: if the increment took it
  // from 6 to 7, the argument is 6.
  armEnvironmentRecovery(recoverable, slow, environmentSequence_ - 1);
  // Built after loading_ and keptIssue_ are cleared, so issueModel() describes the new flags
  // instead of returning the kept issue.
  const StartupIssueModel model = issueModel();
  lastIssue_ = model;
  // A background retry that fails in exactly the same way stays invisible: the model equals the
  // kept one and no change is announced.
  if (!kept || *kept != model) changed();
  retrying_.set(false);
  if (retryQueued_) {
    // The retrying signal is already down, otherwise retry() would only queue itself again.
    // Posting it lets the rest of this method finish before the new attempt begins.
    retryQueued_ = false;
    detail::ensureUiDispatcher();
    detail::postToUiThread([this, life = life_] {
      if (*life) retry();
    });
  }
  continueEnvironmentRecovery(recoverable, error, slow,
                              slow ? (serverWait ? "server_wait" : "other") : std::string(startupIssueClassText(issueClass)));
}

QCoro::Task<SavedSessionCheck> AuthGate::checkStoredSession() {
  auto life = life_;
  const auto started = parts_.clock.monotonicNow();
  mark("http_ready.await");
  if (parts_.httpReady) {
    try {
      // HTTP readiness is waited for but not required: a time-out or an error only leaves a log
      // line and the check goes on.
      co_await withTimeout(parts_.httpReady(), kHttpReadyWait, parts_.clock);
    } catch (...) {
      if (*life) debug("[AuthGate] httpReady timed out, proceeding with default client");
    }
    // The fourth value marks the result as superseded, so a caller does not mistake a disposed
    // gate for a missing session.
    if (!*life) co_return SavedSessionCheck{false, false, false, true};
  }
  mark("auth_cache.refresh.start");
  if (parts_.refreshAuthCache) co_await parts_.refreshAuthCache();
  if (!*life) co_return SavedSessionCheck{false, false, false, true};
  mark("auth_cache.refresh.ready");
  // A sign-out the last run did not end comes first: the saved session is not this user's to resume.
  if (parts_.signOutUnderway && parts_.signOutUnderway()) {
    co_await finishSignOutLeftUnderWay();
    if (!*life) co_return SavedSessionCheck{false, false, false, true};
    co_return SavedSessionCheck{};
  }
  mark("auth.mode.standard");
  const std::optional<std::string> token = co_await parts_.sessionToken();
  if (!*life) co_return SavedSessionCheck{false, false, false, true};
  if (!token || token->empty()) {
    debug("[AuthGate] v2 mode: no session token");
    mark("auth.session.absent");
    co_return SavedSessionCheck{};
  }
  // A recent enough validation admits the user without a network request. The second value asks
  // checkAuth to verify the token once the shell is showing.
  if (isOfflineTrustValid(parts_.readLastValidated, parts_.clock)) {
    debug("[AuthGate] v2 mode: optimistic render (offline-trust valid), verifying token in background");
    mark("auth.session.verify.optimistic");
    co_return SavedSessionCheck{true, true, false, false};
  }
  debug("[AuthGate] v2 mode: verifying session token online");
  mark("auth.session.verify.start");
  const std::int64_t generation = parts_.cache.generation();
  // Time already used counts against the retry. After 2 s waiting for HTTP and 300 ms for the
  // cache and token, 2300 ms is passed to sessionVerifyBudget.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock.monotonicNow() - started);
  std::function<bool()> guard = [this, life, generation] {
    return *life && !logoutInProgress_ && parts_.cache.generation() == generation;
  };
  const SavedSessionVerification outcome =
      co_await verifySavedSession(std::move(guard), 5s, true, sessionVerifyBudget(spent), true, "auth.session.request");
  if (!*life) co_return SavedSessionCheck{false, false, false, true};
  mark("auth.session.verify.done", SavedSessionCheck::doneDetail(outcome));
  co_return SavedSessionCheck::of(outcome);
}

// ---- verification ------------------------------------------------------------------------------

QCoro::Task<SavedSessionVerification> AuthGate::verifySavedSession(
    std::function<bool()> guard, std::chrono::milliseconds attemptTimeout, bool retryAllowed,
    std::optional<std::chrono::milliseconds> retryTimeout, bool useOfflineTrust, std::string traceName) {
  auto life = life_;
  // Cleared for each run, so a later notice cannot carry the trace id of an earlier run's error.
  lastSessionEndingError_ = nullptr;
  SavedSessionRun run;
  // A request past its time-out keeps running after the run that started it has ended.
  run.request = [this, life] { return requestUserInfo(this, life); };
  run.guard = std::move(guard);
  run.attemptTimeout = attemptTimeout;
  run.retryAllowed = retryAllowed;
  run.retryTimeout = retryTimeout;
  if (useOfflineTrust) run.offlineTrust = [this] { return readOfflineTrust(parts_.readLastValidated, parts_.clock); };
  // A gate that left the screen meanwhile takes no part in what is left of the run.
  run.onRejected = [this, life]() -> QCoro::Task<std::optional<bool>> {
    if (!*life) co_return std::nullopt;
    co_return co_await teardownRejectedSession();
  };
  run.mark = [this, life](const std::string& stage, const std::string& detail) {
    if (*life) mark(stage, detail);
  };
  run.debug = [this, life](const std::string& line) {
    if (*life) debug(line);
  };
  run.traceName = std::move(traceName);
  const SavedSessionVerification outcome = co_await runSavedSessionVerification(std::move(run), parts_.clock);
  // Only an answer of accepted renews offline trust and ends the retained state; an unverified run
  // leaves the last validation time as it was.
  if (*life && outcome == SavedSessionVerification::accepted) {
    rejectedSessionRetained_ = false;
    recordSessionValidated();
  }
  co_return outcome;
}

QCoro::Task<void> AuthGate::requestUserInfo(AuthGate* self, std::shared_ptr<bool> life) {
  // Fetched before the first suspension, while the gate is certain to exist. After the await, self
  // is touched only if the life flag still holds.
  UserApi& users = self->parts_.users;
  try {
    (void)co_await users.getUserInfo();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (*life && isSessionEndedError(error)) self->lastSessionEndingError_ = error;
    throw;
  }
}

void AuthGate::recordSessionValidated() {
  if (!parts_.writeLastValidated) return;
  // Failing to store the time must not turn an accepted session into an error; the older stored
  // value simply stays in force.
  try {
    parts_.writeLastValidated(
        std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock.now().time_since_epoch()).count());
  } catch (...) {
  }
}

QCoro::Task<SavedSessionVerification> AuthGate::requestSessionVerification(bool background,
                                                                           std::function<bool()> guard) {
  // An exception becomes unverified, never rejected, so a failure to ask the server does not sign
  // the user out.
  try {
    if (background) {
      co_return co_await verifySavedSession(std::move(guard), 12s, false, std::nullopt, false,
                                            "auth.session.background_request");
    }
    // With offline trust valid, one 5 s attempt is enough and no retry is allowed. Without it, a
    // retry of up to 12 s may follow.
    const bool trusted = isOfflineTrustValid(parts_.readLastValidated, parts_.clock);
    co_return co_await verifySavedSession(std::move(guard), 5s, !trusted, std::chrono::milliseconds(12s), true,
                                          "auth.session.request");
  } catch (...) {
    debug("[AuthGate] Background token verification errored (keeping session): " +
          errorText(std::current_exception()));
  }
  co_return SavedSessionVerification::unverified;
}

QCoro::Task<void> AuthGate::verifyOptimisticSession() {
  auto life = life_;
  const std::int64_t generation = parts_.cache.generation();
  const std::int64_t check = checkGeneration_;
  std::function<bool()> guard = [this, life, generation, check] {
    return *life && authenticated_ && !logoutInProgress_ && parts_.cache.generation() == generation &&
           checkGeneration_ == check;
  };
  const SavedSessionVerification outcome = co_await requestSessionVerification(false, guard);
  if (!*life || outcome == SavedSessionVerification::superseded) co_return;
  // A rejection is applied even when the guard has turned false meanwhile, whereas an accepted or
  // unverified outcome for an outdated state is dropped.
  if (outcome != SavedSessionVerification::rejected && outcome != SavedSessionVerification::rejectionTeardownPending &&
      !guard())
    co_return;
  co_await applyVerificationOutcome(outcome, true);
}

QCoro::Task<void> AuthGate::applyVerificationOutcome(SavedSessionVerification outcome, bool allowAutoConnect) {
  auto life = life_;
  if (!*life || outcome == SavedSessionVerification::superseded) co_return;
  // No answer keeps the session and the auto-connect claim as they are and leaves the decision to
  // the background retries.
  if (outcome == SavedSessionVerification::unverified) {
    mark("auth.session.verify.background.unverified");
    startBackgroundRetries();
    co_return;
  }
  backgroundVerificationPending_ = false;
  if (outcome == SavedSessionVerification::rejected) {
    releaseAutoConnect();
    debug("[AuthGate] Background verification rejected token → returning to auth screen");
    // Posted before changed(), so the notice is already set when the sign-in view is drawn.
    postSessionEndedNotice();
    authenticated_ = false;
    changed();
    co_return;
  }
  // The gate stays authenticated here, so the user can still reach the sign-out that completes the
  // teardown.
  if (outcome == SavedSessionVerification::rejectionTeardownPending) {
    releaseAutoConnect();
    debug("[AuthGate] Rejected session retained only so the user can retry teardown; skipping device registration "
          "and auto-connect");
    co_return;
  }
  // A sign-out may have begun while the server was answering; an accepted session must not start
  // new work then.
  if (!authenticated_ || logoutInProgress_) co_return;
  mark("auth.optimistic.post_verify_tasks.schedule");
  co_await settleAccountOwner();
  if (!*life) co_return;
  if (parts_.registerDevice) parts_.registerDevice();
  startBundleScope();
  // The claim is either used for the connection or released, so it does not stay held after
  // verification.
  if (allowAutoConnect && claim_ && parts_.autoConnectOnLaunch) {
    co_await parts_.autoConnectOnLaunch(*claim_);
  } else {
    releaseAutoConnect();
  }
}

void AuthGate::postSessionEndedNotice() {
  // Taken out even if no notice follows, so the error cannot be reused by a later one.
  const std::exception_ptr error = std::exchange(lastSessionEndingError_, nullptr);
  if (!lastLoginAt_) return;
  const auto since = parts_.clock.now() - *lastLoginAt_;
  // The window excludes its end: a session ending exactly kSessionEndedNoticeWindow after login
  // gets no notice. A negative span, from a clock set back, gets none either.
  if (since < 0s || since >= kSessionEndedNoticeWindow) return;
  std::optional<std::string> traceId;
  if (error && parts_.sessionEndedTraceId) traceId = parts_.sessionEndedTraceId(error);
  // An empty string still raises the notice, just without a trace id; onLoginSuccess uses nullopt
  // to withdraw it.
  sessionEndedNotice_.set(traceId.value_or(""));
}

QCoro::Task<std::optional<SavedSessionVerification>> AuthGate::reverifySession(std::function<bool()> guard) {
  if (!guard()) co_return std::nullopt;
  auto life = life_;
  const SavedSessionVerification outcome = co_await requestSessionVerification(true, guard);
  if (!*life) co_return outcome;
  // Only rejections change the gate here. An accepted or unverified outcome is left to the caller,
  // as the session was already in use.
  if (outcome == SavedSessionVerification::rejected || outcome == SavedSessionVerification::rejectionTeardownPending)
    co_await applyVerificationOutcome(outcome, false);
  co_return outcome;
}

void AuthGate::onDeviceRemoved() {
  if (parts_.breadcrumb) parts_.breadcrumb("state", "device_removed");
  std::optional<std::function<bool()>> guard = sessionGuard();
  if (!guard) return;
  spawnDetached(
      [](AuthGate* self, std::shared_ptr<bool> life, std::function<bool()> guard) -> QCoro::Task<void> {
        const std::optional<SavedSessionVerification> outcome = co_await self->reverifySession(guard);
        // The removal signal is a reason to ask, not proof. Re-login is enabled only if the server
        // accepts the session and the guard still holds after the wait.
        if (*life && outcome == SavedSessionVerification::accepted && guard() && self->parts_.enableRelogin)
          self->parts_.enableRelogin();
      }(this, life_, *guard),
      "device removed re-verification");
}

void AuthGate::onSessionRejected() {
  if (rejectionHandling_) return;
  std::optional<std::function<bool()>> guard = sessionGuard();
  if (!guard) return;
  if (parts_.breadcrumb) parts_.breadcrumb("state", "session_rejected");
  // Several calls rejected together lead to one verification. The flag is lowered on success and
  // on failure, since a flag left up would make the gate ignore later rejections.
  rejectionHandling_ = true;
  spawnDetached(
      [](AuthGate* self, std::shared_ptr<bool> life, std::function<bool()> guard) -> QCoro::Task<void> {
        try {
          (void)co_await self->reverifySession(guard);
        } catch (...) {
          if (*life) self->rejectionHandling_ = false;
          throw;
        }
        if (*life) self->rejectionHandling_ = false;
      }(this, life_, *guard),
      "rejected session handling");
}

QCoro::Task<void> AuthGate::restoreDurableAccountOwner() {
  if (parts_.cache.userId() || parts_.legacyTransport || !parts_.accountOwner) co_return;
  const std::int64_t generation = parts_.cache.generation();
  auto life = life_;
  std::optional<std::string> owner;
  try {
    owner = co_await parts_.accountOwner();
  } catch (...) {
    if (*life) debug("[AuthGate] Durable account owner restore failed: " + errorText(std::current_exception()));
  }
  if (!*life || !owner) co_return;
  const std::string trimmedOwner = trimmed(*owner);
  // A sign-in or sign-out during the read changes the generation, and the owner just read may then
  // belong to the previous account. An owner of blanks only counts as none.
  if (trimmedOwner.empty() || parts_.cache.generation() != generation) co_return;
  if (parts_.cache.setUserId(nlohmann::ordered_json(trimmedOwner), generation)) mark("auth.account_owner.restored");
}

QCoro::Task<void> AuthGate::settleAccountOwner() {
  auto life = life_;
  co_await restoreDurableAccountOwner();
  if (!*life) co_return;
  const std::optional<std::string> owner = parts_.cache.userId();
  if (!owner) co_return;
  // The first owner seen is not a change. With owners 7, 7 and 9 in turn, only the step from 7 to
  // 9 triggers the purge.
  const bool changedAccount = signedInOwner_ && *signedInOwner_ != *owner;
  signedInOwner_ = owner;
  // The leaving account's queued rule uploads and lists must never reach the new one.
  if (!changedAccount || !parts_.purgeRuleSubscriptionData) co_return;
  try {
    co_await parts_.purgeRuleSubscriptionData();
  } catch (...) {
    if (*life) debug("[AuthGate] Rule subscription purge on account change failed: " + errorText(std::current_exception()));
  }
}

QCoro::Task<void> AuthGate::onLoginSuccess() {
  auto life = life_;
  if (logoutInProgress_) {
    debug("[AuthGate] Ignoring login completion during logout");
    co_return;
  }
  // Compared again after the awaits below. It catches a sign-out that both started and finished
  // meanwhile, which logoutInProgress_ alone would no longer show.
  const std::int64_t logouts = logoutsStarted_;
  backgroundVerificationPending_ = false;
  cancelRetryTimers();
  closeAutoConnectWindow();
  if (parts_.enableRelogin) parts_.enableRelogin();
  sessionEndedNotice_.set(std::nullopt);
  lastLoginAt_ = parts_.clock.now();
  if (parts_.breadcrumb) parts_.breadcrumb("user_action", "login_success");
  // Clearing the chat and caches is best effort: an error is logged and the login continues.
  try {
    if (parts_.resetChat) co_await parts_.resetChat();
    co_await clearCaches();
  } catch (...) {
    debug("[AuthGate] cache clear on login failed (non-fatal): " + errorText(std::current_exception()));
  }
  if (!*life) co_return;
  co_await settleAccountOwner();
  if (!*life || logoutsStarted_ != logouts) co_return;
  authenticated_ = true;
  changed();
  if (parts_.registerDevice) parts_.registerDevice();
  startBundleScope();
  scheduleSessionRefresh();
}

void AuthGate::showDeviceLimitNotice(std::string message) {
  if (!*life_ || deviceLimitNoticeScheduled_ || !parts_.deviceLimitDialog) return;
  // Raised until the dialog has closed or failed, so repeated device-limit errors show one dialog
  // at a time.
  deviceLimitNoticeScheduled_ = true;
  auto show = [this, life = life_, message = trimmed(message)] {
    if (!*life) return;
    spawnDetached(
        [](AuthGate* self, std::shared_ptr<bool> life, std::string message) -> QCoro::Task<void> {
          bool open = false;
          try {
            open = co_await self->parts_.deviceLimitDialog(std::move(message));
          } catch (...) {
            if (*life) self->deviceLimitNoticeScheduled_ = false;
            throw;
          }
          if (!*life) co_return;
          self->deviceLimitNoticeScheduled_ = false;
          if (open && self->parts_.openDeviceManagement) self->parts_.openDeviceManagement();
        }(this, life, message),
        "device limit notice");
  };
  // With a frame hook the dialog waits for the next callback, by which time the gate may be gone;
  // the lambda therefore tests its own copy of the flag.
  if (parts_.afterFrame) {
    parts_.afterFrame(std::move(show));
  } else {
    show();
  }
}

// ---- the start-up auto-connect claim -----------------------------------------------------------

void AuthGate::claimAutoConnect() { claim_ = parts_.claims->claim(); }

void AuthGate::releaseAutoConnect() { parts_.claims->release(claim_); }

void AuthGate::runStartupAutoConnect() {
  // Without a claim nothing is started, so a gate that was not granted one leaves the connection
  // alone.
  if (claim_ && parts_.autoConnectOnLaunch) spawnDetached(parts_.autoConnectOnLaunch(*claim_), "start-up auto-connect");
}

void AuthGate::startBundleScope() {
  if (!parts_.startBundleRuntimeScope) return;
  // A gate that is gone counts as signing out: nothing starts for it.
  std::function<bool()> loggingOut = [this, life = life_] { return !*life || logoutInProgress_; };
  spawnDetached(parts_.startBundleRuntimeScope(std::move(loggingOut)), "bundle runtime scope");
}

}  // namespace kq
