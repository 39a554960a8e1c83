/*
 * Fills one published record in two steps: the app version and build number from the build's own
 * texts or the package, then the core version from the core or from kept documents. Each step
 * publishes a whole record and takes the other step's fields from the current one, so neither
 * undoes the other. Exceptions caught on the way are logged and end in fallback texts or no core
 * version.
 */
#include "client/support/app_runtime_info.h"

#include <QtCore/QCoreApplication>

#include "client/connection/records/core_values.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace {

using json = nlohmann::ordered_json;

// "core_version" of a core document, when it is a non-empty text other than "null".
std::optional<std::string> coreVersionOf(const std::optional<json>& document) {
  if (!document || !document->is_object()) return std::nullopt;
  const auto it = document->find("core_version");
  if (it == document->end() || !it->is_string()) return std::nullopt;
  return stringOrNull(*it);
}

PackageInfo applicationPackageInfo() {
  return {QCoreApplication::applicationVersion().toStdString(), {}};
}

}  // namespace

// The member setup_ is read here, not the moved-from parameter, which works because setup_ is
// declared before value_. The texts stay untrimmed until load() publishes.
AppRuntimeInfo::AppRuntimeInfo(AppRuntimeInfoSetup setup)
    : setup_(std::move(setup)), value_(RuntimeVersionInfo{setup_.appVersion, setup_.buildNumber, std::nullopt}) {
  if (!setup_.packageInfo) setup_.packageInfo = applicationPackageInfo;
}

SharedTask<void> AppRuntimeInfo::ensureLoaded() {
  if (!loadOnce_) loadOnce_.emplace(load());
  return *loadOnce_;
}

QCoro::Task<void> AppRuntimeInfo::load() {
  loadPackageInfo();
  co_await refreshCoreVersion();
}

void AppRuntimeInfo::loadPackageInfo() {
  std::string version = trimmed(setup_.appVersion);
  std::string build = trimmed(setup_.buildNumber);
  if (version.empty() || build.empty()) {
    try {
      const PackageInfo package = setup_.packageInfo();
      if (version.empty()) version = trimmed(package.version);
      if (build.empty()) build = trimmed(package.buildNumber);
    } catch (const std::exception& e) {
      log("[AppRuntimeInfo] PackageInfo load failed: " + errorText(e));
      // A failed read puts both fields back to the trimmed built-in texts, so one of them may stay
      // empty.
      version = trimmed(setup_.appVersion);
      build = trimmed(setup_.buildNumber);
    }
  }
  publish({std::move(version), std::move(build), current().coreVersion});
}

SharedTask<std::optional<std::string>> AppRuntimeInfo::refreshCoreVersion() {
  return InFlightFuture<std::optional<std::string>>::run(coreQuery_, [this] { return queryAndPublish(); });
}

QCoro::Task<std::optional<std::string>> AppRuntimeInfo::queryAndPublish() {
  std::optional<std::string> version = co_await queryCoreVersion();
  if (version) {
    version = trimmed(*version);
    if (version->empty()) version.reset();
  }
  // Both texts are read after the wait, so a record published meanwhile keeps them. An absent
  // version is published too: a failed query replaces an earlier one with none.
  publish({current().appVersion, current().buildNumber, version});
  co_return version;
}

QCoro::Task<std::optional<std::string>> AppRuntimeInfo::queryCoreVersion() {
  try {
    // A core that is not loaded gets one attempt to initialize; if that returns false, the kept
    // documents answer and no fresh read is made.
    if (!setup_.core->loaded() && !co_await setup_.core->initialize()) co_return cachedCoreVersion();
    co_return loadedCoreVersion();
  } catch (const std::exception& e) {
    log("[AppRuntimeInfo] Core version query failed: " + errorText(e));
    co_return std::nullopt;
  }
}

std::optional<std::string> AppRuntimeInfo::cachedCoreVersion() {
  if (auto version = coreVersionOf(setup_.documents->lastRuntimeStatus())) return version;
  return coreVersionOf(setup_.documents->lastCapabilities());
}

std::optional<std::string> AppRuntimeInfo::loadedCoreVersion() {
  // Refreshed before the status is looked at, so the capabilities are read anew even when the
  // status names the version.
  const auto capabilities = setup_.documents->refreshCapabilities();
  if (auto version = coreVersionOf(setup_.documents->runtimeStatus())) return version;
  if (auto version = coreVersionOf(capabilities)) return version;
  std::string version = setup_.core->coreVersion();
  if (version == "unknown") return std::nullopt;
  return version;
}

void AppRuntimeInfo::log(const std::string& line) const {
  if (setup_.log)
    setup_.log(line);
  else
    appLog(line);
}

}  // namespace kq
