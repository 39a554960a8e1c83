// The rule store's metadata: the fetch, the quota summary, reorder and the enable toggles of
// subscriptions and default groups. Each change of a scope's lists runs on its metadata chain.
#include <algorithm>
#include <optional>
#include <set>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/rule_subscriptions.h"

namespace kq {

// Prefers the draft kept in the caches under the operation's local id and builds one from the
// operation when none is kept. A queued create can therefore be shown even if the operation is all
// that is left of it.
RuleSubscription RuleSubscriptions::createDraftOf(const RuleSubscriptionCreateOp& op) const {
  const auto kept = caches_.createDrafts.find(op.localId);
  return kept != caches_.createDrafts.end() ? kept->second : RuleSubscription::fromCreateOp(op);
}

namespace {

// A create the panel took whose answer never came back is listed before this client learns its
// record's id. The record carries no operation id: a user-managed record new to this client with
// the draft's name, default action and at most its uploaded entries is taken for it. Only the
// create's own answer, or its replay under the same operation id, ends the queued operation.
bool mayBeCreateOf(const RuleSubscription& record, const RuleSubscriptionCreateOp& op) {
  // Only the record's name is trimmed here, so an operation whose name has outer spaces matches
  // nothing. For an operation with 2 entries, a record holding 1 or 2 passes, while one holding 0
  // or 3 is refused.
  return record.source == RuleSubscriptionSource::userManaged && trimmed(record.name) == op.name &&
         record.defaultAction == op.defaultAction && record.entryCount > 0 &&
         record.entryCount <= static_cast<std::int64_t>(op.entries.size());
}

}  // namespace

// Gives each queued create one row in a fresh listing: the panel record taken for it, or its draft
// appended at the end when there is none. `known` holds the ids cached before this listing, which
// keeps an older group of the same name from being taken for the create. Returns true when an
// operation's `listedId` changed, and the caller must then store the queue.
bool RuleSubscriptions::mergePendingCreates(const std::string& airportId, std::vector<RuleSubscription>& list,
                                            const std::set<std::string>& known) {
  const auto creates = caches_.pendingCreates.find(airportId);
  if (creates == caches_.pendingCreates.end()) return false;
  bool changed = false;
  std::set<std::string> taken;
  auto listed = [&](const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.id == id; });
  };
  for (RuleSubscriptionCreateOp& op : creates->second) {
    if (listed(op.localId)) continue;
    // The id from the create's own answer goes before one matched by an earlier listing. Either
    // counts only while the listing holds it; otherwise the search below may pick another record,
    // or the draft is shown.
    std::optional<std::string> record = op.uploadedId ? op.uploadedId : op.listedId;
    if (record && !listed(*record)) record.reset();
    if (!record) {
      const auto found = std::find_if(list.begin(), list.end(), [&](const RuleSubscription& r) {
        return !known.contains(r.id) && !taken.contains(r.id) && mayBeCreateOf(r, op);
      });
      if (found != list.end()) record = found->id;
    }
    // One record stands for one create. If two operations point at the same record, the first in
    // the queue takes it and the second falls back to its draft.
    if (record && !taken.insert(*record).second) record.reset();
    // A record once taken stays noted after it is no longer listed: the panel took the create then,
    // which tells its replay's refusal apart from one of a create it never saw.
    if (!op.uploadedId && record && op.listedId != record) {
      op.listedId = record;
      changed = true;
    }
    if (!record) list.push_back(createDraftOf(op));
  }
  return changed;
}

// Counts from the cached list, so call it after that list has changed. With an enabled record of 3
// entries and a disabled one of 2, the total is 5, the enabled entries 3 and the enabled
// subscriptions 1. The quotas stay as they are, and without a stored summary there is nothing to
// update.
void RuleSubscriptions::recomputeQuotaSummary(const std::string& airportId) {
  const auto summary = caches_.quotaSummaries.find(airportId);
  if (summary == caches_.quotaSummaries.end()) return;
  RuleSubscriptionQuotaSummary& s = summary->second;
  s.totalEntryCount = s.enabledEntryCount = s.enabledSubscriptions = 0;
  for (const RuleSubscription& r : caches_.subscriptions[airportId]) {
    s.totalEntryCount += r.entryCount;
    if (!r.enabled) continue;
    s.enabledEntryCount += r.entryCount;
    ++s.enabledSubscriptions;
  }
}

