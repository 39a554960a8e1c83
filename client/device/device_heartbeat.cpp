// The heartbeat of a registered device: its timer, its back-off and the answers that steer it.
#include <algorithm>
#include <optional>

#include "client/device/device_api.h"
#include "client/device/device_fingerprint.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/log/app_log.h"

namespace kq {
namespace {

namespace msg = device_messages;

// The answer for a session that has ended: not valid, but neither kicked nor not found, and
// interval 0 asks for no new timing.
HeartbeatResult dropped() { return {false, 0, false, false, std::nullopt, std::nullopt}; }

// Clears the in-flight flag on every way out of a heartbeat, a thrown error included.
struct InFlightGuard {
  // Sets the flag without looking at it, so the caller must have checked beforehand that no
  // heartbeat is running.
  explicit InFlightGuard(bool& flag) : flag(flag) { flag = true; }
  ~InFlightGuard() { flag = false; }
  // A copy would clear the flag when it is destroyed, while the original still stands for a
  // running heartbeat.
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  bool& flag;
};

}  // namespace

void DeviceManager::startHeartbeat() {
  // Stopping first keeps a repeated start from leaving two timers running.
  stopHeartbeat();
  appLog("[DeviceManager] Heartbeat started (interval: " + std::to_string(heartbeatInterval_) + "s)");
  heartbeatTimer_ = clock_.periodic(std::chrono::seconds(heartbeatInterval_),
                                    [this] { spawnDetached(sendHeartbeatDetached(), "device heartbeat"); });
  // The periodic timer first fires after a whole interval, so the first heartbeat is sent here.
  spawnDetached(sendHeartbeatDetached(), "device heartbeat");
}

// Drops the result; everything a heartbeat changes is done inside sendHeartbeat and
// heartbeatError.
QCoro::Task<void> DeviceManager::sendHeartbeatDetached() { co_await sendHeartbeat(); }

// Replaces the timer using the current heartbeatInterval_, so callers set that first. Without
// jitter the next heartbeat comes one interval from now; with jitter a single shot after a random
// delay comes first and then starts the periodic timer.
void DeviceManager::rescheduleHeartbeat(bool jitter) {
  stopHeartbeat();
  const std::chrono::seconds interval(heartbeatInterval_);
  if (!jitter) {
    heartbeatTimer_ = clock_.periodic(interval, [this] { spawnDetached(sendHeartbeatDetached(), "device heartbeat"); });
    return;
  }
  const auto delay = randomJitter(std::chrono::duration_cast<std::chrono::microseconds>(interval), jitter_);
  heartbeatTimer_ = clock_.singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [this, interval] {
    spawnDetached(sendHeartbeatDetached(), "device heartbeat");
    heartbeatTimer_ = clock_.periodic(interval, [this] { spawnDetached(sendHeartbeatDetached(), "device heartbeat"); });
  });
}

// Expects heartbeatFailures_ to include the failure just seen. The first failure keeps the
// interval and only shifts the next heartbeat; later ones double it within 60 to 600 s. From 60 s
// the steps are 60, 120, 240, 480 and then 600, as 960 is cut off.
void DeviceManager::backOffHeartbeat() {
  if (heartbeatFailures_ <= 1) {
    rescheduleHeartbeat(true);
    return;
  }
  const int next = std::clamp(heartbeatInterval_ * 2, 60, 600);
  if (next == heartbeatInterval_) return;  // at the ceiling: the running timer stays
  appLog("[DeviceManager] Heartbeat backoff: " + std::to_string(heartbeatInterval_) + "s → " + std::to_string(next) +
         "s (failures=" + std::to_string(heartbeatFailures_) + ")");
  heartbeatInterval_ = next;
  rescheduleHeartbeat(true);
}

