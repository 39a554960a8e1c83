#pragma once
// This installation's standing with the panel as a device of the signed-in account: the device id
// (decided once and kept), the user the device session is bound to, whether the panel accepted the
// device (registered) or refused it for the account's device limit, and the heartbeat that keeps a
// registered device alive. Every operation waits for the panel, and a sign-out, an account switch
// or a kick can happen meanwhile: the device session (a generation and the bound user) is checked
// again after every wait, and a result for an ended session is dropped with a fixed message.
// UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/device/device_answers.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/random_jitter.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/single_flight.h"
#include "client/foundation/enums/panel_enums.h"

namespace kq {

class ActionClient;
class DeviceFingerprint;
class DeviceIdReconcile;
class DeviceIdentityPlatform;
class KeyManager;
class SecureStorage;
struct IdentitySlotStates;
struct StorageReadResult;

// The name this computer is listed under: the product name (its "Windows N" where it has one,
// else whole), then the computer name or else the host name; without either, the platform's word
// and the host name. An empty host name or "localhost" counts as none.
std::string deviceDisplayName(const std::optional<std::string>& productName,
                              const std::optional<std::string>& computerName,
                              const std::optional<std::string>& hostName, const std::string& platformWord);

// The parts of the process the manager reaches and that sit above it: set by the device wiring.
struct DeviceManagerLinks {
  ActionClient* actions = nullptr;  // none: every device action fails as not available
  std::function<void(const std::optional<std::string>& version)> noteSubscriptionVersion;
};

// What the device-id decision reads above the manager; apart from the links above, since the
// decision runs early in the start-up, before the panel's services may be made.
struct DeviceIdLinks {
  // The current airport id, the built-in default when none is set; none: the key bundle is not read.
  std::function<std::string()> airportId;
  // The key bundle's device ids of the current airport, and the machine's candidates with a
  // finished migration followed and known collided ids dropped (the migration owns both).
  std::function<QCoro::Task<std::vector<std::string>>()> bundleIdsForAirport;
  std::function<QCoro::Task<std::vector<std::string>>(std::vector<std::string> ids)> resolveCandidates;
};

// Fixed messages, shown where a caller presents a result's message.
namespace device_messages {
inline constexpr const char* kNoSessionUser = "当前会话没有用户标识";
inline constexpr const char* kEmptyUserId = "用户标识为空";
inline constexpr const char* kRegistrationCancelled = "会话已变化，设备注册已取消";
inline constexpr const char* kRegistrationDropped = "会话已变化，设备注册结果已丢弃";
inline constexpr const char* kLimitDropped = "会话已变化，设备上限结果已丢弃";
inline constexpr const char* kListDropped = "会话已变化，设备列表结果已丢弃";
inline constexpr const char* kRemovalDropped = "会话已变化，设备移除结果已丢弃";
inline constexpr const char* kListFailed = "获取设备列表失败";
inline constexpr const char* kNetworkError = "网络错误";
inline constexpr const char* kHeartbeatFailed = "心跳失败";
}  // namespace device_messages

class DeviceManager {
 public:
  static constexpr int kDefaultHeartbeatSeconds = 300;
  static constexpr int kRegisterAttempts = 3;
  static constexpr std::chrono::seconds kMachineIdWait{5};

  DeviceManager(SecureStorage& store, KeyManager& keys, ClientBootstrapTransportMode mode,
                Clock& clock = Clock::system(), DeviceFingerprint* fingerprint = nullptr,
                const DeviceIdentityPlatform* platform = nullptr);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;
  static DeviceManager& instance();
  // The process-wide manager's links, made when it first needs them: the services they reach may
  // themselves ask for the manager while it is being made.
  static void setProductionLinks(std::function<DeviceManagerLinks()> links);
  static void setProductionIdLinks(std::function<DeviceIdLinks()> links);

  void setLinks(DeviceManagerLinks links) {
    links_ = std::move(links);
    linkSource_ = nullptr;
  }
  void setIdLinks(DeviceIdLinks links) {
    idLinks_ = std::move(links);
    idLinkSource_ = nullptr;
  }
  // Set by the start-up gate; each gets the panel's message.
  void setKickedCallback(std::function<void(std::string)> callback) { kicked_ = std::move(callback); }
  void setDeviceLimitCallback(std::function<void(std::string)> callback) { deviceLimit_ = std::move(callback); }
  // For tests that draw the delays themselves.
  void setJitterSource(RandomSource random) { jitter_ = std::move(random); }