// `list` is the response's subscriptions after queued creates were merged in, so the two can
// differ. The quotas are taken from the response.
void RuleSubscriptions::storeResponse(const std::string& airportId, std::vector<RuleSubscription> list,
                                      const RuleMetadataResponse& response) {
  RuleSubscriptionQuotaSummary summary;
  summary.totalEntryCount = response.totalEntryCount;
  summary.entryQuota = response.entryQuota;
  summary.subscriptionQuota = response.subscriptionQuota;
  std::int64_t enabledEntries = 0;
  std::int64_t enabledCount = 0;
  for (const RuleSubscription& r : response.subscriptions) {
    if (!r.enabled) continue;
    enabledEntries += r.entryCount;
    ++enabledCount;
  }
  summary.enabledEntryCount = response.enabledEntryCount.value_or(enabledEntries);
  summary.enabledSubscriptions = response.enabledSubscriptions.value_or(enabledCount);
  caches_.subscriptions[airportId] = std::move(list);
  caches_.defaultGroups[airportId] = response.defaultGroups;
  metadataLoaded_.insert(airportId);
  caches_.quotaSummaries[airportId] = summary;
  // Needs both the list and the summary stored above. It replaces the summary's three counts with
  // those of the merged list, so drafts waiting for their upload are counted too.
  recomputeQuotaSummary(airportId);
}

std::optional<RuleSubscriptionQuotaSummary> RuleSubscriptions::quotaSummary(const std::string& airportId) const {
  const auto found = caches_.quotaSummaries.find(airportId);
  if (found == caches_.quotaSummaries.end()) return std::nullopt;
  return found->second;
}

std::optional<RuleSubscriptionQuotaSummary> RuleSubscriptions::currentQuotaSummary() const {
  return quotaSummary(deps_.currentAirportIdOrDefault());
}

// The user's own subscriptions are searched before the default groups, so they win on an equal id.
// A default group is found by its record id or by its group id. A blank id finds nothing.
std::optional<RuleSubscription> RuleSubscriptions::findById(const std::string& id) {
  const std::string key = trimmed(id);
  if (key.empty()) return std::nullopt;
  for (RuleSubscription& record : scopeList(currentScope()))
    if (record.id == key) return std::move(record);
  for (RuleSubscription& group : currentScopeEntries()) {
    if (group.id == key || defaultGroupIdOf(group) == key) return std::move(group);
  }
  return std::nullopt;
}

// Returns a copy of the current airport's default groups, empty when none are cached, so changing
// the result leaves the cache alone.
std::vector<RuleSubscription> RuleSubscriptions::currentScopeEntries() const {
  const auto found = caches_.defaultGroups.find(deps_.currentAirportIdOrDefault());
  return found == caches_.defaultGroups.end() ? std::vector<RuleSubscription>{} : found->second;
}

QCoro::Task<void> RuleSubscriptions::fetchMetadata(RuleSubscriptionScope scope) {
  ensureScopeCurrent(scope);
  RuleMetadataResponse response = co_await api_.listRuleSubscriptions();
  // Checked again because the scope may have been superseded during the request, and this answer
  // must not be stored then.
  ensureScopeCurrent(scope);
  co_await storeListing(scope, std::move(response));
}

// Updates the memory caches first and the stored copies after, checking the scope after each wait.
// The returned list is the merged one, with drafts, not the bare response.
QCoro::Task<std::vector<RuleSubscription>> RuleSubscriptions::storeListing(RuleSubscriptionScope scope,
                                                                          RuleMetadataResponse response) {
  std::vector<RuleSubscription> list = response.subscriptions;
  dropEmptyIds(scope.airportId, list);
  std::set<std::string> known;
  // Must be read before `storeResponse` replaces the cached list. Read afterwards, it would hold
  // every id just listed, and no new record could be matched to a queued create.
  for (const RuleSubscription& r : caches_.subscriptions[scope.airportId]) known.insert(r.id);
  const bool retaken = mergePendingCreates(scope.airportId, list, known);
  storeResponse(scope.airportId, list, response);
  // The record a create took is durable before a stored list shows it in the draft's place.
  if (retaken) {
    co_await persistPendingCreates(scope);
    ensureScopeCurrent(scope);
  }
  co_await persistListing(scope, list, response.defaultGroups);
  ensureScopeCurrent(scope);
  co_return list;
}

