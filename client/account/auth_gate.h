#pragma once
// The start-up gate: it holds the window from the first frame until the user is signed in (root
// shell) or at the sign-in screen, and stays the parent of both afterwards. It awaits the start-up
// prerequisites, the security start-up and the saved-session check, each under a 20 s UI deadline;
// trusts a saved session offline for 72 hours after its last validation and verifies it in the
// background; never signs the user out on a network failure, only on a session-ending panel answer
// confirmed by a completed tunnel teardown; and clears the account only once the tunnel is
// confirmed down. Every failure of the start-up road becomes a start-up issue. No widgets: the view
// follows `onChanged` and `view()`. UI thread only.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/account/auth_gate_teardown.h"
#include "client/account/auto_connect_claim.h"
#include "client/account/saved_session_verification.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/account_enums.h"
#include "client/net/app_lifecycle_source.h"  // environment recovery

namespace kq {

class SessionDataCache;
class QuickLoginLinkHandler;  // quick login links
class UserApi;
struct ConnectFences;

// The security start-up's answer: ok, or a failure with an optional message.
struct SecurityOutcome {
  bool ok = false;
  std::optional<std::string> message;
};

// An immutable snapshot of the issue fields the start-up issue view is built from.
struct StartupIssueModel {
  bool slow = false, clockSkew = false, signInAgain = false, network = false, keyRejected = false;
  std::optional<std::int64_t> keyRejectionCode;
  bool serverWait = false, stoppedToProtect = false, deviceIdentityPending = false, canRetry = false;
  bool waiverOffered = false, resetOffered = false, logoutRevocationPending = false;
  bool operator==(const StartupIssueModel&) const = default;
};

struct AuthGateParts {
  Clock& clock;
  SessionDataCache& cache;
  UserApi& users;  // the gate's own facade, shared by the verification
  ConnectFences& fences;
  SharedTask<void> prerequisites;
  std::function<QCoro::Task<SecurityOutcome>()> securityInitialize = {};
  std::function<QCoro::Task<void>()> httpReady = {};         // completes once the HTTP client is ready
  std::function<QCoro::Task<void>()> refreshAuthCache = {};  // the credential migration and cached copies
  std::function<QCoro::Task<std::optional<std::string>>()> sessionToken = {};
  std::function<QCoro::Task<std::optional<std::string>>()> accountOwner = {};  // the key bundle's
  bool legacyTransport = false;
  // "auth_last_validated_at" in milliseconds: none when absent; throws when unreadable.
  std::function<std::optional<std::int64_t>()> readLastValidated = {};
  std::function<void(std::int64_t ms)> writeLastValidated = {};
  std::function<std::string()> airportId = {};  // the runtime airport id, or the built-in default
  // Whether a V3 bootstrap fetch runs now (a slow issue then waits for the server).
  std::function<bool()> bootstrapInFlight = {};

  // Automatic re-login: forget the old session (and its saved credentials), lower the
  // device-removed signal, and the signal itself.
  std::function<QCoro::Task<bool>()> forgetRelogin = {};
  std::function<void()> enableRelogin = {};
  ObservableValue<bool>* deviceRemoved = nullptr;

  // The tunnel.
  std::function<QCoro::Task<bool>()> disconnectTunnel = {};
  std::function<QCoro::Task<bool>()> tunnelActive = {};

  // The account's clearing once the tunnel is down, in its order; each may be absent.
  std::function<QCoro::Task<void>(const std::string& reason)> drainConnectIntents = {};
  // The leaving account's last telemetry delivery and the telemetry's reset; never throws.
  std::function<QCoro::Task<void>()> flushTelemetry = {};
  std::function<QCoro::Task<void>()> resetChat = {};
  std::function<QCoro::Task<void>()> resetDevice = {};
  std::function<QCoro::Task<void>()> serverLogout = {};      // revocation and the session credentials
  std::function<QCoro::Task<void>()> clearCredentials = {};  // every stored credential
  std::function<QCoro::Task<void>()> clearAccountCaches = {};
  // The routing-rules pack's cache; with the account caches at sign-in and sign-out, after them.
  std::function<QCoro::Task<void>()> clearRoutingRulesCache = {};
  std::function<void()> resetRuleSubscriptionState = {};
  // The rule subscriptions' account-owned data: purged when a sign-in brings another account than
  // the one signed in before it in this run; a failure is logged and the sign-in goes on.
  std::function<QCoro::Task<void>()> purgeRuleSubscriptionData = {};
  // The durable mark of a sign-out under way: set before its first write and cleared once it has
  // ended, so a start after a crash in between finishes it before it looks at the saved session.
  std::function<bool()> signOutUnderway = {};
  std::function<void(bool underway)> markSignOut = {};

