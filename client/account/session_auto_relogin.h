#pragma once
// Automatic re-login: when the panel rejects a request because its session expired, sign in again
// in the background with the credentials saved at the last manual sign-in and repeat the request
// once. Narrow on purpose: only a rejected session (never a removed device or a receipt conflict),
// only actions that may be repeated, one attempt per session epoch, spaced and backed off across
// epochs, and only with credentials bound to the very session that failed.
//
// Many requests failing in one epoch join one attempt. Interactive requests may pull it forward
// (to within 3 s) but never before its back-off limit; a request whose attempt cannot start within
// 10 s fails with its own error. A device removed elsewhere turns the feature off until the next
// manual sign-in and raises the device-removed signal. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/account/relogin_credential_store.h"
#include "client/account/session/session_end_errors.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/random_jitter.h"
#include "client/foundation/async/shared_task.h"
#include "client/panel/panel_session.h"

namespace kq {

class EncryptedHttpException;
class SessionDataCache;

// One background sign-in of an epoch: scheduled → started → completed, or scheduled → cancelled.
struct ReloginAttempt {
  using Time = std::chrono::system_clock::time_point;

  std::int64_t epoch = 0;
  Time notBefore;  // the back-off limit: never earlier
  Time scheduled;
  Completer<bool> completion;  // true: the session was renewed
  TimerHandle timer;
  bool started = false;
  bool cancelled = false;
};

struct SessionAutoReloginParts {
  using Json = nlohmann::ordered_json;

  ReloginCredentialStore& store;
  SessionDataCache& cache;
  // The current airport id, or the built-in default when none is set.
  std::function<std::string()> airportId;
  // ApiConfig::getSessionToken.
  std::function<QCoro::Task<std::optional<std::string>>()> sessionToken;
  // Sends "auth.login" with these parameters under the login generation (sendAuthAction); the
  // answer's data object.
  std::function<QCoro::Task<Json>(Json parameters, std::int64_t generation)> signIn;
  // applySessionCredentials of the renewed session.
  std::function<QCoro::Task<void>(std::int64_t generation, std::optional<std::string> refreshCredential,
                                  std::string sessionToken, std::string owner)>
      applyCredentials;
  Clock& clock;
  RandomSource random;
};

class SessionAutoRelogin : public SessionRecovery {
 public:
  using Json = nlohmann::ordered_json;
  using Time = std::chrono::system_clock::time_point;
  // (operation tag, stage, outcome, text, data).
  using OutcomeRecorder = std::function<void(std::string tag, std::string stage, std::string outcome,
                                             std::string text, Json data)>;

  static constexpr std::chrono::seconds kInteractiveJitter{3};
  static constexpr std::chrono::seconds kBackgroundJitter{60};
  // An interactive request does not wait for an attempt further away than this.
  static constexpr std::chrono::seconds kInteractiveHorizon{10};
  // After this long without an attempt the back-off starts over.
  static constexpr std::chrono::hours kQuietReset{6};

  explicit SessionAutoRelogin(SessionAutoReloginParts parts);
  ~SessionAutoRelogin() override;
  SessionAutoRelogin(const SessionAutoRelogin&) = delete;
  SessionAutoRelogin& operator=(const SessionAutoRelogin&) = delete;
  // The process-wide instance over the production store, session and sign-in; created on first use.
  static SessionAutoRelogin& instance();

  // Runs the attempt; after a rejected session and a successful re-login the guard (which raises
  // when the account or airport changed) and the attempt once more. Any other failure, or a
  // re-login that is not allowed or fails, is raised unchanged. A device removal first turns the
  // feature off.
  QCoro::Task<Json> runWithRecovery(std::string action, Attempt attempt, Guard guard) override;

  static bool shouldRecover(std::string_view action, const EncryptedHttpException& error);
  static bool isEligibleAction(std::string_view action);
  static bool isBackgroundAction(std::string_view action);
  // 60 s × 2^(streak − 1), the exponent at most 10, never more than 30 minutes.
  static std::chrono::seconds backoff(std::int64_t streak);
  // The reason word of a failed or rejected re-login.
  static std::string failureReason(const std::exception_ptr& error);

