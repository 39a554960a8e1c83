#include "client/rule_subscriptions/rule_subscriptions.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/rule_subscriptions/rule_subscription_keys.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/support/error_diagnostic_text.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
namespace Keys = RuleSubscriptionKeys;

template <typename T>
std::string encodeList(const std::vector<T>& items) {
  Json array = Json::array();
  for (const T& item : items) array.push_back(item.toJson());
  return array.dump();
}

template <typename T>
std::vector<T> decodeList(const std::string& text) {
  const Json array = decodeJson(text);
  if (!array.is_array()) throw FormatException("not a list");
  std::vector<T> out;
  out.reserve(array.size());
  for (const Json& item : array) out.push_back(T::fromJson(item));
  return out;
}

bool hasId(const RuleSubscription& r) { return !trimmed(r.id).empty(); }

// A value of another type, or a store that cannot be read, holds no text.
bool isStored(const PreferencesStore& prefs, const std::string& key, const std::string& value) {
  try {
    return prefs.getString(key) == value;
  } catch (...) {
    return false;
  }
}

// A value already stored as it is costs no durable write: every refresh stores the metadata it
// fetched, which is mostly what the last one stored.
void write(PreferencesStore& prefs, const std::string& key, const std::string& value) {
  if (isStored(prefs, key, value)) return;
  if (!prefs.setString(key, value)) throw StateError("Failed to write rule preferences: " + key);
}

}  // namespace

RuleSubscriptions::RuleSubscriptions(RuleSubscriptionsDeps deps) : deps_(std::move(deps)), api_(deps_.query) {}

void RuleSubscriptions::recordScope(const std::string& airportId, std::int64_t generation,
                                    const std::optional<std::string>& owner) {
  scopeAirportId_ = airportId;
  scopeGeneration_ = generation;
  scopeOwnerId_ = owner;
  scopeInitialised_ = true;
  ++epoch_;
  liveEpoch_->store(epoch_);
  ++pendingRevision_;
  refreshes_.clear();
}

void RuleSubscriptions::resetForAirport(const std::string& airportId, std::int64_t loginGeneration) {
  recordScope(airportId, loginGeneration, deps_.accountOwnerId());
  metadataChains_.clear();
}

void RuleSubscriptions::dropAccountCaches() {
  caches_ = {};
  ++pendingRevision_;
  metadataLoaded_.clear();
  metadataChains_.clear();
  diskLoaded_ = false;
}

RuleSubscriptionScope RuleSubscriptions::currentScope() {
  const std::string airportId = deps_.currentAirportIdOrDefault();
  const std::int64_t generation = deps_.loginGeneration();
  const std::optional<std::string> owner = deps_.accountOwnerId();
  const bool airportChanged = !scopeAirportId_ || *scopeAirportId_ != airportId;
  const bool generationChanged = scopeGeneration_ && *scopeGeneration_ != generation;
  const bool ownerChanged = scopeInitialised_ && scopeOwnerId_ != owner;
  if (airportChanged || generationChanged || ownerChanged) {
    recordScope(airportId, generation, owner);
    if (generationChanged || ownerChanged) dropAccountCaches();
  }
  return {*scopeAirportId_, epoch_, *scopeGeneration_};
}

bool RuleSubscriptions::isScopeCurrent(const RuleSubscriptionScope& scope) const {
  return scope.airportId == deps_.currentAirportIdOrDefault() && scope.epoch == epoch_ &&
         scope.authGeneration == deps_.loginGeneration();
}

void RuleSubscriptions::ensureScopeCurrent(const RuleSubscriptionScope& scope) const {
  if (!isScopeCurrent(scope)) throw RuleSubscriptionScopeSupersededException();
}

void RuleSubscriptions::clearAccountState() {
  recordScope(deps_.currentAirportIdOrDefault(), deps_.loginGeneration(), deps_.accountOwnerId());
  dropAccountCaches();
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, waiter] : waiters) {
    if (!waiter.isCompleted()) waiter.complete(RuleSubscriptionOperationOutcome{});
  }
}

