// Local rule files as new subscriptions: the draft in force at once, the create upload queued and
// drained until the panel holds it.
#include <algorithm>
#include <memory>
#include <regex>
#include <utility>

#include <QUrl>
#include <nlohmann/json.hpp>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/panel_error_code.h"
#include "client/rule_subscriptions/rule_entry_batch.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_file_parser.h"
#include "client/rule_subscriptions/rule_mutation_split.h"
#include "client/rule_subscriptions/rule_mutation_workers.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_upload_budget.h"
#include "client/rule_subscriptions/rule_work_runner.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The panel's answer to a request it will never take as sent.
constexpr int kInvalidParameters = 4001;

std::vector<std::string> localOnlyTexts(const RuleMutationReport& report) {
  std::vector<std::string> out;
  for (const auto& [host, reason] : report.localOnlyHosts.items) out.push_back(host + "（" + reason + "）");
  return out;
}

// What the panel stored is a usable record of its own.
bool isComplete(const RuleSubscription& r) {
  static const std::regex kDigest("^[0-9a-f]{64}$");
  const QUrl url(QString::fromStdString(trimmed(r.blobUrl)));
  return !trimmed(r.id).empty() && !r.id.starts_with("local-file-") && r.source == RuleSubscriptionSource::userManaged &&
         std::regex_match(r.sha256, kDigest) && url.scheme().toLower() == QStringLiteral("https") && !url.host().isEmpty();
}

}  // namespace

std::chrono::system_clock::time_point RuleSubscriptions::now() const {
  return (deps_.clock ? *deps_.clock : Clock::system()).now();
}

std::chrono::system_clock::time_point RuleSubscriptions::operationTime() {
  lastOperationTime_ = std::max(now(), lastOperationTime_ + std::chrono::microseconds(1));
  return lastOperationTime_;
}

LocalRuleDraftSyncState RuleSubscriptions::localDraftSyncState(const std::string& localId) const {
  return draftSyncState(localId).value_or(LocalRuleDraftSyncState::syncing);
}

std::optional<LocalRuleDraftSyncState> RuleSubscriptions::draftSyncState(const std::string& localId) const {
  const auto found = caches_.draftStates.find(localId);
  if (found == caches_.draftStates.end()) return std::nullopt;
  return found->second;
}

const MaterializedRuleSubscription* RuleSubscriptions::materialized(const std::string& id) const {
  const auto found = caches_.materialized.find(id);
  return found == caches_.materialized.end() ? nullptr : &found->second;
}

void RuleSubscriptions::storeMaterialized(MaterializedRuleSubscription entry) {
  const std::string id = entry.subscription.id;
  caches_.materialized.insert_or_assign(id, std::move(entry));
}

void RuleSubscriptions::finishWaiter(const std::string& operationId, std::optional<RuleSubscription> subscription) {
  const auto waiter = waiters_.find(operationId);
  if (waiter == waiters_.end()) return;
  Completer<RuleSubscriptionOperationOutcome> done = waiter->second;
  waiters_.erase(waiter);
  if (!done.isCompleted()) done.complete(RuleSubscriptionOperationOutcome{std::move(subscription)});
}

