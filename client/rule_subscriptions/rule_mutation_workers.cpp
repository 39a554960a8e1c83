/*
 * Applies rule entry changes to the routing lists, in place when the work is small and through the
 * runner when it is large. The large route writes its input as a JSON request, hands it to a
 * worker function that decodes, applies and encodes, and decodes the answer again. Both routes end
 * in the same apply functions with the same `now`. The keys written on one side are read by name
 * on the other, so they must change together.
 */
#include "client/rule_subscriptions/rule_mutation_workers.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Stays an array for no entries, which entriesFromMap needs on the way back; a null would be
// refused there.
Json workerEntriesMap(const std::vector<RuleEntry>& entries) {
  Json list = Json::array();
  for (const RuleEntry& entry : entries) list.push_back(entry.toWorkerMap());
  return list;
}

std::vector<RuleEntry> entriesFromMap(const Json& value) {
  // Checked first because iterating a JSON object would walk its values, and a map would then pass
  // for a list.
  if (!value.is_array()) throw FormatException("Invalid rule entry worker list");
  std::vector<RuleEntry> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(RuleEntry::fromWorkerMap(item));
  return out;
}

Json textsMap(const std::vector<std::string>& items) { return Json(items); }

// An ordered object, so the hosts come back in the order they were reported; textMapFrom relies on
// that order.
Json textMap(const OrderedTextMap& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map.items) out[key] = value;
  return out;
}

OrderedTextMap textMapFrom(const Json& value) {
  OrderedTextMap out;
  // An item with no text form is kept under its key with the text null, so the host does not drop
  // out of the report.
  for (const auto& [key, item] : decodeWorkerMap(value).items()) out.set(key, toStringOrNull(item).value_or("null"));
  return out;
}

// Removals weigh as much as entries here: the sum is compared with the worker threshold and says
// nothing about bytes.
std::size_t batchItems(const std::vector<RuleEntry>& add, const std::vector<std::string>& remove,
                       const std::vector<RuleEntry>& update) {
  return add.size() + remove.size() + update.size();
}

}  // namespace

Json ruleMutationBatchToWorkerMap(const RuleMutationBatch& batch) {
  return Json{{"add", workerEntriesMap(batch.add)}, {"remove", textsMap(batch.remove)}, {"update", workerEntriesMap(batch.update)}};
}

// Reads the answer of materializeRuleEntriesInWorker. The two host lists and the two host maps go
// into the report, and the rules are decoded first, so a bad rule list fails before any report is
// built.
RuleMutationResult ruleMutationResultFromWorkerMap(const Json& value) {
  const Json& map = decodeWorkerMap(value);
  RuleMutationResult result{RoutingRuleLists::fromWorkerMap(valueAt(map, "rules")), {}};
  for (std::string& host : decodeWorkerStrings(valueAt(map, "unsupported_hosts")))
    result.report.unsupportedHosts.insert(host);
  for (std::string& host : decodeWorkerStrings(valueAt(map, "skipped_directives")))
    result.report.skippedDirectives.insert(host);
  result.report.serverRejectedHosts = textMapFrom(valueAt(map, "server_rejected_hosts"));
  result.report.localOnlyHosts = textMapFrom(valueAt(map, "local_only_hosts"));
  return result;
}

// `now` comes in from the caller and is not read from the clock here, so the outcome does not
// depend on when the worker gets to run.
Json materializeRuleEntriesInWorker(const Json& request, std::chrono::system_clock::time_point now) {
  const Json& map = decodeWorkerMap(request);
  const RoutingRuleLists current = RoutingRuleLists::fromWorkerMap(valueAt(map, "current"));
  const std::vector<RuleEntry> add = entriesFromMap(valueAt(map, "add"));
  const std::vector<std::string> remove = decodeWorkerStrings(valueAt(map, "remove"));
  const std::vector<RuleEntry> update = entriesFromMap(valueAt(map, "update"));
  RuleMutationReport report;
  // The report is filled during this call, so the answer below may be put together only after it.
  const RoutingRuleLists rules = applyRuleEntryMutations(current, add, remove, update, &report, now);
  return Json{{"rules", rules.toWorkerMap()},
              {"unsupported_hosts", textsMap(report.unsupportedHosts.items)},
              {"skipped_directives", textsMap(report.skippedDirectives.items)},
              {"server_rejected_hosts", textMap(report.serverRejectedHosts)},
              {"local_only_hosts", textMap(report.localOnlyHosts)}};
}