  // After a verified start-up or sign-in; each may be absent.
  std::function<void()> registerDevice = {};
  // The policy bundles' auth scope: started (not awaited) with the device registration, ended at
  // sign-out once the tunnel is down; neither throws.
  std::function<QCoro::Task<void>(std::function<bool()> logoutInProgress)> startBundleRuntimeScope = {};
  std::function<void()> endBundleRuntimeScope = {};
  std::function<QCoro::Task<void>(int claim)> autoConnectOnLaunch = {};
  std::function<QCoro::Task<void>()> checkEgressRecovery = {};

  // Diagnostics and notices.
  std::function<void(const std::string& stage, const std::string& detail)> mark = {};
  std::function<void(const std::string& stage)> completeTimeline = {};
  std::function<void(const std::string& line)> debugLog = {};
  std::function<void(const std::string& kind, const std::string& message, std::exception_ptr error)> reportIssue = {};
  std::function<void(const std::string& category, const std::string& message)> breadcrumb = {};
  std::function<void(const std::string& text)> showError = {};    // with its diagnostic code
  std::function<void(const std::string& text)> showWarning = {};
  // The trace id of the user-visible error made for a session-ending error, or none.
  std::function<std::optional<std::string>(std::exception_ptr error)> sessionEndedTraceId = {};
  std::function<std::string()> deviceKickedText = {};
  std::function<std::string()> requestFailureText = {};
  // The device-limit dialog with the panel's message: true when the user chose the device page.
  std::function<QCoro::Task<bool>(std::string message)> deviceLimitDialog = {};
  std::function<void()> openDeviceManagement = {};
  std::function<void(std::function<void()>)> afterFrame = {};  // runs the callback after the next frame
  AutoConnectClaims* claims = nullptr;                    // default: the process's
};

class AuthGate {
 public:
  enum class View { splash, keptIssue, issue, signIn, shell };
  static constexpr std::chrono::seconds kUiDeadline{20};
  static constexpr std::chrono::seconds kSessionEndedNoticeWindow{120};
  static constexpr std::chrono::seconds kHttpReadyWait{3};

  explicit AuthGate(AuthGateParts parts);
  ~AuthGate();
  AuthGate(const AuthGate&) = delete;
  AuthGate& operator=(const AuthGate&) = delete;

  // Starts the gate: the device-removed listener and the first check.
  void initState();
  // The gate leaves the screen: every wait drops its result. Also done by the destructor.
  void dispose();
  bool mounted() const { return *life_; }

  // Called after every change of what the view shows.
  std::function<void()> onChanged;
  View view() const;
  StartupIssueModel issueModel() const;
  bool loading() const { return loading_; }
  bool authenticated() const { return authenticated_; }
  bool hasIssue() const { return static_cast<bool>(issue_); }
  std::exception_ptr issue() const { return issue_; }
  bool busy() const { return busy_; }
  bool logoutInProgress() const { return logoutInProgress_; }
  bool rejectedSessionRetained() const { return rejectedSessionRetained_; }
  std::int64_t checkGeneration() const { return checkGeneration_; }
  ObservableValue<bool>& retrying() { return retrying_; }
  // The session-ended notice the sign-in screen shows: the trace id of its error ("" for none).
  ObservableValue<std::optional<std::string>>& sessionEndedNotice() { return sessionEndedNotice_; }

  // A predicate that holds while the signed-in session of this moment is current; none when
  // there is no such session.
  std::optional<std::function<bool()>> sessionGuard() const;

  // The check sequence; never throws.
  QCoro::Task<void> checkAuth();
  QCoro::Task<void> recheck(bool silent = false);
  QCoro::Task<SavedSessionCheck> checkStoredSession();
  void retry();
  void onEnvironmentFailure(bool recoverable, std::exception_ptr error, bool slow);

  // Hand-overs.
  QCoro::Task<void> onLoginSuccess();
  void onSessionRejected();
  QCoro::Task<void> logout();
  void onDeviceKicked(std::string reason);
  // True when the teardown completed, false when it did not, none when one was already running.
  QCoro::Task<std::optional<bool>> teardownRejectedSession();
  QCoro::Task<std::optional<SavedSessionVerification>> reverifySession(std::function<bool()> guard);

  // Shows the device-limit dialog after the next frame, one at a time.
  void showDeviceLimitNotice(std::string message);
  bool deviceLimitNoticeScheduled() const { return deviceLimitNoticeScheduled_; }

