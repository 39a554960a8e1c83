#include "client/shell/startup/startup_wiring.h"

#include <QtCore/QDir>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/net/net_settings.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/settings/settings_service.h"
#include "client/shell/errors/diagnostic_hooks.h"
#include "client/shell/errors/global_error_handlers.h"
#include "client/shell/startup/post_update_cleanup.h"
#include "client/shell/startup/startup_prerequisites.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/diag_ring_log.h"

namespace kq {
namespace {

StartupPrerequisites& prerequisites() {
  static StartupPrerequisites* prerequisites = [] {
    auto* recovery = new PrefsRecovery(PreferencesStore::instance(), appSupportDir(), Clock::system());
    auto* cleanup = new PostUpdateCleanup(PreferencesStore::instance(), appSupportDir(),
                                          QDir::tempPath().toStdString(), BuildInfo::current(), {});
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
    // Every start-up issue report names the launch and the secure store's mode.
    services.launchInfo = []() -> QCoro::Task<nlohmann::ordered_json> {
      auto& store = SecureStorage::instance();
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
  detail::postToUiThread([tag, line] {
    spawnDetached(ErrorJournal::instance().append(tag, line), "presentError.journal");
  });
}

void wireDiagnosticHooks() {
  static auto* trail = new DiagRingLog(&buildIdentity);
  DiagnosticHooks::instance().install(*trail, std::string(net_settings::kDefaultApiEndpoint), &appendPresentedError);
}

QCoro::Task<void> initializeHttpClient() {
  RhttpClient::instance().initialize();
  co_return;
}

}  // namespace

AppStartupHooks wireStartup() {
  AppStartupHooks hooks;
  hooks.wireDiagnosticHooks = &wireDiagnosticHooks;
  hooks.installErrorHandlers = [] {
    installErrorHandlers({[] { return SettingsService::instance().crashReport(); }, {}});
  };
  hooks.initializeHttpClient = &initializeHttpClient;
  hooks.runPrerequisites = [] { return prerequisites().run(); };
  return hooks;
}

StartupIssueSubmitter startupIssueSubmitter() {
  return [](std::string kind, std::string message, std::exception_ptr error) {
    return prerequisites().submitStartupIssue(std::move(kind), std::move(message), error);
  };
}

void runAppStartup(AppStartupHooks hooks) {
  static auto* startup = new AppStartup(StartupTimeline::instance(), Clock::system(), std::move(hooks));
  startup->runStartup();
}

}  // namespace kq
