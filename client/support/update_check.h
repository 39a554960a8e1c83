#pragma once
// The panel's update check ("app.check_update", a pre-auth read): the build's version code and OS
// text go out, the panel decides whether a newer build exists, and only download links that pass
// the build's link check come back. The "Later" choice is kept in the preferences store as
// "update_last_skip_time" (milliseconds since the Unix epoch). UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/support/update_service.h"

namespace kq {

class PreferencesStore;

// major × 10000 + minor × 100 + patch of a leading "M.m.p" (anything after it ignored); none when
// it does not parse or major > 999, minor > 99 or patch > 99.
std::optional<int> parseVersionCode(std::string_view version);
// 10252 when the text gives no code.
int versionCodeOrDefault(std::string_view version);
// The panel's answer data as a result: the links `allowedLink` passes, in order; an update only
// with one of them, required only when it is one.
UpdateCheckResult updateCheckResultOf(const nlohmann::ordered_json& data,
                                      const std::function<bool(const std::string& url)>& allowedLink);
// The OS text as the check sends it: without `"`, `(` and `)`.
std::string updateCheckOsText(std::string_view os);

struct PanelUpdateServiceParts {
  using Json = nlohmann::ordered_json;
  std::function<QCoro::Task<Json>(std::string action, Json params)> query;  // the answer's data
  std::function<QCoro::Task<std::string>()> appVersion;  // once the runtime info has loaded
  std::function<std::string()> osVersion;
  std::function<bool(const std::string& url)> allowedLink;
  PreferencesStore* prefs = nullptr;
  std::function<void(std::string_view)> log;  // default appLog
};

class PanelUpdateService : public UpdateService {
 public:
  static constexpr const char* kAction = "app.check_update";
  static constexpr const char* kPlatform = "linux";
  static constexpr const char* kSkipKey = "update_last_skip_time";

  explicit PanelUpdateService(PanelUpdateServiceParts parts);

  // The check's failure is logged and passed on: the scheduled check stays silent, the manual one
  // says that it failed.
  QCoro::Task<std::optional<UpdateCheckResult>> checkForUpdate() override;
  std::optional<std::chrono::system_clock::time_point> lastSkipAt() const override;
  void recordSkip(std::chrono::system_clock::time_point at) override;

 private:
  void log(const std::string& line) const;

  PanelUpdateServiceParts parts_;
};

}  // namespace kq
