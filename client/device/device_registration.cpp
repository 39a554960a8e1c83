// Registration of this device with the panel, and the re-registration heartbeats ask for.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "client/device/device_api.h"
#include "client/device/device_fingerprint.h"
#include "client/device/device_manager.h"
#include "client/foundation/build_config.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/net/net_settings.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace msg = device_messages;

// A uniform whole number in [0, bound) from the secure random source.
std::int64_t secureRandomBelow(std::int64_t bound) {
  // The eight bytes are folded into 64 bits, first byte highest, and the remainder brings the
  // value under bound. bound must be above zero, since a zero would divide by zero.
  const Bytes bytes = CryptoService::randomBytes(8);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = value << 8 | b;
  return static_cast<std::int64_t>(value % static_cast<std::uint64_t>(bound));
}

// Splits the time into whole seconds for the calendar fields and the leftover microseconds for the
// fraction: 1500000 microseconds gives second 1 and ".500000". The text is local time without a
// zone offset, 26 characters for a four-digit year.
std::string localIsoTime(std::chrono::system_clock::time_point at) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

// Rethrows the stored exception to select its text by type. The specific handler stands first
// because C++ takes the first one that matches. error must hold an exception, as rethrowing a null
// pointer is undefined.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

QCoro::Task<void> DeviceManager::writeRegisteredAt() {
  co_await store_.write("device_registered_at", localIsoTime(clock_.now()));
}

// The flag turns true only after the write has finished, so a write that throws leaves it false
// and attemptRegistration can tell that the marker is still owed. Sharing the flag keeps it valid
// for as long as the callback exists.
QCoro::Task<void> DeviceManager::commitRegistration(std::shared_ptr<bool> markerWritten) {
  co_await writeRegisteredAt();
  *markerWritten = true;
}

// Binds the user to a session generation and tests that generation after each wait, because the
// session can change while the coroutine is suspended. userId is taken by value so that it
// survives those suspensions. Exceptions from persistUserId() and getDeviceId() reach the caller;
// those from attemptRegistration() become a result.
QCoro::Task<DeviceRegisterResult> DeviceManager::registerDevice(std::string userId) {
  // A blank id is refused before bindSession(), so the session in force is left as it was.
  if (trimmed(userId).empty()) co_return DeviceRegisterResult::failure(DeviceRegisterError::invalidDevice, msg::kEmptyUserId);
  const std::int64_t generation = bindSession(userId);
  co_await persistUserId();
  const auto cancelled = [] { return DeviceRegisterResult::failure(DeviceRegisterError::unknown, msg::kRegistrationCancelled); };
  if (!isCurrentSession(generation, userId)) co_return cancelled();
  const std::string deviceId = co_await getDeviceId();
  if (!isCurrentSession(generation, userId)) co_return cancelled();
  std::exception_ptr error;
  try {
    co_return co_await attemptRegistration(generation, userId, deviceId);
  } catch (...) {
    error = std::current_exception();
  }
  co_return registrationFailure(error, generation, userId);
}

QCoro::Task<DeviceRegisterResult> DeviceManager::attemptRegistration(std::int64_t generation, std::string userId,
                                                                     std::string deviceId) {
  const auto cancelled = [] { return DeviceRegisterResult::failure(DeviceRegisterError::unknown, msg::kRegistrationCancelled); };
  const DeviceFingerprintRecord record = co_await fingerprint().collect();
  if (!isCurrentSession(generation, userId)) co_return cancelled();
  const std::string name = co_await getDeviceName();
  if (!isCurrentSession(generation, userId)) co_return cancelled();

  json params = {{"device_id", deviceId}, {"device_name", name}, {"device_type", std::string(net_settings::kPlatformName)}, {"user_id", userId},
                 {"client_version", std::string(build::kAppVersion)}};
  // Keys of the fingerprint record replace equal keys set above.
  params.update(record.toMap());
  auto markerWritten = std::make_shared<bool>(false);
  MutationResultCallback commit = [this, markerWritten](json) { return commitRegistration(markerWritten); };

  json answer;
  // The loop is left with an answer, by an exception or as cancelled; the last attempt rethrows
  // its error, so no wait follows it.
  for (int attempt = 0; attempt < kRegisterAttempts; ++attempt) {
    if (!isCurrentSession(generation, userId)) co_return cancelled();
    std::exception_ptr failure;
    try {
      answer = co_await AuthApi::deviceRegister(actions(), params, commit);
      break;
    } catch (const DeviceLimitException&) {
      // A device limit is not retried; registrationFailure() decides what it means.
      throw;
    } catch (const EncryptedHttpException& e) {
      if (e.code() == 3001 || attempt == kRegisterAttempts - 1) throw;
      // The exception is kept for the log line, because co_await is not allowed inside a handler
      // and the lookup and the wait have to follow it.
      failure = std::current_exception();
    } catch (...) {
      if (attempt == kRegisterAttempts - 1) throw;
      failure = std::current_exception();
    }
    // An earlier attempt may have reached the panel although its answer did not come back.
    if (co_await isAlreadyRegistered(deviceId)) {
      if (!isCurrentSession(generation, userId)) co_return cancelled();
      // Takes the place of the lost answer and passes through the same check below. If the commit
      // callback did not run, the marker is written further down.
      answer = {{"device_id", deviceId}};
      break;
    }
    if (!isCurrentSession(generation, userId)) co_return cancelled();
    // The base doubles with each attempt and the random part adds less than one base: attempt 0
    // waits 500 to 999 ms, attempt 1 waits 1000 to 1999 ms. The spread keeps devices that failed
    // together from returning together.
    const std::int64_t base = 500LL << attempt;
    const std::int64_t delay = base + secureRandomBelow(base);
    appLog("[DeviceManager] registerDevice retry " + std::to_string(attempt + 1) + "/" +
           std::to_string(kRegisterAttempts) + " in " + std::to_string(delay) + "ms: " + errorText(failure));
    co_await waitBeforeRetry(std::chrono::milliseconds(delay));
  }
  checkRegistrationAnswer(answer);

  if (!isCurrentSession(generation, userId)) {
    appLog("[DeviceManager] Registration result dropped: session ended while in flight");
    co_return DeviceRegisterResult::failure(DeviceRegisterError::unknown, msg::kRegistrationDropped);
  }
  // Set before the marker write, which may suspend; the check after it reads registered_ again, so
  // a reset made meanwhile stops the heartbeat from starting.
  registered_ = true;
  limitBlocked_ = false;
  if (!*markerWritten) co_await writeRegisteredAt();
  if (!isCurrentSession(generation, userId) || !registered_) {
    appLog("[DeviceManager] Registration commit dropped: session ended while persisting registration state");
    co_return DeviceRegisterResult::failure(DeviceRegisterError::unknown, msg::kRegistrationDropped);
  }
  startHeartbeat();
  co_return DeviceRegisterResult::ok();
}

