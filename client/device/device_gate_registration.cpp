/*
 * Finds the user id to register this device under and runs one registration with a bounded wait.
 * The recent user information is tried first and the candidates are loaded when it gives no usable
 * id; both ways end in the same filter, resolveRegistrationUserId. Exceptions raised after the
 * first mark end in reportIssue instead of reaching the caller.
 */
#include "client/device/device_gate_registration.h"

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/app_exception.h"
#include "client/secure_storage/auth_answer.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

QCoro::Task<std::optional<std::string>> resolveUserId(const GateRegistrationParts& parts) {
  const std::string airport = parts.airportId();
  if (auto recent = parts.recentUserInfo ? parts.recentUserInfo() : std::nullopt) {
    if (auto id = extractUserId(*recent)) {
      // The recent id passes the same filter as the loaded ones, so one equal to the airport id
      // falls through to the load.
      if (auto user = resolveRegistrationUserId(airport, {json(*id)})) co_return user;
    }
  }
  try {
    // Started inside the try, so a load that throws at once is treated like one that fails later
    // or exceeds the wait.
    auto load = withTimeout(parts.loadUserCandidates(), kGateUserInfoWait, *parts.clock);
    co_return resolveRegistrationUserId(airport, co_await std::move(load));
  } catch (const std::exception&) {
    // a failed or slow user information counts as nothing found
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> resolveRegistrationUserId(const std::string& airportId, const std::vector<json>& candidates) {
  for (const json& candidate : candidates) {
    // The one normalisation of a user id: that of the sign-in answer's identity.
    const auto id = extractUserId(json{{"id", candidate}});
    // An unusable candidate is skipped, not final; the next one still gets its turn.
    if (id && *id != airportId) return id;
  }
  return std::nullopt;
}

QCoro::Task<void> registerDeviceForGate(GateRegistrationParts parts) {
  parts.mark("device.register.resolve_user.start", "");
  try {
    const std::optional<std::string> userId = co_await resolveUserId(parts);
    if (!userId) {
      parts.mark("device.register.no_user", "");
      co_return;
    }
    parts.mark("device.register.request.start", "");
    // Shared, so that the registration outlives a wait that gave up.
    SharedTask<DeviceRegisterResult> registration(parts.registerDevice(*userId));
    std::optional<DeviceRegisterResult> result;
    try {
      auto wait = withTimeout(registration.get(), kGateRegistrationWait, *parts.clock);
      // An error of the registration itself is rethrown here and passes to the outer handler.
      result = co_await std::move(wait);
    } catch (const TimeoutException&) {
      parts.mark("device.register.timeout", "");
      co_return;
    }
    if (result->success) {
      parts.mark("device.register.request.ready", "");
    } else if (result->error == DeviceRegisterError::limitExceeded) {
      parts.mark("device.register.limit_exceeded", result->message.value_or(""));
      // The handler is optional; the mark above is made either way.
      if (parts.onDeviceLimit) parts.onDeviceLimit(result->message.value_or(""));
    } else {
      parts.mark("device.register.failed", result->message.value_or(""));
    }
  } catch (...) {
    // Without a reporter the exception ends here.
    if (parts.reportIssue)
      parts.reportIssue("startup_device_register_failure", "Device registration failed after startup was released",
                        std::current_exception());
  }
}

}  // namespace kq
