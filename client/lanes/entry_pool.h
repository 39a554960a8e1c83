#pragma once
// The process-wide entry pool: per data scope the airport's entry pools (the relays nodes are
// dialled through), their snapshot and its cache, the rotation of every pool's current entry, the
// probe reports, the refresh triggers and the network hint. It takes what it needs of the panel,
// the session and the secure store as EntryPoolParts, filled by the lanes wiring; until then the
// pool has no scope and does nothing. UI thread only; every asynchronous result is fenced by the
// scope, network and refresh generations.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/async/shared_task.h"
#include "client/lanes/entry_network.h"
#include "client/lanes/entry_pool_pager.h"
#include "client/lanes/entry_pool_signals.h"
#include "client/lanes/entry_pool_snapshot.h"
#include "client/lanes/entry_rotation.h"
#include "client/lanes/lane_capability.h"
#include "client/lanes/lane_rules_digest.h"
#include "client/lanes/liveness_outcomes.h"
#include "client/nodes/model/server_node.h"

namespace kq {

class EntryLanes;

struct EntryPoolParts {
  Clock* clock = nullptr;  // none: Clock::system()
  // The runtime airport id; empty: the built-in default airport.
  std::function<std::string()> airportId;
  // The signed-in account, else the user info cached within 300 s; none when unknown.
  std::function<std::optional<std::string>()> accountId;
  std::function<int()> loginGeneration;
  // provider_api_selection of the current airport configuration; none when it has none.
  std::function<std::optional<nlohmann::ordered_json>()> providerSelection;
  std::function<bool(const std::string& action)> allowsV3Mutation;
  // The panel's encrypted query: the answer's data object.
  std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)> query;
  // The secure store: none when nothing is stored.
  std::function<QCoro::Task<std::optional<std::string>>(std::string key)> readSecure;
  std::function<QCoro::Task<void>(std::string key, std::string value)> writeSecure;
  std::function<QCoro::Task<void>(std::string key)> deleteSecure;
  std::function<void(const std::string& tag, const std::string& text)> appendErrorJournal;
  EntryLanes* lanes = nullptr;  // none: EntryLanes::instance()
  // The fresh-egress liveness probe of a node through the core (the latency test's).
  std::function<QCoro::Task<LivenessProbeOutcome>(ServerNode node)> probeLiveness;
  std::optional<LaneCapabilityDeclaration> capabilities = laneCapabilityDeclaration();
};

struct EntryProbeSample {
  std::string host;
  std::string poolId;
  std::string addr;
  int port = 0;
  bool success = false;
  std::optional<std::int64_t> rttMs;
  std::optional<std::string> errorCode;
  std::optional<nlohmann::ordered_json> diagnostic;
  bool selected = true;
  std::int64_t sampledAt = 0;
  nlohmann::ordered_json toJson() const;
};

// What a lanes pool's failback probe chose: the member each lane moves back to, and the first one.
struct LaneFailbackResult {
  EntryAddress first;
  std::map<EntryLaneKind, EntryAddress> lanes;
};

struct EntryEngagement {
  std::string endpoint;
  std::chrono::system_clock::time_point since;
  bool reported = false;
};

struct EntryNetworkHint {
  std::string hintKey;
  bool operator==(const EntryNetworkHint&) const = default;
};

struct EntryFailureDiagnosis {
  std::string stage;
  std::string reason;
  std::string scope;  // "local", "path" or "unknown"
};

// One reported connect attempt through an entry.
struct EntryAttemptReport {
  EntryAttemptReport(ServerNode attempted, std::string attemptCode) : node(std::move(attempted)), code(std::move(attemptCode)) {}
  ServerNode node;
  std::optional<ServerNode> dialledNode;
  std::string code;
  std::optional<std::string> coreVersion;
  std::optional<std::string> mode;
  std::optional<std::int64_t> elapsedMs;
  std::optional<std::string> attemptId;
  std::optional<std::string> probeStage;
  std::optional<std::string> probeReason;
  bool hasProbeResult = false;
  // "connect_failed": the connection service's classification of the failure text.
  std::optional<EntryFailureDiagnosis> connectFailure;
};

class EntryPool {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr const char* kSnapshotKey = "entry_pool_snapshot";
  static constexpr const char* kDismissalsKey = "entry_pool_network_hint_dismissals";
  static constexpr std::size_t kMaxRecordBytes = 33558528;
  static constexpr std::size_t kMaxSamples = 64;
  static constexpr std::chrono::seconds kPeriodicRefresh{600};
  static constexpr std::chrono::milliseconds kNetworkChangeDebounce{500};
  static constexpr std::chrono::seconds kRecheckBudget{15};
  static constexpr std::chrono::seconds kPreflightBudget{3};
  static constexpr std::chrono::seconds kEngagementAge{600};

