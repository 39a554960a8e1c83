#pragma once
// The desktop QR sign-in over the process's own services: the QR login service of this
// installation, and the credential side of the panel's final sign-in (the confirmed token adopted
// as this device's session under a new login generation, the account's user information and user
// id) with its undo for a sign-in that did not complete. UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/account/desktop_qr_login_service.h"

namespace kq {

class ApiConfig;
class DeviceManager;
class KeyManager;
class SessionDataCache;

// Over the production panel client, airport service, core, store and device manager.
DesktopQrLoginService& desktopQrLoginService();

// What the credential side works on; the process's own services in the app.
struct DesktopQrSignInParts {
  KeyManager& keys;
  SessionDataCache& cache;
  ApiConfig& api;
  DeviceManager& device;
  // Drops the cached subscription of the account signed in before.
  std::function<QCoro::Task<void>()> clearSubscriptionCache;

  static DesktopQrSignInParts production();
};

class DesktopQrSignIn {
 public:
  explicit DesktopQrSignIn(DesktopQrSignInParts parts) : parts_(std::move(parts)) {}

  // Completes once the client key is loaded; the caller checks its session again after the wait.
  QCoro::Task<void> clientKeyLoaded();
  // True when the sign-in is complete on the credential side; false when a sign-in or sign-out by
  // other means overtook it (nothing to show then). Failures are raised.
  QCoro::Task<bool> adopt(DesktopQrLoginStatus status);
  // Signs the adopted token out again (when its login generation is still the current one) and
  // revokes the provisional user id; not awaited, failures only logged.
  void revokeAdopted();

 private:
  struct Adoption {
    std::optional<std::int64_t> loginGeneration;
    std::optional<std::string> provisionalUserId;
  };
  DesktopQrSignInParts parts_;
  std::shared_ptr<Adoption> adoption_ = std::make_shared<Adoption>();
};

}  // namespace kq
