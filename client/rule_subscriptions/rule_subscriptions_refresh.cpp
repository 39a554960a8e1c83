// The rule store's refresh, connect gate, degraded mode and the snapshot for the core.
#include <algorithm>
#include <chrono>
#include <memory>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/rule_subscriptions/rule_mutation_workers.h"
#include "client/rule_subscriptions/rule_subscriptions.h"

namespace kq {
namespace {

// Bounds the wait for the whole set, not for one subscription. When it runs out the caller gets an
// exception, never a partial list.
constexpr auto kMaterializeLimit = std::chrono::seconds(25);
constexpr std::size_t kMaterializeWorkers = 3;

// State shared by the workers of one materialisation. slots runs parallel to subscriptions by
// index, so the result keeps list order whichever worker finishes first.
struct MaterializeRun {
  std::vector<RuleSubscription> subscriptions;
  std::vector<std::optional<MaterializedRuleSubscription>> slots;
  std::size_t next = 0;
  std::shared_ptr<void> readAhead;  // the materializer's work ahead of the lanes, while they run
};

// Its own arguments keep the run alive: a worker outlives a caller that stopped waiting at the limit.
QCoro::Task<void> materializeWorker(std::shared_ptr<MaterializeRun> run, RuleSubscriptionMaterializer* materializer,
                                    RuleSubscriptionScope scope) {
  // The workers pull from one shared counter. Nothing suspends between the check and the
  // increment, so workers interleaving at their waits cannot take the same index. With five
  // subscriptions and three workers, 0, 1 and 2 go out first and whoever finishes next takes 3.
  while (run->next < run->subscriptions.size()) {
    const std::size_t index = run->next++;
    if (run->slots[index]) continue;  // a local draft, already in force
    // Without a materializer the slot stays empty, and empty slots are left out of the result.
    if (materializer) run->slots[index] = co_await materializer->materializeOne(scope, run->subscriptions[index]);
  }
}

// Works on the error text, and either mark is enough. The code must stand in parentheses: a bare
// 1004 elsewhere in the text does not match.
bool isUnknownAction(const std::string& text) {
  return text.find("未知的 Action") != std::string::npos || text.find("(1004)") != std::string::npos;
}

}  // namespace

// The flight every caller of one scope shares: the fetch with its failure handled once. An unknown
// action degrades and succeeds; any other failure is logged and reaches every caller alike.
QCoro::Task<void> RuleSubscriptions::runRefresh(RuleSubscriptionScope scope) {
  const std::string key = scope.operationKey("refresh");
  // A coroutine lambda reads its captures from the closure object, so the closure is a named local
  // that lives in this frame until the await below ends.
  auto fetch = [this, scope]() -> QCoro::Task<void> { co_await fetchMetadata(scope); };
  std::exception_ptr failure;
  try {
    co_await runMetadataExclusive<void>(scope, fetch);
  } catch (...) {
    // Only kept here, because co_await is not allowed inside a catch handler.
    failure = std::current_exception();
  }
  try {
    if (failure) co_await handleRefreshFailure(scope, failure);
  } catch (...) {
    // The entry goes before the rethrow, or later callers would join a flight that has already
    // failed.
    refreshes_.erase(key);
    throw;
  }
  // Removed only after the failure is handled, so a caller arriving while the degraded state is
  // being persisted still joins this flight.
  refreshes_.erase(key);
}

QCoro::Task<void> RuleSubscriptions::handleRefreshFailure(RuleSubscriptionScope scope, std::exception_ptr failure) {
  try {
    // Rethrown only to look at its type. A superseded scope passes straight through, before the
    // airport's caches are touched or anything is logged.
    std::rethrow_exception(failure);
  } catch (const RuleSubscriptionScopeSupersededException&) {
    throw;
  } catch (...) {
  }
  ensureScopeCurrent(scope);
  const std::string text = errorText(failure);
  if (!isUnknownAction(text)) {
    appLog("[RuleSubscriptions] refresh failed for airport=" + scope.airportId + ": " + text);
    std::rethrow_exception(failure);
  }
  // insert reports true only for a new airport, so repeated refreshes do not repeat the line.
  if (caches_.unsupportedLogged.insert(scope.airportId).second)
    appLog("[RuleSubscriptions] airport=" + scope.airportId +
           " middleware does not support rule subscriptions yet (1004 unknown action); feature degrades to 0 "
           "subs. This is expected during the Phase F rollout window.");
  // The default groups are emptied, but try_emplace below leaves an existing subscription list as
  // it is and only adds an empty one where there was none.
  caches_.defaultGroups[scope.airportId] = {};
  metadataLoaded_.insert(scope.airportId);
  caches_.subscriptions.try_emplace(scope.airportId);
  // The empty list is stored too, so the stored groups match the degraded cache.
  co_await persistDefaultGroups(scope, {});
  ensureScopeCurrent(scope);
}

QCoro::Task<std::vector<MaterializedRuleSubscription>> RuleSubscriptions::refresh(bool strict) {
  const RuleSubscriptionScope scope = currentScope();
  co_await ensureLoaded();
  ensureScopeCurrent(scope);
  if (scope.airportId.empty()) co_return std::vector<MaterializedRuleSubscription>{};
  const std::string key = scope.operationKey("refresh");
  std::optional<SharedTask<void>> flight;
  // strict is not part of the key: strict and lenient callers share one flight, and each applies
  // its own rule to the outcome in settleRefresh.
  if (const auto running = refreshes_.find(key); running != refreshes_.end()) {
    flight = running->second;
  } else {
    flight.emplace(runRefresh(scope));
    // A flight that ended at once has already left the map.
    if (!flight->isDone()) refreshes_.insert_or_assign(key, *flight);
  }
  co_await settleRefresh(scope, *flight, strict);
  co_return co_await materializeEnabled(scope);
}

// A failure the flight passed on ends a strict caller; others go on with what is cached.
QCoro::Task<void> RuleSubscriptions::settleRefresh(RuleSubscriptionScope scope, SharedTask<void> flight, bool strict) {
  try {
    co_await flight;
  } catch (const RuleSubscriptionScopeSupersededException&) {
    // Thrown for lenient callers too, since the cached lists they would go on with belong to a
    // scope that is no longer current.
    throw;
  } catch (...) {
    if (strict) throw;
  }
  ensureScopeCurrent(scope);
  caches_.subscriptions.try_emplace(scope.airportId);
}

// Turns the cached list into rules for refresh and snapshotForCore alike. It also restarts the
// sending of queued local changes, so even a plain snapshot gets those going.
QCoro::Task<std::vector<MaterializedRuleSubscription>> RuleSubscriptions::materializeEnabled(RuleSubscriptionScope scope) {
  ensureScopeCurrent(scope);
  std::vector<RuleSubscription> enabled = scopeList(scope);
  if (const auto creates = caches_.pendingCreates.find(scope.airportId); creates != caches_.pendingCreates.end())
    for (const RuleSubscriptionCreateOp& op : creates->second) scheduleCreationDrain(scope, op.localId);
  if (const auto edits = caches_.pendingMutations.find(scope.airportId); edits != caches_.pendingMutations.end()) {
    // Several queued edits of one subscription need one drain: operations for s1, s1 and s2
    // schedule two.
    std::set<std::string> ids;
    for (const RuleSubscriptionMutationOp& op : edits->second) ids.insert(op.subscriptionId);
    for (const std::string& id : ids) scheduleMutationDrain(scope, id);
  }
  // Filtered after the drains are scheduled, so queued edits of disabled subscriptions still go
  // out, even when the early return below is taken.
  std::erase_if(enabled, [](const RuleSubscription& r) { return !r.enabled; });
  if (enabled.empty()) co_return std::vector<MaterializedRuleSubscription>{};

  auto run = std::make_shared<MaterializeRun>();
  run->slots.resize(enabled.size());
  // Drafts of imported files live only in the materialised cache until the panel holds them.
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    const std::string& id = enabled[i].id;
    if (!id.starts_with("local-file-")) continue;
    if (!caches_.materialized.contains(id)) {
      // After a restart the draft's rules come back from its queued local entries.
      const std::optional<RuleSubscriptionCreateOp> op = findPendingCreate(scope.airportId, id);
      // With no queued create the slot stays empty and the draft goes to the materializer like an
      // ordinary subscription.
      if (!op) continue;
      const auto at = now();
      RuleMutationResult result = co_await materializeRuleEntries(
          runner(), emptyLocalFileRuleLists(scope.airportId, at), op->localEntries, {}, {}, at);
      ensureScopeCurrent(scope);
      caches_.materialized.insert_or_assign(id, MaterializedRuleSubscription{enabled[i], std::move(result.rules), {}});
    }
    // A filled slot tells the workers to skip this index and keeps it out of the read-ahead.
    run->slots[i] = caches_.materialized.at(id);
  }
  run->subscriptions = std::move(enabled);
  if (deps_.materializer) {
    std::vector<RuleSubscription> ahead;
    for (std::size_t i = 0; i < run->subscriptions.size(); ++i)
      if (!run->slots[i]) ahead.push_back(run->subscriptions[i]);
    // The handle is stored in the run, so the read-ahead lives as long as the last worker holding
    // the run, even past the time limit.
    run->readAhead = deps_.materializer->readAhead(scope, ahead, kMaterializeWorkers);
  }
  std::vector<QCoro::Task<void>> workers;
  for (std::size_t i = 0; i < std::min(kMaterializeWorkers, run->subscriptions.size()); ++i)
    workers.push_back(materializeWorker(run, deps_.materializer, scope));
  try {
    co_await withTimeout(whenAll(std::move(workers)), kMaterializeLimit, *deps_.clock);
  } catch (const TimeoutException&) {
    throw RuleSubscriptionUnavailableException("规则订阅加载超时，已取消本次连接以避免规则缺失");
  }
  ensureScopeCurrent(scope);
  std::vector<MaterializedRuleSubscription> out;
  // Walks the slots in list order and skips those that produced nothing.
  for (auto& slot : run->slots)
    if (slot) out.push_back(std::move(*slot));
  co_return out;
}

