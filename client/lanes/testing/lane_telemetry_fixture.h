#pragma once
// A lane telemetry whose state lives in a preferences file, as the wiring keeps it, for the crash
// child and the test that restarts after it: enabled, signed in, every anomaly sent recorded.
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/platform/preferences_store.h"
#include "client/lanes/lane_rules_telemetry.h"

namespace kq::test {

inline constexpr const char* kLaneTelemetryPreferences = "preferences.json";

inline LaneRulesTelemetry::Parts laneTelemetryParts(PreferencesStore& prefs, Clock& clock,
                                                    std::vector<nlohmann::ordered_json>* sent) {
  LaneRulesTelemetry::Parts parts;
  parts.clock = &clock;
  parts.enabled = [] { return true; };
  parts.accountId = [] { return std::optional<std::string>("user-1"); };
  parts.appVersion = "1.2.52";
  parts.readState = [&prefs] { return prefs.getString(kLaneRulesTelemetryKey); };
  parts.saveState = [&prefs](const std::string& text) { (void)prefs.setString(kLaneRulesTelemetryKey, text); };
  parts.sendOperational = [sent](nlohmann::ordered_json event) -> QCoro::Task<bool> {
    if (sent) sent->push_back(std::move(event));
    co_return true;
  };
  return parts;
}

}  // namespace kq::test
