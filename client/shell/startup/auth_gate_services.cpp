/*
 * Fills the start-up gate's parts with callbacks over the process's services, so the gate itself
 * names none of them. They cover the waits before a session is judged, the steps of a sign-out,
 * the start-up auto-connect and the reporting. Some callbacks share state: the drain of the
 * connect intents leaves the sessions that the telemetry flush takes, so it has to run first, and
 * the sign-out mark is written and read through one preference key. The shared helper objects are
 * built on first use and stay until the process ends.
 */
#include "client/shell/startup/auth_gate_services.h"

#include <QtCore/QLocale>
#include <QtCore/QTimer>

#include <utility>

#include "client/account/session/api_config.h"
#include "client/bundles/bundle_fetcher.h"
#include "client/bundles/bundle_scope.h"
#include "client/lanes/entry_pool.h"
#include "client/connection/connection_session_event.h"
#include "client/account/session/auth_api.h"
#include "client/account/auth_logout.h"
#include "client/account/connect_intent_drain.h"
#include "client/account/session_auto_relogin.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/startup_auto_connect.h"
#include "client/account/session/user_api.h"
#include "client/connection/connect_fences.h"
#include "client/connection/connect_intent.h"
#include "client/connection/tunnel.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/nodes/subscription_service.h"
#include "client/panel/airport_service.h"
#include "client/routing/rules/routing_rules_store.h"
#include "client/secure_storage/key_manager.h"
#include "client/shell/startup/app_startup.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/wiring/rule_subscriptions_wiring.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/shell/startup/startup_wiring.h"
#include "client/support/cs_chat_service.h"
#include "client/telemetry/account_boundary_flush.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/wiring/connection_telemetry_wiring.h"

