// The subscription-level panel operations of the rule store: each under the scope's metadata chain,
// fenced after every wait, persisted before it completes.
#include <algorithm>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/rule_subscriptions.h"

namespace kq {

// Builds the record to keep from the panel's answer and the stored copy. It changes no cache: the
// caller stores the result.
RuleSubscription RuleSubscriptions::absorbServerRecord(const std::vector<RuleSubscription>& stored,
                                                       const std::string& id, const RuleSubscription& incoming,
                                                       AbsorbOptions options) {
  // Looked up by the id the caller passes, which need not be the one in the answer.
  const auto found = std::find_if(stored.begin(), stored.end(), [&](const auto& r) { return r.id == id; });
  if (found == stored.end()) {
    RuleSubscription r = incoming;
    // With no stored copy the keep options have nothing to keep and are ignored. A blank id in the
    // answer is filled from the requested one.
    if (r.id.empty() && !id.empty()) r.id = id;
    if (options.enabled) r.enabled = *options.enabled;
    if (options.source) r.source = *options.source;
    return r;
  }
  RuleSubscription::Overrides overrides;
  if (options.keepAction) overrides.defaultAction = found->defaultAction;
  // keepEnabled wins over an explicit enabled. If neither is given the override stays unset.
  overrides.enabled = options.keepEnabled ? std::optional<bool>(found->enabled) : options.enabled;
  if (options.keepPriority) overrides.priority = found->priority;
  // The order is the stored source if kept, then the caller's source, then the one in the answer.
  const RuleSubscriptionSource source =
      options.keepSource ? found->source : options.source.value_or(incoming.source);
  return RuleSubscription::mergeServerCopy(*found, incoming, overrides, source, id);
}

// The record moves to the end of the list and any duplicates of its id go: replacing a in [a, b,
// c] gives [b, c, a]. An airport without a list gets one.
void RuleSubscriptions::replaceById(const std::string& airportId, const RuleSubscription& record) {
  std::vector<RuleSubscription> list = caches_.subscriptions[airportId];
  std::erase_if(list, [&](const RuleSubscription& r) { return r.id == record.id; });
  list.push_back(record);
  caches_.subscriptions[airportId] = std::move(list);
}

// Runs outside the metadata chain, since it changes neither the caches nor the stored metadata.
QCoro::Task<nlohmann::ordered_json> RuleSubscriptions::previewSubscription(std::string url) {
  const RuleSubscriptionScope scope = currentScope();
  co_await ensureLoaded();
  ensureScopeCurrent(scope);
  nlohmann::ordered_json preview = co_await api_.previewRuleSubscription(std::move(url));
  // An answer that arrives after the scope has changed is not handed out.
  ensureScopeCurrent(scope);
  co_return preview;
}

QCoro::Task<RuleSubscription> RuleSubscriptions::addSubscription(RuleSubscriptionAction defaultAction, std::string name,
                                                                 std::string previewId, std::string url) {
  const RuleSubscriptionScope scope = currentScope();
  // The lambda copies the arguments and is kept as a named local, because its coroutine reads them
  // from the closure throughout its waits.
  auto body = [this, scope, defaultAction, name, previewId, url]() -> QCoro::Task<RuleSubscription> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    if (scope.airportId.empty()) throw StateError("No airport context — cannot add subscription");
    RuleSubscription added = co_await api_.addRuleSubscription(defaultAction, name, previewId, url);
    // Checked before anything is stored, so an answer for a former scope does not end up in the
    // cache.
    ensureScopeCurrent(scope);
    // Stored, a blank id would be a row nothing can address until the next load drops it.
    if (trimmed(added.id).empty()) throw StateError("add_rule_subscription returned empty id");
    replaceById(scope.airportId, added);
    recomputeQuotaSummary(scope.airportId);
    co_await persistMetadata(scope, caches_.subscriptions[scope.airportId]);
    ensureScopeCurrent(scope);
    // substr takes at most 16 characters from the start, so a shorter or empty hash is logged
    // whole without an error.
    appLog("[RuleSubscriptions] added " + added.id + " (" + added.name + ") for airport=" + scope.airportId +
           " entries=" + std::to_string(added.entryCount) + " sha256=" + added.sha256.substr(0, 16) + "…");
    co_return added;
  };
  co_return co_await runMetadataExclusive<RuleSubscription>(scope, body);
}

