#include "client/lanes/lane_artefact_service.h"

#include <exception>
#include <memory>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/lane_rules_telemetry.h"

namespace kq {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

QCoro::Task<void> runTelemetry(QCoro::Task<bool> job, std::string tag) {
  try {
    co_await std::move(job);
  } catch (...) {
    appLog("[" + tag + "] telemetry failed: " + errorTypeName(std::current_exception()));
  }
}

}  // namespace

LaneArtefactTelemetry laneArtefactTelemetry(LaneRulesTelemetry& telemetry, std::string tag) {
  const std::string job = tag + ".telemetry";
  return {
      [&telemetry, tag, job](const std::string& kind, const json& fields) {
        spawnDetached(runTelemetry(telemetry.reportAnomaly(kind, fields), tag), job);
      },
      [&telemetry, tag, job](const std::string& kind, const json& fields) {
        spawnDetached(runTelemetry(telemetry.report(kind, fields), tag), job);
      },
      [&telemetry](const std::string& counter) { telemetry.addDailyCounter(counter); },
      [&telemetry](std::int64_t seconds) { telemetry.raiseStale(seconds); },
  };
}

QCoro::Task<void> runLaneOperation(std::string tag, std::function<QCoro::Task<void>()> operation) {
  try {
    co_await operation();
  } catch (...) {
    const auto error = std::current_exception();
    appLog("[" + tag + "] task failed: " + errorTypeName(error) + ": " + errorText(error));
  }
}

std::optional<std::chrono::milliseconds> laneStatusPollDelay(std::chrono::nanoseconds elapsed) {
  const std::chrono::milliseconds next = elapsed >= 5s ? 2000ms : 250ms;
  if (elapsed + next > 60s) return std::nullopt;
  return next;
}

}  // namespace kq
