/*
 * Keeps the device session, a generation number plus a bound user, and derives the device's id and
 * display name. Operations that wait remember the generation and compare it afterwards, so binding
 * another user, a kick or a sign-out makes them stale by raising it. Session changes happen in
 * memory first, and the store is then brought in line with the bound user. The process-wide
 * instance gets its links to higher services lazily, on first use.
 */
#include "client/device/device_manager.h"

#include <regex>
#include <utility>

#include "client/device/identity/device_identity_platform.h"
#include "client/device/device_fingerprint.h"
#include "client/device/device_id_reconcile.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/panel/action_client.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

const std::string& emptyTextHash() {
  static const std::string hash = sha256Hex("");
  return hash;
}

bool usableName(const std::optional<std::string>& name) { return name && !name->empty() && *name != "localhost"; }

}  // namespace

// Joins up to two parts with a blank. "Windows 11 Pro" and computer name "DESK" give "Windows 11
// DESK", since the pattern keeps just the word and its number; a product name without that pattern
// is used whole. The host name stands in when the computer name is missing or empty.
std::string deviceDisplayName(const std::optional<std::string>& productName,
                              const std::optional<std::string>& computerName,
                              const std::optional<std::string>& hostName, const std::string& platformWord) {
  std::vector<std::string> parts;
  if (productName && !productName->empty()) {
    static const std::regex release(R"((Windows\s+\d+))");
    std::smatch match;
    parts.push_back(std::regex_search(*productName, match, release) ? match.str(1) : *productName);
  }
  if (computerName && !computerName->empty()) {
    parts.push_back(*computerName);
  } else if (usableName(hostName)) {
    parts.push_back(*hostName);
  }
  if (parts.empty()) return usableName(hostName) ? platformWord + " " + *hostName : platformWord;
  std::string name = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) name += " " + parts[i];
  return name;
}

DeviceManager::DeviceManager(SecureStorage& store, KeyManager& keys, ClientBootstrapTransportMode mode, Clock& clock,
                             DeviceFingerprint* fingerprint, const DeviceIdentityPlatform* platform)
    : store_(store),
      keys_(keys),
      mode_(mode),
      clock_(clock),
      fingerprint_(fingerprint),
      platform_(platform),
      jitter_(makeRandomSource()),
      reconcile_(std::make_unique<DeviceIdReconcile>(store, store.status(), clock,
                                                     [this](std::string id, IdentitySlotStates slots) {
                                                       return settleWithBundle(std::move(id), slots);
                                                     })) {}

DeviceManager::~DeviceManager() {
  // Registrations waiting to retry end now, while the manager they resume into is still whole.
  ++generation_;
  endRetryWaits();
}

namespace {

// A function-local static is built on first call, so the links can be set from other static
// initialization without depending on its order.
std::function<DeviceManagerLinks()>& productionLinks() {
  static std::function<DeviceManagerLinks()> links;
  return links;
}

std::function<DeviceIdLinks()>& productionIdLinks() {
  static std::function<DeviceIdLinks()> links;
  return links;
}

}  // namespace

DeviceManager& DeviceManager::instance() {
  // Allocated and not deleted, so the manager outlives other statics that may still use it while
  // the process exits.
  static auto* manager = [] {
    auto* made =
        new DeviceManager(SecureStorage::instance(), KeyManager::instance(), ClientBootstrapTransportMode::v3Required);
    // Resolved on first use: the services it reaches may themselves ask for this manager.
    made->linkSource_ = [] { return productionLinks() ? productionLinks()() : DeviceManagerLinks{}; };
    made->idLinkSource_ = [] { return productionIdLinks() ? productionIdLinks()() : DeviceIdLinks{}; };
    return made;
  }();
  return *manager;
}

void DeviceManager::setProductionLinks(std::function<DeviceManagerLinks()> links) { productionLinks() = std::move(links); }

void DeviceManager::setProductionIdLinks(std::function<DeviceIdLinks()> links) {
  productionIdLinks() = std::move(links);
}

const DeviceManagerLinks& DeviceManager::links() const {
  // The source is emptied before it runs. If making the links asks for them again, that inner call
  // sees no source and gets the still empty links instead of recursing.
  if (linkSource_) links_ = std::exchange(linkSource_, nullptr)();
  return links_;
}