QCoro::Task<void> RuleSubscriptions::purgeAccountData() {
  std::optional<SharedTask<void>> running = diskLoad_;
  clearAccountState();
  if (running) {
    try {
      co_await *running;
    } catch (...) {
    }
  }
  const RuleSubscriptionScope scope = currentScope();
  std::exception_ptr failure;
  try {
    auto purge = [this](PreferencesStore&) { removeAccountOwnedKeys(); };
    co_await runPreferenceWrite(scope, std::move(purge));
  } catch (...) {
    failure = std::current_exception();
  }
  // The new account starts empty instead of reading the old one's leftovers.
  if (isScopeCurrent(scope)) diskLoaded_ = true;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> RuleSubscriptions::ensureLoaded() {
  const RuleSubscriptionScope scope = currentScope();
  for (;;) {
    if (diskLoaded_) co_return;
    std::optional<SharedTask<void>> running = diskLoad_;
    if (!running) {
      const std::uint64_t id = ++diskLoadId_;
      auto load = [this, id]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
          co_await loadFromDisk();
        } catch (...) {
          failure = std::current_exception();
        }
        if (diskLoadId_ == id) diskLoad_.reset();
        if (failure) std::rethrow_exception(failure);
      };
      running.emplace(load());
      // A load that finished at once has already cleared its record.
      if (!running->isDone()) diskLoad_ = running;
    }
    try {
      co_await *running;
      co_return;
    } catch (const RuleSubscriptionScopeSupersededException&) {
      // A load begun under an earlier scope (one airport's, say) ended superseded: a caller of the
      // current scope loads again rather than failing with it.
      if (!isScopeCurrent(scope)) throw;
    }
  }
}

namespace {

void dropEmptyIdRows(const std::string& airportId, std::vector<RuleSubscription>& list) {
  const auto before = list.size();
  std::erase_if(list, [](const RuleSubscription& r) { return !hasId(r); });
  if (list.size() != before)
    appLog("[RuleSubscriptions] dropped " + std::to_string(before - list.size()) +
           " corrupt empty-id metadata row(s) for airport=" + airportId);
}

// What a restore read from the preferences, by airport: made on a worker (a queued import's
// entries take long to decode and its draft record long to make), moved into the caches after.
struct RestoredFamilies : RuleStoreFamilies {
  // Stored values to mend, in the order they were read: the new text, or none to remove the key.
  std::vector<std::pair<std::string, std::optional<std::string>>> mends;
};

RestoredFamilies readFamilies(const PreferencesStore& prefs) {
  RestoredFamilies out;
  // Reads every key of one family; an unreadable value is logged and removed.
  const auto family = [&](std::string_view prefix, std::string_view corrupt, auto&& read) {
    for (const std::string& key : prefs.keys()) {
      if (!key.starts_with(prefix)) continue;
      const std::string airportId = key.substr(prefix.size());
      const std::optional<std::string> text = prefs.getString(key);
      if (!text || text->empty()) continue;
      try {
        read(key, airportId, *text);
      } catch (const std::exception& e) {
        appLog(std::string(corrupt) + airportId + ": " + errorText(e) + "; discarding");
        out.mends.emplace_back(key, std::nullopt);
      }
    }
  };
  family(Keys::kMetadata, "[RuleSubscriptions] disk metadata corrupt for airport=",
         [&](const std::string& key, const std::string& airportId, const std::string& text) {
           std::vector<RuleSubscription> list = decodeList<RuleSubscription>(text);
           const std::size_t read = list.size();
           dropEmptyIdRows(airportId, list);
           if (list.size() != read) out.mends.emplace_back(key, encodeList(list));
           out.subscriptions[airportId] = std::move(list);
         });
  family(Keys::kDefaults, "[RuleSubscriptions] default-group cache corrupt for airport=",
         [&](const std::string&, const std::string& airportId, const std::string& text) {
           std::vector<RuleSubscription> list = decodeList<RuleSubscription>(text);
           std::erase_if(list, [](const RuleSubscription& r) { return !hasId(r); });
           out.defaultGroups[airportId] = std::move(list);
         });
  family(Keys::kPending, "[RuleSubscriptions] pending mutation queue corrupt for airport=",
         [&](const std::string&, const std::string& airportId, const std::string& text) {
           out.pendingMutations[airportId] = decodeList<RuleSubscriptionMutationOp>(text);
         });
  family(Keys::kCreatePending, "[RuleSubscriptions] pending file import queue corrupt for airport=",
         [&](const std::string& key, const std::string& airportId, const std::string& text) {
           std::vector<RuleSubscriptionCreateOp> ops = decodeList<RuleSubscriptionCreateOp>(text);
           const auto listed = [&](const std::string& id) {
             const auto found = out.subscriptions.find(airportId);
             return found != out.subscriptions.end() &&
                    std::any_of(found->second.begin(), found->second.end(), [&](const auto& r) { return r.id == id; });
           };
           const std::size_t stored = ops.size();
           // An upload whose record was written before the end of its queue entry is done: listing
           // its draft too would put the file in force twice.
           std::erase_if(ops, [&](const RuleSubscriptionCreateOp& op) {
             return !op.isReplayable() || (op.uploadedId && listed(*op.uploadedId));
           });
           if (ops.empty()) {
             out.mends.emplace_back(key, std::nullopt);
             return;
           }
           if (ops.size() != stored) out.mends.emplace_back(key, encodeList(ops));
           // A draft the stored list lacks is added by the load, after the listing's match: that
           // listing may already show the panel's record of its create.
           std::vector<RuleSubscription>& list = out.subscriptions[airportId];
           for (const RuleSubscriptionCreateOp& op : ops) {
             const RuleSubscription built = RuleSubscription::fromCreateOp(op);
             out.createDrafts.insert_or_assign(op.localId, built);
             const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.id == op.localId; });
             if (it != list.end())
               *it = it->copyWith({.localEntryCount = built.localEntryCount, .localSizeBytes = built.localSizeBytes});
           }
           out.pendingCreates[airportId] = std::move(ops);
         });
  return out;
}

}  // namespace

