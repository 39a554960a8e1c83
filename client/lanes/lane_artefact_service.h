#pragma once
// What the two lane artefact services (IP set and rule set) share beside their store: the guard
// of their operation chains, the schedule of the core status poll and the telemetry hooks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class LaneRulesTelemetry;

// The lane rules telemetry as a service uses it; each hook may be unset (nothing is sent).
struct LaneArtefactTelemetry {
  std::function<void(const std::string& kind, const nlohmann::ordered_json& fields)> anomaly;
  std::function<void(const std::string& kind, const nlohmann::ordered_json& fields)> report;
  std::function<void(const std::string& counter)> countDaily;
  std::function<void(std::int64_t seconds)> raiseStale;
};

// Each message as a job of its own beside the service: telemetry never delays or fails its work
// (a failure logs "[<tag>] telemetry failed: <type>").
LaneArtefactTelemetry laneArtefactTelemetry(LaneRulesTelemetry& telemetry, std::string tag);

// Runs one operation of a chain; an error is logged ("[<tag>] task failed: <type>: <error>") and
// swallowed, so the chain goes on.
QCoro::Task<void> runLaneOperation(std::string tag, std::function<QCoro::Task<void>()> operation);

// The wait before the next status poll after `elapsed` since the poll began: 250 ms for the first
// 5 s, then 2 s; none once the next tick would pass 60 s.
std::optional<std::chrono::milliseconds> laneStatusPollDelay(std::chrono::nanoseconds elapsed);

}  // namespace kq
