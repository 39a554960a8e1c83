#pragma once
// The rule store: per airport and for the signed-in account, the user's rule subscriptions, the
// airport's default groups, and the queues of local rule operations the panel has not confirmed.
// Held in memory, mirrored into the preferences store, restored at first use. Every asynchronous
// step is fenced by the scope it started under. UI thread only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/rule_subscriptions/materialized_rule_subscription.h"
#include "client/rule_subscriptions/rule_actions.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_entry_page.h"
#include "client/rule_subscriptions/rule_pending_ops.h"
#include "client/rule_subscriptions/rule_subscription.h"
#include "client/rule_subscriptions/rule_subscription_scope.h"

namespace kq {

class Clock;
class PreferencesStore;
class RuleWorkRunner;

// What a caller waiting for a queued operation receives: the confirmed record, or none when the
// operation was abandoned.
struct RuleSubscriptionOperationOutcome {
  std::optional<RuleSubscription> subscription;
};

// The airport's totals and quotas.
struct RuleSubscriptionQuotaSummary {
  std::int64_t totalEntryCount = 0;
  std::int64_t entryQuota = 500000;
  std::int64_t subscriptionQuota = 5;
  std::int64_t enabledEntryCount = 0;
  std::int64_t enabledSubscriptions = 0;
  bool operator==(const RuleSubscriptionQuotaSummary&) const = default;
};

struct RuleSubscriptionsDeps {
  PreferencesStore* preferences = nullptr;
  AuthApi::RuleQuery query = {};
  // The current airport id, trimmed, or the built-in default airport id.
  std::function<std::string()> currentAirportIdOrDefault = {};
  std::function<std::int64_t()> loginGeneration = {};
  std::function<std::optional<std::string>()> accountOwnerId = {};
  Clock* clock = nullptr;
  RuleSubscriptionMaterializer* materializer = nullptr;
  // Records the one "rule-metadata-degraded" operational error of an airport.
  std::function<void(const std::exception_ptr&)> reportMetadataDegraded = {};
  // A forced fetch of the airport's routing-rules pack, after a default group switch.
  std::function<QCoro::Task<void>()> refreshRoutingPack = {};
  // Where the first read of the preferences file, every preference write, and edits and replays of
  // 2000 items or more run; the named worker threads when null.
  RuleWorkRunner* runner = nullptr;
};

// What the store keeps of its stored families, by airport: what a restore reads from the
// preferences and the account's caches hold.
struct RuleStoreFamilies {
  std::map<std::string, std::vector<RuleSubscription>> subscriptions;
  std::map<std::string, std::vector<RuleSubscription>> defaultGroups;
  std::map<std::string, std::vector<RuleSubscriptionMutationOp>> pendingMutations;
  std::map<std::string, std::vector<RuleSubscriptionCreateOp>> pendingCreates;
  // By local id: each queued import's draft record, made once. Making it encodes and digests all
  // the import's entries, far too slow to repeat on the UI thread at every metadata fetch.
  std::map<std::string, RuleSubscription> createDrafts;
};

// What an edit of a subscription's entries gave: in force locally at once, its upload queued.
struct RuleEntryUpdateResult {
  SharedTask<RuleSubscriptionOperationOutcome> cloudSync;
  RuleMutationReport report;
  std::size_t queuedCount = 0;  // added and updated entries queued for the panel
};

class RuleSubscriptions {
 public:
  explicit RuleSubscriptions(RuleSubscriptionsDeps deps);
  RuleSubscriptions(const RuleSubscriptions&) = delete;
  RuleSubscriptions& operator=(const RuleSubscriptions&) = delete;

  // May open a new epoch, and drop the account's caches when the account changed.
  RuleSubscriptionScope currentScope();
  bool isScopeCurrent(const RuleSubscriptionScope& scope) const;
  // RuleSubscriptionScopeSupersededException when stale.
  void ensureScopeCurrent(const RuleSubscriptionScope& scope) const;

  // Session teardown: a new epoch, every account cache dropped, waiters told "abandoned".
  void clearAccountState();
  // Account change: clear, then remove every account-owned preference key.
  QCoro::Task<void> purgeAccountData();
  // The current account's preferences are read once; joins a running load.
  QCoro::Task<void> ensureLoaded();