void RuleSubscriptions::dropEmptyIds(const std::string& airportId, std::vector<RuleSubscription>& list) const {
  dropEmptyIdRows(airportId, list);
}

namespace {

// What the load read: the stored owner, and this account's families when the file holds no other
// account's data.
struct LoadedStore {
  std::optional<std::string> storedOwner;
  std::optional<RestoredFamilies> families;
  std::exception_ptr failure;  // of a read after the file's load, raised once the scope is checked
};

// Queued imports and edits are what takes a restore long to decode, beside the file's read.
bool holdsQueuedWork(const PreferencesStore& prefs) {
  const std::vector<std::string> keys = prefs.keys();
  return std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
    return key.starts_with(Keys::kPending) || key.starts_with(Keys::kCreatePending);
  });
}

}  // namespace

QCoro::Task<void> RuleSubscriptions::loadFromDisk() {
  const RuleSubscriptionScope scope = currentScope();
  for (;;) {
    const std::optional<std::string> owner = deps_.accountOwnerId();
    // File work, and the restore decodes queued imports and makes their drafts: both on one worker
    // turn, since every first refresh waits for it. Preferences already in memory with nothing
    // queued are only a few short listings: they are read here, and a connect's snapshot is spared
    // the turn's two thread hand-offs.
    auto loaded = std::make_shared<LoadedStore>();
    auto read = [loaded, prefs = deps_.preferences, owner] {
      prefs->load();
      try {
        loaded->storedOwner = prefs->getString(std::string(Keys::kOwner));
        if (!loaded->storedOwner || loaded->storedOwner == owner) loaded->families = readFamilies(*prefs);
      } catch (...) {
        loaded->failure = std::current_exception();
      }
    };
    if (deps_.preferences->isLoaded() && !holdsQueuedWork(*deps_.preferences))
      read();
    else
      co_await runner().run("rule-store-load", std::move(read));
    ensureScopeCurrent(scope);
    if (loaded->failure) std::rethrow_exception(loaded->failure);
    if (deps_.accountOwnerId() != owner) continue;  // the account changed meanwhile: read for the current one
    const std::optional<std::string>& storedOwner = loaded->storedOwner;
    if (storedOwner && !owner) co_return;  // not known yet: the next load tries again
    if (storedOwner && *storedOwner != *owner) {
      // Another account's data: its queued imports and edits must never drain to this account, and
      // the next metadata write would make them look like ours.
      removeAccountOwnedKeys();
      ensureScopeCurrent(scope);
      diskLoaded_ = true;
      co_return;
    }
    RestoredFamilies& restored = *loaded->families;
    if (!restored.mends.empty()) {
      auto mend = [mends = std::move(restored.mends)](PreferencesStore& prefs) {
        for (const auto& [key, text] : mends) {
          try {
            if (text) {
              write(prefs, key, *text);
            } else {
              prefs.remove(key);
            }
          } catch (...) {
            appLog("[RuleSubscriptions] stored " + key + " not mended: " + errorText(std::current_exception()));
          }
        }
      };
      co_await runPreferenceWrite(scope, std::move(mend));
    }
    for (auto& [airportId, ops] : restored.pendingCreates) caches_.pendingCreates[airportId] = std::move(ops);
    for (auto& [localId, draft] : restored.createDrafts) caches_.createDrafts.insert_or_assign(localId, std::move(draft));
    // A restart before a create's answer: the stored listing shows the record the create took
    // before it, so the file is not listed (and counted) twice. Every other stored record was listed
    // before this run and is nobody's create: a kill between an import's queue write and its list
    // write leaves a list without the draft that a record of the same shape must not stand in for.
    for (auto& [airportId, list] : restored.subscriptions) {
      std::set<std::string> stored;
      for (const RuleSubscription& r : list) stored.insert(r.id);
      mergePendingCreates(airportId, list, stored);
      caches_.subscriptions[airportId] = std::move(list);
    }
    for (auto& [airportId, list] : restored.defaultGroups) {
      caches_.defaultGroups[airportId] = std::move(list);
      metadataLoaded_.insert(airportId);
    }
    for (auto& [airportId, queue] : restored.pendingMutations) editPendingMutations(airportId) = std::move(queue);
    ensureScopeCurrent(scope);
    diskLoaded_ = true;
    co_return;
  }
}

