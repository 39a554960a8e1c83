#pragma once
// The device id this installation presents to the panel: the secure "device_id", decided once and
// kept. Until the device identity work decides it from the machine, a new installation takes a
// random one (32 lower-case hex digits). The manager also remembers the account owner of the
// moment the device id last changed, for the identity key cycle.
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

class KeyManager;
class SecureStorage;

class DeviceManager {
 public:
  DeviceManager(SecureStorage& store, KeyManager& keys, ClientBootstrapTransportMode mode);
  static DeviceManager& instance();

  // The stored id cleaned of control characters, else a new random one that is stored first.
  QCoro::Task<std::string> getDeviceId();
  // The device id now; when it differs from the one held before (and outside the legacy
  // transport) the current account owner is remembered with it.
  QCoro::Task<std::string> settleDeviceId();
  // Sign-out: the account's user id ("user_id") and the registration time
  // ("device_registered_at") leave the store; the device id stays. This build keeps no heartbeat
  // and no registration state in memory, so there is nothing else to end.
  QCoro::Task<void> resetForSignOut();
  // The local identity reset's part: the registration time leaves the store; the account's user id
  // and the device id stay.
  QCoro::Task<void> resetRegistration();

  const std::optional<std::string>& deviceId() const { return deviceId_; }
  const std::optional<std::string>& rememberedAccountOwner() const { return owner_; }

 private:
  SecureStorage& store_;
  KeyManager& keys_;
  ClientBootstrapTransportMode mode_;
  std::optional<std::string> deviceId_;
  std::optional<std::string> owner_;
};

}  // namespace kq