  // The preference write chain: one write at a time, a failed one never blocks the next.
  QCoro::Task<void> runPreferenceWrite(RuleSubscriptionScope scope, std::function<void(PreferencesStore&)> action);
  // The scope's metadata chain: one list change at a time per scope.
  template <typename T>
  QCoro::Task<T> runMetadataExclusive(RuleSubscriptionScope scope, std::function<QCoro::Task<T>()> action);

  QCoro::Task<void> persistMetadata(RuleSubscriptionScope scope, std::vector<RuleSubscription> list);
  QCoro::Task<void> persistDefaultGroups(RuleSubscriptionScope scope, std::vector<RuleSubscription> list);
  QCoro::Task<void> persistListing(RuleSubscriptionScope scope, std::vector<RuleSubscription> list,
                                   std::vector<RuleSubscription> defaults);
  QCoro::Task<void> persistPendingMutations(RuleSubscriptionScope scope);
  QCoro::Task<void> persistPendingCreates(RuleSubscriptionScope scope);

  // The scope's subscriptions without empty ids, by priority then update time.
  std::vector<RuleSubscription> scopeList(const RuleSubscriptionScope& scope);
  // The current scope's records as diagnostic packs summarise them: empty ids dropped (the cleaned
  // list saved in the background), in priority order, ties by update time.
  std::vector<RuleSubscription> diagnosticNames() { return scopeList(currentScope()); }
  // The blob failure shown on a subscription; memory only.
  void recordBlobFailure(const std::string& airportId, const std::string& subscriptionId, const std::string& message,
                         std::exception_ptr error);
  void clearBlobFailure(const std::string& airportId, const std::string& subscriptionId);
  std::optional<RuleSubscriptionCreateOp> findPendingCreate(const std::string& airportId,
                                                            const std::string& localId) const;

  // The panel side: each runs on the scope's metadata chain and persists before it completes.
  QCoro::Task<nlohmann::ordered_json> previewSubscription(std::string url);
  QCoro::Task<RuleSubscription> addSubscription(RuleSubscriptionAction defaultAction, std::string name,
                                                std::string previewId, std::string url);
  QCoro::Task<void> removeSubscription(std::string id);
  QCoro::Task<std::pair<std::vector<RuleSubscription>, std::map<std::string, bool>>> refreshUpstream(
      std::vector<std::string> ids = {});
  QCoro::Task<RuleSubscription> forkSubscription(std::string id);
  QCoro::Task<RuleSubscription> forkDefaultGroup(std::string groupIdOrRecordId);

  // Metadata: the fetch, reorder, the enable toggles of subscriptions and default groups.
  QCoro::Task<void> fetchMetadata(RuleSubscriptionScope scope);
  QCoro::Task<void> reorder(std::vector<std::string> ids);
  QCoro::Task<RuleSubscription> setEnabled(bool enabled, std::string id);
  QCoro::Task<void> setDefaultGroupEnabled(bool enabled, std::string groupKey);
  // The single-flight metadata fetch of the scope, then the enabled subscriptions materialised.
  QCoro::Task<std::vector<MaterializedRuleSubscription>> refresh(bool strict = false);
  // Every connect waits here until the airport's rule metadata is known.
  QCoro::Task<void> metadataConnectGate();
  // What the core configuration receives; fetches nothing.
  QCoro::Task<std::vector<MaterializedRuleSubscription>> snapshotForCore();
  // The shell's airport switch: a new epoch for the airport, with the refreshes and chains cleared.
  void resetForAirport(const std::string& airportId, std::int64_t loginGeneration);
  // The airport's service answered the rule actions as unknown.
  bool unsupportedFor(const std::string& airportId) const { return caches_.unsupportedLogged.contains(airportId); }
  std::optional<RuleSubscriptionQuotaSummary> quotaSummary(const std::string& airportId) const;
  // The summary of the current airport; none before its metadata arrived.
  std::optional<RuleSubscriptionQuotaSummary> currentQuotaSummary() const;
  // The current scope's subscription of that id (trimmed), else the current airport's default group
  // of that id or group key; exact comparisons.
  std::optional<RuleSubscription> findById(const std::string& id);
  // The recorded state of a local rule group; syncing when none is recorded.
  LocalRuleDraftSyncState localDraftSyncState(const std::string& localId) const;
  // The default groups of the current airport, read without a scope.
  std::vector<RuleSubscription> currentScopeEntries() const;

