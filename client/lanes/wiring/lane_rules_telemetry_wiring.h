#pragma once
// How the lane rules telemetry reaches the panel: an anomaly is an operational error of the event
// report service, a report an event of type "lane_rules" in its operational journal, and the
// service's lane-rules mute holds the reports back.
#include <functional>
#include <string>

#include "client/lanes/lane_rules_telemetry.h"

namespace kq {

class EventReportService;

// Fills the senders and the mute check of `parts` (its clock and account provider stamp the
// events); `events` is looked up at each send, `deviceId` gives "" when there is none.
void sendThroughEventReports(LaneRulesTelemetry::Parts& parts, std::function<EventReportService&()> events,
                             std::function<std::string()> deviceId);

}  // namespace kq
