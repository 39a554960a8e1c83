#include "client/device/device_manager.h"

#include <algorithm>

#include "client/device/identity/device_identity_platform.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

std::string withoutControlCharacters(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
             text.end());
  return text;
}

}  // namespace

std::string deviceDisplayName(const std::optional<std::string>& hostName) {
  if (hostName && !hostName->empty() && *hostName != "localhost") return *hostName;
  return "Linux PC";
}

DeviceManager::DeviceManager(SecureStorage& store, KeyManager& keys, ClientBootstrapTransportMode mode)
    : store_(store), keys_(keys), mode_(mode) {}

DeviceManager& DeviceManager::instance() {
  static auto* manager =
      new DeviceManager(SecureStorage::instance(), KeyManager::instance(), ClientBootstrapTransportMode::v3Required);
  return *manager;
}

QCoro::Task<std::string> DeviceManager::getDeviceId() {
  std::string id = withoutControlCharacters((co_await store_.read("device_id")).value_or(""));
  if (id.empty()) {
    id = hexEncode(CryptoService::randomBytes(16));
    co_await store_.write("device_id", id);
    appLog("[DeviceManager] New device id stored");
  }
  deviceId_ = id;
  co_return id;
}

QCoro::Task<std::string> DeviceManager::settleDeviceId() {
  const std::optional<std::string> before = deviceId_;
  std::string id = co_await getDeviceId();
  if (before != id && mode_ != ClientBootstrapTransportMode::legacy) owner_ = co_await keys_.accountOwner();
  co_return id;
}

QCoro::Task<void> DeviceManager::resetForSignOut() {
  userId_.reset();
  ++userIdChanges_;
  co_await store_.remove("user_id");
  co_await resetRegistration();
}

QCoro::Task<std::string> DeviceManager::getDeviceName() {
  try {
    co_return deviceDisplayName(DeviceIdentityPlatform::createNative()->hostName());
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] Failed to get device name: ") + e.what());
  }
  co_return deviceDisplayName(std::nullopt);
}

QCoro::Task<void> DeviceManager::persistUserId() {
  for (;;) {
    const std::uint64_t changes = userIdChanges_;
    const std::optional<std::string> userId = userId_;
    if (userId) {
      co_await store_.write("user_id", *userId);
    } else {
      co_await store_.remove("user_id");
    }
    if (changes == userIdChanges_) co_return;
  }
}

QCoro::Task<bool> DeviceManager::adoptUserIdIfCurrent(std::string userId, std::function<bool()> guard) {
  if (!guard()) co_return false;
  userId_ = userId;
  const std::uint64_t bound = ++userIdChanges_;
  std::exception_ptr failure;
  try {
    co_await persistUserId();
  } catch (...) {
    failure = std::current_exception();
  }
  if (guard()) {
    if (failure) std::rethrow_exception(failure);
    co_return true;
  }
  if (userIdChanges_ == bound) {
    userId_.reset();
    ++userIdChanges_;
    co_await persistUserId();
  }
  co_return false;
}

QCoro::Task<bool> DeviceManager::revokeProvisionalUserId(std::string userId) {
  if (userId_ != userId) co_return false;
  userId_.reset();
  ++userIdChanges_;
  co_await persistUserId();
  co_await resetRegistration();
  co_return true;
}

QCoro::Task<void> DeviceManager::resetRegistration() { co_await store_.remove("device_registered_at"); }

}  // namespace kq