  // The start-up auto-connect claim.
  void claimAutoConnect();
  void releaseAutoConnect();
  const std::optional<int>& autoConnectClaim() const { return claim_; }

 private:
  QCoro::Task<SavedSessionVerification> verifySavedSession(std::function<bool()> guard,
                                                           std::chrono::milliseconds attemptTimeout, bool retryAllowed,
                                                           std::optional<std::chrono::milliseconds> retryTimeout,
                                                           bool useOfflineTrust, std::string traceName);
  // `user.info` on the gate's facade; keeps a session-ending failure as the last one.
  static QCoro::Task<void> requestUserInfo(AuthGate* self, std::shared_ptr<bool> life);
  QCoro::Task<SavedSessionVerification> requestSessionVerification(bool background, std::function<bool()> guard);
  QCoro::Task<void> verifyOptimisticSession();
  QCoro::Task<void> applyVerificationOutcome(SavedSessionVerification outcome, bool allowAutoConnect);
  QCoro::Task<void> restoreDurableAccountOwner();
  // Restores the owner, then purges the rule subscriptions' data when it is another account's.
  QCoro::Task<void> settleAccountOwner();
  void onDeviceRemoved();
  QCoro::Task<void> clearSessionState(std::string reason);
  QCoro::Task<void> finishSignOutLeftUnderWay();
  // The account caches, then the routing-rules cache; the first failure ends it.
  QCoro::Task<void> clearCaches();
  // Awaits a step of the check under the UI deadline; false when the check ends here.
  QCoro::Task<bool> awaitStep(std::int64_t generation, SharedTask<void> step, bool recoverable);
  void continueAfterDeadline(std::int64_t generation, SharedTask<void> step, bool recoverable);
  bool isShowingSlowIssue(std::int64_t generation) const;
  void postSessionEndedNotice();
  void resetTransientState();
  void recordSessionValidated();
  void runStartupAutoConnect();
  void changed();
  void mark(const std::string& stage, const std::string& detail = {}) const;
  void debug(const std::string& line) const;

  AuthGateParts parts_;
  std::shared_ptr<bool> life_ = std::make_shared<bool>(false);

  bool loading_ = true;
  bool authenticated_ = false;
  std::exception_ptr issue_;
  StartupIssueModel flags_;  // the current issue's fields; its two offers are derived in issueModel()
  bool adoptionDeferred_ = false, waivedIdentityPending_ = false;
  bool busy_ = false;
  std::int64_t environmentSequence_ = 0;
  std::int64_t checkGeneration_ = 0;
  std::optional<StartupIssueModel> keptIssue_;
  std::int64_t keptGeneration_ = -1;
  std::optional<StartupIssueModel> lastIssue_;
  ObservableValue<bool> retrying_{false};
  bool retryQueued_ = false;
  bool logoutInProgress_ = false;
  bool rejectedSessionRetained_ = false;
  bool backgroundVerificationPending_ = false;
  bool rejectionHandling_ = false;
  bool deviceLimitNoticeScheduled_ = false;
  std::int64_t logoutsStarted_ = 0;
  std::optional<int> claim_;

  ObservableValue<std::optional<std::string>> sessionEndedNotice_;
  std::exception_ptr lastSessionEndingError_;
  std::optional<std::chrono::system_clock::time_point> lastLoginAt_;
  std::optional<std::string> signedInOwner_;  // the owner of this run's last signed-in session
  SingleFlightTask<SavedSessionCheck> sessionCheck_;
  Subscription deviceRemovedListener_;

  // --- quick login links ---
 public:
  // What the link handling needs of the screen and the account; each may be absent.
  struct LinkParts {
    std::function<std::shared_ptr<QuickLoginLinkHandler>()> makeHandler;  // called on first use
    std::function<QCoro::Task<bool>()> confirmTokenLogin;                   // the sign-in dialog
    // The desktop confirmation dialog; deviceInfo is the sanitised, unverified device line or "".
    std::function<QCoro::Task<bool>(bool external, std::string deviceInfo)> confirmDesktop;
    // The link the application was started with, if any.
    std::function<QCoro::Task<std::optional<std::string>>()> initialLink;
    // The deep-link stream: the listener hears every later link until the subscription ends.
    std::function<Subscription(std::function<void(const std::string& link)>)> linkStream;
    std::function<void(const std::string& text)> showInfo, showSuccess, showError;
  };
  void setLinkParts(LinkParts parts) { linkParts_ = std::move(parts); }
  // A link from the deep-link stream or the start: handled now, or kept until the check ends.
  void onQuickLoginLink(std::string text);
  QCoro::Task<void> checkInitialQuickLoginLink();
  QCoro::Task<void> handleQuickLoginLink(std::string text, bool external = true);
  // Hands over the link kept while the gate was busy.
  void handlePendingConfirmLink();
  // The start link's check, then the deep-link stream; run once as the gate starts.
  void subscribeQuickLoginLinks();
  bool handlingLink() const { return handlingLink_; }
  const std::optional<std::string>& pendingConfirmLink() const { return pendingConfirmLink_; }

