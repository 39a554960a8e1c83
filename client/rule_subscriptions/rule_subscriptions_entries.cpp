// Entry edits of a subscription: in force locally at once, queued for the panel and sent one
// operation at a time per subscription; entry pages with the queued edits laid over them; the lists
// an edit applies to.
#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/rule_subscriptions/rule_capabilities.h"
#include "client/rule_subscriptions/rule_entry_batch.h"
#include "client/rule_subscriptions/rule_mutation_split.h"
#include "client/rule_subscriptions/rule_mutation_workers.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_upload_budget.h"
#include "client/rule_subscriptions/rule_work_runner.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// At 500 entries a page, the 200,000 limit is reached after 400 full pages. The total is checked
// after each page is appended, so exactly 200,000 entries pass and 200,001 throw.
constexpr int kRebuildPageSize = 500;
constexpr std::size_t kRebuildMaxEntries = 200000;
constexpr const char* kSnapshotFailure = "规则内容校验或解析失败，本次未生效";

// Drops the part below a millisecond, so 1.9996 s after the epoch gives 1999.
std::int64_t epochMillis(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

RuleWorkRunner& RuleSubscriptions::runner() const { return deps_.runner ? *deps_.runner : threadRuleWorkRunner(); }

// Splits one edit into operations that fit the upload budget. The size that decides where the work
// runs is the sum of all three lists: below kRuleWorkerThreshold it is split right here, from the
// threshold upwards on the runner.
QCoro::Task<std::vector<RuleSubscriptionMutationOp>> RuleSubscriptions::uploadBatches(RuleSubscriptionMutationOp op) {
  const std::int64_t budget = ruleEntryUploadBudget("user.update_rule_entries");
  if (op.add.size() + op.update.size() + op.remove.size() < kRuleWorkerThreshold)
    co_return splitRuleMutationOp(std::move(op), budget);
  // The closure writes its result through this pointer while the coroutine is suspended, and
  // shared ownership keeps the vector alive for both. The closure is mutable because it moves the
  // operation out of its capture, so it can do its work only once.
  auto batches = std::make_shared<std::vector<RuleSubscriptionMutationOp>>();
  auto split = [batches, budget, op = std::move(op)]() mutable { *batches = splitRuleMutationOp(std::move(op), budget); };
  co_await runner().run("rule-entry-batches", std::move(split));
  co_return std::move(*batches);
}

// Appends to the tail of the in-memory queue and returns the ids in the same order. Saving the
// queue is left to the caller. updateEntries takes the last id to wait on, so it needs at least
// one batch here.
std::vector<std::string> RuleSubscriptions::queueMutationBatches(const std::string& airportId,
                                                                 std::vector<RuleSubscriptionMutationOp> batches) {
  std::vector<RuleSubscriptionMutationOp>& queue = editPendingMutations(airportId);
  std::vector<std::string> ids;
  ids.reserve(batches.size());
  for (RuleSubscriptionMutationOp& batch : batches) {
    // The id has to be copied before the next line moves the batch away.
    ids.push_back(batch.operationId);
    queue.push_back(std::move(batch));
  }
  return ids;
}

// Applies the edit to the local lists, queues the part meant for the panel and returns without
// waiting for the upload; the result carries a task for that. The scope is taken before anything
// is awaited and checked again after each wait, so an edit begun under one account or airport
// cannot land in another.
QCoro::Task<RuleEntryUpdateResult> RuleSubscriptions::updateEntries(std::string id, std::vector<RuleEntry> add,
                                                                    std::vector<RuleEntry> update,
                                                                    std::vector<std::string> remove) {
  const RuleSubscriptionScope scope = currentScope();
  auto body = [this, scope, id = std::move(id), add = std::move(add), update = std::move(update),
               remove = std::move(remove)]() -> QCoro::Task<RuleEntryUpdateResult> {
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    if (scope.airportId.empty()) throw StateError("No airport context — cannot edit routing rules");
    if (findPendingCreate(scope.airportId, id)) throw StateError("Cloud sync must finish before editing this local file");
    const std::optional<MaterializedRuleSubscription> snapshot = co_await editableSnapshot(scope, id);
    ensureScopeCurrent(scope);
    if (!snapshot) throw StateError("Routing rule subscription is not available locally");
    const auto at = operationTime();
    // The argument order is add, remove, update. Additions and updates have the same type, so the
    // compiler would not notice if they were swapped.
    RuleMutationResult result = co_await materializeRuleEntries(runner(), snapshot->rules, add, remove, update, at);
    ensureScopeCurrent(scope);
    // Refuses the edit only if no addition and no update took effect locally and no removal was
    // asked for. An edit with a removal gets past this even when all its other entries were
    // refused.
    if (appliedEntries(result.report, add).empty() && appliedEntries(result.report, update).empty() && remove.empty()) {
      const std::vector<std::string> refused = rejectionTexts(result.report);
      if (!refused.empty())
        throw FormatException("这些规则本机与服务端都用不了，未做改动：" + firstRuleSamples(refused));
      throw FormatException("这些规则本机都不支持，未做改动");
    }
    RuleSubscriptionMutationOp op;
    op.subscriptionId = id;
    // The queued operation can hold less than the local change: result.rules has what this machine
    // applied, while these lists keep only what may be uploaded.
    op.add = uploadableEntries(result.report, add);
    op.update = uploadableEntries(result.report, update);
    op.remove = panelAcceptedRemovals(remove);
    std::set<std::string> applied = snapshot->appliedOperationIds;
    if (op.add.empty() && op.update.empty() && op.remove.empty()) {
      // Only this machine can use the change: nothing goes to the panel.
      storeMaterialized({snapshot->subscription, std::move(result.rules), std::move(applied)});
      // With nothing to send, the caller gets a task that is already complete with the unchanged
      // record, and a queued count of 0.
      Completer<RuleSubscriptionOperationOutcome> done;
      done.complete(RuleSubscriptionOperationOutcome{snapshot->subscription});
      co_return RuleEntryUpdateResult{done.future(), std::move(result.report), 0};
    }
    op.operationId = ruleMutationOperationId(scope.airportId, id, op.add, op.remove, op.update, at);
    op.createdAt = epochMillis(at);
    // Counted before the operation is moved into uploadBatches. Removals are left out: 3
    // additions, 2 updates and 4 removals give 5.
    const std::size_t queuedCount = op.add.size() + op.update.size();
    auto splitting = uploadBatches(std::move(op));
    std::vector<RuleSubscriptionMutationOp> batches = co_await std::move(splitting);
    ensureScopeCurrent(scope);
    const std::vector<std::string> ids = queueMutationBatches(scope.airportId, std::move(batches));
    // The queue is saved before the new lists are stored and before any sending, so a process
    // killed after this point still finds the edit at its next start and replays it.
    co_await persistPendingMutations(scope);
    ensureScopeCurrent(scope);
    // The local lists hold the change already, so no later replay applies it again.
    applied.insert(ids.begin(), ids.end());
    storeMaterialized({snapshot->subscription, std::move(result.rules), std::move(applied)});
    // Operations go out in queue order, so waiting on the last id covers the whole edit: with
    // three batches the task ends with the third, or without a record if an earlier one fails. The
    // waiter is requested before the drain is scheduled, so the drain cannot finish the operation
    // ahead of it.
    const SharedTask<RuleSubscriptionOperationOutcome> cloudSync = waitForOperation(ids.back());
    scheduleMutationDrain(scope, id);
    co_return RuleEntryUpdateResult{cloudSync, std::move(result.report), queuedCount};
  };
  co_return co_await runMetadataExclusive<RuleEntryUpdateResult>(scope, body);
}

// Keeps at most one drain per scope and subscription. A call made while one is running can return
// at once, because the drain reads the queue again after each operation it sends.
void RuleSubscriptions::scheduleMutationDrain(const RuleSubscriptionScope& scope, const std::string& subscriptionId) {
  if (!isScopeCurrent(scope)) return;
  const std::string key = scope.operationKey("mutation::" + subscriptionId);
  if (caches_.mutationDrains.contains(key)) return;
  auto body = [this, scope, subscriptionId]() -> QCoro::Task<void> {
    co_await drainPendingMutations(scope, subscriptionId);
  };
  // Everything is passed as a parameter instead of being captured: this lambda object is gone when
  // the function returns, while its coroutine may still be suspended, and only parameters are kept
  // in the coroutine's frame. Exceptions are swallowed so that the counter and the map entry are
  // always cleaned up; an operation that failed to send is still queued for a later drain.
  auto run = [](RuleSubscriptions* self, RuleSubscriptionScope scope, std::function<QCoro::Task<void>()> body,
                std::string key) -> QCoro::Task<void> {
    ++self->mutationDrainsInFlight_;
    try {
      co_await self->runMetadataExclusive<void>(scope, std::move(body));
    } catch (...) {
    }
    --self->mutationDrainsInFlight_;
    self->caches_.mutationDrains.erase(key);
  };
  const SharedTask<void> drain(run(this, scope, std::move(body), key));
  // The coroutine starts running at the call and may end without suspending. Its erase has then
  // already happened, and inserting the finished task would leave a key that blocks all later
  // drains for this subscription.
  if (!drain.isDone()) caches_.mutationDrains.insert_or_assign(key, drain);
}

// Sends the head of the queue, removes it, and repeats until the queue is empty or an operation
// fails. Stopping at the first failure keeps the order, since later edits may build on earlier
// ones.
QCoro::Task<void> RuleSubscriptions::drainPendingMutations(RuleSubscriptionScope scope, std::string subscriptionId) {
  while (isScopeCurrent(scope)) {
    // A fresh copy on each pass, because the queue can grow while a send is awaited.
    const std::vector<RuleSubscriptionMutationOp> queued = pendingMutationsOf(scope, subscriptionId);
    if (queued.empty()) co_return;
    // Follow-ups of a create wait for its record: a restart between their queueing and the
    // record's must not list the record beside its draft.
    const auto& list = caches_.subscriptions[scope.airportId];
    if (std::none_of(list.begin(), list.end(), [&](const RuleSubscription& r) { return r.id == subscriptionId; }))
      co_return;
    const std::string operationId = queued.front().operationId;
    std::exception_ptr failure;
    try {
      const RuleSubscription record = co_await sendPendingMutation(scope, queued.front());
      // Removed only after the panel has answered and the new record is saved. A kill in between
      // leaves the operation queued, and it is sent again under the same operation id, which lets
      // the panel recognise the repeat. Matching by id does not depend on its position in the
      // queue.
      std::erase_if(editPendingMutations(scope.airportId),
                    [&](const RuleSubscriptionMutationOp& op) { return op.operationId == operationId; });
      co_await persistPendingMutations(scope);
      ensureScopeCurrent(scope);
      finishWaiter(operationId, record);
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    // No record means not confirmed; the operation itself stays queued. With A, B and C queued and
    // A failing, A's waiter ends here and those of B and C in the loop below.
    finishWaiter(operationId, std::nullopt);
    if (!isScopeCurrent(scope)) co_return;
    appLog("[RuleSubscriptions] local rule operation " + operationId + " remains pending: " + errorText(failure));
    // The later ones wait behind it for the next drain; their callers hear now that nothing was sent.
    for (std::size_t i = 1; i < queued.size(); ++i) finishWaiter(queued[i].operationId, std::nullopt);
    co_return;
  }
  // Reached only when the scope changed between two passes; scheduleMutationDrain swallows the
  // exception.
  throw RuleSubscriptionScopeSupersededException();
}

QCoro::Task<RuleSubscription> RuleSubscriptions::sendPendingMutation(RuleSubscriptionScope scope,
                                                                     RuleSubscriptionMutationOp op) {
  co_await ensureLoaded();
  ensureScopeCurrent(scope);
  // This copy is taken before the request and written back whole after it, so a change made to the
  // cached list in between would be lost. It relies on the drain running under
  // runMetadataExclusive.
  std::vector<RuleSubscription> list = caches_.subscriptions[scope.airportId];
  const RuleSubscription incoming =
      co_await api_.updateRuleEntries(op.subscriptionId, op.operationId, op.add, op.remove, op.update);
  ensureScopeCurrent(scope);
  // The reply updates the record, but action, enabled state, priority and source are kept from the
  // local one, so an entry upload does not undo local settings.
  const RuleSubscription absorbed = absorbServerRecord(
      list, op.subscriptionId, incoming, {.keepAction = true, .keepEnabled = true, .keepPriority = true, .keepSource = true});
  // Replacing by erase and append moves the record to the end: editing A in A, B, C gives B, C, A.
  std::erase_if(list, [&](const RuleSubscription& r) { return r.id == op.subscriptionId; });
  list.push_back(absorbed);
  caches_.subscriptions[scope.airportId] = list;
  recomputeQuotaSummary(scope.airportId);
  co_await persistMetadata(scope, list);
  ensureScopeCurrent(scope);
  co_return absorbed;
}

// Returns copies in queue order, which stay valid across a co_await while the queue itself
// changes. Looking up with find avoids creating an empty queue for an unknown airport.
std::vector<RuleSubscriptionMutationOp> RuleSubscriptions::pendingMutationsOf(const RuleSubscriptionScope& scope,
                                                                              const std::string& id) const {
  std::vector<RuleSubscriptionMutationOp> out;
  if (const auto found = caches_.pendingMutations.find(scope.airportId); found != caches_.pendingMutations.end())
    std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(out),
                 [&](const RuleSubscriptionMutationOp& op) { return op.subscriptionId == id; });
  return out;
}

std::vector<RuleEntry> RuleSubscriptions::overlayPendingMutations(const std::string& id,
                                                                  const std::vector<RuleEntry>& entries) {
  return overlayRuleMutations(pendingMutationsOf(currentScope(), id), entries, true);
}

QCoro::Task<RuleEntryPage> RuleSubscriptions::listEntriesPage(std::string id, std::optional<std::string> cursor,
                                                              std::optional<RuleEntryAction> filter) {
  const RuleSubscriptionScope scope = currentScope();
  co_await ensureLoaded();
  ensureScopeCurrent(scope);
  // Taken before the request because an operation confirmed meanwhile leaves the queue, although
  // the page may have been read before it was applied. With m1 queued now, and m1 confirmed and m2
  // added during the request, the overlay uses m1, then m2.
  std::vector<RuleSubscriptionMutationOp> mutations = pendingMutationsOf(scope, id);
  const Json data = co_await api_.listRuleEntries(id, cursor, std::nullopt, filter);
  ensureScopeCurrent(scope);
  RuleEntryPage page = RuleEntryPage::fromJson(data);
  // Edits queued while the page was on its way count too.
  std::set<std::string> seen;
  for (const auto& op : mutations) seen.insert(op.operationId);
  for (auto& op : pendingMutationsOf(scope, id))
    if (seen.insert(op.operationId).second) mutations.push_back(std::move(op));
  // The last argument is true for the first page only; an empty cursor counts as the first page,
  // just like a missing one.
  page.entries = overlayRuleMutations(mutations, page.entries, !cursor || cursor->empty());
  // Filtered again after the overlay, since queued edits can bring in entries with another action
  // than the one the panel filtered by.
  if (filter) std::erase_if(page.entries, [&](const RuleEntry& e) { return e.action() != *filter; });
  co_return page;
}

// Brings lists up to date with the queued edits and leaves storing the result to the caller. For
// example, queuedBefore m1, m2 and a current queue of m2, m3 give m1, m2, m3; if applied already
// holds m1, only m2 and m3 are replayed.
QCoro::Task<MaterializedRuleSubscription> RuleSubscriptions::replayPendingMutations(RuleSubscriptionScope scope,
                                                                                   RuleSubscription record,
                                                                                   RoutingRuleLists lists,
                                                                                   std::set<std::string> applied,
                                                                                   std::vector<RuleSubscriptionMutationOp> queuedBefore) {
  // The queue only loses its head (confirmed) and gains at its tail, so the earlier queue followed
  // by today's is still queue order.
  std::vector<RuleSubscriptionMutationOp> ops = std::move(queuedBefore);
  std::set<std::string> listed;
  for (const auto& op : ops) listed.insert(op.operationId);
  for (RuleSubscriptionMutationOp& op : pendingMutationsOf(scope, record.id))
    if (!listed.contains(op.operationId)) ops.push_back(std::move(op));
  std::vector<RuleMutationBatch> batches;
  for (const RuleSubscriptionMutationOp& op : ops) {
    if (applied.contains(op.operationId)) continue;
    batches.push_back({op.add, op.remove, op.update});
    // Marks a local copy of the set, so if the replay throws, the stored snapshot still counts the
    // operation as not applied.
    applied.insert(op.operationId);
  }
  if (!batches.empty()) {
    auto replaying = replayRuleMutationBatches(runner(), std::move(lists), std::move(batches), now());
    lists = co_await std::move(replaying);
    ensureScopeCurrent(scope);
  }
  co_return MaterializedRuleSubscription{std::move(record), std::move(lists), std::move(applied)};
}

// Finds lists to edit in three steps: the cached ones, then the blob, then a rebuild from the
// panel's entries. Queued edits are replayed on whichever is found. Gives nullopt for an unknown
// id or when no source works, and throws only if the scope is superseded.
QCoro::Task<std::optional<MaterializedRuleSubscription>> RuleSubscriptions::editableSnapshot(RuleSubscriptionScope scope,
                                                                                            std::string id) {
  ensureScopeCurrent(scope);
  std::optional<RuleSubscription> record;
  for (const RuleSubscription& r : scopeList(scope))
    if (r.id == id) record = r;
  if (!record) co_return std::nullopt;

  // Cached lists count only while their hash equals the record's; a changed hash means the panel's
  // content has moved on and they must be loaded anew.
  if (const MaterializedRuleSubscription* cached = materialized(id); cached && cached->subscription.sha256 == record->sha256) {
    std::exception_ptr failure;
    try {
      auto replaying = replayPendingMutations(scope, *record, cached->rules, cached->appliedOperationIds);
      MaterializedRuleSubscription result = co_await std::move(replaying);
      storeMaterialized(result);
      co_return result;
    } catch (const RuleSubscriptionScopeSupersededException&) {
      // Has to be caught ahead of the general handler, which would take a change of scope for a
      // broken cache and go on rebuilding for the old scope.
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    appLog("[RuleSubscriptions] cached editable snapshot invalid for " + id + ": " + errorText(failure) +
           "; rebuilding from authoritative entries");
  }

  // Noted before the load: an operation confirmed while the blob is loading leaves the queue, but
  // the blob named by this older record does not contain it. Without this copy the edit would
  // vanish from the result.
  std::vector<RuleSubscriptionMutationOp> queuedBefore = pendingMutationsOf(scope, id);
  std::optional<RoutingRuleLists> lists;
  std::string blobError;
  try {
    // Thrown into the handler below, so having no materializer leads to the same fallback as a
    // failed load.
    if (!deps_.materializer) throw StateError("No rule blob source");
    auto loading = deps_.materializer->loadSubscriptionBlob(scope, *record);
    lists = co_await std::move(loading);
    ensureScopeCurrent(scope);
  } catch (const RuleSubscriptionScopeSupersededException&) {
    throw;
  } catch (...) {
    blobError = errorText(std::current_exception());
  }
  if (!lists && isRuleSubscriptionEditable(*record)) {
    try {
      lists = co_await rebuildFromEntries(scope, *record);
    } catch (const RuleSubscriptionScopeSupersededException&) {
      throw;
    } catch (...) {
      appLog("[RuleSubscriptions] editable materialization failed for " + id + ": blob=" + blobError +
             " entries=" + errorText(std::current_exception()));
    }
  }
  if (!lists) {
    recordBlobFailure(scope.airportId, id, kSnapshotFailure, nullptr);
    co_return std::nullopt;
  }

  std::exception_ptr failure;
  try {
    // The applied set starts empty because these lists were freshly loaded, so each noted or
    // queued operation is replayed on them.
    auto replaying = replayPendingMutations(scope, *record, std::move(*lists), {}, std::move(queuedBefore));
    MaterializedRuleSubscription result = co_await std::move(replaying);
    if (record->blobFailureText) {
      clearBlobFailure(scope.airportId, id);
      // Clearing the failure changes the record in the scope's list, not the copy held here, so it
      // is read again; otherwise the stored snapshot would still carry the old failure text.
      for (const RuleSubscription& r : scopeList(scope))
        if (r.id == id) result.subscription = r;
    }
    storeMaterialized(result);
    co_return result;
  } catch (const RuleSubscriptionScopeSupersededException&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  appLog("[RuleSubscriptions] pending editable mutations invalid for " + id + ": " + errorText(failure));
  recordBlobFailure(scope.airportId, id, kSnapshotFailure, failure);
  co_return std::nullopt;
}

// Reads the entries page by page and adds them all to empty lists. The loop always ends: a page
// either brings entries, which count towards the limit, or must be the last.
QCoro::Task<RoutingRuleLists> RuleSubscriptions::rebuildFromEntries(RuleSubscriptionScope scope, RuleSubscription record) {
  std::vector<RuleEntry> entries;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  do {
    const Json data = co_await api_.listRuleEntries(record.id, cursor, kRebuildPageSize, std::nullopt);
    if (!isScopeCurrent(scope)) throw RuleSubscriptionScopeSupersededException();
    RuleEntryPage page = RuleEntryPage::fromJson(data);
    const bool emptyPage = page.entries.empty();
    entries.insert(entries.end(), std::make_move_iterator(page.entries.begin()), std::make_move_iterator(page.entries.end()));
    if (entries.size() > kRebuildMaxEntries)
      throw FormatException("Editable rule subscription exceeds the 200,000 entry limit");
    cursor = page.nextCursor;
    // An empty page is fine as the end of the list, but not together with a cursor to a further
    // page.
    if (cursor && emptyPage) throw StateError("Rule entry pagination returned an empty page with cursor: " + *cursor);
    // Cursors c1, c2, c1 throw at the third, instead of fetching the same pages again until the
    // limit is hit.
    if (cursor && !seen.insert(*cursor).second) throw StateError("Rule entry pagination repeated cursor: " + *cursor);
  } while (cursor);
  const auto at = now();
  RuleMutationResult result =
      co_await materializeRuleEntries(runner(), emptyLocalFileRuleLists(scope.airportId, at), entries, {}, {}, at);
  ensureScopeCurrent(scope);
  // Only the lists are returned and the report is dropped, so entries refused on this machine do
  // not make the rebuild fail.
  co_return std::move(result.rules);
}

}  // namespace kq