  explicit EntryPool(EntryPoolParts parts = {});
  virtual ~EntryPool();
  EntryPool(const EntryPool&) = delete;
  EntryPool& operator=(const EntryPool&) = delete;

  static EntryPool& instance();
  // The lanes wiring: the production collaborators.
  void install(EntryPoolParts parts);

  // What the shell, the sign-in gate and the connection service drive.
  virtual QCoro::Task<void> startUp();
  virtual void onForeground();
  virtual void onBackground();
  virtual void onNetworkChange();
  virtual void setTunnelActive(bool active);
  // True when the pool was confirmed current for this network within 3 s.
  virtual QCoro::Task<bool> connectPreflight(bool tunnelActive);
  virtual QCoro::Task<void> clearOnLogout();

  // Scope and fences.
  void syncScope();
  bool isAuthenticatedReadAllowed(const std::optional<std::string>& action = std::nullopt) const;
  bool isScopeCurrent(int scopeGeneration, const std::optional<std::string>& scopeKey);
  bool isRunCurrent(int scopeGeneration, int networkGeneration, int refreshGeneration,
                    const std::optional<std::string>& scopeKey);
  std::optional<std::string> currentDataScopeKey() const;
  QCoro::Task<void> enqueueCacheOperation(std::function<QCoro::Task<void>()> operation);
  void reset();

  // Snapshot and cache.
  QCoro::Task<void> ensureLoaded();
  std::string liveSnapshotVersion();
  SharedEntryPoolSnapshot currentSnapshot(std::optional<Time> time = std::nullopt);
  QCoro::Task<void> persistSnapshot(SharedEntryPoolSnapshot snapshot, int scopeGeneration, int networkGeneration,
                                    int refreshGeneration, std::optional<std::string> scopeKey);

  // Refreshes and rechecks.
  QCoro::Task<bool> refresh(std::string reason);
  // A refresh nobody awaits (triggers, the subscription fetch).
  void spawnRefresh(std::string reason);
  QCoro::Task<EntryNetworkRecheckResult> recheckNetwork(bool userInitiated, std::optional<bool> tunnelActive = std::nullopt);
  QCoro::Task<EntryNetworkRecheckResult> recheckNetworkEntry() { return recheckNetwork(true); }
  void onVersionSignal(const std::string& version);
  EntryNetworkContext newNetworkContext(bool recheck, std::optional<bool> tunnelActive = std::nullopt);
  static std::string newRequestId(Time now);

  // Probe samples.
  void appendSample(EntryProbeSample sample);
  const std::vector<EntryProbeSample>& probeSamples() const { return probeSamples_; }
  QCoro::Task<void> flushProbeReports();
  bool mayReportProbes() const;

  // Adoption and entry choice.
  void adoptSnapshot(const EntryPoolSnapshot& snapshot);
  void applyReprobe(bool reprobe);
  std::optional<LaneMemberSplit> laneMembersOf(const EntryPoolSnapshot& snapshot, const std::string& poolId,
                                               bool recordReason = true);
  std::optional<LaneMemberSplit> currentLaneMembers(const std::string& poolId);
  bool hasLaneSplit(const std::string& poolId);
  EntryRotation::PoolMap rotationPoolMap(const EntryPoolSnapshot& snapshot);
  void withdrawPoolKeys(const std::string& poolId);
  void withdrawAllPoolKeys();
  std::optional<std::string> endpointFor(const ServerNode& node);
  std::optional<std::string> originKeyFor(const ServerNode& node);
  std::optional<EntryAddress> entryForNodeAddress(const std::string& poolKey, const ServerNode& node, int originPort);
  std::optional<EntryAddress> entryInUse(const std::string& poolId, const ServerNode& node,
                                         const std::optional<ServerNode>& dialled = std::nullopt);
  // The node rewritten onto its pool's current entry; the node itself outside every pool.
  ServerNode resolveEntryForNode(const ServerNode& node);
  std::optional<EntryAddress> memberForNode(const ServerNode& node);
  // Outside a session (latency tests): the pool's active entry for the node, and the entry of its
  // dedicated lane when the pool splits and both lanes have a member left. Neither moves the rotation.
  std::optional<EntryAddress> activeEntryForNode(const ServerNode& node);
  std::optional<EntryAddress> dedicatedEntryForNode(const ServerNode& node);
  void recordEngagement(const std::string& poolKey, const EntryAddress& member, const ServerNode& node);
  bool isDegraded(const std::string& poolKey) { return rotation_.isDegraded(poolKey); }

