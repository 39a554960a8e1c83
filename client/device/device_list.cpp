// The account's device list, shared per device session, and the removal of a device.
#include "client/device/device_api.h"
#include "client/device/device_manager.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

namespace msg = device_messages;

}  // namespace

// Callers share a request only within one generation: with a list of generation 4 still running
// and the session now at 5, a new request starts and takes the pending place.
QCoro::Task<DeviceListResult> DeviceManager::listDevices() {
  if (pendingList_ && pendingList_->generation == generation_) co_return co_await pendingList_->task.get();
  const std::uint64_t id = ++listIds_;
  SharedTask<DeviceListResult> task(runList(generation_, userId_, id));
  // A run that finished without suspending has already passed its own cleanup. Storing it here
  // would leave a finished list to be served to later callers of this session.
  if (!task.isDone()) pendingList_.emplace(PendingList{generation_, id, task});
  co_return co_await task.get();
}

QCoro::Task<DeviceListResult> DeviceManager::runList(std::int64_t generation, std::optional<std::string> userId,
                                                     std::uint64_t id) {
  DeviceListResult result = co_await fetchDeviceList(generation, std::move(userId));
  // Compared by id because a newer session may have put its own request here meanwhile; a late
  // finisher must not clear that one.
  if (pendingList_ && pendingList_->id == id) pendingList_.reset();
  co_return result;
}

QCoro::Task<DeviceListResult> DeviceManager::fetchDeviceList(std::int64_t generation, std::optional<std::string> userId) {
  if (!userId || userId->empty()) co_return DeviceListResult::failure(msg::kNoSessionUser);
  try {
    nlohmann::ordered_json page = {{"page", 1}, {"page_size", 1000}};  // named: g++ 12 and braces in co_await
    const nlohmann::ordered_json data = co_await AuthApi::deviceList(actions(), std::move(page));
    // The session may have changed during the request, and another account's list must not reach
    // this caller as its own.
    if (!isCurrentSession(generation, userId)) co_return DeviceListResult::failure(msg::kListDropped);
    co_return readDeviceList(data);
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] getDeviceList failed: ") + e.what());
  }
  co_return DeviceListResult::failure(msg::kListFailed);
}

// Reached from the commit callback and again at the end of removeDevice. Both share the flag,
// which is set before the first wait, so whichever comes first does the work and the other returns
// at once.
QCoro::Task<void> DeviceManager::endOwnRegistration(std::shared_ptr<bool> ended) {
  if (*ended) co_return;
  *ended = true;
  stopHeartbeat();
  registered_ = false;
  limitBlocked_ = false;
  co_await store_.remove("device_registered_at");
}

QCoro::Task<void> DeviceManager::commitRemoval(bool own, std::shared_ptr<bool> ended) {
  if (own) co_await endOwnRegistration(std::move(ended));
}

QCoro::Task<DeviceRemoveResult> DeviceManager::removeDevice(std::string targetDeviceId) {
  // Session values are copied before the first wait, so the check after the request compares
  // against the session the removal began in.
  const std::int64_t generation = generation_;
  const std::optional<std::string> userId = userId_;
  if (!userId || userId->empty()) co_return DeviceRemoveResult{false, msg::kNoSessionUser};
  auto ended = std::make_shared<bool>(false);
  try {
    const bool own = targetDeviceId == co_await getDeviceId();
    MutationResultCallback commit = [this, own, ended](nlohmann::ordered_json) { return commitRemoval(own, ended); };
    nlohmann::ordered_json target = {{"target_device_id", targetDeviceId}};
    co_await AuthApi::deviceRemove(actions(), std::move(target), commit);
    if (!isCurrentSession(generation, userId)) co_return DeviceRemoveResult{false, msg::kRemovalDropped};
    // A place under the limit is free now: this device takes it at once.
    if (limitBlocked_) co_await registerDevice(*userId);
    if (own) co_await endOwnRegistration(ended);
    co_return DeviceRemoveResult{true, std::nullopt};
  } catch (const EncryptedHttpException& e) {
    appLog(std::string("[DeviceManager] removeDevice failed: ") + e.what());
    co_return DeviceRemoveResult{false, e.message()};
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] removeDevice failed: ") + e.what());
  }
  co_return DeviceRemoveResult{false, std::nullopt};
}

}  // namespace kq