Json replayRuleMutationsInWorker(const Json& request, std::chrono::system_clock::time_point now) {
  const Json& map = decodeWorkerMap(request);
  const RoutingRuleLists current = RoutingRuleLists::fromWorkerMap(valueAt(map, "current"));
  const Json& mutations = valueAt(map, "mutations");
  // Without this check an object would be walked by its values, as in entriesFromMap.
  if (!mutations.is_array()) throw FormatException("Invalid rule entry mutation batch");
  std::vector<RuleMutationBatch> batches;
  batches.reserve(mutations.size());
  // The batches keep the order of the request, and they are all decoded before the first one is
  // applied, so a malformed later batch leaves nothing half done.
  for (const Json& item : mutations) {
    const Json& batch = decodeWorkerMap(item);
    batches.push_back({entriesFromMap(valueAt(batch, "add")), decodeWorkerStrings(valueAt(batch, "remove")),
                       entriesFromMap(valueAt(batch, "update"))});
  }
  // A replay answers with the lists alone; no report is gathered on this route.
  return applyRuleMutationBatches(current, batches, now).toWorkerMap();
}

QCoro::Task<RuleMutationResult> materializeRuleEntries(RuleWorkRunner& runner, RoutingRuleLists current,
                                                       SharedList<RuleEntry> add, std::vector<std::string> remove,
                                                       std::vector<RuleEntry> update,
                                                       std::chrono::system_clock::time_point now) {
  // The current rules count too, so a single change to a long list also goes to the worker. A sum
  // equal to the threshold already does; one below it stays here and skips the JSON round trip.
  if (batchItems(add, remove, update) + ruleItemCount(current) < kRuleWorkerThreshold) {
    RuleMutationResult result;
    result.rules = applyRuleEntryMutations(current, add, remove, update, &result.report, now);
    co_return result;
  }
  // std::function needs work that can be copied. With the result behind a shared pointer, every
  // copy fills the one slot this coroutine reads.
  auto out = std::make_shared<std::optional<RuleMutationResult>>();
  // The lists are moved into the work, which then owns all it reads and refers to nothing in this
  // coroutine's frame. They must not be used below this point.
  auto work = [out, now, current = std::move(current), add = std::move(add), remove = std::move(remove),
               update = std::move(update)] {
    // The request is built inside the work, so encoding a long list is left to the runner as well.
    const Json request{{"current", current.toWorkerMap()},
                       {"add", workerEntriesMap(add)},
                       {"remove", textsMap(remove)},
                       {"update", workerEntriesMap(update)}};
    out->emplace(ruleMutationResultFromWorkerMap(materializeRuleEntriesInWorker(request, now)));
  };
  co_await runner.run("rule-entry-materialize", std::move(work));
  // Reads the slot without a check: the runner must have run the work to its end before the await
  // returns.
  co_return std::move(**out);
}

QCoro::Task<RoutingRuleLists> replayRuleMutationBatches(RuleWorkRunner& runner, RoutingRuleLists current,
                                                        std::vector<RuleMutationBatch> batches,
                                                        std::chrono::system_clock::time_point now,
                                                        std::function<void()> notice) {
  // Nothing to replay returns the lists as they came, with no count, no notice and no run.
  if (batches.empty()) co_return current;
  // Sums the current rules and the items of every batch, so many small batches can reach the
  // threshold together.
  std::size_t items = ruleItemCount(current);
  for (const RuleMutationBatch& batch : batches) items += batchItems(batch.add, batch.remove, batch.update);
  if (items < kRuleWorkerThreshold) co_return applyRuleMutationBatches(current, batches, now);
  // Called once, before the work is handed over, and only on the worker route, so a short replay
  // passes without it. An empty function is allowed.
  if (notice) notice();
  auto out = std::make_shared<std::optional<RoutingRuleLists>>();
  // As in materializeRuleEntries, the work owns its input, and `current` and `batches` are spent
  // once it is built.
  auto work = [out, now, current = std::move(current), batches = std::move(batches)] {
    Json mutations = Json::array();
    for (const RuleMutationBatch& batch : batches) mutations.push_back(ruleMutationBatchToWorkerMap(batch));
    const Json request{{"current", current.toWorkerMap()}, {"mutations", std::move(mutations)}};
    out->emplace(RoutingRuleLists::fromWorkerMap(replayRuleMutationsInWorker(request, now)));
  };
  co_await runner.run("rule-entry-pending-replay", std::move(work));
  co_return std::move(**out);
}

}  // namespace kq
