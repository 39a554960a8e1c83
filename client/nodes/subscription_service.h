#pragma once
// The one source of the airport's proxy nodes. A request is served, in order, from an open back-off
// window (cached nodes or the remaining wait), the fresh caches (memory, then the sealed node
// snapshot), or the subscription source: the panel's "user.sub" content, or a subscription URL
// downloaded with ETag revalidation. The parse runs on a worker; nodes are kept in memory and in
// the snapshot. Concurrent callers share one request, and every result is fenced by the service
// generation, the login generation and the airport id: a result that outlived one of them ends in
// SubscriptionFetchSupersededException or UserDataSupersededException. UI thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/observable.h"
#include "client/foundation/async/random_jitter.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/panel_enums.h"
#include "client/nodes/subscription_backoff.h"
#include "client/nodes/subscription_body.h"
#include "client/nodes/subscription_cache.h"
#include "client/nodes/subscription_content.h"
#include "client/nodes/subscription_nodes.h"
#include "client/nodes/subscription_source.h"

namespace kq {

class ApiConfig;
class Clock;
class KeyManager;
class PreferencesStore;
class RhttpClient;
class SecureStorage;
class SessionDataCache;

struct SubscriptionServiceParts {
  Clock& clock;
  SessionDataCache& sessionCache;
  SecureStorage& secureStore;
  KeyManager& keys;
  ApiConfig& credentials;  // the panel cookie
  std::function<PreferencesStore&()> preferences;
  RhttpClient& http;
  AuthApi::SubscriptionQuery::Query querySubscription;  // the panel action "user.sub"
  std::function<std::string()> airportId;               // the airport in force, never empty
  std::optional<ClientBootstrapTransportMode> transportMode;
  // The hosts of the panel's own origins: only requests to them carry (and rotate) the cookie.
  std::function<std::vector<std::string>()> panelHosts;
  std::function<void()> refreshEntryPool = {};
  std::filesystem::path supportDir = {};  // where older versions kept "subscription.txt"
  RandomSource random = makeRandomSource();
  SubscriptionParseRunner parse = workerParseRunner();
  SubscriptionLog log = subscriptionAppLog;
};

class SubscriptionService : public SubscriptionNodes {
 public:
  static constexpr std::chrono::minutes kSnapshotFreshness{30};

  explicit SubscriptionService(SubscriptionServiceParts parts);
  SubscriptionService(const SubscriptionService&) = delete;
  SubscriptionService& operator=(const SubscriptionService&) = delete;
  // The process-wide service over the production parts, created on first use.
  static SubscriptionService& instance();

  // Forced: skips the fresh caches and the remembered source, and never joins a request that is
  // not forced; an open back-off window still holds.
  QCoro::Task<std::vector<ServerNode>> fetchNodes(bool force) override;
  // Cached nodes of any age with whether they expired; without any, the network's.
  QCoro::Task<FastLoadResult> fastLoad() override;
  // Never fails; moves the service generation and resets the back-off.
  QCoro::Task<void> clearCache(bool retainVersion, bool clearSnapshot) override;
  Subscription onVersionChanged(std::function<void()> listener) override;
  // The version the device heartbeat reports; a change evicts the caches' freshness.
  void noteSubscriptionVersion(const std::optional<std::string>& version);

  // Fresh only (unless `allowStale`): memory nodes, the snapshot, then the memory content. Never
  // fails.
  QCoro::Task<std::optional<std::vector<ServerNode>>> getCachedNodes(bool allowStale = false);
  QCoro::Task<SubscriptionIdentity> currentIdentity();
  // Ends when every snapshot write started so far has ended; a fetch does not wait for its own.
  QCoro::Task<void> snapshotWritesSettled();

  std::int64_t generation() const { return generation_; }
  const std::optional<std::string>& subscriptionVersion() const { return subscriptionVersion_; }
  const std::optional<std::string>& cacheAirportId() const { return cacheAirportId_; }
  const SubscriptionBackoff& backoff() const { return backoff_; }

 private:
  struct InFlight {
    SharedTask<std::vector<ServerNode>> task;
    bool force;
    std::int64_t generation;
    std::int64_t loginGeneration;
    std::string airportId;
    std::uint64_t id;
  };
  using UrlPair = std::pair<std::optional<std::string>, std::optional<std::string>>;  // URL, airport

  void log(const std::string& line) const;
  std::string currentAirportId() const;
  // The fences: the login generation, the airport, and all three.
  void expectGeneration(std::int64_t loginGeneration) const;
  void expectCurrentAirport(const std::string& airportId) const;
  void expectServiceGeneration(std::int64_t generation) const;
  void ensureCurrent(std::int64_t generation, std::int64_t loginGeneration, const std::string& airportId) const;

