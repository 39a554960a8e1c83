/*
 * Renews a rejected session with the saved credentials and repeats the request that met the
 * rejection. runWithRecovery() sends the request; on a fitting failure attempt() joins or
 * schedules one ReloginAttempt, whose timer starts runAttempt(), and the waiting requests resume
 * when its completion settles. epoch_ ties this together: it moves on with each renewal or session
 * change, so older requests and attempts can tell that they are out of date. reloginForMigration()
 * signs in directly, without timer or backoff. Since state can change at each co_await, the checks
 * are repeated afterwards.
 */
#include "client/account/session_auto_relogin.h"

#include <algorithm>
#include <array>
#include <utility>

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/secure_storage/auth_answer.h"

namespace kq {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// These actions get the background jitter and wait for an attempt however far off it is. An action
// not listed counts as interactive and gives up beyond kInteractiveHorizon.
constexpr std::array<std::string_view, 6> kBackgroundActions = {
    "device.heartbeat", "device.checkin", "user.entitlement.watch", "kelvora.entry_probe_report",
    "user.bundle_runtime_fetch", "system.caps"};

// Pre-auth actions and uploads that may never run behind a renewed session.
constexpr std::array<std::string_view, 20> kNeverRecovered = {
    "auth.login", "auth.register", "auth.send_verify", "auth.forget", "auth.token_login", "airport.2fa_verify",
    "debug.log", "device.pre_auth_event", "device.crash_report", "mw.addresses", "airport.config",
    "app.check_update", "device.event", "device.events", "device.flow_events", "client.telemetry.ingest",
    "client.telemetry.preauth", "client.crash.report", "client.diag.upload", "client.diag.upload_preauth"};

// Catalogued effects bound to the identity or the session itself; the other effects carry an
// idempotency key and stay eligible.
constexpr std::array<std::string_view, 16> kIdentityBoundEffects = {
    "auth.send_verify", "auth.forget", "auth.confirm_desktop", "airport.2fa_verify", "qr.init", "qr.status",
    "qr.from_panel", "device.register", "device.remove", "device.checkin", "user.change_pwd", "user.reset_sub",
    "user.delete", "cs.open", "cs.send", "cs.send_image"};

// reportOutcome() replaces a word outside these two lists with "error", so a new outcome or reason
// must be added here as well.
constexpr std::array<std::string_view, 7> kOutcomes = {"renewed",   "rejected",  "failed",
                                                       "error",     "skipped",   "cancelled",
                                                       "stopped_device_removed"};
constexpr std::array<std::string_view, 14> kReasons = {
    "no_credentials", "backoff",    "wrong_password_or_policy", "missing_credentials", "account_mismatch",
    "network",        "server",     "clock_skew",               "untrusted_response",  "credentials_changed",
    "superseded",     "session_changed", "device_removed",      "error"};

constexpr std::array<std::string_view, 7> kNetworkCategories = {
    "timeout", "socket", "tls", "http", "rhttp_network", "request_uncertain", "api_reality_fallback_disabled"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool isLowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z][a-z0-9_]{0,47}$, with '.' allowed too when `dots`.
bool isWireWord(std::string_view text, bool dots) {
  // "device.migrate" passes only with `dots`; "Device" and "2fa" fail on their first character.
  if (text.empty() || text.size() > 48 || text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin(), text.end(), [dots](char c) { return isLowerDigit(c) || c == '_' || (dots && c == '.'); });
}

template <typename E>
const E* errorAs(const std::exception_ptr& error) {
  // Null stands for both no error and an error of another type, so callers can test and read in
  // one step.
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;  // the object lives as long as the exception_ptr
  } catch (...) {
  }
  return nullptr;
}

std::chrono::milliseconds delayUntil(ReloginAttempt::Time at, ReloginAttempt::Time now) {
  if (at <= now) return 0ms;
  // Rounded up so that the timer is not set short of the scheduled time: 1.2 ms becomes 2 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(at - now);
}

}  // namespace

