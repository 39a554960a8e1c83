#pragma once
// The local identity reset behind "Reset sign-in on this device": everything that ties this
// installation to its sign-in is dropped (the store's identity slots, the cached keys of the key
// manager and of the HTTP client, the device registration), so the user signs in again. A sign-out
// that has not reached the server yet blocks it unless the caller gives that sign-out up; then
// nothing is deleted. One reset at a time, process-wide. UI thread only.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/account_enums.h"
#include "client/foundation/errors/app_exception.h"

namespace kq {

// A reset would give up a sign-out the server has not confirmed.
class LogoutRevocationPendingError : public AppException {
 public:
  LogoutRevocationPendingError() : AppException("logout revocation pending") {}
};

// What the reset does to the other services; each may be absent.
struct LocalIdentityResetSteps {
  // A running security initialisation, waited for at most 15 s; absent when none runs.
  std::function<std::optional<QCoro::Task<void>>()> runningSecurityInitialization;
  std::function<bool()> needsAdoptionConsent;
  std::function<bool()> adoptionPending;
  std::function<bool()> logoutRevocationPending;  // the store's marker
  std::function<void()> grantAdoptionConsent;
  std::function<QCoro::Task<void>()> ensureStorageInitialized;
  std::function<bool()> resetRequired;
  // One attempt to deliver the pending sign-out (joined when one runs), waited for at most 15 s:
  // true when the marker is gone.
  std::function<QCoro::Task<bool>()> retryPendingSignOut;
  std::function<bool()> signOutAttemptRunning;
  std::function<void()> nextLoginGeneration;
  std::function<void()> forgetSecurityInitialization;
  std::function<void()> resetDeviceManager;  // heartbeat, generation, registration flags and record
  std::function<QCoro::Task<std::vector<std::string>>()> resetStoreIdentity;  // the slots left behind
  std::function<void()> wipeKeyManager;
  std::function<void()> wipeHttpClient;
  std::function<QCoro::Task<void>()> resetDeviceRegistration;
  std::function<QCoro::Task<void>(std::string event, nlohmann::ordered_json fields)> recordEvent;
  std::function<void(const std::string& stage, const std::string& detail)> mark;
  Clock* clock = nullptr;
};

class LocalIdentityReset {
 public:
  static constexpr std::chrono::seconds kWaitLimit{15};

  explicit LocalIdentityReset(LocalIdentityResetSteps steps);

  // Joins the running reset or starts one with these arguments.
  QCoro::Task<LocalIdentityResetOutcome> runOnce(bool allowAbandonLogout, bool consentOnly);
  QCoro::Task<LocalIdentityResetOutcome> run(bool allowAbandonLogout, bool consentOnly);
  // The reset in progress (joined by runOnce), done when it ends whatever its outcome; none when
  // no reset runs. The security start-up waits for it first.
  std::optional<SharedTask<void>> inProgress() const;

 private:
  LocalIdentityResetSteps steps_;
  SingleFlightTask<LocalIdentityResetOutcome> flight_;
};

}  // namespace kq
