/*
 * Adapts the signatures of the connection service's hooks and of the latency test to the calls of
 * the entry pool. Each hook is a plain lambda that passes its captured references on as arguments;
 * the coroutines are separate functions, so a running task keeps its own parameters and does not
 * depend on the lambda that started it. The references are not owned: pool, service and latency
 * test must outlive the hooks.
 */
#include "client/lanes/wiring/entry_pool_hooks.h"

#include <optional>
#include <utility>

#include "client/connection/mird_core.h"
#include "client/connection/records/connect_failure_kinds.h"
#include "client/lanes/entry_pool.h"
#include "client/lanes/lane_split.h"
#include "client/nodes/latency_test.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

// Gives none when the pool has no member for the node; otherwise a node made from the given one
// with the member's endpoint. The node is taken by value so that it lives in the coroutine's
// frame.
QCoro::Task<std::optional<ServerNode>> resolveEntryForNode(EntryPool& pool, ServerNode node) {
  const auto member = pool.memberForNode(node);
  if (!member) co_return std::nullopt;
  co_return ServerNode::withEntryEndpoint(node, *member);
}

// A latency test dials a pooled node through the entry a connect would take.
QCoro::Task<std::optional<ServerNode>> latencyEntryEndpoint(EntryPool& pool, ServerNode node) {
  const auto entry = probeEntryForNode(pool, node);
  if (!entry) co_return std::nullopt;
  co_return ServerNode::withEntryEndpoint(node, *entry);
}

void recordEntryAttempt(EntryPool& pool, const EntryAttempt& attempt) {
  // The attempt is filed under the node that was asked for, and the dialled one goes along
  // separately: requested A and effective B gives a report on A with dialledNode B. With only an
  // effective node both are the same, and with neither there is nothing to report.
  const auto& node = attempt.requestedNode ? attempt.requestedNode : attempt.effectiveNode;
  if (!node) return;
  EntryAttemptReport report(*node, attempt.outcome);
  report.dialledNode = attempt.effectiveNode;
  report.coreVersion = attempt.coreVersion;
  report.mode = attempt.tunnelMode;
  report.attemptId = attempt.attemptId;
  report.elapsedMs = attempt.elapsedMs;
  // Runs for each reported attempt, whatever its outcome, and splits the failure text into stage,
  // reason and scope.
  const auto failure = classifyConnectFailure(attempt.failureText);
  report.connectFailure = EntryFailureDiagnosis{failure.stage, failure.reason, failure.scope};
  pool.recordAttempt(report);
}

}  // namespace

void wireEntryPoolHooks(MirdCore& mird, EntryPool& pool, LatencyTest& latency) {
  MirdCoreHooks& hooks = mird.hooks();
  hooks.entryPoolRedirect = [&pool](ServerNode node) { return resolveEntryForNode(pool, std::move(node)); };
  hooks.recordEntryAttempt = [&pool](const EntryAttempt& attempt) { recordEntryAttempt(pool, attempt); };
  // The failure is the running session's: a pending node names the next connect, not the entry that failed.
  hooks.reportRecoveryToEntryPool = [&pool](const Json& probeDetail, const std::string& tunnelMode,
                                            const std::string& trigger, const std::optional<ServerNode>&,
                                            const std::string& coreVersion, const ServerNode& currentNode) {
    pool.recordAttempt(recoveryAttemptReport(currentNode, trigger, probeDetail, tunnelMode, coreVersion));
  };
  hooks.noteEntryEngagement = [&pool](const ServerNode& node, const ServerNode& entryNode) {
    pool.noteEngagedUse(node, entryNode);
  };
  hooks.probeEntryPoolFailback = [&pool](ServerNode node) { return pool.probeFailback(std::move(node)); };
  hooks.freshEgressLivenessProbe = [&latency](ServerNode node) { return latency.probeLiveness(std::move(node)); };
  latency.setEntryEndpoint([&pool](ServerNode node) { return latencyEntryEndpoint(pool, std::move(node)); });
  // The two services call each other: the connection service borrows the liveness probe above, and
  // here the latency test hands its action to the connection service. Neither may go away while
  // the other can still call it.
  latency.setBypassExtension([&mird](std::vector<std::string> addresses, std::function<QCoro::Task<void>()> action) {
    return mird.withLatencyBypassExtension(std::move(addresses), std::move(action));
  });
}

}  // namespace kq
