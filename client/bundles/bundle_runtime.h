#pragma once
// BundleRuntime: the client's view of the native core's policy bundle runtime. It reads the core's
// status document into a BundleStatus, publishes what changed, and holds the remote kill switch:
// once the core reports it engaged it stays engaged until a signed release is allowed, and the
// tunnel is asked to disconnect. It also hands staging, activation, the device key and the client
// identity to the core. One per process; UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/bundles/bundle_client_identity.h"
#include "client/bundles/bundle_core_calls.h"
#include "client/bundles/bundle_envelope.h"
#include "client/bundles/bundle_records.h"
#include "client/bundles/bundle_status.h"
#include "client/bundles/kill_switch_transitions.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/errors/service_exceptions.h"

namespace kq {

struct KillSwitchEvent {
  bool engaged = false;
  std::optional<KillSwitchPolicy> policy;
  std::string toString() const;
  bool operator==(const KillSwitchEvent&) const = default;
};

// Largest staging text the core accepts, in UTF-8 bytes.
inline constexpr std::size_t kBundleLoadCapBytes = 5u * 1024 * 1024;

class BundleRuntime {
 public:
  using DisconnectHandler = std::function<QCoro::Task<void>()>;
  using SessionKeyProvider = std::function<QCoro::Task<std::optional<std::string>>()>;
  using PollPredicate = std::function<bool()>;

  explicit BundleRuntime(BundleCoreCalls& core, KillSwitchTransitions& transitions = KillSwitchTransitions::instance(),
                         Clock& clock = Clock::system());
  BundleRuntime(const BundleRuntime&) = delete;
  BundleRuntime& operator=(const BundleRuntime&) = delete;
  static BundleRuntime& instance();

  // --- status ---
  // Reads, parses and applies the core's status; returns the status now held (until the next
  // apply). Synchronous.
  const BundleStatus& refreshStatus();
  void applyStatus(BundleStatus status);
  BundleStatus notRunningStatus() const;
  bool hasBundleRuntime();
  // Throws FormatException on a malformed document.
  static BundleStatus parseStatus(const nlohmann::ordered_json& document) { return parseBundleStatus(document); }
  const BundleStatus& currentStatus() const { return status_.value(); }
  bool isCoreRuntimeRunning() const { return currentStatus().running; }
  // Refreshes first: the answer a connect or the auto-connect decides on.
  bool isKillSwitchEngaged() { return refreshStatus().killSwitchEngaged; }

  [[nodiscard]] Subscription subscribeStatus(std::function<void(const BundleStatus&)> listener);
  [[nodiscard]] Subscription subscribeKillSwitchEvents(std::function<void(const KillSwitchEvent&)> listener);
  [[nodiscard]] Subscription subscribeProtocolTemplates(
      std::function<void(const std::optional<std::vector<ProtocolTemplateRow>>&)> listener);
  [[nodiscard]] Subscription subscribePacketTemplates(
      std::function<void(const std::optional<std::vector<PacketTemplateRow>>&)> listener);
  [[nodiscard]] Subscription subscribeFlowPersonas(
      std::function<void(const std::optional<std::vector<FlowPersonaRow>>&)> listener);
  [[nodiscard]] Subscription subscribeScenarioPolicies(
      std::function<void(const std::optional<std::vector<ScenarioPolicyRow>>&)> listener);

  // --- the held switch ---
  bool killSwitchHeld() const { return killSwitchEngaged_; }
  bool killSwitchReleaseAllowed() const { return killSwitchReleaseAllowed_; }
  void setKillSwitchReleaseAllowed(bool allowed) { killSwitchReleaseAllowed_ = allowed; }
  // A cleared switch whose signed release only a newer core can apply; the banner reads it.
  bool remoteClearBlocked() const { return remoteClearBlocked_; }
  void setRemoteClearBlocked(bool blocked);
  const std::optional<std::string>& lastClearError() const { return lastClearError_; }
  void setLastClearError(std::optional<std::string> error) { lastClearError_ = std::move(error); }