void RuleSubscriptions::removeAccountOwnedKeys() {
  PreferencesStore& prefs = *deps_.preferences;
  for (const std::string& key : prefs.keys()) {
    if (Keys::isAccountOwnedRuleKey(key) && !prefs.remove(key) && prefs.contains(key))
      throw StateError("Failed to clear account-owned rule data");
  }
}

QCoro::Task<void> RuleSubscriptions::runPreferenceWrite(RuleSubscriptionScope scope,
                                                        std::function<void(PreferencesStore&)> action) {
  // Shared, not copied: an action may carry a large queue.
  auto shared = std::make_shared<const std::function<void(PreferencesStore&)>>(std::move(action));
  auto step = [this, scope = std::move(scope), shared]() -> QCoro::Task<void> {
    ensureScopeCurrent(scope);
    PreferencesStore* prefs = deps_.preferences;
    // A write may wait for its thread or for the file's write lock while the scope moves on: the
    // worker reads the scope's epoch again right before it writes.
    auto work = [prefs, shared, live = liveEpoch_, epoch = scope.epoch] {
      if (live->load() != epoch) throw RuleSubscriptionScopeSupersededException();
      (*shared)(*prefs);
    };
    co_await runner().run("rule-prefs-write", std::move(work));
    ensureScopeCurrent(scope);
  };
  co_await preferenceWrites_.enqueue<void>(std::move(step));
}