QCoro::Task<HeartbeatResult> DeviceManager::sendHeartbeat() {
  // Neither skip is a failure, so both report valid without sending anything or touching the
  // failure count.
  if (!registered_) co_return HeartbeatResult{true, kDefaultHeartbeatSeconds, false, false, std::nullopt, std::nullopt};
  if (heartbeatInFlight_) co_return HeartbeatResult{true, heartbeatInterval_, false, false, std::nullopt, std::nullopt};
  // An optional, so that the flag can be released before the function ends.
  std::optional<InFlightGuard> inFlight(std::in_place, heartbeatInFlight_);
  if (!userId_ || userId_->empty()) co_return dropped();

  // Generation and user id are remembered now and compared again after the await; a mismatch means
  // that the answer belongs to a session that is over.
  const std::int64_t generation = generation_;
  const std::optional<std::string> userId = userId_;
  const DeviceNetworkInfo network = fingerprint().collectNetworkInfo();
  if (!isCurrentSession(generation, userId)) {
    appLog("[DeviceManager] Heartbeat request dropped before send: session ended during fingerprint collection");
    co_return dropped();
  }
  const std::string shown = deviceId_ ? deviceId_->substr(0, 8) : "?";
  appLog("[DeviceManager] Heartbeat sending → device=" + shown + "...");

  // The exception is carried out of the handler because co_await is not allowed inside one.
  std::exception_ptr error;
  HeartbeatResult result;
  try {
    const nlohmann::ordered_json data = co_await AuthApi::deviceHeartbeat(actions(), network.toMap());
    // An answer for an ended session must not reset the failures, change the interval or report a
    // subscription version for the next one.
    if (!isCurrentSession(generation, userId)) {
      appLog("[DeviceManager] Heartbeat response dropped: session ended while in flight");
      co_return dropped();
    }
    // Read inside the try, so an answer that cannot be read takes the same path as a failed
    // request.
    result = readHeartbeatAnswer(data);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    inFlight.reset();  // a re-registration's first heartbeat must not find this one still running
    co_return co_await heartbeatError(error, generation, userId);
  }

  // Success ends the failure run, so the next failure again keeps the interval.
  heartbeatFailures_ = 0;
  appLog(std::string("[DeviceManager] Heartbeat response → valid=") + (result.valid ? "true" : "false") +
         ", kicked=false, notFound=false, nextInterval=" + std::to_string(result.nextInterval) + "s");
  if (result.nextInterval > 0) {
    // The server's wish is held within 30 to 300 s: 10 becomes 30 and 900 becomes 300. Zero or
    // less keeps the current interval. This is also the way back from a back-off, for example from
    // 480 s to a requested 60 s.
    const int next = std::clamp(result.nextInterval, 30, 300);
    // With an unchanged interval the running timer is left alone, so its rhythm is not restarted
    // at each answer.
    if (next != heartbeatInterval_) {
      appLog("[DeviceManager] Heartbeat interval changed: " + std::to_string(heartbeatInterval_) + "s → " +
             std::to_string(next) + "s (server requested " + std::to_string(result.nextInterval) + "s)");
      heartbeatInterval_ = next;
      rescheduleHeartbeat(false);
    }
  }
  try {
    // The link is optional, and an error in it must not turn a successful heartbeat into a failed
    // one.
    if (links().noteSubscriptionVersion) links().noteSubscriptionVersion(result.subscriptionVersion);
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] notifySubscriptionVersion error (ignored): ") + e.what());
  }
  co_return result;
}

// Sorts the error by rethrowing it. Kicked, over the limit and not found each have their own
// reaction and leave the failure count alone; anything else in a current session counts as a
// failure and backs off. The parameters are taken by value because the coroutine suspends during a
// re-registration.
QCoro::Task<HeartbeatResult> DeviceManager::heartbeatError(std::exception_ptr error, std::int64_t generation,
                                                           std::optional<std::string> userId) {
  const bool current = isCurrentSession(generation, userId);
  bool notFound = false;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    message = e.message();
    if (!current) {
      appLog("[DeviceManager] Heartbeat error dropped: session ended while in flight (code=" + std::to_string(e.code()) +
             ")");
      co_return dropped();
    }
    // The code alone is not enough: it counts as a kick only when it comes as a business error.
    if (e.code() == 3002 && e.isBusinessError()) {
      appLog("[DeviceManager] ! Device KICKED by server (v2): " + message);
      processKick(message);
      co_return HeartbeatResult{false, 0, true, false, message, std::nullopt};
    }
    if (e.code() == 3004 && e.isBusinessError()) {
      appLog("[DeviceManager] ! Device offline due to limit (v2): " + message);
      onDeviceLimit(message);
      co_return HeartbeatResult{false, 0, false, false, message, std::nullopt};
    }
    // A 3003 that comes with clock skew or an integrity failure does not prove that the device is
    // gone, so it backs off like other errors instead of registering again.
    notFound = e.code() == 3003 && e.isBusinessError() && !e.clockSkew() && !e.integrityFailure();
    if (!notFound) {
      // Counted before the back-off, which reads the number to tell a first failure from a
      // repeated one.
      ++heartbeatFailures_;
      backOffHeartbeat();
      appLog("[DeviceManager] Heartbeat FAILED (retry " + std::to_string(heartbeatFailures_) + "/3): " + e.what());
      co_return HeartbeatResult{false, 60, false, false, message, std::nullopt};
    }
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  // Handled after the try because re-registering is awaited. An ended session never gets here, as
  // it was dropped in the handler above.
  if (notFound) {
    appLog("[DeviceManager] ! Device NOT FOUND (v2 code 3003), re-registering...");
    try {
      const DeviceRegisterResult again = co_await reregister();
      appLog(again.success ? std::string("[DeviceManager] Re-registration successful after 3003")
                           : "[DeviceManager] Re-registration failed: " + again.message.value_or(""));
    } catch (const std::exception& e) {
      appLog(std::string("[DeviceManager] Re-registration error: ") + e.what());
    }
    // Reports not found whether or not the re-registration worked; its outcome is only logged.
    co_return HeartbeatResult{false, 0, false, true, message, std::nullopt};
  }
  // Reached by errors other than EncryptedHttpException, whose handler has checked the session
  // itself.
  if (!current) {
    appLog("[DeviceManager] Heartbeat failure dropped: session ended while in flight");
    co_return dropped();
  }
  ++heartbeatFailures_;
  backOffHeartbeat();
  appLog("[DeviceManager] Heartbeat failed without a verified response: " + message);
  // The caller gets a fixed text; the error's own words go to the log.
  co_return HeartbeatResult{false, 60, false, false, std::string(msg::kHeartbeatFailed), std::nullopt};
}

}  // namespace kq
