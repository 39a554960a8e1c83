#pragma once
// The start-up gate's background registration of this device once a session stands: the user id
// resolved from the recent user information or a short load of it, one registration waited for at
// most 15 s, and each outcome marked on the start-up timeline. The registration itself goes on
// after the wait ends.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/device/device_answers.h"

namespace kq {

class Clock;

struct GateRegistrationParts {
  Clock* clock = nullptr;
  std::function<std::string()> airportId;  // the current one, or the built-in default
  // The user information the session cache stored at most 300 s ago.
  std::function<std::optional<nlohmann::ordered_json>()> recentUserInfo;
  // The loaded user information's candidates, its uuid then its e-mail.
  std::function<QCoro::Task<std::vector<nlohmann::ordered_json>>()> loadUserCandidates;
  std::function<QCoro::Task<DeviceRegisterResult>(std::string userId)> registerDevice;
  std::function<void(const std::string& stage, const std::string& detail)> mark;
  // The gate's device-limit handler (schedules the dialog unless one is scheduled or showing).
  std::function<void(std::string message)> onDeviceLimit;
  std::function<void(std::string kind, std::string message, std::exception_ptr error)> reportIssue;
};

inline constexpr std::chrono::seconds kGateUserInfoWait{5};
inline constexpr std::chrono::seconds kGateRegistrationWait{15};

// The first candidate that normalises to a user id other than the airport id.
std::optional<std::string> resolveRegistrationUserId(const std::string& airportId,
                                                     const std::vector<nlohmann::ordered_json>& candidates);

QCoro::Task<void> registerDeviceForGate(GateRegistrationParts parts);

}  // namespace kq