 private:
  QCoro::Task<void> handleTokenLink(std::string text, std::shared_ptr<bool> life);
  QCoro::Task<void> handleDesktopLink(std::string text, bool external, std::shared_ptr<bool> life);
  QuickLoginLinkHandler& linkHandler();
  LinkParts linkParts_;
  std::shared_ptr<QuickLoginLinkHandler> linkHandler_;
  bool handlingLink_ = false;
  std::optional<std::string> lastHandledLink_;  // in memory only: a link carries a token
  std::optional<std::string> pendingConfirmLink_;
  Subscription linkSubscription_;
  // --- end quick login links ---

  // --- environment recovery ---
 public:
  // What the background verification, the session refresh and the start-up recovery need of the
  // rest of the application; each may be absent.
  struct RecoveryParts {
    // The periodic session refresh: runs one refresh under the guard, with the re-verification as
    // what a session-ending answer leads to.
    std::function<QCoro::Task<void>(std::function<bool()> guard, std::function<QCoro::Task<void>()> onSessionEnded)>
        refreshSession;
    // Every tunnel connection event (true = connected), published as it comes.
    ObservableValue<bool>* tunnelConnected = nullptr;
    // The login generation of every successful "user.info", published as it comes.
    ObservableValue<std::int64_t>* sessionValidated = nullptr;
    // The application lifecycle state; none before the first report.
    std::function<std::optional<AppLifecycleState>()> lifecycleState;
    // The listener runs whenever the application is resumed, until the subscription ends.
    std::function<Subscription(std::function<void()> onResumed)> watchResumed;

    // Start-up recovery. The trigger stream ("network_changed", "ui_shown", "window_focused"): the
    // listener hears every trigger until the subscription ends; may throw.
    std::function<Subscription(std::function<void(const std::string& trigger)>)> openRetryTriggers;
    std::function<bool()> uiHidden;  // some background reason holds
    // The store's waits: whether it is unlocked, whether no adoption is pending any more.
    std::function<QCoro::Task<bool>(std::chrono::milliseconds timeout)> waitForUnlock;
    std::function<QCoro::Task<bool>()> tryUnlockNow;
    std::function<QCoro::Task<bool>(std::chrono::milliseconds timeout)> waitForAdoptionCommit;
    std::function<bool()> needsAdoptionConsent;  // may throw
    // The report: the store's launch id and state name (none when the store cannot be made), the
    // name of the last bootstrap failure, the diagnostic center's record and the upload.
    std::function<std::optional<std::string>()> launchId;
    std::function<std::optional<std::string>()> storageMode;
    std::function<std::optional<std::string>()> lastBootstrapFailure;
    std::function<void(std::exception_ptr error, const std::string& issueClass, bool slow)> recordStartupFailure;
    std::function<QCoro::Task<void>(std::string kind, std::string message, std::exception_ptr error,
                                    nlohmann::ordered_json fields)>
        reportStartupIssue;

    // The issue view's actions: the local identity reset and the store's side of the waiver.
    std::function<QCoro::Task<LocalIdentityResetOutcome>(bool allowAbandonLogout, bool consentOnly)>
        resetLocalIdentity;
    std::function<QCoro::Task<void>()> waiveDeviceIdentity;
  };
  void setRecoveryParts(RecoveryParts parts) { recoveryParts_ = std::move(parts); }

  // Starts the periodic session refresh for the signed-in session of this moment; not awaited.
  void scheduleSessionRefresh();
  void startBundleScope();

  // The background verification retries of an unverified saved session.
  static std::chrono::seconds backgroundRetryDelay(int attempt);
  static constexpr std::chrono::seconds kAutoConnectWindow{180};
  void startBackgroundRetries();
  void cancelRetryTimers();  // stops the retries
  bool backgroundRetriesRunning() const { return retries_.loginGeneration.has_value(); }
  int backgroundRetryAttempt() const { return retries_.attempt; }
  void openAutoConnectWindow();
  void closeAutoConnectWindow();
  bool autoConnectWindowOpen() const { return autoConnectWindowOpen_; }

