#pragma once
// AppRuntimeInfo: the app version, build number and native core version that the client shows and
// reports, published through a listenable value so screens rebuild when the core version arrives.
// The package information and the core version are read once per process (the first ensureLoaded
// wins); concurrent callers share that load and one core version query. UI thread only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/in_flight_future.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/shared_task.h"

namespace kq {

class ZuvavOroz;

struct RuntimeVersionInfo {
  std::string appVersion;
  std::string buildNumber;
  std::optional<std::string> coreVersion;
  bool operator==(const RuntimeVersionInfo&) const = default;
};

// The platform's record of the installed package; empty fields are unknown.
struct PackageInfo {
  std::string version;
  std::string buildNumber;
};

// What the core version query reads of the connection service: the documents it kept from the
// core, and fresh reads of them.
class RuntimeCoreDocuments {
 public:
  virtual ~RuntimeCoreDocuments() = default;
  virtual std::optional<nlohmann::ordered_json> lastRuntimeStatus() = 0;
  virtual std::optional<nlohmann::ordered_json> lastCapabilities() = 0;
  // The refreshed capability document, with its log line.
  virtual std::optional<nlohmann::ordered_json> refreshCapabilities() = 0;
  // A fresh read of the runtime status, else the one kept.
  virtual std::optional<nlohmann::ordered_json> runtimeStatus() = 0;
};

struct AppRuntimeInfoSetup {
  ZuvavOroz* core = nullptr;                  // required
  RuntimeCoreDocuments* documents = nullptr;  // required
  std::string appVersion;                     // the build's own texts
  std::string buildNumber;
  // Read only when a built-in text is empty; may throw. Default: the application's version.
  std::function<PackageInfo()> packageInfo;
  std::function<void(std::string_view)> log;  // default appLog
};

class AppRuntimeInfo {
 public:
  explicit AppRuntimeInfo(AppRuntimeInfoSetup setup);
  AppRuntimeInfo(const AppRuntimeInfo&) = delete;
  AppRuntimeInfo& operator=(const AppRuntimeInfo&) = delete;
  // Over this build's version texts, the production core binding and connection service.
  static AppRuntimeInfo& instance();

  const RuntimeVersionInfo& current() const { return value_.value(); }
  ObservableValue<RuntimeVersionInfo>& value() { return value_; }

  // The one load (package information, then the core version); later calls get the same future.
  SharedTask<void> ensureLoaded();
  // The query in flight, else a new one; publishes the trimmed answer (none for a failed query).
  SharedTask<std::optional<std::string>> refreshCoreVersion();
  // Listeners hear of it only when one of the three fields changed.
  void publish(RuntimeVersionInfo info) { value_.set(std::move(info)); }

 private:
  QCoro::Task<void> load();
  void loadPackageInfo();
  QCoro::Task<std::optional<std::string>> queryAndPublish();
  QCoro::Task<std::optional<std::string>> queryCoreVersion();
  std::optional<std::string> cachedCoreVersion();
  std::optional<std::string> loadedCoreVersion();
  void log(const std::string& line) const;

  AppRuntimeInfoSetup setup_;
  ObservableValue<RuntimeVersionInfo> value_;
  std::optional<SharedTask<void>> loadOnce_;
  InFlightFuture<std::optional<std::string>> coreQuery_;
};

}  // namespace kq