  // --- device id ---
  // The stored id cleaned of control characters and blanks; when none is usable, one decided
  // (concurrent first callers share that decision) and stored first. While the hardware id is
  // waived and no id is stored, the provisional id; once it is not, a provisional id left over is
  // settled against the key bundle first.
  QCoro::Task<std::string> getDeviceId();
  // The decision when no usable id is stored (`read` is what was found): the machine's id when
  // the key bundle holds it, else the bundle's single id, else the derived one; written with its
  // tag, and reported when something was there before.
  QCoro::Task<std::string> decideDeviceId(StorageReadResult read);
  // The id used while the hardware id is waived, kept under "device_id_provisional".
  QCoro::Task<std::string> provisionalDeviceId();
  QCoro::Task<StorageReadResult> readProvisional();
  // The device id now; when it differs from the one held before (and outside the legacy
  // transport) the current account owner is remembered with it.
  QCoro::Task<std::string> settleDeviceId();
  // 32 lower-case hex digits from the firmware UUID and the machine id, or (flag true) a random
  // version-4 UUID when neither is usable or the result is a known collided id.
  QCoro::Task<std::pair<std::string, bool>> deriveDeviceId();
  // Never throws; never empty.
  QCoro::Task<std::string> getDeviceName();

  // --- device session ---
  std::int64_t nextGeneration() { return generation_++; }
  void stopHeartbeat();
  bool isCurrentSession(std::int64_t generation, const std::optional<std::string>& userId) const;
  std::int64_t bindSession(const std::string& userId);
  void processKick(const std::string& message);
  void onDeviceLimit(const std::string& message);

  // Sign-out: the session ends, the account's user id ("user_id") and the registration time
  // ("device_registered_at") leave the store; the device id stays.
  QCoro::Task<void> resetForSignOut();
  // The local identity reset's parts: the heartbeat ends, earlier operations go stale and the
  // session flags clear (the bound user stays); then the registration time leaves the store. The
  // account's user id and the device id stay.
  void resetSessionState();
  QCoro::Task<void> resetRegistration();
  // A device-id migration switched this installation to `newDeviceId`: the device session ends
  // (heartbeat, generation) and no account is bound until the re-login.
  void adoptMigratedId(const std::string& newDeviceId);
  // The account a sign-in by other means than the identity actions (the desktop QR sign-in)
  // brings: bound and stored as "user_id" while `guard` holds. False when the guard failed at the
  // start, or failed meanwhile (the binding is then undone); a failed write is raised otherwise.
  QCoro::Task<bool> adoptUserIdIfCurrent(std::string userId, std::function<bool()> guard);
  // Undoes such a binding that did not complete: true when `userId` was the bound account.
  QCoro::Task<bool> revokeProvisionalUserId(std::string userId);

  // --- registration, heartbeat, list, removal ---
  QCoro::Task<DeviceRegisterResult> registerDevice(std::string userId);
  // One re-registration for the session user at a time; callers meanwhile share its result.
  QCoro::Task<DeviceRegisterResult> reregister();
  QCoro::Task<bool> isAlreadyRegistered(std::string deviceId);
  void startHeartbeat();
  void rescheduleHeartbeat(bool jitter);
  void backOffHeartbeat();
  QCoro::Task<HeartbeatResult> sendHeartbeat();
  // One list request per device session; callers of that session meanwhile share it.
  QCoro::Task<DeviceListResult> listDevices();
  QCoro::Task<DeviceListResult> fetchDeviceList(std::int64_t generation, std::optional<std::string> userId);
  QCoro::Task<DeviceRemoveResult> removeDevice(std::string targetDeviceId);