  // Attempts, engagements and lane pins.
  std::optional<EntryAddress> recordAttempt(const EntryAttemptReport& attempt);
  // One probe of the node as the failback prober takes it; inconclusive without a prober.
  QCoro::Task<LivenessProbeOutcome> probeNodeGeneral(ServerNode node);
  // One failback probe of a member (the node with the member as its entry); never throws, a throw
  // is inconclusive.
  QCoro::Task<LivenessProbeOutcome> probeMember(ServerNode memberNode);
  // After a good liveness probe of the session of `node`: when its plain pool's failback probe is
  // due, the members that outrank the current one are probed; the member the pool's selection
  // rule now moves to, or none. A lanes pool answers none (its lanes fail back in place).
  QCoro::Task<std::optional<EntryAddress>> probeFailback(ServerNode node);
  // After a good liveness probe of a lane split session of `node`: each lane whose failback probe
  // is due (and that has no member pending) has its higher-priority members probed; the member each
  // lane's selection rule moves back to, or none. `excluded` members are never chosen. One probe per
  // pool at a time; a scope change drops the result.
  QCoro::Task<std::optional<LaneFailbackResult>> probeLaneFailback(ServerNode node, std::set<std::string> excluded,
                                                                   std::set<EntryLaneKind> pending);
  void clearEngagementIfSame(const std::string& poolKey, const EntryAddress& entry, int originPort);
  void markLaneFailed(const std::string& poolId, const EntryAddress& entry, Time time, int originPort);
  void notePublicLaneEngaged(const ServerNode& node, const ServerNode& publicLaneNode);
  // A good liveness probe (or traffic that excused a failed one) of the session of `node` dialled
  // through `entryNode`: ten minutes on the pool's pinned member write one success sample.
  void noteEngagedUse(const ServerNode& node, const ServerNode& entryNode);
  bool pinLaneEntries(const ServerNode& sessionNode, const ServerNode& dedicatedNode, const ServerNode& publicNode);
  void pinLaneEntryOfNode(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind kind);
  std::optional<EntryAddress> laneEntryOf(const std::string& poolId, EntryLaneKind kind) {
    return rotation_.activeEntry(poolId + "#" + std::string(enumName(kind)));
  }
  std::set<std::string> recentlyFailedKeys(const std::string& poolKey) { return rotation_.recentlyFailedKeys(poolKey, now()); }
  bool isLaneSplitPool(const std::string& poolId) const { return laneSplitPools_.contains(poolId); }
  const std::set<std::string>& laneSplitPools() const { return laneSplitPools_; }
  // The lane member `laneNode` dials, failed in the pool, the pool's lane and engagement; none when
  // `laneNode` is not a member of the lane of the node's current split.
  std::optional<EntryAddress> failLaneEntry(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind kind);
  // The lane of the node's pinned split has nothing left to move to: `laneNode`'s member is the
  // lane's current one and every other usable member failed recently.
  bool laneMembersExhausted(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind kind);

  // The network hint and its dismissals.
  QCoro::Task<void> dismissNetworkHint();
  QCoro::Task<void> restoreHintDismissals(int scopeGeneration, std::optional<std::string> scopeKey);
  ObservableValue<std::optional<EntryNetworkHint>>& hint() { return hint_; }
  ObservableValue<std::optional<EntryNetworkRecheckResult>>& recheckResult() { return recheckResult_; }
  ObservableValue<bool>& rechecking() { return rechecking_; }

  ObservableValue<EntryLanesPlan>& lanePlans() { return lanePlans_; }
  const std::unordered_map<std::string, EntryEngagement>& engagements() const { return engagements_; }
  EntryRotation& rotation() { return rotation_; }
  SharedEntryPoolSnapshot heldSnapshot() const { return snapshot_; }
  int scopeGeneration() const { return scopeGeneration_; }
  int networkGeneration() const { return networkGeneration_; }
  int refreshGeneration() const { return refreshGeneration_; }
  bool tunnelActive() const { return tunnelActive_; }

