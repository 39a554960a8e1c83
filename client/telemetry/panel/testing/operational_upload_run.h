#pragma once
// One run of the program's operational event upload over a journal file: the outbox under a
// given test key and the event report service sending through `routes` for user "user-7" of
// device `deviceId`. The service tests and a crash test's restart build the same one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/async/clock.h"
#include "client/telemetry/event_report_service.h"
#include "client/telemetry/operational_error_outbox.h"
#include "client/telemetry/panel/observation_sender.h"

namespace kq::test {

inline QCoro::Task<JournalKeyBytes> fixedJournalKey(JournalKeyBytes key) { co_return key; }

struct OperationalUploadRun {
  // The stored lane_rules mute the service reads and writes; none when absent.
  struct LaneRulesMute {
    std::function<std::optional<std::int64_t>()> read;
    std::function<void(std::int64_t)> write;
  };

  OperationalUploadRun(const std::filesystem::path& file, std::vector<std::uint8_t> key, Clock& clock,
                       ObservationRoutes& routes, std::string deviceId, LaneRulesMute mute = {})
      : outbox(file,
               [k = std::make_shared<const std::vector<std::uint8_t>>(std::move(key))] { return fixedJournalKey(k); },
               clock),
        service({clock,
                 makeRandomSource(7),
                 [&routes](std::string op, nlohmann::ordered_json body) {
                   return sendClientObservation(routes, std::move(op), std::move(body));
                 },
                 [deviceId = std::move(deviceId)] { return deviceId; },
                 [] { return std::optional<std::string>("user-7"); },
                 [] { return BuildInfoMap{{"app_version", "1.2.52"}, {"platform", "linux"}}; },
                 outbox,
                 {},
                 std::move(mute.read),
                 std::move(mute.write)}) {}

  OperationalErrorOutbox outbox;
  EventReportService service;
};

}  // namespace kq::test