  QCoro::Task<std::vector<ServerNode>> fetchNodesUncoalesced(std::int64_t loginGeneration, std::string airportId,
                                                             bool force, std::int64_t generation);
  QCoro::Task<std::vector<ServerNode>> fetchFromSource(std::int64_t loginGeneration, std::string airportId, bool force,
                                                       std::int64_t generation);
  QCoro::Task<std::vector<ServerNode>> fetchDownloaded(std::string source, std::int64_t loginGeneration,
                                                       std::string airportId, std::int64_t generation,
                                                       std::optional<std::string> versionAtStart);
  QCoro::Task<std::vector<ServerNode>> parseCarried(std::string source, std::int64_t loginGeneration,
                                                    std::string airportId, std::int64_t generation);
  QCoro::Task<std::vector<ServerNode>> serveFromBackoffWindow(std::int64_t loginGeneration, std::string airportId,
                                                              std::int64_t generation);
  // Cached nodes of any age when there are some, fenced.
  QCoro::Task<std::optional<std::vector<ServerNode>>> anyCachedNodes(std::int64_t generation,
                                                                     std::int64_t loginGeneration,
                                                                     std::string airportId);

  // Memory and snapshot.
  void cacheInMemory(const std::string& content, const std::optional<std::string>& etag, std::int64_t generation,
                     const std::string& key);
  QCoro::Task<void> persistSnapshot(std::string airportId, std::int64_t generation, std::string content,
                                    std::int64_t loginGeneration, std::vector<ServerNode> nodes);
  // Queues persistSnapshot behind the writes already started, without waiting; a failure is logged.
  void startSnapshotWrite(std::string airportId, std::int64_t generation, std::string content,
                          std::int64_t loginGeneration, std::vector<ServerNode> nodes);
  QCoro::Task<void> writeSnapshotAfter(SharedTask<void> previous, std::string airportId,
                                       std::int64_t generation, std::string content, std::int64_t loginGeneration,
                                       std::vector<ServerNode> nodes);
  QCoro::Task<std::optional<std::vector<ServerNode>>> loadSnapshot(std::string airportId, bool allowStale,
                                                                   std::int64_t loginGeneration);
  QCoro::Task<std::optional<std::vector<ServerNode>>> readSnapshot(std::string airportId, bool allowStale,
                                                                   std::int64_t loginGeneration,
                                                                   std::int64_t generation);
  QCoro::Task<void> deleteSnapshot(std::int64_t loginGeneration, std::optional<std::string> expected);
  void forgetSnapshotAttempt();

  // The stored URL pair in the preferences.
  PreferencesStore& preferencesHandle();
  UrlPair readStoredUrlPair();
  void writeStoredUrlPair(const UrlPair& pair);
  QCoro::Task<void> clearStoredUrlPair(std::int64_t loginGeneration);
  QCoro::Task<void> storeUrlPair(std::int64_t loginGeneration, UrlPair pair);

  // Sources and download.
  QCoro::Task<std::string> resolveSubscriptionUrl(std::int64_t loginGeneration, bool force, std::int64_t generation);
  // The stored URL for this airport, when there is a usable one; clears an unsafe or foreign one.
  QCoro::Task<std::optional<std::string>> storedSubscriptionUrl(std::int64_t loginGeneration, std::string airportId,
                                                                std::int64_t generation);
  QCoro::Task<void> persistSubscriptionUrl(std::string source, std::string airportId, std::int64_t loginGeneration);
  QCoro::Task<SubscriptionDownload> downloadDirect(std::string url, std::int64_t loginGeneration,
                                                   std::optional<std::string> etag);
  QCoro::Task<SubscriptionDownload> sendDownload(std::string url, std::int64_t loginGeneration,
                                                 std::optional<std::string> etag);
  QCoro::Task<void> persistRotatedCookie(std::string cookie, std::int64_t loginGeneration);
  bool isPanelHost(const std::string& url) const;

  SubscriptionServiceParts parts_;
  AuthApi::SubscriptionQuery userApi_;
  PreferencesStore* preferences_ = nullptr;
  std::optional<std::string> cacheAirportId_;
  std::int64_t generation_ = 0;
  bool cacheStale_ = false;
  std::optional<std::int64_t> snapshotTriedGeneration_;
  std::optional<std::string> snapshotTriedAirport_;
  std::optional<std::string> subscriptionVersion_;
  SubscriptionBackoff backoff_;
  std::optional<InFlight> inFlight_;
  SharedTask<void> snapshotWrite_;  // the last one started, or one that has ended
  std::uint64_t lastRequestId_ = 0;
  ObservableValue<std::uint64_t> versionChanges_;
};

}  // namespace kq