  // The record kept after the panel returned a fresh copy (add, fork, update, entry updates).
  struct AbsorbOptions {
    std::optional<bool> enabled = std::nullopt;
    std::optional<RuleSubscriptionSource> source = std::nullopt;
    bool keepAction = false;
    bool keepEnabled = false;
    bool keepPriority = false;
    bool keepSource = false;
  };
  static RuleSubscription absorbServerRecord(const std::vector<RuleSubscription>& stored, const std::string& id,
                                             const RuleSubscription& incoming, AbsorbOptions options);

  // A parsed rule file becomes a local draft in force at once, its upload queued.
  struct RuleFileImportOutcome {
    SharedTask<RuleSubscriptionOperationOutcome> cloudSync;
    std::size_t appliedCount = 0;
    std::size_t localOnlyCount = 0;
  };
  QCoro::Task<RuleFileImportOutcome> importRuleFile(RuleSubscriptionAction defaultAction, std::vector<RuleEntry> entries,
                                                    std::string name);
  // One upload attempt of a queued create; one per draft and scope at a time.
  void scheduleCreationDrain(const RuleSubscriptionScope& scope, const std::string& localId);
  QCoro::Task<void> drainCreateOp(RuleSubscriptionScope scope, std::string localId);
  std::optional<LocalRuleDraftSyncState> draftSyncState(const std::string& localId) const;
  // Create drains started and not yet ended, also those of a scope whose caches were dropped since.
  std::size_t drainsRunning() const { return createDrainsInFlight_; }
  // Preference writes handed in and not yet ended.
  std::size_t writesPending() const { return preferenceWrites_.pending(); }
  const MaterializedRuleSubscription* materialized(const std::string& id) const;
  // The last materialisation to finish wins.
  void storeMaterialized(MaterializedRuleSubscription entry);
  // The materializer usually needs the store itself, so the wiring hands it in after construction.
  void setMaterializer(RuleSubscriptionMaterializer* materializer) { deps_.materializer = materializer; }

  // Entry edits: applied to the subscription's lists at once, queued for the panel in batches
  // within the route's body budget, sent one at a time in queue order per subscription.
  QCoro::Task<RuleEntryUpdateResult> updateEntries(std::string id, std::vector<RuleEntry> add = {},
                                                   std::vector<RuleEntry> update = {},
                                                   std::vector<std::string> remove = {});
  void scheduleMutationDrain(const RuleSubscriptionScope& scope, const std::string& subscriptionId);
  QCoro::Task<void> drainPendingMutations(RuleSubscriptionScope scope, std::string subscriptionId);
  QCoro::Task<RuleSubscription> sendPendingMutation(RuleSubscriptionScope scope, RuleSubscriptionMutationOp op);
  // Mutation drains started and not yet ended, also those of a scope whose caches were dropped since.
  std::size_t mutationDrainsRunning() const { return mutationDrainsInFlight_; }

  // Entry pages as the panel holds them, with the queued edits laid over.
  QCoro::Task<RuleEntryPage> listEntriesPage(std::string id, std::optional<std::string> cursor = std::nullopt,
                                             std::optional<RuleEntryAction> filter = std::nullopt);
  std::vector<RuleSubscriptionMutationOp> pendingMutationsOf(const RuleSubscriptionScope& scope,
                                                             const std::string& id) const;
  std::vector<RuleEntry> overlayPendingMutations(const std::string& id, const std::vector<RuleEntry>& entries);
  // The current scope's queued entry edits of the subscription.
  std::size_t pendingMutationCount(const std::string& id) { return pendingMutationsOf(currentScope(), id).size(); }
  // Moves whenever the queued entry edits a screen lays over may differ: an edit queued or
  // confirmed, the queues read again or dropped, a new scope. Screens key their overlays on it.
  std::uint64_t pendingMutationRevision() {
    currentScope();
    return pendingRevision_;
  }
  // The lists an edit applies to: the cache, the blob, or (editable only) every entry page; none
  // when nothing usable is found, the record then showing the failure.
  QCoro::Task<std::optional<MaterializedRuleSubscription>> editableSnapshot(RuleSubscriptionScope scope,
                                                                            std::string id);
  QCoro::Task<RoutingRuleLists> rebuildFromEntries(RuleSubscriptionScope scope, RuleSubscription record);
  // The record's queued edits not yet in `lists`, applied in queue order. `queuedBefore` is the
  // queue as it stood when the load of `lists` began: an edit the panel confirmed meanwhile has left
  // the queue, yet the lists, loaded for the record as it was, still lack it.
  QCoro::Task<MaterializedRuleSubscription> replayPendingMutations(
      RuleSubscriptionScope scope, RuleSubscription record, RoutingRuleLists lists, std::set<std::string> applied = {},
      std::vector<RuleSubscriptionMutationOp> queuedBefore = {});