SessionAutoRelogin::SessionAutoRelogin(SessionAutoReloginParts parts) : parts_(std::move(parts)) {
  if (!parts_.random) parts_.random = makeRandomSource();
}

// The timer callback holds a bare `this`, so a scheduled timer must be cancelled before the object
// goes.
SessionAutoRelogin::~SessionAutoRelogin() { cancelCurrent(); }

// ---- the wrapper ---------------------------------------------------------------------------------

QCoro::Task<SessionAutoRelogin::Json> SessionAutoRelogin::runWithRecovery(std::string action, Attempt attempt,
                                                                          Guard guard) {
  // Read before the request is sent. If the request starts at epoch 4 and a renewal makes it 5
  // while it is under way, attempt() sees the difference and lets it repeat without another
  // sign-in.
  const std::int64_t epoch = epoch_;
  std::exception_ptr failure;
  try {
    co_return co_await runGuarded(attempt);
  } catch (...) {
    // A coroutine cannot co_await inside a catch handler, so the failure is kept and dealt with
    // after it.
    failure = std::current_exception();
  }
  const auto* rejected = errorAs<EncryptedHttpException>(failure);
  if (!rejected || !shouldRecover(action, *rejected)) std::rethrow_exception(failure);
  const bool renewed = co_await recover(epoch, action);
  if (!renewed) std::rethrow_exception(failure);
  // The epoch also moves when the session changes for other reasons, so the caller's guard gets
  // its chance to throw before the request goes out again.
  if (guard) guard();
  // The repeat runs outside the recovery path: a second rejection goes to the caller, and one
  // request causes at most one recovery.
  co_return co_await runGuarded(std::move(attempt));
}

QCoro::Task<SessionAutoRelogin::Json> SessionAutoRelogin::runGuarded(Attempt attempt) {
  std::exception_ptr removal;
  try {
    co_return co_await attempt();
  } catch (const EncryptedHttpException& e) {
    if (!isDeviceRemovedError(e)) throw;
    removal = std::current_exception();
  }
  // Runs for the first try and the repeat alike, and finishes before the caller sees the original
  // failure.
  co_await onDeviceRemoved();
  std::rethrow_exception(removal);
}

bool SessionAutoRelogin::shouldRecover(std::string_view action, const EncryptedHttpException& error) {
  const bool sessionRejected =
      error.code() == 2002 || (error.code() == 4209 && error.reason() == "account_source_changed");
  if (!sessionRejected || !isTrustedBusinessAnswer(error)) return false;
  // Both can carry code 2002 but are not cured by signing in again. For a removed device,
  // runGuarded() has already switched renewal off.
  if (isDeviceRemovedError(error) || error.reason() == "receipt_conflict") return false;
  return isEligibleAction(action);
}

bool SessionAutoRelogin::isEligibleAction(std::string_view action) {
  if (action.starts_with("auth.") || action.starts_with("qr.")) return false;
  if (among(kNeverRecovered, action)) return false;
  if (among(kIdentityBoundEffects, action)) {
    // Being listed is not enough: the action is refused only if the catalogue also marks it as an
    // effect. A listed name that the catalogue lacks stays eligible.
    const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup(std::string(action));
    if (entry && entry->effect == ClientMutationEffect::effect) return false;
  }
  return true;
}

bool SessionAutoRelogin::isBackgroundAction(std::string_view action) { return among(kBackgroundActions, action); }

std::chrono::seconds SessionAutoRelogin::backoff(std::int64_t streak) {
  // Streak 1 waits 60 s, 2 waits 120 s and 5 waits 960 s; 6 would give 1920 s and is capped at
  // 1800 s. The clamp keeps the shift between 0 and 10, so a streak of 0 also gives 60 s.
  const std::int64_t exponent = std::clamp<std::int64_t>(streak - 1, 0, 10);
  return std::min(std::chrono::seconds(60 * (std::int64_t{1} << exponent)), std::chrono::seconds(1800));
}