// Takes one of three ways: a local draft is dropped, a blank id cleans up local rows, and anything
// else is removed on the panel under the metadata chain.
QCoro::Task<void> RuleSubscriptions::removeSubscription(std::string id) {
  const RuleSubscriptionScope scope = currentScope();
  co_await ensureLoaded();
  ensureScopeCurrent(scope);
  const std::string airport = scope.airportId;
  if (findPendingCreate(airport, id)) {
    // A local draft never reached the panel: cancelled here alone.
    co_await dropPendingCreate(scope, id);
    co_return;
  }
  if (trimmed(id).empty()) {
    // Blank ids cannot be told apart, so one call removes all such rows of the airport. The panel
    // is not asked, as there is no id to name.
    std::erase_if(caches_.subscriptions[airport], [](const auto& r) { return trimmed(r.id).empty(); });
    recomputeQuotaSummary(airport);
    co_await persistMetadata(scope, caches_.subscriptions[airport]);
    ensureScopeCurrent(scope);
    appLog("[RuleSubscriptions] removed local corrupt empty-id metadata for airport=" + airport);
    co_return;
  }
  auto body = [this, scope, id]() -> QCoro::Task<void> { co_await removeRemote(scope, id); };
  co_await runMetadataExclusive<void>(scope, body);
}

// Clears all in-memory traces of the draft before its first wait, so other code running during the
// writes does not see it half removed.
QCoro::Task<void> RuleSubscriptions::dropPendingCreate(RuleSubscriptionScope scope, std::string localId) {
  ensureScopeCurrent(scope);
  // Refers to the scope parameter, which was taken by value and lives in the coroutine frame, so
  // the reference holds across the waits.
  const std::string& airport = scope.airportId;
  // Fetched before the queue is erased, because its operation id is still needed to finish the
  // waiter.
  const std::optional<RuleSubscriptionCreateOp> op = findPendingCreate(airport, localId);
  std::erase_if(caches_.pendingCreates[airport], [&](const auto& queued) { return queued.localId == localId; });
  caches_.createDrafts.erase(localId);
  caches_.draftStates.erase(localId);
  if (op) finishWaiter(op->operationId, std::nullopt);
  std::erase_if(caches_.subscriptions[airport], [&](const auto& r) { return r.id == localId; });
  caches_.materialized.erase(localId);
  recomputeQuotaSummary(airport);
  co_await persistPendingCreates(scope);
  co_await persistMetadata(scope, caches_.subscriptions[airport]);
  ensureScopeCurrent(scope);
}

// Returns the id of a panel record that a queued create had listed but not uploaded and that has
// since left the cached list. With listedId s7 and a list of only s1 the answer is s7. If s7 is
// still in the list, there is none.
std::optional<std::string> RuleSubscriptions::removedRecordOfCreate(const std::string& airportId,
                                                                   const std::string& localId) const {
  const std::optional<RuleSubscriptionCreateOp> op = findPendingCreate(airportId, localId);
  if (!op || !op->listedId || op->uploadedId) return std::nullopt;
  if (const auto list = caches_.subscriptions.find(airportId); list != caches_.subscriptions.end())
    for (const RuleSubscription& r : list->second)
      if (r.id == *op->listedId) return std::nullopt;
  return op->listedId;
}

// Runs inside the chain entered by removeSubscription. The panel goes first: if it fails, the
// exception leaves the cached and stored lists as they were.
QCoro::Task<void> RuleSubscriptions::removeRemote(RuleSubscriptionScope scope, std::string id) {
  ensureScopeCurrent(scope);
  co_await api_.removeRuleSubscription(id);
  ensureScopeCurrent(scope);
  std::erase_if(caches_.subscriptions[scope.airportId], [&](const auto& r) { return r.id == id; });
  recomputeQuotaSummary(scope.airportId);
  co_await persistMetadata(scope, caches_.subscriptions[scope.airportId]);
  ensureScopeCurrent(scope);
  appLog("[RuleSubscriptions] removed " + id + " for airport=" + scope.airportId);
}

