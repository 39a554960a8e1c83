#include "client/device/device_manager.h"

#include <algorithm>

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
  co_await store_.remove("user_id");
  co_await resetRegistration();
}

QCoro::Task<void> DeviceManager::resetRegistration() { co_await store_.remove("device_registered_at"); }

}  // namespace kq
