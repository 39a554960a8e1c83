/*
 * Connects the start-up sequence to the process-wide services. wireStartup() fills the hooks that
 * runAppStartup() hands to the start-up object, while securityStartup() builds the security stage
 * from its own set of services. The prerequisites, the post-frame maintenance and the other
 * long-lived objects are made on first use and not deleted, so callbacks may keep pointers to
 * them. Service lookups mostly sit inside lambdas and happen when a step runs, which keeps the
 * wiring from touching a service before its turn. The prerequisites' run and the issue submitter
 * share one StartupPrerequisites object.
 */
#include "client/shell/startup/startup_wiring.h"

#include <QtCore/QDir>

#include "client/shell/startup/auth_gate_recovery_services.h"
#include "client/bundles/bundle_runtime.h"
#include "client/bundles/wiring/bundles_wiring.h"
#include "client/connection/connectivity.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/server_clock.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/device/device_manager.h"
#include "client/device/migration/device_id_migration.h"
#include "client/lanes/entry_pool.h"
#include "client/net/anomaly_detection_initializer.h"
#include "client/net/api_domain_manager.h"
#include "client/net/deployment_settings.h"
#include "client/net/middleware_manager.h"
#include "client/net/net_settings.h"
#include "client/account/session/session_data_cache.h"
#include "client/nodes/subscription_service.h"
#include "client/nodes/user_subscription_service.h"
#include "client/panel/airport_service.h"
#include "client/panel/encrypted_http_client.h"
#include "client/routing/rules/routing_rules_store.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/settings/settings_service.h"
#include "client/shell/errors/diagnostic_hooks.h"
#include "client/foundation/platform/background_reasons.h"
#include "client/shell/desktop/desktop_idle_policies.h"
#include "client/shell/desktop/memory_trim.h"
#include "client/shell/errors/global_error_handlers.h"
#include "client/shell/startup/post_frame_maintenance.h"
#include "client/shell/startup/post_update_cleanup.h"
#include "client/shell/startup/startup_prerequisites.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/shop/plan_order_fence.h"
#include "client/system_route/system_route.h"
#include "client/system_route/tun_preflight.h"
#include "client/secure_storage/journal_key.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/native_dumps.h"
#include "client/telemetry/wiring/crash_wiring.h"
#include "client/telemetry/wiring/diag_production.h"
#include "client/telemetry/wiring/diag_upload_wiring.h"
#include "client/telemetry/wiring/telemetry_wiring.h"
#include "client/connection/records/connect_stages.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/wiring/rule_subscriptions_wiring.h"
#include "client/telemetry/wiring/connection_telemetry_wiring.h"

