// Entry of the application library; the runner loads this library by absolute path and calls
// kq_app_entry once its hidden host window exists. The entry runs the start-up body under the
// top-level guard: the desktop window behaviour, error handlers, the start-up timeline and
// watchdog, the ordered prerequisites (started, not awaited), the HTTP client, then the root app;
// the window shows once its saved bounds are fitted. What escapes an event handler or a channel
// callback comes back from the runner to the toolkit's and the platform's error handlers.
#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QPixmapCache>
#include <QtWidgets/QWidget>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/classify/error_category.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/net/rhttp_client.h"
#include "client/nodes/server_node.h"
#include "client/routing/outbound_builder.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/settings/lan_proxy_creds.h"
#include "client/settings/settings_service.h"
#include "client/shell/errors/global_error_handlers.h"
#include "client/shell/startup/app_startup.h"
#include "client/shell/startup/post_update_cleanup.h"
#include "client/shell/startup/prefs_recovery.h"
#include "client/shell/startup/startup_prerequisites.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/shell/ui/controls/feedback_toast.h"
#include "client/shell/ui/desktop/desktop_install.h"
#include "client/shell/ui/root/root_app.h"
#include "runner/embedding/app_entry.h"

namespace {

// The LAN proxy credentials live in the secure store.
class SecureCredsStorage : public kq::LanProxyCreds::Storage {
 public:
  QCoro::Task<std::optional<std::string>> read(std::string key) override {
    return kq::SecureStorage::instance().read(std::move(key));
  }
  QCoro::Task<void> write(std::string key, std::string value) override {
    return kq::SecureStorage::instance().write(std::move(key), std::move(value));
  }
};

kq::StartupPrerequisites& startupPrerequisites() {
  using namespace kq;
  static StartupPrerequisites* prerequisites = [] {
    auto* recovery = new PrefsRecovery(PreferencesStore::instance(), appSupportDir(), Clock::system());
    auto* cleanup = new PostUpdateCleanup(PreferencesStore::instance(), appSupportDir(),
                                          QDir::tempPath().toStdString(), BuildInfo::current(), {});
    StartupIssueSubmitter submit = [](std::string kind, std::string message, std::exception_ptr error) {
      return startupPrerequisites().submitStartupIssue(std::move(kind), std::move(message), error);
    };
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

// Saved bounds are read from the settings, which the prerequisites load; when those are slow the
// window still shows in time, at its default bounds.
QCoro::Task<void> prepareDesktopWindow(kq::DesktopWindow& window, kq::SharedTask<void> prerequisites) {
  try {
    co_await kq::withTimeout(prerequisites, std::chrono::milliseconds(2000));
  } catch (...) {
  }
  co_await window.initDesktopWindow();
}

QCoro::Task<void> initializeHttpClient() {
  kq::RhttpClient::instance().initialize();
  co_return;
}

// The start-up body; it lives as long as the process, and so do the hooks its work calls.
void runStartup(const kq::AppEntryContext& context) {
  using namespace kq;
  static DesktopShell* desktop = nullptr;
  static std::optional<SharedTask<void>> prerequisites;
  AppStartupHooks hooks;
  hooks.installBackgroundReasons = [&context] {
    StartupIssueReport submit = [](std::string kind, std::string message, std::exception_ptr error) {
      return startupPrerequisites().submitStartupIssue(std::move(kind), std::move(message), error);
    };
    desktop = &installDesktopWindow(context, SettingsService::instance(), std::move(submit));
  };
  hooks.installErrorHandlers = [] {
    installErrorHandlers({[] { return SettingsService::instance().crashReport(); }, {}});
  };
  hooks.initializeHttpClient = &initializeHttpClient;
  hooks.runPrerequisites = [] { return startupPrerequisites().run(); };
  hooks.runApp = [&context](SharedTask<void> ready) {
    // 24 MiB of decoded images; Qt's cache is bounded by size only.
    QPixmapCache::setCacheLimit(24 * 1024);
    installFeedbackToasts();
    addDesktopTitleBar(*desktop, context);
    installRootApp(context.hostWindow, ready);
    prerequisites = ready;
    // The root app shows a failure of the prerequisites; the top-level handler records it.
    spawnDetached(ready.get(), "start-up prerequisites");
  };
  // The window is laid out by the next turn of the event loop, hidden or not.
  hooks.afterFirstFrame = [](std::function<void()> callback) { QTimer::singleShot(0, std::move(callback)); };
  hooks.ensureWindowManagerReady = [] { return prepareDesktopWindow(*desktop->window, *prerequisites); };
  static auto* startup = new AppStartup(StartupTimeline::instance(), Clock::system(), std::move(hooks));
  startup->runStartup();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool kq_app_entry(const kq::AppEntryContext* context) {
  if (!context || context->version != kq::kAppEntryVersion || !context->hostWindow || !context->messenger) return false;
  // Node identity needs the routing layer's outbound builder, which sits above the node model.
  kq::setNodeOutboundBuilder(&kq::CoreOutboundBuilder::buildForNode);
  kq::LanProxyCreds::setDefaultStorage(std::make_shared<SecureCredsStorage>());
  if (context->uncaughtErrorHook) {
    *context->uncaughtErrorHook = [](std::exception_ptr error, const char* where) {
      if (std::string_view(where) == "channel") {
        kq::platformErrorHandler(error);
      } else {
        kq::frameworkErrorHandler(error);
      }
    };
  }
  // The guard covers the whole start-up: work detached before the error handlers are installed
  // reports to it as well.
  kq::setDetachedErrorHandler([](std::exception_ptr error, const std::string&) { kq::zoneErrorHandler(error); });
  try {
    runStartup(*context);
  } catch (...) {
    kq::zoneErrorHandler(std::current_exception());
  }
  return true;
}

static_assert(std::is_same_v<decltype(&kq_app_entry), kq::AppEntryFunction>);
