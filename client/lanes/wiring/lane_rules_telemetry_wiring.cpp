/*
 * Connects the lane rules telemetry to the event report service and builds the process-wide
 * instance. Anomalies and reports take separate routes: the first become error reports that the
 * service records, the second complete events that are queued as JSON. Both look up the service
 * and the account at the moment of sending, so a change of account shows in the next event. The
 * clock and the account provider must be in the parts before the senders are attached, since they
 * are copied out at that point.
 */
#include "client/lanes/wiring/lane_rules_telemetry_wiring.h"

#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/device/device_manager.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/lane_capability.h"
#include "client/telemetry/build_info.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/telemetry_event.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

using AccountProvider = std::function<std::optional<std::string>()>;

// A missing provider, a missing account and one made only of blanks all give no account; " 42 "
// gives "42".
std::optional<std::string> accountOf(const AccountProvider& provider) {
  std::optional<std::string> account = provider ? provider() : std::nullopt;
  if (account) account = trimmed(*account);
  if (account && account->empty()) return std::nullopt;
  return account;
}

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle once the calling lambda has returned. Keys missing from the event fall back to the
// defaults given here.
QCoro::Task<bool> sendAnomaly(std::function<EventReportService&()> events, std::optional<std::string> account,
                              json event) {
  OperationalErrorReport report;
  report.context = "lane_rules";
  report.details = event.value("fields", json::object());
  report.errorType = event.value("error_type", "");
  report.error = event.value("message", "");
  report.traceId = makeOperationTag("lane-rules");
  // Recent flows are left out, so the stored error has no "recent_flows" field.
  report.includeRecentFlows = false;
  report.source = event.value("source", "lane_rules_telemetry");
  report.userId = std::move(account);
  co_return co_await events().recordOperationalError(std::move(report));
}

QCoro::Task<void> sendReport(std::function<EventReportService&()> events, TelemetryEvent event) {
  json record = event.toJson();
  co_await events().enqueueOperationalEvent(std::move(record));
}

}  // namespace

void sendThroughEventReports(LaneRulesTelemetry::Parts& parts, std::function<EventReportService&()> events,
                             std::function<std::string()> deviceId) {
  // Only the pointer is copied, so the clock must outlive the senders. Replacing parts.clock or
  // parts.accountId after this call has no effect on them.
  Clock* clock = parts.clock;
  const AccountProvider account = parts.accountId;
  parts.sendOperational = [events, account](json event) {
    return sendAnomaly(events, accountOf(account), std::move(event));
  };
  parts.sendReport = [events, account, clock, deviceId](json data) {
    TelemetryEvent event;
    event.eventId = makeOperationTag("event");
    event.deviceId = deviceId ? deviceId() : "";
    event.eventType = EventType::laneRules;
    event.eventLevel = EventLevel::info;
    // The timestamp is in whole seconds since the epoch; the fraction is cut off.
    event.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
    event.eventData = std::move(data);
    event.traceId = makeOperationTag("lane-rules");
    event.userId = accountOf(account);
    return sendReport(events, std::move(event));
  };
  // Asked afresh at each check, so a mute set while the telemetry exists takes effect without
  // rebuilding it.
  parts.muted = [events] { return events().isLaneRulesMuted(); };
}

LaneRulesTelemetry& LaneRulesTelemetry::instance() {
  // The parts are built once, on first use. Platform and version are fixed from then on, while
  // account, device id and stored state are read through their callbacks.
  static LaneRulesTelemetry telemetry([] {
    Parts parts;
    parts.clock = &Clock::system();
    parts.enabled = hasEntryLanesCapability;
    parts.accountId = [] { return DeviceManager::instance().userId(); };
    parts.platform = PlatformProfile::instance().platformName();
    parts.appVersion = BuildInfoSources::ofThisBuild().appVersion;
    parts.readState = [] { return PreferencesStore::instance().getString(kLaneRulesTelemetryKey); };
    parts.saveState = [](const std::string& text) {
      // setString() reports failure by its return value; the exception turns that into an error
      // the caller of saveState cannot miss.
      if (!PreferencesStore::instance().setString(kLaneRulesTelemetryKey, text)) {
        throw FileSystemException("Cannot write preference", kLaneRulesTelemetryKey);
      }
    };
    sendThroughEventReports(parts, []() -> EventReportService& { return EventReportService::instance(); },
                            [] { return DeviceManager::instance().deviceId().value_or(""); });
    return parts;
  }());
  return telemetry;
}

}  // namespace kq