namespace kq {

namespace {

constexpr const char* kLastValidatedKey = "auth_last_validated_at";
// Its presence is the mark; the stored value is not looked at.
constexpr const char* kSignOutUnderwayKey = "auth_sign_out_underway";

// Compares the language alone, so zh_CN and zh_TW both count as Chinese. The default locale is
// read at each call, and a later change of it shows in the next text.
bool chineseLocale() { return QLocale().language() == QLocale::Chinese; }

std::string pick(const char* en, const char* zh) { return chineseLocale() ? zh : en; }

// Built once and shared by the auto-connect and the intent drain, so both record connection
// sessions through the same function. The recorder is set inside the initializer, before the parts
// become const.
const StartupAutoConnectParts& autoConnectParts() {
  static const auto* parts = [] {
    auto* made = new StartupAutoConnectParts(productionStartupAutoConnectParts());
    made->recordConnectionSession = recordConnectionSessionEvent;
    return made;
  }();
  return *parts;
}

StartupAutoConnect& startupAutoConnect() {
  static auto* autoConnect = new StartupAutoConnect(autoConnectParts());
  return *autoConnect;
}

// The sign-out's drain of the connect intents, whose sessions the telemetry flush after it names.
ConnectIntentDrain& intentDrain() {
  static auto* drain = new ConnectIntentDrain(ConnectIntentRegistry::instance(), Clock::system(),
                                              autoConnectParts().recordConnectionSession);
  return *drain;
}

}  // namespace

AuthGateParts productionAuthGateParts(SharedTask<void> prerequisites) {
  // Static, so that it is still there when the gate uses the parts after this function has
  // returned.
  static PanelUserApi users(AuthApi::AccountReads::instance());
  // These values are given by position and have to follow the order AuthGateParts expects; the
  // parts below are set by name.
  AuthGateParts p{Clock::system(), SessionDataCache::instance(), users, ConnectFences::instance(),
                  std::move(prerequisites)};
  p.securityInitialize = []() -> QCoro::Task<SecurityOutcome> {
    const SecurityInitResult result = co_await securityStartup().initialize();
    co_return SecurityOutcome{result.success, result.message};
  };
  p.httpReady = []() -> QCoro::Task<void> { co_await HttpReadiness::instance().ready(); };
  p.refreshAuthCache = []() -> QCoro::Task<void> {
    // The reads run one after the other and their results are dropped. If the first throws, the
    // second does not run.
    ApiConfig& api = ApiConfig::instance();
    (void)co_await api.getApiToken();
    (void)co_await api.getAuthData();
  };
  p.sessionToken = [] { return ApiConfig::instance().getSessionToken(); };
  p.accountOwner = [] { return KeyManager::instance().accountOwner(); };
  // Decided once, when the parts are made, unlike the callbacks around it.
  p.legacyTransport = clientBootstrapTransportModeFromBuild() == ClientBootstrapTransportMode::legacy;
  p.readLastValidated = [] { return PreferencesStore::instance().getInt(kLastValidatedKey); };
  // The result of the write is dropped, so a failed write does not reach the gate.
  p.writeLastValidated = [](std::int64_t ms) { (void)PreferencesStore::instance().setInt(kLastValidatedKey, ms); };
  p.airportId = [] { return AirportService::instance().airportId(); };
  // A session's end drops the rule store's account caches and tells its waiters.
  p.resetRuleSubscriptionState = [] { productionRuleSubscriptions().clearAccountState(); };
  p.purgeRuleSubscriptionData = [] { return productionRuleSubscriptions().purgeAccountData(); };
  p.bootstrapInFlight = [] { return AirportService::instance().bootstrapInFlight(); };

  p.forgetRelogin = [] { return SessionAutoRelogin::instance().forget(); };
  p.enableRelogin = [] { SessionAutoRelogin::instance().enable(); };
  p.deviceRemoved = &SessionAutoRelogin::instance().deviceRemovedSignal();

  p.disconnectTunnel = [] { return Tunnel::instance().disconnect(); };
  // The tunnel answers at once; the coroutine only gives that answer the task form the part has.
  p.tunnelActive = []() -> QCoro::Task<bool> { co_return Tunnel::instance().isTunnelActive(); };

  p.drainConnectIntents = [](const std::string& reason) { return intentDrain().drain(reason); };
  // take() runs when the flush is called, not when the parts are made, so it hands over what the
  // preceding drain collected.
  p.flushTelemetry = [] {
    return flushTelemetryAtAccountBoundary(EventReportService::instance(), &flowObservabilityUploader(), intentDrain().take());
  };
  p.resetChat = [] { return CsChatService::instance().resetForAccountChange(); };
  p.startBundleRuntimeScope = [](std::function<bool()> logoutInProgress) {
    std::optional<std::string> account = SessionDataCache::instance().userId();
    std::optional<std::string> digest;
    // Without a user id, or with an empty one, the digest stays unset and the scope starts with
    // the airport alone.
    if (account && !account->empty()) digest = accountScopeDigest(*account);
    return startBundleRuntimeScope(BundleRuntime::instance(), BundleFetcher::instance(),
                                   AirportService::instance().airportId(), std::move(digest), std::move(logoutInProgress));
  };
  p.endBundleRuntimeScope = [] { endBundleRuntimeScope(BundleRuntime::instance(), BundleFetcher::instance()); };
  p.resetDevice = [] { return DeviceManager::instance().resetForSignOut(); };
  p.serverLogout = [] { return AuthApi::logout(AuthApi::LogoutParts::production()); };
  p.clearCredentials = [] { return ApiConfig::instance().clearAll(); };
  p.clearAccountCaches = [] { return SubscriptionService::instance().clearCache(false, true); };
  p.clearRoutingRulesCache = [] { return RoutingRules::instance().clearCache(); };
  // An unreadable store holds no mark: the sign-out then ends as the saved session says.
  p.signOutUnderway = [] {
    try {
      return PreferencesStore::instance().contains(kSignOutUnderwayKey);
    } catch (const std::exception&) {
      return false;
    }
  };
  // Ending the mark removes the key instead of storing false, because signOutUnderway only asks
  // whether the key exists: a stored false would still read as a sign-out underway.
  p.markSignOut = [](bool underway) {
    PreferencesStore& prefs = PreferencesStore::instance();
    (void)(underway ? prefs.setBool(kSignOutUnderwayKey, true) : prefs.remove(kSignOutUnderwayKey));
  };

  // Both calls go to the one StartupAutoConnect of the process, so the recovery check works with
  // the object that made the launch attempt.
  p.autoConnectOnLaunch = [](int claim) { return startupAutoConnect().autoConnectOnLaunch(claim); };
  p.checkEgressRecovery = [] { return startupAutoConnect().checkEgressRecovery(); };

  p.mark = [](const std::string& stage, const std::string& detail) { StartupTimeline::instance().mark(stage, detail); };
  p.completeTimeline = [](const std::string& stage) { StartupTimeline::instance().complete(stage); };
  // The gate's debug lines go to the debug console, which the start-up silences.
  p.debugLog = [](const std::string&) {};
  // Reports without making the gate wait. The error is turned into text here, before the task is
  // detached, and the strings are passed as by-value parameters, so the coroutine owns them after
  // the caller's references are gone. The lambda captures nothing, since its closure does not
  // outlive this statement.
  p.reportIssue = [](const std::string& kind, const std::string& message, std::exception_ptr error) {
    spawnDetached(
        [](std::string kind, std::string message, std::string error) -> QCoro::Task<void> {
          // Nobody awaits this task, so a failed report, or one that takes longer than 2 seconds,
          // ends here quietly.
          try {
            co_await withTimeout(StartupTimeline::instance().reportStartupIssue(kind, message, true,
                                                                                nlohmann::ordered_json::object(), error),
                                 std::chrono::seconds(2));
          } catch (...) {
          }
        }(kind, message, errorText(error)),
        "start-up issue report");
  };
  p.breadcrumb = [](const std::string& category, const std::string& message) {
    DiagBreadcrumbs::instance().add(category, message);
  };
  p.sessionEndedTraceId = [](std::exception_ptr error) -> std::optional<std::string> {
    PresentOptions options;
    options.context = "session-ended";
    // The error is presented for the sake of its trace id; an empty id is passed on as no id.
    const std::string traceId = presentError(error, std::nullopt, options).traceId;
    if (traceId.empty()) return std::nullopt;
    return traceId;
  };
  // The language is chosen when the notice is needed, not when the parts are made.
  p.deviceKickedText = [] {
    return pick("Your account has been logged in on another device. You have been logged out.",
                "您的账号已在其他设备登录，您已被登出。");
  };
  p.requestFailureText = [] { return pick("Request failed, please try again", "请求失败，请重试"); };
  // A zero timer runs the callback once control is back in the event loop, never inside this call,
  // so the caller finishes its own step first. The calling thread needs a running event loop.
  p.afterFrame = [](std::function<void()> callback) { QTimer::singleShot(0, std::move(callback)); };
  return p;
}

}  // namespace kq