QCoro::Task<void> RuleSubscriptions::reorder(std::vector<std::string> ids) {
  const RuleSubscriptionScope scope = currentScope();
  // A lambda coroutine reads its captures from the closure object, not from its own frame. Keeping
  // the closure in a named local holds them alive until the awaited run below ends.
  auto body = [this, scope, ids = std::move(ids)]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    std::vector<RuleSubscription> rest = caches_.subscriptions[scope.airportId];
    std::vector<RuleSubscription> ordered;
    for (const std::string& id : ids) {
      const auto found = std::find_if(rest.begin(), rest.end(), [&](const auto& r) { return r.id == id; });
      if (found == rest.end()) continue;
      // Priorities count from 1 over the ids found. With a, b and c stored and the ids b, x, a
      // given, b gets 1, x is skipped and a gets 2, while c follows with its old priority. Erasing
      // from `rest` also makes a repeated id count once.
      ordered.push_back(found->copyWith({.priority = static_cast<std::int64_t>(ordered.size() + 1)}));
      rest.erase(found);
    }
    const std::size_t named = ordered.size();
    ordered.insert(ordered.end(), rest.begin(), rest.end());

    std::optional<std::string> failure;
    for (std::size_t i = 0; i < named && !failure; ++i) {
      // An entry whose create is still queued gets no request, but it keeps its new place and
      // priority in the list stored below.
      if (findPendingCreate(scope.airportId, ordered[i].id)) continue;
      try {
        co_await api_.updateRuleSubscription(ordered[i].id, std::nullopt, ordered[i].priority);
      } catch (const RuleSubscriptionScopeSupersededException&) {
        throw;
      } catch (const std::exception& e) {
        // The first failure ends the loop, though earlier requests may already have changed
        // priorities on the panel. The text is carried out of the handler because C++ does not
        // allow `co_await` inside a catch block, and the refresh below needs one.
        failure = errorText(e);
      }
      ensureScopeCurrent(scope);
    }
    if (!failure) {
      caches_.subscriptions[scope.airportId] = ordered;
      co_await persistMetadata(scope, ordered);
      ensureScopeCurrent(scope);
      co_return;
    }
    // Authoritative state from the panel before the caller learns the order was not saved.
    try {
      // Called directly, since this body already runs on the scope's metadata chain.
      co_await fetchMetadata(scope);
    } catch (const RuleSubscriptionScopeSupersededException&) {
      throw;
    } catch (const std::exception& e) {
      ensureScopeCurrent(scope);
      appLog("[RuleSubscriptions] reorder failed and authoritative refresh also failed: " + errorText(e));
    }
    throw RuleSubscriptionOrderNotSaved(*failure);
  };
  co_await runMetadataExclusive<void>(scope, body);
}