const DeviceIdLinks& DeviceManager::idLinks() const {
  if (idLinkSource_) idLinks_ = std::exchange(idLinkSource_, nullptr)();
  return idLinks_;
}

ActionClient& DeviceManager::actions() const {
  if (!links().actions) throw StateError("The device actions are not available");
  return *links().actions;
}

DeviceFingerprint& DeviceManager::fingerprint() const {
  return fingerprint_ ? *fingerprint_ : DeviceFingerprint::instance();
}

// --- device id ---

QCoro::Task<std::pair<std::string, bool>> DeviceManager::deriveDeviceId() {
  std::string uuid = trimmed(store_.machineIdentityInputs(true).udid.value_or(""));
  if (!uuid.empty() && isPlaceholderHardwareUuid(uuid)) {
    appLog("[DeviceManager] Ignoring placeholder hardware UUID for device id");
    uuid.clear();
  }
  // Without a usable firmware UUID the id is random, unless the key source is "legacy_waived"; in
  // that case the machine id may carry the id alone.
  if (uuid.empty() && store_.keySource() != "legacy_waived") co_return std::pair{newUuidV4(), true};

  DeviceFingerprint& fp = fingerprint();
  std::string machine;
  try {
    machine = (co_await withTimeout(fp.hashedMachineId(), kMachineIdWait, clock_)).value_or("");
  } catch (const std::exception&) {
    machine.clear();  // a timeout or a failure: the other half decides
  }
  if (uuid.empty() && !machine.empty()) {
    // Without a firmware UUID a hash of nothing is no material: ask once more for a present id.
    if (machine == emptyTextHash()) {
      machine.clear();
    } else {
      try {
        auto present = co_await withTimeout(fp.hashedMachineIdIfPresent(), kMachineIdWait, clock_);
        // An absent id, or one that hashes to the empty text's hash, leaves machine empty, and the
        // id below becomes random.
        machine = present && *present != emptyTextHash() ? *present : "";
      } catch (const std::exception&) {
        // the given hash stands
      }
    }
  }
  if (!uuid.empty() || !machine.empty()) {
    // The first 32 of the 64 hex digits are kept. Either half may be empty: UUID "u1" with no
    // machine id hashes "u1:", which differs from the id the same computer gets when both halves
    // are present.
    const std::string id = sha256Hex(uuid + ":" + machine).substr(0, 32);
    if (!fp.isKnownPlaceholderHardwareId(id)) co_return std::pair{id, false};
    appLog("[DeviceManager] Derived a collided device id; using a random one");
  }
  co_return std::pair{newUuidV4(), true};
}

QCoro::Task<std::string> DeviceManager::settleDeviceId() {
  const std::optional<std::string> before = deviceId_;
  std::string id = co_await getDeviceId();
  // An empty optional differs from every id, so the owner is also read when no id was held before.
  if (before != id && mode_ != ClientBootstrapTransportMode::legacy) owner_ = co_await keys_.accountOwner();
  co_return id;
}

QCoro::Task<std::string> DeviceManager::getDeviceName() {
  const std::string word = "Linux PC";
  std::optional<std::string> host;
  try {
    const std::unique_ptr<DeviceIdentityPlatform> native = platform_ ? nullptr : DeviceIdentityPlatform::createNative();
    const DeviceIdentityPlatform& platform = platform_ ? *platform_ : *native;
    // Read first, so that a failure in the product or computer name still leaves the host name for
    // the fallback.
    host = platform.hostName();
    co_return deviceDisplayName(platform.productName(), platform.computerName(), host, word);
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] Failed to get device name: ") + e.what());
  }
  co_return deviceDisplayName(std::nullopt, std::nullopt, host, word);
}

// --- device session ---

void DeviceManager::stopHeartbeat() { heartbeatTimer_.cancel(); }

bool DeviceManager::isCurrentSession(std::int64_t generation, const std::optional<std::string>& userId) const {
  return generation == generation_ && userId == userId_;
}

// Binding the same user again keeps the generation, so its running operations stay valid. With
// "u1" bound at generation 4, "u1" answers 4 and "u2" answers 5.
std::int64_t DeviceManager::bindSession(const std::string& userId) {
  if (userId_ == userId) return generation_;
  stopHeartbeat();
  ++generation_;
  registered_ = false;
  limitBlocked_ = false;
  userId_ = userId;
  // Comes after the new user and generation are in place, so a registration resumed here meets the
  // new session.
  endRetryWaits();
  return generation_;
}

