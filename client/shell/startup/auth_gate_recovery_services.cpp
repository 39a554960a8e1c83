/*
 * Fills the gate's recovery parts with callbacks that reach the process's services when they are
 * called. Two longer-lived objects stand behind them, each built on first use and kept until the
 * process ends: the session refresher and the local identity reset. A refresh reads an identity,
 * finds a provider selection and sends an action stamped with the login generation of that
 * identity. The reset works through a table of steps, and the security start-up can ask whether it
 * is running, because both questions go to the same object.
 */
#include "client/shell/startup/auth_gate_recovery_services.h"

#include "client/account/session/api_config.h"
#include "client/account/session/auth_api.h"
#include "client/account/auth_logout.h"
#include "client/account/local_identity_reset.h"
#include "client/account/pending_sign_out_retry.h"
#include "client/account/retry_triggers.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/session_refresher.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/device/device_manager.h"
#include "client/device/local_identity_slots.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/panel/airport_service.h"
#include "client/panel/client_mutation_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/provider_selection.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_keys.h"
#include "client/shell/desktop/app_lifecycle_observers.h"
#include "client/foundation/platform/background_reasons.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/shell/startup/startup_wiring.h"
#include "client/telemetry/startup_failure_record.h"

namespace kq {

namespace {

using json = nlohmann::ordered_json;

// ---- the periodic session refresh ----------------------------------------------------------------

QCoro::Task<std::optional<SessionRefreshIdentity>> loadRefreshIdentity() {
  // Collects what a refresh needs to name its session, or nothing when the token or the device id
  // is missing. The reads suspend, so the session can change between them; the airport and the
  // generation are therefore noted first and compared again at the end. If the generation was 4 at
  // the start and a sign-in made it 5 during the token read, the result is dropped, so an old
  // token is never paired with a new login.
  AirportService& airport = AirportService::instance();
  SessionDataCache& cache = SessionDataCache::instance();
  SessionRefreshIdentity identity;
  identity.airportId = airport.airportId();
  identity.loginGeneration = cache.generation();
  std::optional<std::string> token = co_await KeyManager::instance().sessionToken();
  // The key manager is asked first; a missing or an empty token there falls back to the one in the
  // API configuration.
  if (!token || token->empty()) token = co_await ApiConfig::instance().getSessionToken();
  const std::optional<std::string> device = co_await SecureStorage::instance().read("device_id");
  // A sign-in, a sign-out or another airport during the reads: not this session's identity.
  if (!token || !device || airport.airportId() != identity.airportId ||
      cache.generation() != identity.loginGeneration)
    co_return std::nullopt;
  identity.sessionToken = *token;
  identity.deviceId = *device;
  co_return identity;
}

// The configuration's own selection, else one resolved from its provider contract, as the action
// client does for every catalogue mutation.
QCoro::Task<std::optional<json>> loadRefreshSelection(SessionRefreshIdentity identity) {
  // This is a reference into the service, so what is needed from it is copied out before the
  // co_await below, during which the configuration may change. Without a configuration there is no
  // selection.
  const std::optional<AirportConfig>& config = AirportService::instance().config();
  if (!config) co_return std::nullopt;
  if (config->providerApiSelection) co_return config->providerApiSelection;
  std::optional<json> contract = config->providerV3Contract;
  co_return co_await resolveProviderSelection(ZuvavOroz::instance(), Clock::system(), std::move(contract),
                                              std::move(identity.airportId),
                                              DeviceManager::instance().deviceId().value_or(""));
}

SessionRefresherParts refresherParts() {
  SessionRefresherParts parts;
  parts.loadIdentity = loadRefreshIdentity;
  parts.loadSelection = loadRefreshSelection;
  // The generation read with the identity goes along with the action, not the one current at the
  // time of sending, so the request stays tied to the session it was prepared for.
  parts.sendRefresh = [](SessionRefreshIdentity identity, json selection) {
    return ClientMutationService::instance().sendAction("session.refresh", json::object(), identity.loginGeneration,
                                                        std::move(selection));
  };
  parts.preferences = []() -> PreferencesStore& { return PreferencesStore::instance(); };
  return parts;
}

// ---- the local identity reset -----------------------------------------------------------------

bool signOutPending() { return PreferencesStore::instance().contains(storage_keys::kLogoutRevocationPending); }

// One retry object serves both the step that starts an attempt and the step that asks whether one
// is running; with two objects the second question would miss the attempt. The generation is read
// when the logout is sent, not when the object is built.
PendingSignOutRetry& pendingSignOutRetry() {
  static auto* retry = new PendingSignOutRetry(
      {[] { return AuthApi::LogoutParts::production().sendLogout(SessionDataCache::instance().generation()); },
       signOutPending});
  return *retry;
}

// Turns the shared security run into a task without a result, as the reset only needs to know that
// it has ended. The run is taken by value, so the coroutine keeps its own handle to it.
QCoro::Task<void> awaitSecurityRun(SharedTask<SecurityInitResult> run) { (void)co_await run; }

// The store of this build never defers its adoption, so the consent, adoption and reset-required
// questions stay unasked; its device manager keeps no heartbeat or registration state in memory.
LocalIdentityResetSteps identityResetSteps() {
  LocalIdentityResetSteps s;
  // No value means that no security start-up is running and there is nothing to wait for.
  s.runningSecurityInitialization = []() -> std::optional<QCoro::Task<void>> {
    std::optional<SharedTask<SecurityInitResult>> running = securityStartup().runningStartup();
    if (!running) return std::nullopt;
    return awaitSecurityRun(*running);
  };
  s.logoutRevocationPending = signOutPending;
  s.ensureStorageInitialized = [] { return SecureStorage::instance().ensureInitialized(); };
  s.retryPendingSignOut = [] { return pendingSignOutRetry().attempt(); };
  s.signOutAttemptRunning = [] { return pendingSignOutRetry().running(); };
  s.nextLoginGeneration = [] { (void)SessionDataCache::instance().nextGeneration(); };
  // Resets the same start-up object that runningSecurityInitialization asks about.
  s.forgetSecurityInitialization = [] { securityStartup().reset(); };
  s.resetStoreIdentity = [] { return resetLocalIdentitySlots(SecureStorage::instance()); };
  s.wipeKeyManager = [] { KeyManager::instance().clearCaches(); };
  s.wipeHttpClient = [] { EncryptedHttpClient::instance().resetSession(); };
  s.resetDeviceManager = [] { DeviceManager::instance().resetSessionState(); };
  s.resetDeviceRegistration = [] { return DeviceManager::instance().resetRegistration(); };
  // The event and its fields are parameters taken by value, so they live in the coroutine's frame
  // while the store writes.
  s.recordEvent = [](std::string event, json fields) -> QCoro::Task<void> {
    (void)co_await SecureStorage::instance().recordStorageEvent(std::move(event), std::move(fields));
  };
  s.mark = [](const std::string& stage, const std::string& detail) { StartupTimeline::instance().mark(stage, detail); };
  return s;
}

// The single reset of the process. The gate's runOnce() and localIdentityResetInProgress() have to
// share it, or the security start-up would not see a reset the gate has begun.
LocalIdentityReset& localIdentityReset() {
  static auto* reset = new LocalIdentityReset(identityResetSteps());
  return *reset;
}

}  // namespace

std::optional<SharedTask<void>> localIdentityResetInProgress() { return localIdentityReset().inProgress(); }

SessionRefresher& SessionRefresher::instance() {
  static auto* refresher = new SessionRefresher(refresherParts());
  return *refresher;
}

// The window is captured as a plain pointer and used when the retry triggers are opened, so it has
// to outlive the returned parts. A null window is allowed.
AuthGate::RecoveryParts productionRecoveryParts(WindowManager* window) {
  AuthGate::RecoveryParts r;
  r.refreshSession = [](std::function<bool()> guard, std::function<QCoro::Task<void>()> onSessionEnded) {
    return SessionRefresher::instance().run(std::move(guard), std::move(onSessionEnded));
  };
  // These two are addresses of the services' own events, taken now, while the lambdas look their
  // service up at each call.
  r.tunnelConnected = &MirdCore::instance().runningNotifier;
  r.sessionValidated = &AuthApi::sessionValidationEvents();
  r.lifecycleState = [] { return AppLifecycleBroadcast::instance().current(); };
  r.watchResumed = [](std::function<void()> onResumed) {
    // Every resume reaches the gate, whose session guard decides whether there is a session to renew.
    auto observer = std::make_shared<AuthGateLifecycle>(AppLifecycleBroadcast::instance(),
                                                        AuthGateLifecycleHost{[] { return true; }, std::move(onResumed)});
    // Once this returns, the closure holds the only reference to the observer, so ending the
    // subscription destroys it and resumes no longer reach the callback.
    return Subscription([observer]() mutable { observer.reset(); });
  };

  r.openRetryTriggers = [window](std::function<void(const std::string&)> listener) {
    RetryTriggerSources sources;
    sources.connectivity = &Connectivity::system();
    sources.background = &BackgroundReasons::instance();
    // Without a window the focus source keeps its default; connectivity and the background reasons
    // are watched either way.
    if (window) sources.watchFocus = windowFocusEvents(*window);
    return RetryTriggers::open(std::move(sources), std::move(listener));
  };
  r.uiHidden = [] { return BackgroundReasons::instance().isBackground(); };
  r.waitForUnlock = [](std::chrono::milliseconds timeout) { return SecureStorage::instance().waitForUnlock(timeout); };
  r.tryUnlockNow = [] { return SecureStorage::instance().tryUnlockNow(); };
  r.waiveDeviceIdentity = [] { return SecureStorage::instance().waiveDeviceIdentity(); };
  r.launchId = []() -> std::optional<std::string> { return SecureStorage::instance().launchId(); };
  r.storageMode = []() -> std::optional<std::string> {
    return std::string(enumName(SecureStorage::instance().mode()));
  };
  r.lastBootstrapFailure = []() -> std::optional<std::string> {
    // The failure is copied once and then tested, so the check and the name are about the same
    // value.
    const std::optional<ClientBootstrapFailure> failure = AirportService::instance().lastBootstrapFailure();
    if (!failure) return std::nullopt;
    return std::string(enumName(*failure));
  };
  r.recordStartupFailure = [](std::exception_ptr error, const std::string& issueClass, bool slow) {
    recordStartupFailure(error, issueClass, slow);
  };
  r.reportStartupIssue = [](std::string kind, std::string message, std::exception_ptr error,
                            nlohmann::ordered_json fields) {
    return StartupTimeline::instance().reportStartupIssue(std::move(kind), std::move(message), true,
                                                          std::move(fields), errorText(error));
  };
  r.resetLocalIdentity = [](bool allowAbandonLogout, bool consentOnly) {
    return localIdentityReset().runOnce(allowAbandonLogout, consentOnly);
  };
  return r;
}

}  // namespace kq
