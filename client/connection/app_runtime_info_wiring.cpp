// The production AppRuntimeInfo: this build's version texts, the process's core binding and the
// documents the connection service keeps from the core.
#include "client/connection/mird_core.h"
#include "client/foundation/build_config.h"
#include "client/support/app_runtime_info.h"

namespace kq {

namespace {

class MirdCoreDocuments final : public RuntimeCoreDocuments {
 public:
  explicit MirdCoreDocuments(MirdCore& connection) : connection_(connection) {}
  std::optional<nlohmann::ordered_json> lastRuntimeStatus() override { return connection_.session.runtimeStatus; }
  std::optional<nlohmann::ordered_json> lastCapabilities() override { return connection_.capabilities().cached(); }
  std::optional<nlohmann::ordered_json> refreshCapabilities() override { return connection_.refreshCapabilities(true); }
  std::optional<nlohmann::ordered_json> runtimeStatus() override { return connection_.runtimeStatus(); }

 private:
  MirdCore& connection_;
};

}  // namespace

AppRuntimeInfo& AppRuntimeInfo::instance() {
  static AppRuntimeInfo* info = [] {
    MirdCore& connection = MirdCore::instance();
    static MirdCoreDocuments documents(connection);  // process-wide, like the holder
    AppRuntimeInfoSetup setup;
    setup.core = &connection.core();
    setup.documents = &documents;
    setup.appVersion = std::string(build::kAppVersion);
    setup.buildNumber = std::string(build::kBuildNumber);
    return new AppRuntimeInfo(std::move(setup));  // never destroyed
  }();
  return *info;
}

}  // namespace kq