QCoro::Task<void> RuleSubscriptions::persistMetadata(RuleSubscriptionScope scope, std::vector<RuleSubscription> list) {
  ensureScopeCurrent(scope);
  const std::string key = std::string(Keys::kMetadata) + scope.airportId;
  std::string text = encodeList(list);
  // The owner's stamp follows in the same turn of the writer.
  auto action = [key, text = std::move(text), owner = deps_.accountOwnerId()](PreferencesStore& prefs) {
    write(prefs, key, text);
    if (owner) write(prefs, std::string(Keys::kOwner), *owner);
  };
  co_await runPreferenceWrite(scope, std::move(action));
}

// A fetched listing, metadata and default groups, in one turn of the writer: each turn is a
// worker hand-off the fetch waits for. A listing is mostly what the last fetch stored: when the
// loaded store holds these very values and no write of ours is queued before them, there is
// nothing to write and no turn is taken (reading a loaded store is a lookup in memory).
QCoro::Task<void> RuleSubscriptions::persistListing(RuleSubscriptionScope scope, std::vector<RuleSubscription> list,
                                                    std::vector<RuleSubscription> defaults) {
  ensureScopeCurrent(scope);
  std::vector<std::pair<std::string, std::string>> values;
  values.emplace_back(std::string(Keys::kMetadata) + scope.airportId, encodeList(list));
  if (const std::optional<std::string> owner = deps_.accountOwnerId()) values.emplace_back(std::string(Keys::kOwner), *owner);
  values.emplace_back(std::string(Keys::kDefaults) + scope.airportId, encodeList(defaults));
  if (diskLoaded_ && preferenceWrites_.pending() == 0 && std::all_of(values.begin(), values.end(), [&](const auto& value) {
        return isStored(*deps_.preferences, value.first, value.second);
      }))
    co_return;
  auto action = [values = std::move(values)](PreferencesStore& prefs) {
    for (const auto& [key, text] : values) write(prefs, key, text);
  };
  co_await runPreferenceWrite(scope, std::move(action));
}

QCoro::Task<void> RuleSubscriptions::persistDefaultGroups(RuleSubscriptionScope scope,
                                                          std::vector<RuleSubscription> list) {
  ensureScopeCurrent(scope);
  const std::string key = std::string(Keys::kDefaults) + scope.airportId;
  auto action = [key, text = encodeList(list)](PreferencesStore& prefs) { write(prefs, key, text); };
  co_await runPreferenceWrite(scope, std::move(action));
}

namespace {

// Sets the key to the queue's JSON, or removes it for an empty queue. The queue is copied now and
// encoded by the write on its worker: a queued 200,000-entry import took the UI thread a second.
template <typename Op>
std::function<void(PreferencesStore&)> queueWrite(std::string key, const std::map<std::string, std::vector<Op>>& queues,
                                                  const std::string& airportId) {
  std::vector<Op> queue;
  if (const auto found = queues.find(airportId); found != queues.end()) queue = found->second;
  return [key = std::move(key), queue = std::move(queue)](PreferencesStore& prefs) {
    if (!queue.empty()) {
      write(prefs, key, encodeList(queue));
    } else {
      prefs.remove(key);
    }
  };
}

}  // namespace

QCoro::Task<void> RuleSubscriptions::persistPendingMutations(RuleSubscriptionScope scope) {
  ensureScopeCurrent(scope);
  auto action = queueWrite(std::string(Keys::kPending) + scope.airportId, caches_.pendingMutations, scope.airportId);
  co_await runPreferenceWrite(scope, std::move(action));
}

QCoro::Task<void> RuleSubscriptions::persistPendingCreates(RuleSubscriptionScope scope) {
  ensureScopeCurrent(scope);
  auto action = queueWrite(std::string(Keys::kCreatePending) + scope.airportId, caches_.pendingCreates, scope.airportId);
  co_await runPreferenceWrite(scope, std::move(action));
}

QCoro::Task<void> RuleSubscriptions::persistSanitized(RuleSubscriptionScope scope, std::vector<RuleSubscription> list) {
  try {
    co_await persistMetadata(std::move(scope), std::move(list));
  } catch (const RuleSubscriptionScopeSupersededException&) {
  } catch (const std::exception& e) {
    appLog("[RuleSubscriptions] failed to persist sanitized metadata: " + errorText(e));
  }
}