  // A caller's wait for the outcome of the queued operation `operationId`.
  SharedTask<RuleSubscriptionOperationOutcome> waitForOperation(const std::string& operationId);

  // Read by the operations and the screens.
  const std::vector<RuleSubscription>* subscriptions(const std::string& airportId) const;
  const std::vector<RuleSubscription>* defaultGroups(const std::string& airportId) const;
  const std::vector<RuleSubscriptionMutationOp>* pendingMutations(const std::string& airportId) const;
  const std::vector<RuleSubscriptionCreateOp>* pendingCreates(const std::string& airportId) const;
  bool isMetadataLoaded(const std::string& airportId) const { return metadataLoaded_.contains(airportId); }
  std::int64_t epoch() const { return epoch_; }

 private:
  struct AccountCaches : RuleStoreFamilies {
    std::map<std::string, RuleSubscriptionQuotaSummary> quotaSummaries;
    std::set<std::string> unsupportedLogged;
    std::map<std::string, MaterializedRuleSubscription> materialized;
    std::map<std::string, LocalRuleDraftSyncState> draftStates;
    std::map<std::string, SharedTask<void>> createDrains;
    std::map<std::string, SharedTask<void>> mutationDrains;
  };

  void recordScope(const std::string& airportId, std::int64_t generation, const std::optional<std::string>& owner);
  void dropAccountCaches();
  // The file read, every family read and the queued imports' draft records made on one worker
  // turn; then the mends of what was unreadable or done, and the caches filled.
  QCoro::Task<void> loadFromDisk();
  void dropEmptyIds(const std::string& airportId, std::vector<RuleSubscription>& list) const;
  QCoro::Task<void> persistSanitized(RuleSubscriptionScope scope, std::vector<RuleSubscription> list);
  void removeAccountOwnedKeys();
  RuleSubscription createDraftOf(const RuleSubscriptionCreateOp& op) const;
  // `list` as the panel sent it (or as the last listing stored it, at a load), with the drafts of the
  // queued imports the panel does not list yet. A record in `known` is never taken for a create's
  // by its shape. True when a queued create's taken record changed: the queue is stored before the
  // list that shows it.
  bool mergePendingCreates(const std::string& airportId, std::vector<RuleSubscription>& list,
                           const std::set<std::string>& known);
  // A listing's records with the queued imports' drafts, stored in memory and then durably; the list.
  QCoro::Task<std::vector<RuleSubscription>> storeListing(RuleSubscriptionScope scope, RuleMetadataResponse response);
  void recomputeQuotaSummary(const std::string& airportId);
  void storeResponse(const std::string& airportId, std::vector<RuleSubscription> list, const RuleMetadataResponse& response);
  void replaceById(const std::string& airportId, const RuleSubscription& record);
  QCoro::Task<void> removeRemote(RuleSubscriptionScope scope, std::string id);
  // A queued import given up: its create, draft and local rules dropped, its waiter ended, both
  // queues stored.
  QCoro::Task<void> dropPendingCreate(RuleSubscriptionScope scope, std::string localId);
  // The record a listing showed for the queued create `localId`, when the list no longer holds it:
  // the panel had taken the create and the record was removed since.
  std::optional<std::string> removedRecordOfCreate(const std::string& airportId, const std::string& localId) const;
  QCoro::Task<void> refreshPackAfterToggle();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> materializeEnabled(RuleSubscriptionScope scope);
  QCoro::Task<void> runRefresh(RuleSubscriptionScope scope);
  QCoro::Task<void> handleRefreshFailure(RuleSubscriptionScope scope, std::exception_ptr failure);
  QCoro::Task<void> settleRefresh(RuleSubscriptionScope scope, SharedTask<void> flight, bool strict);
  std::chrono::system_clock::time_point now() const;
  // The time a new queued operation is named by: now, but always after the last one handed out,
  // since two operations named at one clock reading would be one operation to the panel.
  std::chrono::system_clock::time_point operationTime();
  QCoro::Task<std::optional<RuleSubscriptionCreateOp>> narrowCreateOp(RuleSubscriptionScope scope,
                                                                      RuleSubscriptionCreateOp op);
  struct CreateUpload;
  // One attempt of drainCreateOp: what it makes of the queued create stays in `upload`, which the
  // drain frees on a worker.
  QCoro::Task<void> uploadCreateOp(RuleSubscriptionScope scope, std::string localId,
                                   std::shared_ptr<CreateUpload> upload);
  void finishWaiter(const std::string& operationId, std::optional<RuleSubscription> subscription);
  RuleWorkRunner& runner() const;
  // `op` as the batches that carry it within the body budget of "user.update_rule_entries"
  // (splitRuleMutationOp): cut here for a small change; from 2000 items on a worker, which also
  // frees what `op` held, since measuring and copying every entry held the UI thread.
  QCoro::Task<std::vector<RuleSubscriptionMutationOp>> uploadBatches(RuleSubscriptionMutationOp op);
  // Queues the batches in order, moved in whole; their ids.
  std::vector<std::string> queueMutationBatches(const std::string& airportId,
                                                std::vector<RuleSubscriptionMutationOp> batches);
  void onMetadataRefused(const RuleSubscriptionScope& scope, const std::exception_ptr& error);
  // The airport's edit queue, for a change: every change goes through here so the revision moves.
  std::vector<RuleSubscriptionMutationOp>& editPendingMutations(const std::string& airportId);

