/*
 * Builds the app's single update service from the action client, runtime info, device fingerprint
 * and preferences. The parts are mostly callbacks, so versions and links are looked up when the
 * service asks. The preferences are passed as a pointer to the app's shared store.
 */
#include "client/support/ui/update_check_wiring.h"

#include <QtCore/QString>

#include "client/device/device_fingerprint.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/async/shared_task.h"
#include "client/panel/action_client.h"
#include "client/support/app_runtime_info.h"
#include "client/support/update_check.h"
#include "client/ui_kit/controls/download_link.h"

namespace kq {

UpdateService& productionUpdateService() {
  // A function-local static is built on the first call and returned by later ones; the lambda is
  // called on the spot to fill its parts.
  static PanelUpdateService service([] {
    PanelUpdateServiceParts parts;
    parts.query = [](std::string action, nlohmann::ordered_json params) {
      return ActionClient::instance().query(std::move(action), std::move(params));
    };
    parts.appVersion = []() -> QCoro::Task<std::string> {
      AppRuntimeInfo& info = AppRuntimeInfo::instance();
      SharedTask<void> loaded = info.ensureLoaded();
      // The version is read only after this wait, because it belongs to the runtime info being
      // loaded.
      co_await loaded;
      const std::string version = info.current().appVersion;
      co_return version;
    };
    // An unknown OS version becomes an empty string.
    parts.osVersion = [] { return DeviceFingerprint::instance().osVersion().value_or(""); };
    parts.allowedLink = [](const std::string& url) {
      return checkDownloadLink(QString::fromStdString(url), PlatformProfile::instance().downloadHosts()).has_value();
    };
    parts.prefs = &PreferencesStore::instance();
    return parts;
  }());
  return service;
}

}  // namespace kq
