// Entry of the application library; the runner loads this library by absolute path and calls
// kq_app_entry once its hidden host window exists. The entry runs the guarded start-up: error
// handlers, the start-up timeline and watchdog, and the ordered prerequisites. Until the root app
// lands the view is empty and the runner's fallback shows the window. Whatever escapes an event
// handler, a slot or a channel callback comes back from the runner to the same top-level handler
// as errors of detached work.
#include <QtCore/QDir>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include "client/foundation/async/detached.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/classify/error_category.h"
#include "client/nodes/server_node.h"
#include "client/routing/outbound_builder.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_status.h"
#include "client/settings/lan_proxy_creds.h"
#include "client/settings/settings_service.h"
#include "client/shell/errors/global_error_handlers.h"
#include "client/shell/startup/post_update_cleanup.h"
#include "client/shell/startup/prefs_recovery.h"
#include "client/shell/startup/startup_prerequisites.h"
#include "client/shell/startup/startup_timeline.h"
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

QCoro::Task<void> runStartup() {
  using namespace kq;
  auto& timeline = StartupTimeline::instance();
  timeline.begin();
  timeline.mark("main.enter");
  installErrorHandlers({[] { return SettingsService::instance().crashReport(); }, {}});
  timeline.mark("startup.error_handlers.ready");

  // Process-wide start-up services, created once and never destroyed.
  static StartupPrerequisites* prerequisites = nullptr;
  if (!prerequisites) {
    auto* recovery = new PrefsRecovery(PreferencesStore::instance(), appSupportDir(), Clock::system());
    auto* cleanup = new PostUpdateCleanup(PreferencesStore::instance(), appSupportDir(),
                                          QDir::tempPath().toStdString(), BuildInfo::current(), {});
    StartupIssueSubmitter submit = [](std::string kind, std::string message, std::exception_ptr error) {
      return prerequisites->submitStartupIssue(std::move(kind), std::move(message), error);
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
    LanProxyCreds::setDefaultStorage(std::make_shared<SecureCredsStorage>());
    prerequisites = new StartupPrerequisites(timeline, Clock::system(), std::move(services));
  }
  co_await prerequisites->run();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool kq_app_entry(const kq::AppEntryContext* context) {
  if (!context || context->version != kq::kAppEntryVersion || !context->hostWindow || !context->messenger) return false;
  // Node identity needs the routing layer's outbound builder, which sits above the node model.
  kq::setNodeOutboundBuilder(&kq::CoreOutboundBuilder::buildForNode);
  if (context->uncaughtErrorHook) {
    *context->uncaughtErrorHook = [](std::exception_ptr error, const char*) { kq::zoneErrorHandler(error); };
  }
  auto* view = new QWidget(context->hostWindow);
  view->setObjectName(QStringLiteral("app_view"));
  if (QLayout* layout = context->hostWindow->layout()) {
    layout->addWidget(view);
  } else {
    view->resize(context->hostWindow->size());
  }
  kq::spawnDetached(runStartup(), "start-up");
  return true;
}

static_assert(std::is_same_v<decltype(&kq_app_entry), kq::AppEntryFunction>);