  // The session changed for another reason (manual or token sign-in, registration, sign-out, a
  // device-id migration's own re-login): a new epoch, a fresh streak, the current attempt cancelled.
  void sessionChanged();
  // Automatic re-login on again, the device-removed signal lowered.
  void enable();
  // A sign-in without a password to save: sessionChanged, enable, then the saved credentials go.
  // True once they are gone.
  QCoro::Task<bool> resetWithoutCredentials();
  // After a manual sign-in: sessionChanged, enable, then, in the store's queue and while
  // `stillCurrent` holds, saves the credentials bound to `sessionToken`. True when saved.
  QCoro::Task<bool> rememberCredentials(std::string airportId, std::string email, std::function<bool()> stillCurrent,
                                        std::string owner, std::string password, std::string sessionToken);
  // Sign-out: sessionChanged, then the saved credentials go. True once they are gone.
  QCoro::Task<bool> forget();
  // A device-id migration revoked the old device's session: one sign-in with the saved credentials
  // bound to that session (`sessionDigest`). "device_removed", "no_credentials", "renewed",
  // "rejected" or "failed"; never throws.
  QCoro::Task<std::string> reloginForMigration(std::string sessionDigest);
  // The panel said this device was removed: off until enable, no saved credentials, signal raised.
  QCoro::Task<void> onDeviceRemoved();

  ObservableValue<bool>& deviceRemovedSignal() { return deviceRemoved_; }
  // The saved credentials, for the password change and the device-id migration.
  ReloginCredentialStore& credentialStore() { return parts_.store; }
  // Until the start-up sequence installs one, outcomes are not recorded.
  void setOutcomeRecorder(OutcomeRecorder recorder) { recorder_ = std::move(recorder); }

  // State, for diagnostics and tests.
  std::int64_t epoch() const { return epoch_; }
  std::int64_t streak() const { return streak_; }
  bool disabled() const { return disabled_; }
  std::shared_ptr<const ReloginAttempt> currentAttempt() const { return current_; }

 private:
  enum class LoginOutcome { renewed, rejected, failed };
  struct LoginResult {
    LoginOutcome outcome = LoginOutcome::failed;
    std::string sessionToken;  // renewed only
    std::exception_ptr error;
  };

  QCoro::Task<Json> runGuarded(Attempt attempt);
  QCoro::Task<bool> recover(std::int64_t epoch, std::string action);
  QCoro::Task<bool> attempt(std::int64_t epoch, std::string action);
  QCoro::Task<std::optional<ReloginCredentials>> loadValidCredentials();
  std::shared_ptr<ReloginAttempt> createAttempt(std::int64_t epoch, bool interactive);
  void rescheduleEarlier(const std::shared_ptr<ReloginAttempt>& attempt, Time at);
  void arm(const std::shared_ptr<ReloginAttempt>& attempt);
  void onTimer(const std::weak_ptr<ReloginAttempt>& attempt);
  QCoro::Task<void> runAttempt(std::shared_ptr<ReloginAttempt> attempt);
  QCoro::Task<LoginResult> loginWithSavedCredentials(ReloginCredentials credentials);
  void cancelCurrent();
  void finish(const std::shared_ptr<ReloginAttempt>& attempt, bool renewed);
  void reportSkipped(std::int64_t epoch, const std::string& reason, const std::string& action);
  void reportOutcome(std::string outcome, std::optional<std::string> reason, std::optional<std::string> action,
                     std::exception_ptr error, std::int64_t streak, std::optional<std::string> triggerReason = {});

  SessionAutoReloginParts parts_;
  ObservableValue<bool> deviceRemoved_{false};
  std::int64_t epoch_ = 0;
  std::optional<std::int64_t> lastAttemptedEpoch_;
  std::shared_ptr<ReloginAttempt> current_;
  std::int64_t streak_ = 0;
  std::optional<Time> lastAttemptTime_;
  bool disabled_ = false;
  std::optional<std::int64_t> lastSkippedEpoch_;
  OutcomeRecorder recorder_;
};

}  // namespace kq