// Uses what is cached and does not ask the panel for a new listing.
QCoro::Task<std::vector<MaterializedRuleSubscription>> RuleSubscriptions::snapshotForCore() {
  const RuleSubscriptionScope scope = currentScope();
  co_await ensureLoaded();
  ensureScopeCurrent(scope);
  co_return co_await materializeEnabled(scope);
}

// Marking the airport loaded lets this connect go on, while its place in refusedAirports_ makes
// the next gate try again. The caches are reset on every refusal, the log line and the report come
// only with the first.
void RuleSubscriptions::onMetadataRefused(const RuleSubscriptionScope& scope, const std::exception_ptr& error) {
  const bool fresh = refusedAirports_.insert(scope.airportId).second;
  caches_.defaultGroups[scope.airportId] = {};
  metadataLoaded_.insert(scope.airportId);
  caches_.subscriptions.try_emplace(scope.airportId);
  if (!fresh) return;
  appLog("[RuleSubscriptions] airport=" + scope.airportId + " rule metadata refused by the service (" +
         errorText(error) + "); connecting with no airport default groups for this session and retrying on the next connect");
  if (deps_.reportMetadataDegraded) deps_.reportMetadataDegraded(error);
}

QCoro::Task<void> RuleSubscriptions::metadataConnectGate() {
  const RuleSubscriptionScope scope = currentScope();
  co_await ensureLoaded();
  ensureScopeCurrent(scope);
  if (scope.airportId.empty()) co_return;
  // Read before the refresh, because a successful one removes the airport from the set.
  const bool wasRefused = refusedAirports_.contains(scope.airportId);
  if (metadataLoaded_.contains(scope.airportId) && !wasRefused) co_return;
  std::exception_ptr failure;
  try {
    // Strict, so that a failure reaches the handler below instead of passing as cached data.
    co_await refresh(true);
    ensureScopeCurrent(scope);
    if (metadataLoaded_.contains(scope.airportId)) refusedAirports_.erase(scope.airportId);
  } catch (const RuleSubscriptionScopeSupersededException&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ensureScopeCurrent(scope);
    // An airport refused earlier degrades on any failure except a superseded scope. For others
    // only the two exception types below do, and an ordinary network error stops the connect.
    bool degrades = wasRefused;
    try {
      std::rethrow_exception(failure);
    } catch (const ProviderV3ContractIncompatibility&) {
      degrades = true;
    } catch (const RuleSubscriptionException&) {
      degrades = true;
    } catch (...) {
    }
    if (!degrades) std::rethrow_exception(failure);
    onMetadataRefused(scope, failure);
    co_return;
  }
  // Last guard: a refresh that returned without marking the metadata loaded must not let the
  // connect through.
  if (!metadataLoaded_.contains(scope.airportId))
    throw RuleSubscriptionUnavailableException("规则元数据尚未加载，无法安全建立连接");
}

}  // namespace kq