  // State, for the screens and tests.
  const std::optional<std::string>& userId() const { return userId_; }
  const std::optional<std::string>& deviceId() const { return deviceId_; }
  const std::optional<std::string>& rememberedAccountOwner() const { return owner_; }
  std::int64_t generation() const { return generation_; }
  bool isRegistered() const { return registered_; }
  bool isLimitBlocked() const { return limitBlocked_; }
  int heartbeatInterval() const { return heartbeatInterval_; }
  int heartbeatFailures() const { return heartbeatFailures_; }
  bool heartbeatScheduled() const { return heartbeatTimer_.active(); }
  bool heartbeatInFlight() const { return heartbeatInFlight_; }

 private:
  // Held by the manager, so that a registration waiting to retry is never left suspended unowned.
  struct RetryWait {
    Completer<void> over;
    TimerHandle timer;
  };
  struct PendingList {
    std::int64_t generation;
    std::uint64_t id;
    SharedTask<DeviceListResult> task;
  };

  const DeviceManagerLinks& links() const;
  const DeviceIdLinks& idLinks() const;
  ActionClient& actions() const;
  DeviceFingerprint& fingerprint() const;
  QCoro::Task<std::string> settleWithBundle(std::string id, IdentitySlotStates slots);
  QCoro::Task<std::vector<std::string>> bundleIds();
  QCoro::Task<std::vector<std::string>> candidatesFrom(std::vector<std::string> ids);
  // Writes the bound account ("user_id"; removed when none) until no change raced the write.
  QCoro::Task<void> persistUserId();
  QCoro::Task<void> clearKickedUserId();
  QCoro::Task<void> clearRegistrationMarker();
  void endSession();
  // "device_registered_at" = now, as local ISO-8601 text with fractional seconds and no zone.
  QCoro::Task<void> writeRegisteredAt();
  QCoro::Task<void> commitRegistration(std::shared_ptr<bool> markerWritten);
  QCoro::Task<DeviceRegisterResult> attemptRegistration(std::int64_t generation, std::string userId,
                                                        std::string deviceId);
  // The pause before a registration's next attempt; over early when the session changes.
  QCoro::Task<void> waitBeforeRetry(std::chrono::milliseconds delay);
  void endRetryWaits();
  // The failure a registration error ends in.
  DeviceRegisterResult registrationFailure(std::exception_ptr error, std::int64_t generation,
                                           const std::string& userId);
  QCoro::Task<HeartbeatResult> heartbeatError(std::exception_ptr error, std::int64_t generation,
                                              std::optional<std::string> userId);
  QCoro::Task<void> sendHeartbeatDetached();
  QCoro::Task<DeviceListResult> runList(std::int64_t generation, std::optional<std::string> userId, std::uint64_t id);
  // This device's own registration ends: marker, heartbeat and flags; once per removal.
  QCoro::Task<void> endOwnRegistration(std::shared_ptr<bool> ended);
  QCoro::Task<void> commitRemoval(bool own, std::shared_ptr<bool> ended);

  SecureStorage& store_;
  KeyManager& keys_;
  ClientBootstrapTransportMode mode_;
  Clock& clock_;
  DeviceFingerprint* fingerprint_;
  const DeviceIdentityPlatform* platform_;
  mutable DeviceManagerLinks links_;
  mutable std::function<DeviceManagerLinks()> linkSource_;
  mutable DeviceIdLinks idLinks_;
  mutable std::function<DeviceIdLinks()> idLinkSource_;
  TimerHandle heartbeatTimer_;
  std::optional<std::string> deviceId_;
  std::optional<std::string> owner_;
  std::optional<std::string> userId_;
  bool registered_ = false;
  bool limitBlocked_ = false;
  int heartbeatInterval_ = kDefaultHeartbeatSeconds;
  int heartbeatFailures_ = 0;
  RandomSource jitter_;
  bool heartbeatInFlight_ = false;
  std::int64_t generation_ = 0;
  std::function<void(std::string)> kicked_;
  std::function<void(std::string)> deviceLimit_;
  SingleFlightTask<std::string> decision_;
  std::unique_ptr<DeviceIdReconcile> reconcile_;
  std::optional<PendingList> pendingList_;
  std::uint64_t listIds_ = 0;
  SingleFlightTask<DeviceRegisterResult> reregistration_;
  std::vector<std::shared_ptr<RetryWait>> retryWaits_;
};

}  // namespace kq