QCoro::Task<RuleSubscriptions::RuleFileImportOutcome> RuleSubscriptions::importRuleFile(
    RuleSubscriptionAction defaultAction, std::vector<RuleEntry> entries, std::string name) {
  const RuleSubscriptionScope scope = currentScope();
  // Shared: the entries reach the workers without a copy on the UI thread, and are freed on one.
  auto body = [this, scope, defaultAction, input = std::make_shared<SharedList<RuleEntry>>(std::move(entries)),
               name = trimmed(name)]() -> QCoro::Task<RuleFileImportOutcome> {
    const SharedList<RuleEntry>& entries = *input;
    co_await ensureLoaded();
    ensureScopeCurrent(scope);
    if (scope.airportId.empty()) throw StateError("No airport context - cannot import routing rules");
    if (name.empty() || utf16Length(name) > 64) throw FormatException("Rule file name must be 1-64 characters");
    if (entries.empty()) throw FormatException("Rule file does not contain any rules");
    if (entries.size() > kRuleFileMaxEntries) throw FormatException("Rule file exceeds the 200,000 entry limit");
    const auto at = operationTime();
    auto materializing = materializeRuleEntries(runner(), emptyLocalFileRuleLists(scope.airportId, at), entries, {}, {}, at);
    RuleMutationResult result = co_await std::move(materializing);
    ensureScopeCurrent(scope);
    // What applies here, the panel's share, the id (a digest of the whole upload) and the draft's
    // record take a large file seconds, so they are made on a worker; the UI thread moves them out.
    struct Built {
      RuleSubscriptionCreateOp op;
      RuleSubscription draft;
    };
    auto built = std::make_shared<Built>();
    auto report = std::make_shared<const RuleMutationReport>(std::move(result.report));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    // The list is captured as a list of its own: a copy of the const reference would stay const,
    // so the move below would copy it and this frame would free the file's entries at its end.
    auto build = [built, report, entries = *input, airportId = scope.airportId, name, defaultAction, micros] {
      RuleSubscriptionCreateOp& op = built->op;
      op.localEntries = appliedEntries(*report, entries);
      if (op.localEntries.empty()) return;
      std::vector<RuleEntry> uploadable = uploadableEntries(*report, entries);
      if (uploadable.empty()) return;
      const Json identity{
          {"airport_id", airportId}, {"name", name}, {"created_at", micros}, {"entries", ruleEntriesJson(uploadable)}};
      op.operationId = sha256Hex(identity.dump());
      op.localId = "local-file-" + op.operationId.substr(0, 24);
      op.name = name;
      op.defaultAction = defaultAction;
      op.entries = std::move(uploadable);
      op.createdAt = micros / 1000;
      built->draft = RuleSubscription::fromCreateOp(op);
    };
    co_await runner().run("rule-import-build", std::move(build));
    ensureScopeCurrent(scope);
    if (built->op.localEntries.empty()) {
      const auto refused = rejectionTexts(*report);
      if (!refused.empty()) throw FormatException("文件里的规则本机与服务端都用不了：" + firstRuleSamples(refused));
      throw FormatException("文件里没有本机支持的规则");
    }
    if (built->op.entries.empty()) {
      const auto localOnly = localOnlyTexts(*report);
      if (!localOnly.empty())
        throw FormatException("文件里的规则只能在本机生效，无法创建云端规则组：" + firstRuleSamples(localOnly));
      throw FormatException("文件里没有可同步到云端的规则");
    }
    // The worker has ended: nothing else holds them.
    const RuleSubscriptionCreateOp op = std::move(built->op);
    const RuleSubscription draft = std::move(built->draft);

    caches_.pendingCreates[scope.airportId].push_back(op);
    caches_.createDrafts.insert_or_assign(op.localId, draft);
    std::vector<RuleSubscription> list = caches_.subscriptions[scope.airportId];
    std::erase_if(list, [&](const auto& r) { return r.id == op.localId || defaultGroupIdOf(r) == op.localId; });
    list.push_back(draft);
    caches_.subscriptions[scope.airportId] = list;
    caches_.materialized.insert_or_assign(op.localId, MaterializedRuleSubscription{draft, std::move(result.rules), {}});
    recomputeQuotaSummary(scope.airportId);
    co_await persistPendingCreates(scope);
    co_await persistMetadata(scope, list);
    ensureScopeCurrent(scope);

    const SharedTask<RuleSubscriptionOperationOutcome> cloudSync = waitForOperation(op.operationId);
    scheduleCreationDrain(scope, op.localId);
    SharedList<RuleEntry> imported = std::exchange(*input, SharedList<RuleEntry>());
    auto releasing = releaseOnWorker(runner(), std::move(imported));
    co_await std::move(releasing);
    co_return RuleFileImportOutcome{cloudSync, op.localEntries.size(), op.localEntries.size() - op.entries.size()};
  };
  co_return co_await runMetadataExclusive<RuleFileImportOutcome>(scope, body);
}