  // Start-up recovery.
  static constexpr int kNetworkAutoRetryLimit = 12;
  static constexpr std::chrono::seconds kAutoRetryDelay{20};
  static constexpr std::chrono::seconds kTriggerThrottle{20};
  static constexpr std::chrono::seconds kOfferDelay{60};
  // 20 s doubled n times, 300 s from the first value that reaches it.
  static std::chrono::seconds autoRetryDelay(int retries);
  // The network cause of a start-up failure's text ("timeout", "tls", "bootstrap_<word>", ...).
  static std::string networkCause(const std::string& errorText);
  bool resetOffered() const;
  bool waiverOffered() const;
  void autoRetry(bool countAsAttempt = true, std::optional<std::string> trigger = std::nullopt);
  void onRetryTrigger(const std::string& trigger);
  void clearWaiverOffer();
  void clearResetOffer();
  void stopRetryTriggers();
  int networkAutoRetries() const { return networkAutoRetries_; }
  bool autoRetryScheduled() const { return autoRetryTimer_.active(); }
  bool retryTriggersOpen() const { return triggers_.has_value(); }
  const std::optional<std::string>& pendingTrigger() const { return pendingTrigger_; }

  // The issue view's actions.
  QCoro::Task<StartupSignInResetResult> resetSignIn();
  QCoro::Task<void> waiveDeviceIdentity();
  bool logoutRevocationPending() const { return logoutRevocationPending_; }

 private:
  // The recovery's part of an environment failure: before the view is rebuilt (offers and waits
  // for the sequence `s`), and after it (timer, triggers, report).
  void armEnvironmentRecovery(bool recoverable, bool slow, std::int64_t s);
  void continueEnvironmentRecovery(bool recoverable, std::exception_ptr error, bool slow, const std::string& issueClass);
  void reportEnvironmentFailure(std::exception_ptr error, bool slow, const std::string& issueClass);
  void cancelAutoRetry();  // the timer and the throttle, before a recheck
  void scheduleAutoRetry();
  void armResetOffer();
  void armWaiverOffer();
  void startTriggerThrottle();
  void startRetryTriggers();
  void handleTrigger(const std::string& trigger);
  bool environmentWaitHolds(std::int64_t s, bool adoption) const;
  QCoro::Task<void> waitForDeviceIdentity(std::int64_t s);
  QCoro::Task<void> waitForAdoption(std::int64_t s);
  QCoro::Task<void> recoverDeviceIdentity();
  bool adoptionNeedsConsent() const;  // errors: no

  struct BackgroundRetries {
    std::int64_t generation = 0;
    std::optional<std::int64_t> loginGeneration;
    int attempt = 0;
    bool inFlight = false, rerunRequested = false, userInfoAcceptancePending = false;
    bool tunnelBecameActive = false, lastTunnelState = false;
    TimerHandle timer;
    Subscription tunnel, validation;
  };
  void scheduleBackgroundRetry(bool deferred = false);
  void runBackgroundRetry(bool viaTunnel = false);
  QCoro::Task<void> attemptBackgroundRetry(std::int64_t retryGeneration, std::int64_t loginGeneration, int attempt);
  QCoro::Task<void> acceptBackgroundRetry(SavedSessionVerification outcome, int attempt, std::optional<std::string> via);
  void watchTunnelForRetry();
  bool isRetryCurrent(std::int64_t retryGeneration, std::int64_t loginGeneration) const;
  void abandonBackgroundRetries();
  bool inBackground() const;

  RecoveryParts recoveryParts_;
  Subscription resumed_;  // from initState to dispose
  BackgroundRetries retries_;
  bool autoConnectWindowOpen_ = false;
  TimerHandle autoConnectWindowTimer_;
  TimerHandle autoRetryTimer_, resetOfferTimer_, waiverOfferTimer_, throttleTimer_;
  bool resetOfferElapsed_ = false, waiverOfferArmed_ = false, waiverOfferElapsed_ = false;
  int identityReadyBackoff_ = 0, adoptionBackoff_ = 0;
  int networkAutoRetries_ = 0, adoptionRetries_ = 0, waivedRetries_ = 0;
  std::optional<std::string> pendingTrigger_;
  std::optional<Subscription> triggers_;
  bool networkChangedWhileLoading_ = false;
  bool logoutRevocationPending_ = false;
  // --- end environment recovery ---
};

// The number of checks this process has started (the start-up issue report's "retry_in_process"
// is one less).
std::int64_t authGateChecksInProcess();

}  // namespace kq