 private:
  Time now() const { return clock().now(); }
  // The engagement of `key` on `entry`: started, or after ten minutes on it one success sample;
  // the time it started when the sample was written now.
  std::optional<Time> noteEngagementOf(const std::string& key, const std::string& hostKey, const std::string& poolId,
                                       const EntryAddress& entry, int originPort);
  Clock& clock() const;
  EntryLanes& lanes() const;
  void journal(const std::string& text) const;
  QCoro::Task<void> restoreCache();
  QCoro::Task<void> deleteCache();
  QCoro::Task<void> deleteCacheIfCurrent(int scopeGeneration, std::optional<std::string> scopeKey);
  QCoro::Task<void> writeSnapshotIfCurrent(SharedEntryPoolSnapshot snapshot, int scopeGeneration, int networkGeneration,
                                           int refreshGeneration, std::optional<std::string> scopeKey);
  QCoro::Task<void> writeDismissalsIfCurrent(std::string text, int scopeGeneration, std::optional<std::string> scopeKey);
  QCoro::Task<void> persistHintDismissals();
  QCoro::Task<void> loadAndMarkLoaded(int scopeGeneration);
  QCoro::Task<EntryRefreshOutcome> runRefresh(int scopeGeneration, bool forced, int networkGeneration, std::string reason,
                                              int refreshGeneration, EntryNetworkContext context,
                                              std::optional<std::string> scopeKey, bool preflightFill = false);
  QCoro::Task<nlohmann::ordered_json> fetchAnswer(bool paged, bool forced, EntryNetworkContext context,
                                                  std::function<bool()> stillCurrent);
  QCoro::Task<bool> runTrackedRefresh(std::shared_ptr<int> token, std::string reason, EntryNetworkContext context,
                                      int scopeGeneration, int networkGeneration, int refreshGeneration,
                                      std::optional<std::string> scopeKey, bool forced);
  QCoro::Task<bool> refreshAfter(SharedTask<bool> running, std::string reason);
  QCoro::Task<bool> falseAfterRecheck(SharedTask<EntryNetworkRecheckResult> recheck);
  QCoro::Task<EntryNetworkRecheckResult> runRecheck(std::shared_ptr<int> token, bool userInitiated,
                                                    EntryNetworkContext context, int scopeGeneration,
                                                    int networkGeneration, int refreshGeneration,
                                                    std::optional<std::string> scopeKey);
  void publishNetworkHint(const std::optional<EntryNetworkMetadata>& metadata, const EntryNetworkContext& context,
                          int scopeGeneration, int networkGeneration, int refreshGeneration,
                          const std::optional<std::string>& scopeKey);
  std::string dismissalKey(const std::string& hintKey) const;
  std::string runtimeAirportId() const;
  void dropRecheck();
  std::function<bool()> runStillCurrent(int scopeGeneration, int networkGeneration, int refreshGeneration,
                                        std::optional<std::string> scopeKey);
  void installSnapshot(SharedEntryPoolSnapshot snapshot, bool reprobe);
  void onLaneRulesHeader(const LaneRulesDigestHeader& header);

  EntryPoolParts parts_;
  EntryRotation rotation_;
  EntryPoolPager pager_;
  SharedEntryPoolSnapshot snapshot_;
  bool loaded_ = false;
  std::optional<SharedTask<void>> loading_;
  std::optional<SharedTask<bool>> refreshInFlight_;
  std::shared_ptr<int> refreshToken_;
  std::optional<int> refreshNetworkGeneration_;
  std::optional<SharedTask<EntryNetworkRecheckResult>> recheckInFlight_;
  std::shared_ptr<int> recheckToken_;
  std::optional<bool> recheckUserInitiated_;
  TimerHandle periodicTimer_;
  TimerHandle networkChangeDebounce_;
  Subscription versionSignalSubscription_;
  Subscription laneRulesSignalSubscription_;
  std::unique_ptr<LaneRulesSignalThrottle> laneRulesThrottle_;
  std::vector<EntryProbeSample> probeSamples_;
  ObservableValue<EntryLanesPlan> lanePlans_;
  std::unordered_map<std::string, EntryEngagement> engagements_;
  std::optional<std::string> scopeKey_;
  int scopeGeneration_ = 0;
  int refreshGeneration_ = 0;
  int networkGeneration_ = 0;
  int loginGeneration_ = -1;
  SerialQueue cacheChain_;
  bool tunnelActive_ = true;
  std::set<std::string> dismissedHintKeys_;
  std::vector<std::string> dismissedHintOrder_;
  std::set<std::string> shownHintKeys_;
  bool dismissalsRestored_ = false;
  ObservableValue<std::optional<EntryNetworkHint>> hint_;
  ObservableValue<std::optional<EntryNetworkRecheckResult>> recheckResult_;
  ObservableValue<bool> rechecking_{false};
  std::set<std::string> laneSplitPools_;
  std::set<std::string> failbackProbing_;
  std::set<std::string> publicEngagedKeys_;
};

// What a recovery reports of the session that failed under it: the trigger is the code, the mode
// and core version as the session ran, and a liveness probe's detail (when it has one) its stage
// and reason.
EntryAttemptReport recoveryAttemptReport(const ServerNode& node, const std::string& trigger,
                                         const nlohmann::ordered_json& probeDetail, std::string mode,
                                         std::string coreVersion);

// The account scope digest: SHA-256 of "tessoran-auth-account-v1", one NUL and the trimmed id.
std::string accountScopeDigest(std::string_view accountId);
// The JSON text [airport id, account scope digest]; none without an account.
std::optional<std::string> dataScopeKeyFor(const std::string& airportId, const std::optional<std::string>& accountId);

}  // namespace kq