void RuleSubscriptions::scheduleCreationDrain(const RuleSubscriptionScope& scope, const std::string& localId) {
  if (!isScopeCurrent(scope)) return;
  const std::string key = scope.operationKey("creation::" + localId);
  if (caches_.createDrains.contains(key)) return;
  auto body = [this, scope, localId]() -> QCoro::Task<void> { co_await drainCreateOp(scope, localId); };
  auto run = [](RuleSubscriptions* self, RuleSubscriptionScope scope, std::function<QCoro::Task<void>()> body,
                std::string key) -> QCoro::Task<void> {
    ++self->createDrainsInFlight_;
    try {
      co_await self->runMetadataExclusive<void>(scope, std::move(body));
    } catch (...) {
    }
    --self->createDrainsInFlight_;
    self->caches_.createDrains.erase(key);
  };
  const SharedTask<void> drain(run(this, scope, std::move(body), key));
  if (!drain.isDone()) caches_.createDrains.insert_or_assign(key, drain);
}

QCoro::Task<std::optional<RuleSubscriptionCreateOp>> RuleSubscriptions::narrowCreateOp(RuleSubscriptionScope scope,
                                                                                       RuleSubscriptionCreateOp op) {
  ensureScopeCurrent(scope);
  if (op.entries.empty()) co_return op;
  // A large upload's request, the reading of the plan and the narrowing each take the UI thread
  // long: all three run on workers over the shared entries.
  struct Preview {
    std::vector<std::string> hosts;
    Json params;
    Json answer;
    std::optional<RuleNormalizationPlan> plan;
    std::vector<RuleEntry> kept;
  };
  auto preview = std::make_shared<Preview>();
  auto ask = [preview, entries = op.entries] {
    preview->hosts.reserve(entries.size());
    for (const RuleEntry& e : entries) preview->hosts.push_back(e.host());
    preview->params = AuthApi::RuleActions::previewRuleEntriesParams(preview->hosts);
  };
  co_await runner().run("rule-import-preview", std::move(ask));
  ensureScopeCurrent(scope);
  std::optional<std::string> fallback;
  try {
    auto asking = api_.previewRuleEntries(std::move(preview->params));
    preview->answer = co_await std::move(asking);
  } catch (const std::exception& e) {
    fallback = errorText(e);
  }
  ensureScopeCurrent(scope);
  if (!fallback) {
    auto read = [preview, entries = op.entries] {
      preview->plan = RuleNormalizationPlan::fromResponse(preview->answer, preview->hosts);
      if (preview->plan) preview->kept = RuleNormalization::applyPlan(entries, preview->plan);
    };
    co_await runner().run("rule-import-plan", std::move(read));
    ensureScopeCurrent(scope);
    if (!preview->plan) fallback = "响应缺字段或不满足不变式（该 action 未上线 / web 通道未放行时即为此形态）";
  }
  if (fallback) RuleNormalization::noteFallback(*fallback);
  const bool planned = preview->plan.has_value();
  const std::size_t refused = planned ? preview->plan->refusedCount() : 0;
  const std::size_t folded = planned ? preview->plan->foldedCount() : 0;
  std::vector<RuleEntry> kept = std::move(preview->kept);
  auto releasing = releaseOnWorker(runner(), std::move(preview));
  co_await std::move(releasing);
  ensureScopeCurrent(scope);
  if (!findPendingCreate(scope.airportId, op.localId)) co_return std::nullopt;
  if (!planned || kept.size() == op.entries.size()) co_return op;
  const std::string counts = "(rejected=" + std::to_string(refused) + " folded=" + std::to_string(folded) +
                             ") draft=" + op.localId;
  if (kept.empty()) {
    appLog("[RuleSubscriptions] 归一化协商把上行集合收窄到 0,判为永久失败 " + counts);
    throw RuleCloudUnsupportedException("这些规则只能在本机生效，无法创建云端规则组");
  }
  appLog("[RuleSubscriptions] 归一化协商收敛上行集合 " + std::to_string(op.entries.size()) + " → " +
         std::to_string(kept.size()) + " " + counts);
  op.entries = std::move(kept);
  for (RuleSubscriptionCreateOp& queued : caches_.pendingCreates[scope.airportId])
    if (queued.localId == op.localId) queued.entries = op.entries;
  // The draft's record follows the narrowed upload; made on a worker like the import's own.
  auto narrowed = std::make_shared<const RuleSubscriptionCreateOp>(op);
  auto draft = std::make_shared<RuleSubscription>();
  auto make = [narrowed, draft] { *draft = RuleSubscription::fromCreateOp(*narrowed); };
  co_await runner().run("rule-import-draft", std::move(make));
  ensureScopeCurrent(scope);
  if (findPendingCreate(scope.airportId, op.localId)) caches_.createDrafts.insert_or_assign(op.localId, std::move(*draft));
  co_await persistPendingCreates(scope);
  ensureScopeCurrent(scope);
  co_return op;
}