// Suspends until the timer fires or endRetryWaits() completes the wait early. The caller cannot
// tell which, so it has to test its session afterwards.
QCoro::Task<void> DeviceManager::waitBeforeRetry(std::chrono::milliseconds delay) {
  auto wait = std::make_shared<RetryWait>();
  // The plain pointer serves only for comparison: the list decides whether the wait is still open,
  // and no entry means endRetryWaits() has taken it.
  wait->timer = clock_.singleShot(delay, [this, waiting = wait.get()] {
    const auto at = std::find_if(retryWaits_.begin(), retryWaits_.end(),
                                 [waiting](const auto& held) { return held.get() == waiting; });
    if (at == retryWaits_.end()) return;
    const std::shared_ptr<RetryWait> done = *at;
    // Erased before completing, because the resumed registration may add a new wait to the same
    // list; done keeps this one alive meanwhile.
    retryWaits_.erase(at);
    done->over.complete();
  });
  retryWaits_.push_back(wait);
  const SharedTask<void> over = wait->over.future();
  co_await over;
}

// Call it after the session has ended: a registration resumed with its session still current would
// go straight on to its next attempt. The list is emptied before anything resumes, so new waits do
// not disturb the loop.
void DeviceManager::endRetryWaits() {
  // The resumed registrations find their session ended; a retry they start is not among these.
  for (const auto& wait : std::exchange(retryWaits_, {})) {
    wait->timer.cancel();
    wait->over.complete();
  }
}

// Turns the caught exception into a result. It does not suspend, so the session test at the top
// still holds when the limit state is set.
DeviceRegisterResult DeviceManager::registrationFailure(std::exception_ptr error, std::int64_t generation,
                                                        const std::string& userId) {
  const bool current = isCurrentSession(generation, userId);
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    // The code alone is not enough: a 3001 that is not a business error is reported as a network
    // error.
    if (e.code() == 3001 && e.isBusinessError()) {
      if (!current) return DeviceRegisterResult::failure(DeviceRegisterError::unknown, msg::kLimitDropped);
      onDeviceLimit(e.message());
      return DeviceRegisterResult::failure(DeviceRegisterError::limitExceeded, e.message());
    }
    appLog(std::string("[DeviceManager] registerDevice failed: ") + e.what());
    return DeviceRegisterResult::failure(DeviceRegisterError::networkError, e.message());
  } catch (const DeviceLimitException& e) {
    // The transport's own 3001 is no answer of the panel about this account: no limit state.
    if (!current) return DeviceRegisterResult::failure(DeviceRegisterError::unknown, msg::kLimitDropped);
    return DeviceRegisterResult::failure(DeviceRegisterError::networkError, e.message());
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] registerDevice failed: ") + e.what());
  } catch (...) {
    appLog("[DeviceManager] registerDevice failed: unknown error");
  }
  return DeviceRegisterResult::failure(DeviceRegisterError::networkError, msg::kNetworkError);
}

QCoro::Task<DeviceRegisterResult> DeviceManager::reregister() {
  if (!userId_ || userId_->empty())
    co_return DeviceRegisterResult::failure(DeviceRegisterError::unknown, msg::kNoSessionUser);
  // The user id is copied, so the run registers the user seen at this call even if userId_ changes
  // before it starts.
  std::function<QCoro::Task<DeviceRegisterResult>()> run = [this, user = *userId_] { return registerDevice(user); };
  auto pending = reregistration_.run(std::move(run));
  co_return co_await std::move(pending);
}

// False also covers a list that failed or threw a standard exception, so the caller then simply
// tries again.
QCoro::Task<bool> DeviceManager::isAlreadyRegistered(std::string deviceId) {
  try {
    const DeviceListResult list = co_await listDevices();
    co_return list.success && std::any_of(list.devices.begin(), list.devices.end(),
                                          [&deviceId](const DeviceRecord& d) { return d.deviceId == deviceId; });
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] _alreadyRegistered check failed: ") + e.what());
  }
  co_return false;
}

}  // namespace kq
