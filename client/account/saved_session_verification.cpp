/*
 * Decides what becomes of a saved session by asking the panel and, failing an answer, by the age
 * of the last validation. runSavedSessionVerification makes one attempt and possibly a retry
 * through attemptSavedSessionRequest, which turns exceptions into four outcomes. The guard is
 * asked again after each attempt that was not itself superseded, before its answer is used. A
 * rejection goes on to the teardown callback, and an inconclusive result to the offline trust
 * reader. SavedSessionCheck then translates the final outcome into flags and a trace detail.
 */
#include "client/account/saved_session_verification.h"

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/errors/error_text.h"

namespace kq {

using namespace std::chrono_literals;

OfflineTrustReading readOfflineTrust(const std::function<std::optional<std::int64_t>()>& read, Clock& clock) {
  std::optional<std::int64_t> at;
  try {
    at = read();
  } catch (...) {
    return {OfflineTrustState::unreadable, std::nullopt};
  }
  if (!at) return {OfflineTrustState::absent, std::nullopt};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
  // The stored value is taken as milliseconds since the epoch of the clock passed in, so writer
  // and reader must use the same time base.
  const std::chrono::milliseconds age = now - std::chrono::milliseconds(*at);
  // Both ends of the window count as valid: an age of 0 or exactly 72 hours passes, 73 hours does
  // not. A negative age means the stored time lies ahead of the clock. The age is returned for
  // expired readings too, so the caller can log it.
  if (age < 0ms || age > kOfflineTrustWindow) return {OfflineTrustState::expired, age};
  return {OfflineTrustState::valid, age};
}

bool isOfflineTrustValid(const std::function<std::optional<std::int64_t>()>& read, Clock& clock) {
  return readOfflineTrust(read, clock).state == OfflineTrustState::valid;
}

SavedSessionCheck SavedSessionCheck::of(SavedSessionVerification outcome) {
  switch (outcome) {
    case SavedSessionVerification::accepted:
    case SavedSessionVerification::offlineTrusted:
    case SavedSessionVerification::rejectionTeardownPending:
      // The flags are authenticated, verifyInBackground, unverified and superseded, in that order.
      // A pending teardown stays authenticated because the session has not been confirmed as
      // ended.
      return {true, false, false, false};
    case SavedSessionVerification::unverified:
      return {true, true, true, false};
    case SavedSessionVerification::rejected:
      return {false, false, false, false};
    case SavedSessionVerification::superseded:
      break;
  }
  // Superseded leaves authenticated false, but that is not a rejection: callers must look at the
  // superseded flag first.
  return {false, false, false, true};
}

const char* SavedSessionCheck::doneDetail(SavedSessionVerification outcome) {
  switch (outcome) {
    case SavedSessionVerification::unverified:
      return "unverified";
    case SavedSessionVerification::rejected:
      return "invalid";
    case SavedSessionVerification::superseded:
      return "superseded";
    default:
      return "valid";
  }
}

namespace {

// The mark of a failed attempt: the first attempt names the failure, the retry says "failed" with
// the failure as its detail.
void markFailure(const MarkFunction& mark, bool isRetry, const std::string& name, const char* first, const char* kind) {
  // For a network failure the first attempt marks "auth.session.request.network_failed" with no
  // detail, and the retry marks "auth.session.request.retry.failed" with "network".
  if (isRetry) {
    mark(name + ".failed", kind);
  } else {
    mark(name + "." + first, "");
  }
}

}  // namespace

// The request, name and callbacks are taken by value so that they live in the coroutine frame
// across the wait. The clock is a reference and must outlive the task.
QCoro::Task<SavedSessionAttempt> attemptSavedSessionRequest(bool isRetry, std::string name,
                                                            std::function<QCoro::Task<void>()> request,
                                                            MarkFunction mark, DebugFunction debug,
                                                            std::chrono::milliseconds timeout, Clock& clock) {
  mark(name + ".start", "");
  std::exception_ptr failure;
  try {
    // request() is called inside the try, so a request that throws before it returns a task is
    // classified like one that fails while awaited.
    co_await withTimeout(request(), timeout, clock);
    mark(name + ".accepted", "");
    co_return SavedSessionAttempt::accepted;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string type = ErrorCategory::of(failure).type();
  // The order of these tests matters: time-outs, network and http failures and superseded requests
  // all return before isSessionEndedError is asked, so none of them can reject a session.
  if (type == "timeout") {
    mark(name + ".timeout", "");
    co_return SavedSessionAttempt::inconclusive;
  }
  if (type == "socket" || type == "rhttp_network") {
    markFailure(mark, isRetry, name, "network_failed", "network");
    co_return SavedSessionAttempt::inconclusive;
  }
  if (type == "http") {
    markFailure(mark, isRetry, name, "http_failed", "http");
    co_return SavedSessionAttempt::inconclusive;
  }
  if (type == "request_scope_superseded" || type == "user_data_superseded") {
    mark(name + ".superseded", "");
    co_return SavedSessionAttempt::superseded;
  }
  if (isSessionEndedError(failure)) {
    debug("[AuthGate] Token validation failed (server rejection): " + errorText(failure));
    mark(name + ".rejected", "");
    co_return SavedSessionAttempt::rejected;
  }
  debug("[AuthGate] Inconclusive token verification failure: " + errorText(failure));
  markFailure(mark, isRetry, name, "inconclusive", "inconclusive");
  co_return SavedSessionAttempt::inconclusive;
}

// The run is taken by value and owned by the frame, which keeps the reference to its trace name
// and the callbacks valid across every co_await.
QCoro::Task<SavedSessionVerification> runSavedSessionVerification(SavedSessionRun run, Clock& clock) {
  const std::string& name = run.traceName;
  SavedSessionAttempt attempt =
      co_await attemptSavedSessionRequest(false, name, run.request, run.mark, run.debug, run.attemptTimeout, clock);
  // The attempt has already marked its own ".superseded", so no second mark is made here.
  if (attempt == SavedSessionAttempt::superseded) co_return SavedSessionVerification::superseded;
  // The situation may have changed while the request was out. When the guard no longer holds, even
  // an accepted or rejected answer is dropped, which keeps a stale rejection from starting a
  // teardown.
  if (!run.guard()) {
    run.mark(name + ".superseded", "");
    co_return SavedSessionVerification::superseded;
  }
  if (attempt == SavedSessionAttempt::inconclusive && run.retryAllowed) {
    if (!run.retryTimeout) {
      // Without time for a retry the attempt stays inconclusive and goes on to the offline trust
      // below.
      run.mark(name + ".retry.skipped", "budget");
    } else {
      // The retry's outcome replaces the first one, so a retry can still accept or reject the
      // session.
      attempt = co_await attemptSavedSessionRequest(true, name + ".retry", run.request, run.mark, run.debug,
                                                    *run.retryTimeout, clock);
      if (attempt == SavedSessionAttempt::superseded) co_return SavedSessionVerification::superseded;
      if (!run.guard()) {
        run.mark(name + ".superseded", "");
        co_return SavedSessionVerification::superseded;
      }
    }
  }
  if (attempt == SavedSessionAttempt::accepted) co_return SavedSessionVerification::accepted;
  if (attempt == SavedSessionAttempt::rejected) {
    const std::optional<bool> tornDown = co_await run.onRejected();
    // No value means another teardown is already running, so this run leaves the outcome to it.
    if (!tornDown) co_return SavedSessionVerification::superseded;
    co_return *tornDown ? SavedSessionVerification::rejected : SavedSessionVerification::rejectionTeardownPending;
  }
  // Only an inconclusive attempt gets this far. Without a reader the session is kept as unverified
  // and no offline trust mark is written.
  if (!run.offlineTrust) co_return SavedSessionVerification::unverified;
  run.mark("auth.session.offline_trust.start", "");
  OfflineTrustReading trust;
  try {
    // The reader is any callable, so a throw is caught here as well and counts as unreadable.
    trust = run.offlineTrust();
  } catch (...) {
    trust = {OfflineTrustState::unreadable, std::nullopt};
  }
  // Whole hours, cut towards zero: an age of 73 hours 30 minutes is logged as "73h". The text is
  // empty when there is no age.
  const std::string hours =
      trust.age ? std::to_string(std::chrono::duration_cast<std::chrono::hours>(*trust.age).count()) : "";
  // Only valid trust returns from the switch. The other states differ in their marks alone and all
  // end as unverified, never as rejected.
  switch (trust.state) {
    case OfflineTrustState::valid:
      run.debug("[AuthGate] Within offline trust window (" + hours + "h/72h)");
      run.mark("auth.session.offline_trust.accepted", "");
      co_return SavedSessionVerification::offlineTrusted;
    case OfflineTrustState::absent:
      run.mark("auth.session.offline_trust.absent", "");
      run.mark("auth.session.offline_trust.absent_optimistic", "");
      break;
    case OfflineTrustState::expired:
      run.mark("auth.session.offline_trust.expired", hours + "h");
      run.mark("auth.session.offline_trust.expired_optimistic", "");
      break;
    case OfflineTrustState::unreadable:
      run.mark("auth.session.offline_trust.failed", "");
      run.mark("auth.session.offline_trust.absent_optimistic", "unreadable");
      break;
  }
  run.debug("[AuthGate] Session unverified (offline trust " + std::string(enumName(trust.state)) +
            "); keeping it and verifying in the background");
  co_return SavedSessionVerification::unverified;
}

}  // namespace kq