// What one upload attempt holds of a large file: the create's entries (the queued copy and the
// narrowed one) and the follow-ups' batches, until the queues have taken what they keep.
struct RuleSubscriptions::CreateUpload {
  std::optional<RuleSubscriptionCreateOp> queued;
  std::optional<RuleSubscriptionCreateOp> op;
  std::vector<RuleSubscriptionMutationOp> remainder;  // over the create's budget
  std::vector<RuleSubscriptionMutationOp> upgrade;    // GeoSite entries kept local
};

QCoro::Task<void> RuleSubscriptions::drainCreateOp(RuleSubscriptionScope scope, std::string localId) {
  ensureScopeCurrent(scope);
  auto upload = std::make_shared<CreateUpload>();
  upload->queued = findPendingCreate(scope.airportId, localId);
  if (!upload->queued) co_return;
  const std::string operationId = upload->queued->operationId;
  std::exception_ptr failure;
  try {
    auto uploading = uploadCreateOp(scope, localId, upload);
    co_await std::move(uploading);
  } catch (...) {
    failure = std::current_exception();
  }
  // Once the upload is done nothing else may hold a large file's entries: freeing them here held the
  // UI thread about as long as making them did.
  auto releasing = releaseOnWorker(runner(), std::move(upload));
  co_await std::move(releasing);
  if (!failure) co_return;
  if (!isScopeCurrent(scope)) {
    finishWaiter(operationId, std::nullopt);
    co_return;
  }
  LocalRuleDraftSyncState state = LocalRuleDraftSyncState::syncing;
  bool refused = false;
  try {
    std::rethrow_exception(failure);
  } catch (const RuleCloudUnsupportedException&) {
    state = LocalRuleDraftSyncState::cloudUnsupported;
  } catch (const std::exception& e) {
    refused = panelErrorCode(e) == kInvalidParameters;
    const std::string text = errorText(failure);
    if (text.find("未知的 Action") != std::string::npos || text.find("(1004)") != std::string::npos)
      state = LocalRuleDraftSyncState::cloudUnsupported;
  } catch (...) {
  }
  // The panel took this create once and refuses the replay of its operation id now that the record
  // is gone: sent again and again, the import would stay in force here as a draft.
  if (const auto removed = refused ? removedRecordOfCreate(scope.airportId, localId) : std::nullopt) {
    appLog("[RuleSubscriptions] local file import " + operationId + " dropped: its record " + *removed +
           " was removed (" + errorText(failure) + ")");
    co_await dropPendingCreate(scope, localId);
    co_return;
  }
  // A draft removed while its upload ran keeps no state.
  if (findPendingCreate(scope.airportId, localId)) caches_.draftStates.insert_or_assign(localId, state);
  appLog("[RuleSubscriptions] local file import " + operationId + " remains pending (" + std::string(enumName(state)) +
         "): " + errorText(failure));
  finishWaiter(operationId, std::nullopt);
}