  // The held switch's id, sequence and scope, when the policy names all three.
  std::optional<KillSwitchRef> engagedKillSwitchRef() const;
  // Holds the switch of an engaged journaled "kill_switch" envelope; other envelopes are ignored.
  void applyJournaledKillSwitch(const BundleEnvelope& envelope);
  void allowReleaseIfCurrent(const std::string& switchId, std::int64_t sequence);
  // Releases the held switch when it is the given one; another stays held.
  void forceReleaseKillSwitch(const std::string& switchId, std::int64_t sequence);
  // The core's ownership-checked clear; the status read after it releases a cleared switch.
  std::int64_t clearRemoteKillSwitch(const std::string& switchId, std::int64_t sequence);
  // Once: the banner is told again that the held switch needs a newer core to clear.
  void markRemoteClearBlocked();
  // A new auth scope no longer holds the old scope's switch.
  void releaseForScopeChange();
  // Sends the stored identity to the core again (a fresh core has none).
  std::int64_t reapplyClientIdentity() { return updateClientIdentity(std::nullopt, std::nullopt, std::nullopt); }
  const std::optional<std::string>& nodeId() const { return identity_.nodeId; }

  // --- hooks and poll ---
  void setDisconnectHandler(DisconnectHandler handler) { disconnectHandler_ = std::move(handler); }
  void setSessionKeyProvider(SessionKeyProvider provider) { sessionKeyProvider_ = std::move(provider); }
  void setConnectRecoveryInProgress(bool inProgress) { connectRecoveryInProgress_ = inProgress; }
  bool connectRecoveryInProgress() const { return connectRecoveryInProgress_; }
  // Absent predicate: every tick polls.
  void setPollPredicate(PollPredicate predicate) { pollPredicate_ = std::move(predicate); }
  void startPeriodicPoll();
  void pollTick();
  std::int64_t pollTicks() const { return pollTicks_; }
  std::int64_t skippedPollTicks() const { return skippedPollTicks_; }

  // --- core operations ---
  // The core's code (0 or more on success), -2 without the bundle group, -1 without a library
  // path. loadMany throws BundleException over the 5 MiB cap.
  QCoro::Task<std::int64_t> loadMany(std::string envelopesJson);
  QCoro::Task<std::int64_t> activate(std::string bundleId);
  QCoro::Task<void> ensureSessionKey();
  std::int64_t setSessionKey(const std::string& keyHex);
  QCoro::Task<bool> installRecoverySessionKey();
  // A given value is stored (the empty text clears its field); an absent one keeps the field.
  std::int64_t updateClientIdentity(const std::optional<std::string>& airportId,
                                    const std::optional<std::string>& authAccountHash,
                                    const std::optional<std::string>& userEmail,
                                    const std::optional<std::string>& nodeId = std::nullopt);
  // At sign-out: forgets the identity and tells the core; -2 when it lacks the bundle group.
  std::int64_t clearClientIdentity();
  const BundleClientIdentity& clientIdentity() const { return identity_; }

 private:
  QCoro::Task<std::int64_t> runCoreCall(const char* operation, std::string argument, bool isLoad);
  void scheduleDisconnect();

  BundleCoreCalls& core_;
  KillSwitchTransitions& transitions_;
  Clock& clock_;
  ObservableValue<BundleStatus> status_;
  // The core's status text behind status_, while status_ came from it.
  std::optional<std::string> appliedStatusText_;
  ObservableValue<KillSwitchEvent> events_;
  ObservableValue<std::optional<std::vector<ProtocolTemplateRow>>> protocolTemplates_;
  ObservableValue<std::optional<std::vector<PacketTemplateRow>>> packetTemplates_;
  ObservableValue<std::optional<std::vector<FlowPersonaRow>>> flowPersonas_;
  ObservableValue<std::optional<std::vector<ScenarioPolicyRow>>> scenarioPolicies_;
  bool rowsPublished_ = false;
  bool lastEngaged_ = false;
  bool killSwitchEngaged_ = false;
  bool killSwitchReleaseAllowed_ = false;
  bool remoteClearBlocked_ = false;
  std::optional<std::string> lastClearError_;
  DisconnectHandler disconnectHandler_;
  SessionKeyProvider sessionKeyProvider_;
  bool connectRecoveryInProgress_ = false;
  PollPredicate pollPredicate_;
  TimerHandle pollTimer_;
  bool pollStarted_ = false;
  std::int64_t pollTicks_ = 0;
  std::int64_t skippedPollTicks_ = 0;
  BundleClientIdentity identity_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kq