namespace kq {
namespace {

// Built once, on the first run or the first submitted issue, whichever comes first. The recovery
// and cleanup objects are allocated beside it and stay for the life of the process, because the
// step lambdas hold plain pointers to them.
StartupPrerequisites& prerequisites() {
  static StartupPrerequisites* prerequisites = [] {
    auto* recovery = new PrefsRecovery(PreferencesStore::instance(), appSupportDir(), Clock::system());
    PostUpdateCleanup::Caches caches;
    caches.clearSessionCache = []() -> QCoro::Task<void> {
      // Clearing the session cache is a plain call; the coroutine around it gives it the same
      // shape as the two cache clears below, which return their own tasks.
      SessionDataCache::instance().clearAll();
      co_return;
    };
    caches.clearSubscriptionCache = [] { return SubscriptionService::instance().clearCache(false, false); };
    caches.clearRoutingRulesCache = [] { return RoutingRules::instance().clearCache(); };
    auto* cleanup = new PostUpdateCleanup(PreferencesStore::instance(), appSupportDir(),
                                          QDir::tempPath().toStdString(), BuildInfo::current(), std::move(caches));
    // This runs while the static above is still being initialised, so the submitter may be made
    // and copied here but not called: a call would enter prerequisites() again before its object
    // exists.
    StartupIssueSubmitter submit = startupIssueSubmitter();
    StartupServices services;
    services.prefsRecoveryStep = [recovery, submit] { return prefsRecoveryStep(*recovery, StartupTimeline::instance(), submit); };
    services.postUpdateCleanupStep = [cleanup, submit] {
      return postUpdateCleanupStep(*cleanup, StartupTimeline::instance(), submit);
    };
    services.settingsInit = [] { return SettingsService::instance().init(); };
    services.secureStorageKeyState = [] { return SecureStorage::instance().initializeKeyState(); };
    services.secureStorageStatus = [] { return SecureStorageStatus::instance().describe(); };
    services.secureStorageEnsureInitialized = [] { return SecureStorage::instance().ensureInitialized(); };
    services.errorCategoryType = [](std::exception_ptr error) { return ErrorCategory::of(error).type(); };
    services.sweepStaleSystemProxy = [] { return SystemRoute::instance().sweepStaleProxy(); };
    services.recoverDesktopNetworking = [] { return Tunnel::instance().recoverDesktopNetworking(); };
    // The disconnect hook and the session key provider go in first, so they are in place when the
    // status refresh and the periodic poll start using the bundle runtime.
    services.wireBundleRuntimeHooks = [] {
      installBundleDisconnectHook();
      installBundleSessionKeyProvider();
      BundleRuntime::instance().refreshStatus();
      BundleRuntime::instance().startPeriodicPoll();
    };
    // Every start-up issue report names the launch and the secure store's mode.
    services.launchInfo = []() -> QCoro::Task<nlohmann::ordered_json> {
      auto& store = SecureStorage::instance();
      // Read when the information is asked for, so the report names the mode the store has at that
      // moment, not the one it had when this was wired.
      co_return nlohmann::ordered_json{{"launch_id", store.launchId()},
                                       {"storage_mode", std::string(enumName(store.mode()))}};
    };
    return new StartupPrerequisites(StartupTimeline::instance(), Clock::system(), std::move(services));
  }();
  return *prerequisites;
}

// The native core's version is not known this early, so records carry the app's identity only.
std::map<std::string, std::string> buildIdentity() {
  const BuildInfo build = BuildInfo::current();
  return {{"app_version", build.version}, {"build", build.buildNumber}};
}

// Errors may be presented on any thread; the journal's appends start on the UI thread.
void appendPresentedError(const std::string& tag, const std::string& line) {
  // The tag and line are copied into the posted work, since the caller's references may be gone by
  // the time the UI thread runs it. The append is detached: the thread that presents the error
  // does not wait for it.
  detail::postToUiThread([tag, line] {
    spawnDetached(ErrorJournal::instance().append(tag, line), "presentError.journal");
  });
}

// The ring log seals under the error journal's key; without the store its trail stays in memory.
QCoro::Task<std::optional<DiagRingLog::Key>> errorJournalKey() {
  const SharedKey key = co_await JournalKeyLoader::instance().load();
  if (!key) co_return std::nullopt;
  // The bytes are copied, so the ring log holds a key of its own apart from the loader's shared
  // one.
  co_return DiagRingLog::Key(key->begin(), key->end());
}

// The names presented texts, crash reports and diagnostic packs must not show: the session's nodes,
// the current scope's rule subscriptions, then its rule groups.
std::vector<std::string> sessionNodeNames() {
  std::vector<std::string> names;
  // With no stored nodes, as before a session has any, the fallback gives an empty list and not an
  // error.
  for (const ServerNode& node : SessionDataCache::instance().storedNodes().value_or(std::vector<ServerNode>{}))
    names.push_back(node.name());
  return names;
}

std::vector<std::string> ruleSubscriptionNames() {
  RuleSubscriptions& rules = productionRuleSubscriptions();
  std::vector<std::string> names;
  // The two lists are joined as they come, so a name found in both appears twice.
  for (const RuleSubscription& r : rules.diagnosticNames()) names.push_back(r.name);
  for (const RuleSubscription& r : rules.currentScopeEntries()) names.push_back(r.name);
  return names;
}

// The panel API's base URLs, whose hosts presented texts show as mw#N: the origins the airport's
// bootstrap may come from (a local panel's in a build that names one; the trusted origin is one of
// them), the default base URLs, then in the legacy transport the relay nodes. Only the legacy
// transport makes the relay manager, so no other mode builds it for an error shown at start-up.
std::vector<std::string> panelApiBaseUrls() {
  // A copy, so the URLs added below do not change the deployment settings.
  std::vector<std::string> urls = DeploymentSettings::current().bootstrapOrigins;
  for (std::string& url : ApiDomainManager::defaultBaseUrls()) urls.push_back(std::move(url));
  if (clientBootstrapTransportModeFromBuild() == ClientBootstrapTransportMode::legacy)
    for (const MiddlewareNode& node : MiddlewareManager::instance().nodesSnapshot()) urls.push_back(node.url);
  return urls;
}

// Gives the hooks their trail and the functions they call for names and URLs. The names are
// gathered when a provider is called, so nodes or subscriptions that arrive after wiring are
// covered too. The trail is static because the hooks are given a reference to it.
void wireDiagnosticHooks() {
  static auto* trail = new DiagRingLog(&buildIdentity, {diagDirectory, errorJournalKey});
  auto& hooks = DiagnosticHooks::instance();
  hooks.install(*trail, std::string(net_settings::kDefaultApiEndpoint), &appendPresentedError,
                &recordPresentedOperationalError);
  hooks.setNodeNamesProvider(&sessionNodeNames);
  hooks.setSubscriptionNamesProvider(&ruleSubscriptionNames);
  hooks.setApiBaseUrlsProvider(&panelApiBaseUrls);
}

QCoro::Task<void> initializeHttpClient() {
  // Runs within the call itself, before the caller gets the task back; an error here is carried in
  // that task instead of leaving the hook directly.
  RhttpClient::instance().initialize();
  co_return;
}

// Adapts the services of the security stage to the calls it makes. The transport mode is read
// here, once; the rest is looked up when its step runs.
SecurityServices securityServices() {
  SecurityServices services;
  services.mode = clientBootstrapTransportModeFromBuild();
  services.secureStorageEnsureInitialized = [] { return SecureStorage::instance().ensureInitialized(); };
  services.secureStorageStatus = [] { return SecureStorageStatus::instance().describe(); };
  services.airportInitGuarded = []() -> QCoro::Task<AirportInitOutcome> {
    const AirportLoadResult result = co_await AirportService::instance().initGuarded();
    // Passes on only whether the load succeeded and its error; the security stage does not see the
    // rest of the load result.
    co_return AirportInitOutcome{result.ok, result.error};
  };
  services.lastBootstrapFailure = [] { return AirportService::instance().lastBootstrapFailure(); };
  services.usesFallbackBootstrap = [] { return AirportService::instance().usesFallbackBootstrap(); };
  // A reset of this device's sign-in that is still running is awaited before the store opens.
  services.identityResetInProgress = [] { return localIdentityResetInProgress(); };
  services.deviceManagerInitialize = []() -> QCoro::Task<void> {
    // The secure store is opened before the device id is asked for, and a failure to open it ends
    // the step without reaching the device manager.
    co_await SecureStorage::instance().ensureInitialized();
    co_await DeviceManager::instance().getDeviceId();
  };
  services.reselectProvider = []() -> QCoro::Task<void> {
    const std::optional<ProviderReselection> mark =
        co_await AirportService::instance().reselectProviderWithDeviceId(DeviceManager::instance().deviceId());
    // The mark is optional: without one the timeline stays as it was and the step still succeeds.
    if (mark) StartupTimeline::instance().mark(mark->stage, mark->detail);
  };
  services.deviceIdFirstPass = []() -> QCoro::Task<std::string> {
    // The first pass resumes a migration and the second below runs the full one; of either result
    // only the outcome text reaches the security stage.
    co_return (co_await DeviceIdMigration::instance().runResumePass()).outcome;
  };
  services.deviceIdSecondPass = []() -> QCoro::Task<std::string> {
    co_return (co_await DeviceIdMigration::instance().runFullPass()).outcome;
  };
  services.encryptedHttpInitialize = [] { return EncryptedHttpClient::instance().awaitClientTransportReady(true); };
  services.secureRead = [](std::string key) { return SecureStorage::instance().read(std::move(key)); };
  services.secureDelete = [](std::string key) { return SecureStorage::instance().remove(std::move(key)); };
  services.cleanupOldTempFiles = []() -> QCoro::Task<void> {
    // The present time is taken when the step runs, so the age of a file is judged then and not at
    // wiring.
    cleanupOldTempFiles(QDir::tempPath().toStdString(), std::chrono::system_clock::now());
    co_return;
  };
  services.anomalyDetectionInit = [] { return AnomalyDetectionInitializer::instance().initialize(); };
  // Always holds a value here, on or off; the empty state of the optional is not used by this
  // wiring.
  services.crashReportSetting = [] { return std::optional<bool>(SettingsService::instance().crashReport()); };
  services.uploadPendingReports = [] { return crashReportService().uploadPending(); };
  services.uploadNativeDumps = [] { return nativeDumps().uploadNativeDumps(); };
  services.cleanupStaleCrashReports = []() -> QCoro::Task<void> {
    crashReportService().cleanupOld();
    nativeDumps().cleanupOld();
    co_return;
  };
  return services;
}

// The idle policies and the memory trim follow the process's tunnel.
void installIdlePolicies() {
  DesktopIdleTargets targets;
  targets.busy = [] { return MirdCore::instance().hasConnectActivity(); };
  // A request count of 0 means that no connection has been asked for yet; from 1 on the policies
  // count it as attempted.
  targets.attempted = [] { return Tunnel::instance().connectRequestCount.value() > 0; };
  // The policies hand over a function and not a fixed number; it is moved on to the operational
  // event reports as it is.
  targets.setEventFlushMultiplier = [](std::function<int()> multiplier) {
    EventReportService::instance().operational().setIntervalMultiplier(std::move(multiplier));
  };
  targets.setBundlePollPredicate = [](std::function<bool()> predicate) {
    BundleRuntime::instance().setPollPredicate(std::move(predicate));
  };
  targets.refreshBundleStatus = [] { BundleRuntime::instance().refreshStatus(); };
  installDesktopIdlePolicies(BackgroundReasons::instance(), std::move(targets));
}

void installMemoryTrim() {
  static MemoryTrim* trim = nullptr;
  // Later calls stop here, so the trim is attached to the running state and the request count
  // once.
  if (trim) return;
  // Asks the core about connect activity through a function, so the trim sees the state at the
  // time it checks, not at installation.
  trim = new MemoryTrim(Clock::system(), BackgroundReasons::instance(),
                        [] { return MirdCore::instance().hasConnectActivity(); });
  trim->attach(MirdCore::instance().runningNotifier, Tunnel::instance().connectRequestCount);
}

PostFrameMaintenance& postFrameMaintenance() {
  static PostFrameMaintenance* maintenance = [] {
    PostFrameServices services;
    services.submitStartupIssue = startupIssueSubmitter();
    services.startDiagnostics = [] {
      // Diagnostics start before the upload is attached to them, and the pack sources are built
      // only at this point.
      DiagProduction::start();
      attachDiagnosticUpload(diagPackSources());
    };
    services.loadUserSubscriptions = [] { return UserSubscriptionService::instance().ensureLoaded(); };
    services.loadUserSubscriptionsAfterUnlock = [] { return UserSubscriptionService::instance().loadAfterUnlock(); };
    services.mergeRestoreUserSubscriptions = [] {
      return UserSubscriptionService::instance().runBackgroundMergeRestore();
    };
    // Unlike the lambdas around it, this looks up the entry pool as soon as the maintenance object
    // is built.
    services.entryPool = &EntryPool::instance();
    services.planOrderMergeRestore = [] { return PlanOrderFence::instance().backgroundMergeRestore(); };
    // The desktop wiring prepares the window right after the first frame already.
    services.wireKillSwitchHook = &installBundleDisconnectHook;
    services.wireSessionKeyProvider = &installBundleSessionKeyProvider;
    services.startBundlePoll = [] { BundleRuntime::instance().startPeriodicPoll(); };
    services.installDesktopIdlePolicies = &installIdlePolicies;
    services.installMemoryTrim = &installMemoryTrim;
    return new PostFrameMaintenance(StartupTimeline::instance(), std::move(services));
  }();
  return *maintenance;
}

}  // namespace

// Called before runAppStartup(), which takes the hooks made here. Apart from the exit callback, it
// only stores functions; the prerequisites and the maintenance object are first built when their
// hook or the issue submitter is called.
AppStartupHooks wireStartup() {
  // An elevated restart ends this process only after its tunnel is down: no proxy setting or
  // adapter of this instance outlives it.
  TunPreflight::platform().setBeforeExit([]() -> QCoro::Task<void> {
    // The result of the disconnect is dropped, and the callback has no way to pass it on, so a
    // disconnect that reports false does not hold back the exit.
    QCoro::Task<bool> disconnecting = Tunnel::instance().disconnect();
    (void)co_await std::move(disconnecting);
  });
  AppStartupHooks hooks;
  hooks.wireDiagnosticHooks = &wireDiagnosticHooks;
  hooks.installErrorHandlers = [] {
    // The crash-report setting is read when a handler asks for it, so the handlers can be
    // installed before the settings are loaded, and a later change takes effect.
    installErrorHandlers({[] { return SettingsService::instance().crashReport(); }, {}});
  };
  hooks.initializeHttpClient = &initializeHttpClient;
  hooks.runPrerequisites = [] { return prerequisites().run(); };
  hooks.postFrameMaintenance = [](SharedTask<void> prerequisitesReady) {
    // The hook returns without waiting. The maintenance gets the shared prerequisites task and can
    // wait for it itself, so the caller is not held up after the first frame.
    spawnDetached(postFrameMaintenance().run(std::move(prerequisitesReady)), "post-frame maintenance");
  };
  return hooks;
}

// The returned function finds the prerequisites when it is called, not when it is made. That is
// what allows it to be handed to the steps of the very object it reports through.
StartupIssueSubmitter startupIssueSubmitter() {
  return [](std::string kind, std::string message, std::exception_ptr error) {
    return prerequisites().submitStartupIssue(std::move(kind), std::move(message), error);
  };
}

// Collects the functions that fill a diagnostic pack. They read the live services when the pack is
// made, so the sources can be wired early and used again for later packs.
DiagPackSources diagPackSources() {
  DiagPackSources sources;
  // The ring's trails, with what the files kept of earlier runs in front.
  sources.errors = []() -> QCoro::Task<DiagRecords> {
    // The cast accepts a ring log alone; another kind of trail, or none, gives an empty section
    // and does not fail the pack.
    auto* ring = dynamic_cast<DiagRingLog*>(DiagTrail::installed());
    if (!ring) co_return DiagRecords{};
    co_await ring->load();
    co_return newestRecords(ring->recentErrors(), DiagPackSources::kErrorRecords);
  };
  sources.connections = []() -> QCoro::Task<DiagRecords> {
    auto* ring = dynamic_cast<DiagRingLog*>(DiagTrail::installed());
    if (!ring) co_return DiagRecords{};
    co_await ring->load();
    // The cut comes after the load, so records from earlier runs and from this one compete for the
    // same limit and the newest stay.
    co_return newestRecords(ring->recentConnects(), DiagPackSources::kConnectionRecords);
  };
  sources.timelines = [] {
    DiagRecords finished;
    // Takes the flows the tracker holds at this moment; they are copied into a list of the pack's
    // own before the timelines are built.
    for (const auto& flow : ConnectStageTracker::instance().recentFlowsJson()) finished.push_back(flow);
    return connectTimelines(finished, std::nullopt);
  };
  sources.rules = [] {
    std::vector<DiagRuleSet> sets;
    for (const RuleSubscription& r : productionRuleSubscriptions().diagnosticNames()) {
      // Neither the name nor an error text goes in: the last error and the blob failure are
      // reduced to whether there is one. The values are given by position, so their order must
      // follow the fields of DiagRuleSet.
      sets.push_back({std::string(enumWire(r.defaultAction)), r.enabled, r.entryCount, r.undeliverableEntries, r.sizeBytes,
                      std::string(enumWire(r.format)), std::string(enumWire(r.source)), r.truncated,
                      r.lastError.has_value(), r.blobFailureText.has_value(), r.sha256, r.updatedAt});
    }
    return sets;
  };
  sources.versions = [] {
    // Starts as an object, so a build without entries gives an empty object and not null.
    nlohmann::ordered_json versions = nlohmann::ordered_json::object();
    for (const auto& [key, value] : thisBuildInfo()) versions[key] = value;
    return versions;
  };
  sources.network = []() -> QCoro::Task<std::string> {
    try {
      co_return networkTypeLabel(Connectivity::system().checkConnectivity());
    } catch (...) {
      co_return "other";  // the platform could not tell; not offline
    }
  };
  sources.clockSkewBucket = [] {
    const auto skew = ClockSkew::recent();
    // Without a recent measurement the bucket is the word unknown, which keeps it apart from a
    // measured skew of zero.
    return skew ? clockSkewBucket(skew->seconds) : std::string("unknown");
  };
  sources.runtime = [] { return MirdCore::instance().runtimeStatus(); };
  sources.coreLog = []() -> QCoro::Task<std::vector<std::string>> {
    // The path is copied on the calling side before the worker starts, so the worker reads the
    // file without touching the core object.
    auto read = [path = MirdCore::instance().logBridge.coreLogPath] { return readCoreLogTail(path); };
    co_return co_await runOnWorker(read, "kq-core-log");
  };
  return sources;
}

// The first call builds the services and fixes the transport mode in them; later calls return the
// same object.
Security& securityStartup() {
  static auto* security = new Security(StartupTimeline::instance(), Clock::system(), securityServices());
  return *security;
}

// The start-up object is made from the hooks of the first call. A later call would start it again
// with those same hooks and leave its own unused.
void runAppStartup(AppStartupHooks hooks) {
  static auto* startup = new AppStartup(StartupTimeline::instance(), Clock::system(), std::move(hooks));
  startup->runStartup();
}

}  // namespace kq
