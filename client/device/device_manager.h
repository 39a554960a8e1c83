#pragma once
// The device id this installation presents to the panel: the secure "device_id", decided once and
// kept. Until the device identity work decides it from the machine, a new installation takes a
// random one (32 lower-case hex digits). The manager also remembers the account owner of the
// moment the device id last changed, for the identity key cycle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

class KeyManager;
class SecureStorage;

// The name this computer shows to the panel: its host name, unless that is unknown or "localhost";
// else "Linux PC" (the platform's word).
std::string deviceDisplayName(const std::optional<std::string>& hostName);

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

  // deviceDisplayName of this machine's host name. Never throws.
  QCoro::Task<std::string> getDeviceName();

  // The account a sign-in by other means than the identity actions (the desktop QR sign-in)
  // brings: bound and stored as "user_id" while `guard` holds. False when the guard failed at the
  // start, or failed meanwhile (the binding is then undone); a failed write is raised otherwise.
  QCoro::Task<bool> adoptUserIdIfCurrent(std::string userId, std::function<bool()> guard);
  // Undoes such a binding that did not complete: true when `userId` was the bound account.
  QCoro::Task<bool> revokeProvisionalUserId(std::string userId);
  const std::optional<std::string>& userId() const { return userId_; }

  const std::optional<std::string>& deviceId() const { return deviceId_; }
  const std::optional<std::string>& rememberedAccountOwner() const { return owner_; }

 private:
  SecureStorage& store_;
  KeyManager& keys_;
  ClientBootstrapTransportMode mode_;
  std::optional<std::string> deviceId_;
  std::optional<std::string> owner_;
  std::optional<std::string> userId_;
  std::uint64_t userIdChanges_ = 0;

  // Writes the bound account ("user_id"; removed when none) until no change raced the write.
  QCoro::Task<void> persistUserId();
};

}  // namespace kq