std::string SessionAutoRelogin::failureReason(const std::exception_ptr& error) {
  if (!error) return "error";
  if (errorAs<SessionRenewalAccountMismatch>(error)) return "account_mismatch";
  if (const auto* e = errorAs<EncryptedHttpException>(error)) {
    // The marks come before the code, because the code of such an answer proves nothing about the
    // password. Without a business answer, an HTTP status means that a server replied, hence
    // "server" rather than "network".
    if (e->clockSkew()) return "clock_skew";
    if (e->integrityFailure()) return "untrusted_response";
    if (!e->isBusinessError()) return e->httpStatus() ? "server" : "network";
    if (e->code() == 2001) return "wrong_password_or_policy";
    if (e->code() == 4001) return "missing_credentials";
    return "server";
  }
  if (errorAs<AuthApiException>(error)) return "server";
  if (among(kNetworkCategories, ErrorCategory::of(error).type())) return "network";
  return "error";
}

// ---- session changes -----------------------------------------------------------------------------

void SessionAutoRelogin::sessionChanged() {
  // A running attempt compares its epoch with this one and drops its result. The backoff state is
  // cleared too, so the next session starts without a delay inherited from this one.
  ++epoch_;
  lastAttemptedEpoch_.reset();
  streak_ = 0;
  lastAttemptTime_.reset();
  // Worked out before cancelCurrent() empties current_. An attempt that has started reports its
  // own cancellation from runAttempt(), so reporting it here would count it twice.
  const bool pending = current_ && !current_->started && !current_->cancelled;
  cancelCurrent();
  if (pending) reportOutcome("cancelled", "session_changed", std::nullopt, nullptr, streak_);
}

void SessionAutoRelogin::enable() {
  // Both ways of starting a new session state call this, with or without credentials; forget()
  // does not, so it leaves a device-removed stop in force.
  disabled_ = false;
  deviceRemoved_.set(false);
}

QCoro::Task<bool> SessionAutoRelogin::resetWithoutCredentials() {
  sessionChanged();
  enable();
  co_return co_await parts_.store.clear();
}

QCoro::Task<bool> SessionAutoRelogin::rememberCredentials(std::string airportId, std::string email,
                                                          std::function<bool()> stillCurrent, std::string owner,
                                                          std::string password, std::string sessionToken) {
  // The old session's attempt is cancelled before the new credentials are stored, so it cannot go
  // on to use them.
  sessionChanged();
  enable();
  // The digest ties the credentials to this one session. loadValidCredentials() refuses them once
  // the current token has another digest.
  ReloginCredentials credentials{std::move(email), std::move(password), std::move(airportId), std::move(owner),
                                 reloginSessionDigest(sessionToken)};
  co_return co_await parts_.store.remember(std::move(credentials), std::move(stillCurrent));
}

QCoro::Task<bool> SessionAutoRelogin::forget() {
  sessionChanged();
  co_return co_await parts_.store.clear();
}

QCoro::Task<void> SessionAutoRelogin::onDeviceRemoved() {
  // Several requests can fail with the removal at once; only the first, which finds renewal still
  // on, logs and reports it.
  const bool wasDisabled = disabled_;
  // Set before the first co_await, so that code running while the store is being cleared already
  // sees renewal as off.
  disabled_ = true;
  cancelCurrent();
  co_await parts_.store.clear();
  if (!wasDisabled) {
    appLog("[SessionAutoRelogin] device removed elsewhere; credentials cleared, automatic re-login off until a "
           "manual login");
    reportOutcome("stopped_device_removed", "device_removed", std::nullopt, nullptr, streak_, "device_removed");
  }
  deviceRemoved_.set(true);
}

