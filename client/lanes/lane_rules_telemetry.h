#pragma once
// What the lane artefact services tell the panel: anomalies (a closed set of kinds, at most three
// of a kind per UTC day, sent as operational events) and reports ("ready", and once a UTC day
// "daily" with the day's counters, sent unless muted). Every field passes a fixed schema, so only
// short labels, counts, flags, 16-digit digest prefixes and version texts leave the machine.
// The senders and the persisted state's store are the wiring's. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/text/iso_time.h"

namespace kq {

inline constexpr const char* kLaneRulesTelemetryKey = "lane_rules_telemetry_v1";

struct LaneRulesTelemetryState {
  std::optional<std::string> summaryDay;
  std::optional<std::string> anomalyDay;
  std::map<std::string, std::int64_t> anomalyCounts;

  // Lenient: whatever does not have its form is left out.
  static LaneRulesTelemetryState fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;
};

enum class LaneRulesFieldKind { count, flag, label, refKind, sha16, version };

class LaneRulesTelemetry {
 public:
  struct Parts {
    Clock* clock = nullptr;
    std::function<bool()> enabled;                          // "entry_lanes" above level 1
    std::function<std::optional<std::string>()> accountId;  // the session's user
    std::string platform = "Linux";
    std::string appVersion;
    // The persisted state's text (none when absent); both may throw.
    std::function<std::optional<std::string>()> readState;
    std::function<void(const std::string& text)> saveState;
    // {"source", "error_type", "message", "fields"}: an operational error.
    std::function<QCoro::Task<bool>(nlohmann::ordered_json event)> sendOperational;
    // {"source", "report", fields...}: a telemetry event.
    std::function<QCoro::Task<void>(nlohmann::ordered_json data)> sendReport;
    std::function<QCoro::Task<bool>()> muted;
  };

  explicit LaneRulesTelemetry(Parts parts) : parts_(std::move(parts)) {}
  // Over the event report service, the preferences and the device session (the lanes wiring).
  static LaneRulesTelemetry& instance();

  // ArgumentError for a kind outside the closed list. True when sent.
  QCoro::Task<bool> reportAnomaly(std::string kind, nlohmann::ordered_json fields);
  // "ready" or "daily"; true when sent.
  QCoro::Task<bool> report(std::string kind, nlohmann::ordered_json fields);

  void countSkip(const std::string& code);
  // Only the daily counter names, only positive amounts.
  void addDailyCounter(const std::string& name, std::int64_t amount = 1);
  void raiseStale(std::int64_t seconds);

  static nlohmann::ordered_json filterFields(const nlohmann::ordered_json& fields, bool allowLocal);
  static std::optional<nlohmann::ordered_json> checkField(LaneRulesFieldKind kind, const nlohmann::ordered_json& value);

  const std::map<std::string, std::int64_t>& dailyCounters() const { return daily_; }
  std::int64_t skipCount(const std::string& code) const;

 private:
  std::optional<std::string> accountId();
  LaneRulesTelemetryState& state();
  void persist();
  nlohmann::ordered_json withOrigin(nlohmann::ordered_json fields) const;

  Parts parts_;
  std::map<std::string, std::int64_t> skips_;
  std::map<std::string, std::int64_t> daily_;
  std::int64_t largestStale_ = 0;
  std::optional<std::string> lastAnomalyKey_;
  std::optional<LaneRulesTelemetryState> state_;
};

}  // namespace kq