// Returns the stored list together with the panel's flags telling which subscriptions were
// updated.
QCoro::Task<std::pair<std::vector<RuleSubscription>, std::map<std::string, bool>>> RuleSubscriptions::refreshUpstream(
    std::vector<std::string> ids) {
  using Result = std::pair<std::vector<RuleSubscription>, std::map<std::string, bool>>;
  const RuleSubscriptionScope scope = currentScope();
  auto body = [this, scope, ids]() -> QCoro::Task<Result> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    RuleMetadataResponse response = co_await api_.refreshRuleSubscriptions(ids);
    ensureScopeCurrent(scope);
    // Copied out first, because the response is moved into storeListing on the next line.
    std::map<std::string, bool> wasUpdated = response.wasUpdated;
    auto storing = storeListing(scope, std::move(response));
    std::vector<RuleSubscription> list = co_await std::move(storing);
    co_return Result{std::move(list), std::move(wasUpdated)};
  };
  co_return co_await runMetadataExclusive<Result>(scope, body);
}

QCoro::Task<RuleSubscription> RuleSubscriptions::forkSubscription(std::string id) {
  const RuleSubscriptionScope scope = currentScope();
  auto body = [this, scope, id]() -> QCoro::Task<RuleSubscription> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    std::vector<RuleSubscription> list = caches_.subscriptions[scope.airportId];
    const RuleSubscription returned = co_await api_.forkRuleSubscription(id);
    ensureScopeCurrent(scope);
    // The user's action, enabled state and priority survive the fork, while the source becomes
    // userManaged whatever the panel sent.
    const RuleSubscription absorbed = absorbServerRecord(
        list, id, returned,
        {.source = RuleSubscriptionSource::userManaged, .keepAction = true, .keepEnabled = true, .keepPriority = true});
    // Erased by the id that was forked, then the absorbed record is appended, so the fork replaces
    // its original and moves to the end.
    std::erase_if(list, [&](const auto& r) { return r.id == id; });
    list.push_back(absorbed);
    caches_.subscriptions[scope.airportId] = list;
    recomputeQuotaSummary(scope.airportId);
    co_await persistMetadata(scope, list);
    ensureScopeCurrent(scope);
    co_return absorbed;
  };
  co_return co_await runMetadataExclusive<RuleSubscription>(scope, body);
}

// Accepts either a group id or a record id and works out the group id the panel expects.
QCoro::Task<RuleSubscription> RuleSubscriptions::forkDefaultGroup(std::string groupIdOrRecordId) {
  const RuleSubscriptionScope scope = currentScope();
  auto body = [this, scope, key = std::move(groupIdOrRecordId)]() -> QCoro::Task<RuleSubscription> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    // Drops the eight characters of the prefix, so default:airport_block becomes airport_block.
    // This value is sent only if no cached record matches below.
    std::string groupId = key.starts_with("default:") ? key.substr(8) : key;
    // Both references are used only before the panel call, so no change made during that wait can
    // affect them.
    const auto& groups = caches_.defaultGroups[scope.airportId];
    const auto& subs = caches_.subscriptions[scope.airportId];
    // The default groups are searched before the subscriptions, and the first record whose id
    // equals the whole key decides the group id.
    for (const auto* list : {&groups, &subs}) {
      const auto found = std::find_if(list->begin(), list->end(), [&](const auto& r) { return r.id == key; });
      if (found != list->end()) {
        groupId = defaultGroupIdOf(*found);
        break;
      }
    }
    const RuleSubscription returned = co_await api_.forkDefaultRuleGroup(groupId);
    ensureScopeCurrent(scope);
    if (trimmed(returned.id).empty()) throw StateError("fork_default_rule_group returned empty id");
    // Looked up by the returned id, not by the key, as the fork is a record of its own. No keep
    // option is set, so an earlier copy's action, enabled state and priority are not carried over
    // as overrides.
    const RuleSubscription absorbed = absorbServerRecord(caches_.subscriptions[scope.airportId], returned.id, returned,
                                                         {.source = RuleSubscriptionSource::userManaged});
    // Forking the same group again replaces the row if the panel returns the same id, instead of
    // adding a second one.
    replaceById(scope.airportId, absorbed);
    recomputeQuotaSummary(scope.airportId);
    co_await persistMetadata(scope, caches_.subscriptions[scope.airportId]);
    ensureScopeCurrent(scope);
    co_return absorbed;
  };
  co_return co_await runMetadataExclusive<RuleSubscription>(scope, body);
}

}  // namespace kq