QCoro::Task<std::string> SessionAutoRelogin::reloginForMigration(std::string sessionDigest) {
  static const std::string kAction = "device.migrate";
  std::exception_ptr error;
  try {
    if (disabled_) co_return "device_removed";
    auto load = parts_.store.load();
    std::optional<ReloginCredentials> credentials = co_await std::move(load);
    // Compared with the digest the caller passes in, not with the current token as in
    // loadValidCredentials().
    if (!credentials || credentials->airportId != parts_.airportId() || credentials->sessionDigest != sessionDigest)
      co_return "no_credentials";
    // A scheduled background attempt is for the session the migration ended.
    sessionChanged();
    auto login = loginWithSavedCredentials(*credentials);
    LoginResult result = co_await std::move(login);
    switch (result.outcome) {
      case LoginOutcome::renewed:
        // Requests begun under the old session now find a newer epoch in attempt() and repeat
        // instead of scheduling another sign-in.
        ++epoch_;
        co_await parts_.store.save(*credentials, reloginSessionDigest(result.sessionToken));
        reportOutcome("renewed", std::nullopt, kAction, nullptr, streak_);
        co_return "renewed";
      case LoginOutcome::rejected:
        co_await parts_.store.clear();
        reportOutcome("rejected", failureReason(result.error), kAction, result.error, streak_);
        co_return "rejected";
      case LoginOutcome::failed:
        reportOutcome("failed", failureReason(result.error), kAction, result.error, streak_);
        co_return "failed";
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Exceptions end here as "failed", so the caller has only result words to handle.
  appLog("[SessionAutoRelogin] migration re-login error (" + errorTypeName(error) + ")");
  co_return "failed";
}

// ---- attempts ------------------------------------------------------------------------------------

QCoro::Task<bool> SessionAutoRelogin::recover(std::int64_t epoch, std::string action) {
  std::exception_ptr error;
  try {
    co_return co_await attempt(epoch, action);
  } catch (...) {
    // A failure of the recovery itself becomes false, so runWithRecovery() rethrows the request's
    // own error instead of this one.
    error = std::current_exception();
  }
  appLog("[SessionAutoRelogin] recovery aborted (" + errorTypeName(error) + ")");
  reportOutcome("error", "error", action, error, streak_);
  co_return false;
}

QCoro::Task<bool> SessionAutoRelogin::attempt(std::int64_t epoch, std::string action) {
  if (disabled_) co_return false;
  if (epoch != epoch_) co_return true;  // another attempt renewed the session since the request began
  const bool interactive = !isBackgroundAction(action);
  std::shared_ptr<ReloginAttempt> joined = current_ && current_->epoch == epoch ? current_ : nullptr;
  if (!joined) {
    // Each epoch gets one attempt. After an attempt that did not renew, the epoch stays the same,
    // and later rejections in it return false here without a new sign-in.
    if (lastAttemptedEpoch_ == epoch) co_return false;
    auto load = loadValidCredentials();
    std::optional<ReloginCredentials> loaded = co_await std::move(load);
    const bool usable = loaded.has_value();
    loaded.reset();  // the attempt reads them again when it runs
    // Loading suspends, and meanwhile the device may be removed, the session change or another
    // request create the attempt. Each check is therefore made again before this request creates
    // one.
    if (disabled_) co_return false;
    if (epoch != epoch_) co_return true;
    if (!usable) {
      reportSkipped(epoch, "no_credentials", action);
      co_return false;
    }
    if (current_ && current_->epoch == epoch) {
      joined = current_;
    } else {
      if (lastAttemptedEpoch_ == epoch) co_return false;
      joined = createAttempt(epoch, interactive);
      if (!joined) {
        reportSkipped(epoch, "backoff", action);
        co_return false;
      }
    }
  }
  if (interactive) {
    const Time now = parts_.clock.now();
    // An interactive request may have joined an attempt set with the longer background schedule,
    // so it tries to pull it forward.
    rescheduleEarlier(joined, now + randomJitter(kInteractiveJitter, parts_.random));
    // Backoff can still hold the attempt beyond the horizon. This request then fails at once,
    // while the attempt stays scheduled for the others waiting on it.
    if (joined->scheduled - now > kInteractiveHorizon) {
      reportSkipped(epoch, "backoff", action);
      co_return false;
    }
  }
  // Requests that joined share this completion, so one sign-in answers them all.
  const SharedTask<bool> done = joined->completion.future();
  co_return co_await done;
}

QCoro::Task<std::optional<ReloginCredentials>> SessionAutoRelogin::loadValidCredentials() {
  std::optional<ReloginCredentials> credentials = co_await parts_.store.load();
  // Credentials count only for the current airport and the session they were saved with. An
  // unreadable or empty token is treated like missing credentials, whereas an error from the store
  // passes to the caller.
  if (!credentials || credentials->airportId != parts_.airportId()) co_return std::nullopt;
  std::optional<std::string> token;
  try {
    auto read = parts_.sessionToken();
    token = co_await std::move(read);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!token || token->empty() || reloginSessionDigest(*token) != credentials->sessionDigest) co_return std::nullopt;
  co_return credentials;
}

std::shared_ptr<ReloginAttempt> SessionAutoRelogin::createAttempt(std::int64_t epoch, bool interactive) {
  const Time now = parts_.clock.now();
  // A renewal does not reset the streak, so a session rejected again soon after it waits longer.
  // Only a quiet time above kQuietReset or a session change starts the count afresh.
  if (lastAttemptTime_ && now - *lastAttemptTime_ > kQuietReset) streak_ = 0;
  const Time notBefore = !lastAttemptTime_ || streak_ == 0 ? now : *lastAttemptTime_ + backoff(streak_);
  Time scheduled = now + randomJitter(interactive ? kInteractiveJitter : kBackgroundJitter, parts_.random);
  // With a streak of 2 and the last attempt 30 s ago, notBefore is 90 s from now, and a shorter
  // jittered time is raised to that.
  if (scheduled <= notBefore) scheduled = notBefore;
  // Returns before anything is recorded, so the epoch still counts as untried and a background
  // request can schedule its attempt later.
  if (interactive && scheduled - now > kInteractiveHorizon) return nullptr;
  lastAttemptedEpoch_ = epoch;
  auto created = std::make_shared<ReloginAttempt>();
  created->epoch = epoch;
  created->notBefore = notBefore;
  created->scheduled = scheduled;
  current_ = created;
  arm(created);
  return created;
}

void SessionAutoRelogin::rescheduleEarlier(const std::shared_ptr<ReloginAttempt>& attempt, Time at) {
  if (attempt->started || attempt->cancelled) return;
  // An attempt may move earlier but not ahead of its backoff, and a later time is ignored.
  at = std::max(at, attempt->notBefore);
  if (at >= attempt->scheduled) return;
  attempt->scheduled = at;
  arm(attempt);
}

void SessionAutoRelogin::arm(const std::shared_ptr<ReloginAttempt>& attempt) {
  // The attempt owns the timer, so a shared pointer in the callback would keep the attempt alive
  // through its own timer.
  std::weak_ptr<ReloginAttempt> weak = attempt;
  attempt->timer = parts_.clock.singleShot(delayUntil(attempt->scheduled, parts_.clock.now()),
                                           [this, weak] { onTimer(weak); });
}

void SessionAutoRelogin::onTimer(const std::weak_ptr<ReloginAttempt>& weak) {
  std::shared_ptr<ReloginAttempt> attempt = weak.lock();
  if (!attempt || attempt->started || attempt->cancelled) return;
  // Set before the coroutine starts: from here on rescheduleEarlier() leaves the attempt alone and
  // sessionChanged() leaves the report to it.
  attempt->started = true;
  spawnDetached(runAttempt(std::move(attempt)), "SessionAutoRelogin.runAttempt");
}

QCoro::Task<void> SessionAutoRelogin::runAttempt(std::shared_ptr<ReloginAttempt> attempt) {
  const auto superseded = [this, &attempt] { return attempt->cancelled || attempt->epoch != epoch_; };
  if (superseded()) {
    finish(attempt, false);
    if (!disabled_) reportOutcome("cancelled", "superseded", std::nullopt, nullptr, streak_);
    co_return;
  }
  // Counted before the credentials are read, so an attempt that finds none usable still adds to
  // the backoff.
  lastAttemptTime_ = parts_.clock.now();
  ++streak_;

  bool renewed = false;
  std::string outcome = "cancelled";
  std::exception_ptr error;
  try {
    // Read again because the store or the session token may have changed during the delay.
    auto load = loadValidCredentials();
    std::optional<ReloginCredentials> credentials = co_await std::move(load);
    if (credentials && !superseded() && !disabled_) {
      auto login = loginWithSavedCredentials(*credentials);
      LoginResult result = co_await std::move(login);
      // If the session changed during the sign-in, the result is dropped and the outcome stays
      // "cancelled"; the stored credentials are left alone, as they may belong to the new session.
      if (!superseded()) {
        switch (result.outcome) {
          case LoginOutcome::failed:
            appLog("[SessionAutoRelogin] re-login failed; manual sign-in");
            outcome = "failed";
            error = result.error;
            break;
          case LoginOutcome::rejected:
            // Without this, the next attempt would send the same refused credentials again.
            co_await parts_.store.clear();
            appLog("[SessionAutoRelogin] re-login rejected; credentials cleared");
            outcome = "rejected";
            error = result.error;
            break;
          case LoginOutcome::renewed:
            // Moved on before the save suspends, so a request that fails meanwhile with the old
            // epoch repeats instead of waiting for another attempt.
            ++epoch_;
            co_await parts_.store.save(*credentials, reloginSessionDigest(result.sessionToken));
            appLog("[SessionAutoRelogin] session renewed");
            outcome = "renewed";
            renewed = true;
            break;
        }
      }
    }
  } catch (...) {
    error = std::current_exception();
    appLog("[SessionAutoRelogin] re-login error (" + errorTypeName(error) + ")");
    outcome = "error";
    renewed = false;
  }
  // A renewed session moved the epoch on itself; only a foreign change supersedes the attempt.
  const bool wasSuperseded = attempt->cancelled || (!renewed && attempt->epoch != epoch_);
  finish(attempt, renewed);
  // onDeviceRemoved() has already reported why renewal stopped.
  if (disabled_) co_return;
  if (outcome == "renewed") {
    reportOutcome(outcome, std::nullopt, std::nullopt, nullptr, streak_);
  } else if (outcome == "rejected" || outcome == "failed") {
    reportOutcome(outcome, failureReason(error), std::nullopt, error, streak_);
  } else if (outcome == "error") {
    reportOutcome(outcome, "error", std::nullopt, error, streak_);
  } else {
    // If nothing superseded the attempt, "cancelled" means that the second read found no
    // credentials matching the session.
    reportOutcome(outcome, wasSuperseded ? "superseded" : "credentials_changed", std::nullopt, nullptr, streak_);
  }
}

QCoro::Task<SessionAutoRelogin::LoginResult> SessionAutoRelogin::loginWithSavedCredentials(
    ReloginCredentials credentials) {
  SessionDataCache& cache = parts_.cache;
  // Taken before the sign-in and handed to each cache write, so that an answer arriving after an
  // account change is not stored for the new account.
  const std::int64_t generation = cache.generation();
  try {
    json parameters{{"e", credentials.email}, {"k", credentials.password}};
    auto send = parts_.signIn(std::move(parameters), generation);
    const json answer = co_await std::move(send);
    cache.expectGeneration(generation);
    std::string token = parseAuthSessionToken(answer);
    const json account = parseAuthUserInfo(valueAt(answer, "u"));
    if (extractUserId(account) != credentials.owner) {
      // The login worked but for another owner. The exception is caught below and becomes
      // `rejected`, on which both callers clear the saved credentials.
      cache.nextGeneration();  // every pending result of the old account is discarded
      throw SessionRenewalAccountMismatch();
    }
    if (parts_.applyCredentials) {
      auto apply = parts_.applyCredentials(generation, readRefreshCredential(answer), token, credentials.owner);
      co_await std::move(apply);
    }
    if (const json& caps = valueAt(answer, "caps"); caps.is_object()) cache.setCapabilities(caps, generation);
    cache.setUserInfo(account, generation);
    cache.expectGeneration(generation);
    co_return LoginResult{LoginOutcome::renewed, std::move(token), nullptr};
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    bool rejected = errorAs<SessionRenewalAccountMismatch>(error) != nullptr;
    // Only a trusted refusal with 2001 or 4001 counts as rejected. Other errors, such as a lost
    // connection or clock skew, become `failed`, and the callers keep the credentials.
    if (const auto* e = errorAs<EncryptedHttpException>(error))
      rejected = isTrustedBusinessAnswer(*e) && (e->code() == 2001 || e->code() == 4001);
    co_return LoginResult{rejected ? LoginOutcome::rejected : LoginOutcome::failed, {}, error};
  }
}

void SessionAutoRelogin::cancelCurrent() {
  std::shared_ptr<ReloginAttempt> attempt = std::move(current_);
  current_.reset();
  if (!attempt) return;
  // A sign-in already under way is not interrupted; runAttempt() reads this flag after it and
  // discards the result.
  attempt->cancelled = true;
  attempt->timer.cancel();
  // Awaiters resume from the event loop, not inside the session change that cancelled them.
  if (!attempt->completion.isCompleted()) attempt->completion.completeLater(false);
}

void SessionAutoRelogin::finish(const std::shared_ptr<ReloginAttempt>& attempt, bool renewed) {
  // A cancelled attempt can finish after a newer one has taken its place, and that one must stay
  // current.
  if (current_ == attempt) current_.reset();
  attempt->timer.cancel();
  if (!attempt->completion.isCompleted()) attempt->completion.complete(renewed);
}

// ---- reports -------------------------------------------------------------------------------------

void SessionAutoRelogin::reportSkipped(std::int64_t epoch, const std::string& reason, const std::string& action) {
  // One report per epoch whatever the reason, so a burst of rejected requests does not repeat it.
  if (lastSkippedEpoch_ == epoch) return;
  lastSkippedEpoch_ = epoch;
  reportOutcome("skipped", reason, action, nullptr, streak_);
}

void SessionAutoRelogin::reportOutcome(std::string outcome, std::optional<std::string> reason,
                                       std::optional<std::string> action, std::exception_ptr error,
                                       std::int64_t streak, std::optional<std::string> triggerReason) {
  if (!recorder_) return;
  try {
    if (!among(kOutcomes, outcome)) outcome = "error";
    if (reason && !among(kReasons, *reason)) reason = "error";
    json data{{"trigger_code", 2002}, {"outcome", outcome}};
    if (reason) data["reason"] = *reason;
    if (triggerReason) data["trigger_reason"] = isWireWord(*triggerReason, false) ? *triggerReason : "other";
    // An action that is not a plain wire word is left out, while a trigger reason of that kind is
    // recorded as "other".
    if (action && isWireWord(*action, true)) data["action"] = *action;
    if (streak >= 0) data["streak"] = streak;
    if (error) {
      // The failure is recorded by its category and code, not by its message text.
      const ErrorCategory category = ErrorCategory::of(error);
      data["failure_kind"] = category.type();
      if (category.subkind()) data["failure_subkind"] = *category.subkind();
      if (const auto* e = errorAs<EncryptedHttpException>(error)) data["failure_code"] = e->code();
      else if (const auto* a = errorAs<AuthApiException>(error)) data["failure_code"] = a->code();
    }
    std::string text = "session relogin " + outcome;
    if (reason) text += " (" + *reason + ")";
    recorder_(makeOperationTag("session-relogin"), "session-relogin", outcome, std::move(text), std::move(data));
  } catch (...) {
    // A recorder failure never touches the request.
  }
}

}  // namespace kq
