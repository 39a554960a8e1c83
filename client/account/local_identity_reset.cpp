/*
 * Clears the device's local identity through optional steps in a fixed order: wait for security
 * initialization, settle adoption consent, initialize the storage, try to deliver a pending
 * sign-out, then wipe. The refusals come before the wipe begins. Callers start a run with runOnce
 * and can wait for its end, without its outcome, through inProgress.
 */
#include "client/account/local_identity_reset.h"

#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

// An unset question counts as no, so without logoutRevocationPending the sign-out delivery is
// skipped.
bool ask(const std::function<bool()>& question) { return question && question(); }

void call(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

LocalIdentityReset::LocalIdentityReset(LocalIdentityResetSteps steps) : steps_(std::move(steps)) {
  if (!steps_.clock) steps_.clock = &Clock::system();
}

QCoro::Task<LocalIdentityResetOutcome> LocalIdentityReset::runOnce(bool allowAbandonLogout, bool consentOnly) {
  std::function<QCoro::Task<LocalIdentityResetOutcome>()> action = [this, allowAbandonLogout, consentOnly] {
    return run(allowAbandonLogout, consentOnly);
  };
  co_return co_await flight_.run(std::move(action));
}

std::optional<SharedTask<void>> LocalIdentityReset::inProgress() const {
  std::optional<SharedTask<LocalIdentityResetOutcome>> running = flight_.current();
  if (!running) return std::nullopt;
  // The shared task is passed as a parameter, which keeps it in the coroutine's frame until the
  // wait ends.
  return SharedTask<void>([](SharedTask<LocalIdentityResetOutcome> reset) -> QCoro::Task<void> {
    try {
      (void)co_await reset.get();
    } catch (...) {
      // Ended all the same: the waiter goes on whatever the outcome.
    }
  }(*std::move(running)));
}

QCoro::Task<LocalIdentityResetOutcome> LocalIdentityReset::run(bool allowAbandonLogout, bool consentOnly) {
  if (steps_.runningSecurityInitialization) {
    if (std::optional<QCoro::Task<void>> init = steps_.runningSecurityInitialization()) {
      try {
        // Only a timeout stops the reset here; an initialization that failed is over, so the run
        // goes on.
        co_await withTimeout(std::move(*init), kWaitLimit, *steps_.clock);
      } catch (const TimeoutException&) {
        throw StateError("security initialization still running");
      } catch (...) {
      }
    }
  }
  if (consentOnly && !ask(steps_.needsAdoptionConsent)) co_return LocalIdentityResetOutcome::notNeeded;
  const bool adoptionPending = ask(steps_.adoptionPending);
  // Checked before consent is granted, so a pending sign-out that may not be abandoned stops the
  // run with no consent given.
  if (adoptionPending && ask(steps_.logoutRevocationPending) && !allowAbandonLogout)
    throw LogoutRevocationPendingError();
  if (adoptionPending) call(steps_.grantAdoptionConsent);
  if (steps_.ensureStorageInitialized) co_await steps_.ensureStorageInitialized();
  // Initializing the storage may have settled the matter, so a consent-only run asks once more
  // before anything is wiped.
  if (consentOnly && !ask(steps_.resetRequired)) co_return LocalIdentityResetOutcome::notNeeded;

  if (ask(steps_.logoutRevocationPending)) {
    bool delivered = false;
    if (steps_.retryPendingSignOut) {
      try {
        // A timeout or an exception leaves delivered false, the same as an answer of false.
        delivered = co_await withTimeout(steps_.retryPendingSignOut(), kWaitLimit, *steps_.clock);
      } catch (...) {
      }
    }
    if (!delivered) {
      // Nothing is deleted while the sign-out could still reach the server.
      if (!allowAbandonLogout) throw LogoutRevocationPendingError();
      // Its late answer belongs to a login that is over.
      if (ask(steps_.signOutAttemptRunning)) call(steps_.nextLoginGeneration);
    }
  }

  call(steps_.forgetSecurityInitialization);
  call(steps_.resetDeviceManager);
  std::vector<std::string> leftovers;
  if (steps_.resetStoreIdentity) leftovers = co_await steps_.resetStoreIdentity();
  call(steps_.wipeKeyManager);
  call(steps_.wipeHttpClient);
  if (steps_.resetDeviceRegistration) {
    try {
      co_await steps_.resetDeviceRegistration();
    } catch (...) {
    }
  }
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // With one leftover "a", the event carries partial true and the list ["a"], and the outcome is
  // partial; with none, the event is an empty object and the outcome complete.
  if (!leftovers.empty()) fields = {{"partial", true}, {"leftover", leftovers}};
  if (steps_.recordEvent) co_await steps_.recordEvent("reset_local_identity", std::move(fields));
  const bool partial = !leftovers.empty();
  if (steps_.mark) steps_.mark("security.local_identity.reset", partial ? "partial" : "complete");
  co_return partial ? LocalIdentityResetOutcome::partial : LocalIdentityResetOutcome::complete;
}

}  // namespace kq