// Shows the new value in the cache at once, then asks the panel, and either absorbs its answer or
// puts the old value back and rethrows.
QCoro::Task<RuleSubscription> RuleSubscriptions::setEnabled(bool enabled, std::string id) {
  const RuleSubscriptionScope scope = currentScope();
  auto body = [this, scope, enabled, id]() -> QCoro::Task<RuleSubscription> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    auto& stored = caches_.subscriptions[scope.airportId];
    // Stays empty when the id is not cached. The request is still sent then, but a failure has
    // nothing to undo.
    std::optional<bool> wasEnabled;
    if (const auto found = std::find_if(stored.begin(), stored.end(), [&](const auto& r) { return r.id == id; });
        found != stored.end()) {
      wasEnabled = found->enabled;
      std::vector<RuleSubscription> copy = stored;
      copy[static_cast<std::size_t>(found - stored.begin())] = found->copyWith({.enabled = enabled});
      stored = std::move(copy);
    }
    RuleSubscription returned;
    try {
      returned = co_await api_.updateRuleSubscription(id, enabled, std::nullopt);
    } catch (const RuleSubscriptionScopeSupersededException&) {
      throw;
    } catch (...) {
      ensureScopeCurrent(scope);
      // Undone only while our optimistic value is still the one in place, and only that value: the
      // record may have been replaced meanwhile (a blob failure shown on it, say).
      auto& now = caches_.subscriptions[scope.airportId];
      const auto it = std::find_if(now.begin(), now.end(), [&](const auto& r) { return r.id == id; });
      // Switching from off to on, a failure restores off only if the record still exists and still
      // reads on.
      if (wasEnabled && it != now.end() && it->enabled == enabled) {
        std::vector<RuleSubscription> copy = now;
        copy[static_cast<std::size_t>(it - now.begin())] = it->copyWith({.enabled = *wasEnabled});
        now = std::move(copy);
      }
      throw;
    }
    ensureScopeCurrent(scope);
    // Read afresh, because the list may have been replaced while the request was out.
    std::vector<RuleSubscription> list = caches_.subscriptions[scope.airportId];
    const RuleSubscription absorbed = absorbServerRecord(
        list, id, returned, {.enabled = enabled, .keepAction = true, .keepPriority = true, .keepSource = true});
    // The old entry is removed and the absorbed one appended, so the switched record moves to the
    // end of the list, and an id that was not cached is added.
    std::erase_if(list, [&](const auto& r) { return r.id == id; });
    list.push_back(absorbed);
    caches_.subscriptions[scope.airportId] = list;
    // The optimistic step left the quota summary alone, so a failed request has no counts to
    // restore.
    recomputeQuotaSummary(scope.airportId);
    co_await persistMetadata(scope, list);
    ensureScopeCurrent(scope);
    co_return absorbed;
  };
  co_return co_await runMetadataExclusive<RuleSubscription>(scope, body);
}

QCoro::Task<void> RuleSubscriptions::setDefaultGroupEnabled(bool enabled, std::string groupKey) {
  const RuleSubscriptionScope scope = currentScope();
  auto body = [this, scope, enabled, groupKey]() -> QCoro::Task<void> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    std::vector<RuleSubscription> groups = caches_.defaultGroups[scope.airportId];
    const auto found = std::find_if(groups.begin(), groups.end(),
                                    [&](const auto& g) { return g.id == groupKey || defaultGroupIdOf(g) == groupKey; });
    // An unknown key ends quietly: no request is sent and no routing pack refresh is started.
    if (found == groups.end()) co_return;
    // A copy, because the next line overwrites the entry. The undo needs its id and its former
    // value.
    const RuleSubscription remembered = *found;
    *found = found->copyWith({.enabled = enabled});
    caches_.defaultGroups[scope.airportId] = groups;
    try {
      co_await api_.setDefaultRuleGroupEnabled(enabled, defaultGroupIdOf(remembered));
      ensureScopeCurrent(scope);
      metadataLoaded_.insert(scope.airportId);
      co_await persistDefaultGroups(scope, caches_.defaultGroups[scope.airportId]);
      ensureScopeCurrent(scope);
    } catch (const RuleSubscriptionScopeSupersededException&) {
      throw;
    } catch (...) {
      ensureScopeCurrent(scope);
      // Undone only while our optimistic value is in place, and only that value: a listing may
      // have brought the group's new offer meanwhile.
      std::vector<RuleSubscription> now = caches_.defaultGroups[scope.airportId];
      const auto it = std::find_if(now.begin(), now.end(), [&](const auto& g) { return g.id == remembered.id; });
      if (it != now.end() && it->enabled == enabled) {
        *it = it->copyWith({.enabled = remembered.enabled});
        caches_.defaultGroups[scope.airportId] = std::move(now);
      }
      throw;
    }
    // Reached only after the panel took the change and the groups were stored. The refresh runs
    // detached, so the caller does not wait for it.
    if (deps_.refreshRoutingPack) spawnDetached(refreshPackAfterToggle(), "routing pack after toggle");
  };
  co_await runMetadataExclusive<void>(scope, body);
}

// Runs with no caller to receive an error, so a failure is logged here and the toggle stays as
// set.
QCoro::Task<void> RuleSubscriptions::refreshPackAfterToggle() {
  try {
    co_await deps_.refreshRoutingPack();
  } catch (const std::exception& e) {
    appLog("[RuleSubscriptions] post-toggle routing_rules refresh failed: " + errorText(e) +
           " — UI shows updated toggle but routing rules cache may lag until the next refresh cycle");
  }
}

}  // namespace kq