QCoro::Task<void> RuleSubscriptions::uploadCreateOp(RuleSubscriptionScope scope, std::string localId,
                                                    std::shared_ptr<CreateUpload> upload) {
  const std::string operationId = upload->queued->operationId;
  auto narrowing = narrowCreateOp(scope, *upload->queued);
  upload->op = co_await std::move(narrowing);
  ensureScopeCurrent(scope);
  if (!upload->op) co_return;
  const RuleSubscriptionCreateOp& op = *upload->op;
  // Over the route's body budget the panel would refuse the create for ever: the prefix that fits
  // goes with it, the rest follows as entry updates once the panel holds the record.
  const std::int64_t budget =
      ruleEntryUploadBudget("user.create_rule_subscription_from_entries") - static_cast<std::int64_t>(op.name.size());
  std::size_t fits = 0;
  for (std::int64_t used = 0; fits < op.entries.size(); ++fits) {
    used += ruleEntryUploadBytes(op.entries[fits]);
    if (used > budget && fits > 0) break;
  }
  auto creating = api_.createRuleSubscriptionFromEntries(
      op.operationId, op.name, op.defaultAction,
      std::vector<RuleEntry>(op.entries.begin(), op.entries.begin() + static_cast<std::ptrdiff_t>(fits)));
  const RuleSubscription record = co_await std::move(creating);
  ensureScopeCurrent(scope);
  // The answer names the record a listing showed for this create and no longer shows: the first
  // attempt's answer, kept by the panel, for a record removed since. Swapped in, it would bring the
  // removed subscription back.
  if (removedRecordOfCreate(scope.airportId, localId) == record.id) {
    appLog("[RuleSubscriptions] local file import " + operationId + " dropped: its record " + record.id +
           " was removed");
    co_await dropPendingCreate(scope, localId);
    co_return;
  }
  if (record.entryCount != static_cast<std::int64_t>(fits))
    throw RuleCloudUnsupportedException("create_rule_subscription_from_entries stored " +
                                        std::to_string(record.entryCount) + "/" + std::to_string(fits) + " entries");
  if (!isComplete(record)) throw StateError("create_rule_subscription_from_entries returned incomplete metadata");
  // What the create did not carry follows as entry updates of the panel's record (its id is the
  // merged record's): the remainder over the budget, and GeoSite entries kept local. Sorted out and
  // cut into batches on a worker: a large file's keys, sizes and copies take the UI thread long. The
  // worker reads the entries where the upload holds them: nothing changes them while it runs.
  const std::int64_t batchBudget = ruleEntryUploadBudget("user.update_rule_entries");
  auto sortOut = [upload, fits, batchBudget, subscriptionId = record.id, id = op.operationId, createdAt = op.createdAt] {
    const std::vector<RuleEntry>& entries = upload->op->entries;
    const std::vector<RuleEntry>& local = upload->op->localEntries;
    const auto batches = [&](std::string followUpId, std::vector<RuleEntry> add) {
      if (add.empty()) return std::vector<RuleSubscriptionMutationOp>{};
      return splitRuleMutationOp({std::move(followUpId), subscriptionId, std::move(add), {}, {}, createdAt}, batchBudget);
    };
    upload->remainder = batches(sha256Hex("create-remainder-v1:" + id).substr(0, 24),
                                std::vector<RuleEntry>(entries.begin() + static_cast<std::ptrdiff_t>(fits), entries.end()));
    std::set<std::string> uploaded;
    for (const RuleEntry& e : entries) uploaded.insert(ruleEntryKey(e.host()));
    std::vector<RuleEntry> upgrade;
    for (const RuleEntry& e : local) {
      const std::string key = ruleEntryKey(e.host());
      if (key.starts_with("geosite:") && !uploaded.contains(key)) upgrade.push_back(e);
    }
    upload->upgrade = batches(sha256Hex("geosite-draft-upgrade-v1:" + id), std::move(upgrade));
  };
  co_await runner().run("rule-import-follow-ups", std::move(sortOut));
  ensureScopeCurrent(scope);
  if (!findPendingCreate(scope.airportId, localId)) {
    // The draft was removed while its upload ran: the panel's copy goes as well.
    try {
      co_await api_.removeRuleSubscription(record.id);
      ensureScopeCurrent(scope);
    } catch (const std::exception& e) {
      appLog("[RuleSubscriptions] failed to remove late file-import result " + record.id + ": " + errorText(e));
    }
    co_return;
  }
  std::vector<RuleSubscription> list = caches_.subscriptions[scope.airportId];
  const auto draftIt = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.id == localId; });
  const RuleSubscription draft = draftIt != list.end() ? *draftIt : createDraftOf(op);
  const RuleSubscription merged =
      RuleSubscription::mergeServerCopy(draft, record,
                                        {.defaultAction = op.defaultAction, .enabled = true, .priority = draft.priority},
                                        RuleSubscriptionSource::userManaged, record.id)
          .copyWith({.editable = true, .deletable = true});
  RoutingRuleLists lists;
  if (const auto cached = caches_.materialized.find(localId); cached != caches_.materialized.end()) {
    lists = cached->second.rules;
  } else {
    const auto at = now();
    lists = (co_await materializeRuleEntries(runner(), emptyLocalFileRuleLists(scope.airportId, at), op.localEntries,
                                             {}, {}, at))
                .rules;
    ensureScopeCurrent(scope);
  }
  std::erase_if(list, [&](const auto& r) { return r.id == localId || r.id == merged.id; });
  list.push_back(merged);
  caches_.subscriptions[scope.airportId] = list;
  caches_.materialized.erase(localId);

  // Each follow-up is queued once however often the create is retried; the batches move in whole.
  const auto followUp = [&](std::vector<RuleSubscriptionMutationOp>& batches) {
    if (batches.empty()) return;
    const auto& queue = caches_.pendingMutations[scope.airportId];
    const std::string& first = batches.front().operationId;
    if (std::any_of(queue.begin(), queue.end(), [&](const auto& m) { return m.operationId == first; })) return;
    queueMutationBatches(scope.airportId, std::exchange(batches, {}));
  };
  followUp(upload->remainder);
  followUp(upload->upgrade);
  // The local lists hold them already.
  std::set<std::string> followUpIds;
  for (const RuleSubscriptionMutationOp& m : pendingMutationsOf(scope, merged.id)) followUpIds.insert(m.operationId);
  const bool anyQueued = !followUpIds.empty();
  caches_.materialized.insert_or_assign(merged.id, MaterializedRuleSubscription{merged, lists, std::move(followUpIds)});
  // Noted before the record is listed, so a restart between the two writes lists one of them.
  for (RuleSubscriptionCreateOp& queued : caches_.pendingCreates[scope.airportId])
    if (queued.localId == localId) queued.uploadedId = merged.id;
  co_await persistPendingCreates(scope);
  ensureScopeCurrent(scope);
  if (anyQueued) {
    co_await persistPendingMutations(scope);
    ensureScopeCurrent(scope);
  }
  co_await persistMetadata(scope, list);
  ensureScopeCurrent(scope);
  std::erase_if(caches_.pendingCreates[scope.airportId], [&](const auto& c) { return c.localId == localId; });
  caches_.createDrafts.erase(localId);
  caches_.draftStates.erase(localId);
  recomputeQuotaSummary(scope.airportId);
  co_await persistPendingCreates(scope);
  ensureScopeCurrent(scope);
  if (anyQueued) {
    scheduleMutationDrain(scope, merged.id);
    finishWaiter(operationId, std::nullopt);
  } else {
    finishWaiter(operationId, merged);
  }
}

}  // namespace kq