  RuleSubscriptionsDeps deps_;
  AuthApi::RuleActions api_;
  std::int64_t epoch_ = 0;
  // The epoch as workers read it: a preference write checks it once it is on its thread.
  std::shared_ptr<std::atomic<std::int64_t>> liveEpoch_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<std::string> scopeAirportId_;
  std::optional<std::int64_t> scopeGeneration_;
  std::optional<std::string> scopeOwnerId_;
  bool scopeInitialised_ = false;

  AccountCaches caches_;
  std::set<std::string> metadataLoaded_;
  std::map<std::string, std::shared_ptr<SerialQueue>> metadataChains_;
  std::map<std::string, SharedTask<void>> refreshes_;
  std::set<std::string> refusedAirports_;
  std::map<std::string, Completer<RuleSubscriptionOperationOutcome>> waiters_;

  bool diskLoaded_ = false;
  std::chrono::system_clock::time_point lastOperationTime_{};
  std::optional<SharedTask<void>> diskLoad_;
  std::uint64_t diskLoadId_ = 0;
  std::uint64_t pendingRevision_ = 0;
  // Drains whose bodies have not finished. Not in the account's caches: a drain queued on a dropped
  // scope's chain still runs on this store.
  std::size_t createDrainsInFlight_ = 0;
  std::size_t mutationDrainsInFlight_ = 0;
  SerialQueue preferenceWrites_;
};

template <typename T>
QCoro::Task<T> RuleSubscriptions::runMetadataExclusive(RuleSubscriptionScope scope,
                                                       std::function<QCoro::Task<T>()> action) {
  const std::string key = scope.operationKey("metadata");
  auto& slot = metadataChains_[key];
  if (!slot) slot = std::make_shared<SerialQueue>();
  std::shared_ptr<SerialQueue> chain = slot;
  auto body = [this, scope, action = std::move(action)]() -> QCoro::Task<T> {
    ensureScopeCurrent(scope);
    co_return co_await action();
  };
  QCoro::Task<T> running = chain->enqueue<T>(std::move(body));
  // The chain leaves the map once its last body ends, unless a new scope replaced it meanwhile.
  auto forget = [this, key, chain] {
    const auto it = metadataChains_.find(key);
    if (it != metadataChains_.end() && it->second == chain && chain->pending() == 0) metadataChains_.erase(it);
  };
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(running);
      forget();
      co_return;
    } else {
      T result = co_await std::move(running);
      forget();
      co_return result;
    }
  } catch (...) {
    forget();
    throw;
  }
}

}  // namespace kq
