#pragma once
// The two rule mutations that leave the UI thread at 2000 items: materialising one change and
// replaying the queued batches. The typed copies move into the worker, which builds and reads the
// worker maps itself; the typed result moves back.
#include <chrono>
#include <functional>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/values/shared_list.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_work_runner.h"

namespace kq {

// The worker maps of a batch and of a materialise answer.
nlohmann::ordered_json ruleMutationBatchToWorkerMap(const RuleMutationBatch& batch);
RuleMutationResult ruleMutationResultFromWorkerMap(const nlohmann::ordered_json& value);

// The worker bodies: a request map in, an answer map out; format errors end the worker.
nlohmann::ordered_json materializeRuleEntriesInWorker(const nlohmann::ordered_json& request,
                                                      std::chrono::system_clock::time_point now);
nlohmann::ordered_json replayRuleMutationsInWorker(const nlohmann::ordered_json& request,
                                                   std::chrono::system_clock::time_point now);

// One change: on "rule-entry-materialize" at 2000 items or more, else here with a fresh report.
// The additions are shared: a large import's are not copied to reach the worker.
QCoro::Task<RuleMutationResult> materializeRuleEntries(RuleWorkRunner& runner, RoutingRuleLists current,
                                                       SharedList<RuleEntry> add, std::vector<std::string> remove,
                                                       std::vector<RuleEntry> update,
                                                       std::chrono::system_clock::time_point now);
// The queued batches: none gives `current`; at 2000 items or more `notice` runs first and the
// batches replay on "rule-entry-pending-replay".
QCoro::Task<RoutingRuleLists> replayRuleMutationBatches(RuleWorkRunner& runner, RoutingRuleLists current,
                                                        std::vector<RuleMutationBatch> batches,
                                                        std::chrono::system_clock::time_point now,
                                                        std::function<void()> notice = {});

}  // namespace kq
