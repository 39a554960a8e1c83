#pragma once
// The user's personal subscriptions, whose nodes serve only as the exit of the two-hop chain. The
// list of sources is sealed in the secure store; parsed nodes live in memory only, per source.
// Entries the store set aside in backups are merged back unless a removal note says the user
// deleted them. The chain-proxy intent flag and the chosen exit live here too; the state changes
// of the chain and the start-up merge-restore run one after another on the service's step queue.
// UI thread only.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/async/single_flight.h"
#include "client/nodes/chain_exit.h"
#include "client/nodes/model/server_node.h"
#include "client/nodes/user_subscription_source.h"
#include "client/secure_storage/backup_record.h"

namespace kq {

class RhttpClient;
class SecureStorage;

enum class ChainFlag { absent, unreadable, on, off };

class UserSubscriptionService {
 public:
  static constexpr const char* kStorageKey = "user_subscriptions";
  static constexpr const char* kChainFlagKey = "chain_proxy_enabled";
  static constexpr const char* kUserAgent = "ClashForWindows/0.20.39";
  // UTF-16 units; a longer stored text is discarded before decoding.
  static constexpr std::size_t kMaxStoredUnits = 20'971'520;
  static constexpr std::chrono::milliseconds kStoreWait{60'000};

  UserSubscriptionService(SecureStorage& store, RhttpClient& http, Clock& clock = Clock::system());
  UserSubscriptionService(const UserSubscriptionService&) = delete;
  UserSubscriptionService& operator=(const UserSubscriptionService&) = delete;
  static UserSubscriptionService& instance();

  // Never fails: what cannot be read is skipped (whole or entry by entry) with a log line.
  static std::vector<UserSubscriptionSource> decodeStored(const std::optional<std::string>& text);

  // Loads once; callers during a load join it; a failed load is tried again by the next call.
  QCoro::Task<void> ensureLoaded();
  // ensureLoaded, then "subscription list not loaded" when still not loaded.
  QCoro::Task<void> requireLoaded();
  // The deferred start-up load: waits (60 s at a time) while the store is locked or its adoption
  // deferred, and tries again until it loads or fails otherwise.
  QCoro::Task<void> loadAfterUnlock();
  QCoro::Task<void> runBackgroundMergeRestore();

  bool loaded() const { return loaded_; }
  std::vector<UserSubscriptionSource> sources() const { return sources_; }
  // Each fetched node with its source, sources in list order.
  std::vector<std::pair<ServerNode, UserSubscriptionSource>> personalExitCandidates() const;

  // Downloads (or parses pasted links), records the nodes and counters on the source with that id,
  // saves. An empty download records nothing; a status other than 2xx is a failure.
  QCoro::Task<std::vector<ServerNode>> fetchAndParse(UserSubscriptionSource source);
  // Every source in turn; a failing one contributes the nodes it still holds.
  QCoro::Task<std::vector<ServerNode>> refreshAll();
  QCoro::Task<void> addSource(UserSubscriptionSource source);
  // Notes the removal in the store (so a backup never brings it back), then drops it and saves.
  QCoro::Task<void> removeSource(std::string id);
  QCoro::Task<void> save();
  QCoro::Task<void> restoreFromBackup();

  // Runs the step after every step enqueued before it, whatever their outcome; the caller gets the
  // step's own result or error.
  template <typename F>
  auto enqueue(F step) {
    return queue_.enqueue(std::move(step));
  }

  // Chain proxy.
  QCoro::Task<ChainFlag> readChainFlag();
  QCoro::Task<void> writeChainFlag(bool enabled);
  QCoro::Task<void> requireChainState();
  // The exit for a connection, none when chaining is off; ChainProxyError otherwise.
  QCoro::Task<std::optional<ServerNode>> chainExitStatus(OutboundChainCapability capability);
  bool chainExitIsHostOwned() const;
  static std::optional<ServerNode> findExitNode(const UserSubscriptionSource& source,
                                                const std::vector<ServerNode>& nodes);
  // Steps for the queue.
  QCoro::Task<void> disableChain();
  QCoro::Task<void> selectChainExit(UserSubscriptionSource source, ServerNode node);
  bool chainEnabled() const { return chainEnabled_; }
  bool chainIntentUnverified() const { return chainIntentUnverified_; }

 private:
  QCoro::Task<void> load();
  QCoro::Task<void> deriveChainState();
  QCoro::Task<void> persist();
  QCoro::Task<void> retryPendingConsumes();
  QCoro::Task<void> waitWhileStorageLocked();
  // The body of a 2xx answer to a GET with the subscription user agent.
  QCoro::Task<std::string> download(std::string url);
  UserSubscriptionSource* findSource(const std::string& id);

  SecureStorage& store_;
  RhttpClient& http_;
  Clock& clock_;
  std::vector<UserSubscriptionSource> sources_;
  std::map<std::string, std::vector<ServerNode>> nodesBySource_;
  bool loaded_ = false;
  bool chainEnabled_ = false;
  bool chainIntentUnverified_ = false;
  SingleFlightTask<void> loadFlight_;
  std::vector<RestorableBackup> pendingConsumes_;
  SerialQueue queue_;
};

}  // namespace kq