void DeviceManager::adoptMigratedId(const std::string& newDeviceId) {
  // Ends the old session through the switch to an empty user; no user at all also counts as
  // different from the empty text, so the generation rises then too.
  bindSession("");
  userId_.reset();
  deviceId_ = newDeviceId;
}

void DeviceManager::endSession() {
  stopHeartbeat();
  ++generation_;
  registered_ = false;
  limitBlocked_ = false;
  userId_.reset();
  endRetryWaits();
}

void DeviceManager::processKick(const std::string& message) {
  appLog("[DeviceManager] Processing device kick: stopping heartbeat, clearing state");
  // Clears the state in memory before the callback runs, so the callback already sees an unbound,
  // unregistered device. The store cleanup goes on detached, as this function cannot wait.
  endSession();
  spawnDetached(clearKickedUserId(), "device kick: user id");
  spawnDetached(clearRegistrationMarker(), "device kick: registration marker");
  try {
    if (kicked_) kicked_(message);
    appLog("[DeviceManager] Device kicked callback executed successfully");
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] ! Device kicked callback error: ") + e.what());
  }
}

// Unlike a kick, this keeps the user and the generation. The blocked flag is what lets
// removeDevice register this device again once a place is free.
void DeviceManager::onDeviceLimit(const std::string& message) {
  stopHeartbeat();
  registered_ = false;
  limitBlocked_ = true;
  try {
    if (deviceLimit_) deviceLimit_(message);
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] ! Device-limit callback error: ") + e.what());
  }
}

QCoro::Task<void> DeviceManager::clearKickedUserId() {
  try {
    co_await persistUserId();
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] Failed to clear kicked user id: ") + e.what());
  }
}

QCoro::Task<void> DeviceManager::clearRegistrationMarker() {
  try {
    co_await store_.remove("device_registered_at");
  } catch (const std::exception& e) {
    appLog(std::string("[DeviceManager] Failed to clear registration marker: ") + e.what());
  }
}

QCoro::Task<void> DeviceManager::resetForSignOut() {
  // Must come first: persistUserId removes "user_id" because no user is bound any more.
  endSession();
  co_await persistUserId();
  co_await store_.remove("device_registered_at");
}

void DeviceManager::resetSessionState() {
  stopHeartbeat();
  ++generation_;
  registered_ = false;
  limitBlocked_ = false;
  endRetryWaits();
}

QCoro::Task<void> DeviceManager::resetRegistration() {
  resetSessionState();
  co_await store_.remove("device_registered_at");
}

// Writes a snapshot and repeats if the session changed during the write. If "u1" is being written
// while "u2" gets bound, a second pass writes "u2", so the store ends with the latest user.
QCoro::Task<void> DeviceManager::persistUserId() {
  for (;;) {
    const std::int64_t generation = generation_;
    const std::optional<std::string> userId = userId_;
    if (userId) {
      co_await store_.write("user_id", *userId);
    } else {
      co_await store_.remove("user_id");
    }
    if (generation == generation_ && userId == userId_) co_return;
  }
}

QCoro::Task<bool> DeviceManager::adoptUserIdIfCurrent(std::string userId, std::function<bool()> guard) {
  if (!guard()) co_return false;
  const std::int64_t bound = bindSession(userId);
  std::exception_ptr failure;
  try {
    co_await persistUserId();
  } catch (...) {
    // Held back until the guard is asked again: if the guard no longer holds, the binding is
    // undone and the answer is false, without this error.
    failure = std::current_exception();
  }
  if (guard()) {
    if (failure) std::rethrow_exception(failure);
    co_return true;
  }
  // Undoes the binding only while it is still the current one; an account bound meanwhile is left
  // alone.
  if (isCurrentSession(bound, userId)) {
    endSession();
    co_await persistUserId();
  }
  co_return false;
}

QCoro::Task<bool> DeviceManager::revokeProvisionalUserId(std::string userId) {
  // Another account may be bound by now, and its session and stored values must stay.
  if (userId_ != userId) co_return false;
  endSession();
  co_await persistUserId();
  co_await store_.remove("device_registered_at");
  co_return true;
}

}  // namespace kq