std::vector<RuleSubscription> RuleSubscriptions::scopeList(const RuleSubscriptionScope& scope) {
  ensureScopeCurrent(scope);
  std::vector<RuleSubscription> list;
  if (const auto found = caches_.subscriptions.find(scope.airportId); found != caches_.subscriptions.end()) {
    list = found->second;
    const std::size_t before = list.size();
    dropEmptyIds(scope.airportId, list);
    if (list.size() != before) {
      found->second = list;
      spawnDetached(persistSanitized(scope, list), "rule metadata sanitise");
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const RuleSubscription& a, const RuleSubscription& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.updatedAt < b.updatedAt;
  });
  return list;
}

void RuleSubscriptions::recordBlobFailure(const std::string& airportId, const std::string& subscriptionId,
                                          const std::string& message, std::exception_ptr error) {
  const auto list = caches_.subscriptions.find(airportId);
  if (list == caches_.subscriptions.end()) return;
  auto copy = list->second;
  const auto it = std::find_if(copy.begin(), copy.end(), [&](const auto& r) { return r.id == subscriptionId; });
  if (it == copy.end()) return;
  if (it->blobFailureText && (*it->blobFailureText == message || it->blobFailureText->starts_with(message + "\n")))
    return;
  if (!error) error = std::make_exception_ptr(StateError(message));
  const std::string text = formatErrorWithDiagnostic(error, "rule-blob", message, "诊断码", "rule-blob");
  *it = it->copyWith({.blobFailureText = text});
  list->second = std::move(copy);
}

void RuleSubscriptions::clearBlobFailure(const std::string& airportId, const std::string& subscriptionId) {
  const auto list = caches_.subscriptions.find(airportId);
  if (list == caches_.subscriptions.end()) return;
  auto copy = list->second;
  const auto it = std::find_if(copy.begin(), copy.end(), [&](const auto& r) { return r.id == subscriptionId; });
  if (it == copy.end() || !it->blobFailureText) return;
  *it = it->copyWith({.clearBlobFailureText = true});
  list->second = std::move(copy);
}

std::optional<RuleSubscriptionCreateOp> RuleSubscriptions::findPendingCreate(const std::string& airportId,
                                                                             const std::string& localId) const {
  const auto found = caches_.pendingCreates.find(airportId);
  if (found == caches_.pendingCreates.end()) return std::nullopt;
  for (const auto& op : found->second)
    if (op.localId == localId) return op;
  return std::nullopt;
}

SharedTask<RuleSubscriptionOperationOutcome> RuleSubscriptions::waitForOperation(const std::string& operationId) {
  return waiters_[operationId].future();
}

const std::vector<RuleSubscription>* RuleSubscriptions::subscriptions(const std::string& airportId) const {
  const auto found = caches_.subscriptions.find(airportId);
  return found == caches_.subscriptions.end() ? nullptr : &found->second;
}

const std::vector<RuleSubscription>* RuleSubscriptions::defaultGroups(const std::string& airportId) const {
  const auto found = caches_.defaultGroups.find(airportId);
  return found == caches_.defaultGroups.end() ? nullptr : &found->second;
}

const std::vector<RuleSubscriptionMutationOp>* RuleSubscriptions::pendingMutations(const std::string& airportId) const {
  const auto found = caches_.pendingMutations.find(airportId);
  return found == caches_.pendingMutations.end() ? nullptr : &found->second;
}

std::vector<RuleSubscriptionMutationOp>& RuleSubscriptions::editPendingMutations(const std::string& airportId) {
  ++pendingRevision_;
  return caches_.pendingMutations[airportId];
}

const std::vector<RuleSubscriptionCreateOp>* RuleSubscriptions::pendingCreates(const std::string& airportId) const {
  const auto found = caches_.pendingCreates.find(airportId);
  return found == caches_.pendingCreates.end() ? nullptr : &found->second;
}

}  // namespace kq
