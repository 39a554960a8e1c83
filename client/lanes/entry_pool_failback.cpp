// EntryPool: the failback probe of a plain pool after a good liveness probe. The pool's
// higher-priority members are probed through the core's own dial; their answers feed the pool's
// selection rule, which may move the pool back to one of them.
#include "client/foundation/build_config.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_endpoints.h"
#include "client/lanes/entry_pool.h"

namespace kq {

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

QCoro::Task<LivenessProbeOutcome> EntryPool::probeMember(ServerNode memberNode) {
  try {
    auto probe = probeNodeGeneral(std::move(memberNode));
    co_return co_await std::move(probe);
  } catch (const std::exception& e) {
    appLog(std::string("[EntryPool] probe threw (treated inconclusive): ") + e.what());
  } catch (...) {
    appLog("[EntryPool] probe threw (treated inconclusive): unknown error");
  }
  co_return LivenessProbeOutcome{false, true, "probe_inconclusive", std::nullopt, std::nullopt};
}

QCoro::Task<std::optional<EntryAddress>> EntryPool::probeFailback(ServerNode node) {
  const auto hostKey = originKeyFor(node);
  const auto poolId = endpointFor(node);
  if (!hostKey || !poolId) co_return std::nullopt;
  const int scopeGeneration = scopeGeneration_;
  const std::optional<std::string> scopeKey = scopeKey_;
  // Lanes pools move lane by lane inside the running core, not through this reconnect.
  if (laneSplitPools_.contains(*poolId)) co_return std::nullopt;
  if (!rotation_.isFailbackDue(*poolId, now())) co_return std::nullopt;
  const std::vector<EntryAddress> candidates = rotation_.failbackCandidates(*poolId);
  if (candidates.empty()) co_return std::nullopt;

  const int originPort = entryPoolOriginPort(node);
  std::optional<EntryAddress> chosen;
  for (const EntryAddress& candidate : candidates) {
    auto probe = probeMember(ServerNode::withEntryEndpoint(node, candidate));
    const LivenessProbeOutcome outcome = co_await std::move(probe);
    if (!isScopeCurrent(scopeGeneration, scopeKey)) co_return std::nullopt;
    // An answer that says nothing about the member counts neither for nor against it.
    if (isRetryableProbeFailure(outcome) || outcome.failureStage == "build" || outcome.failureKind == "config") continue;
    const Time time = now();
    EntryProbeSample sample;
    sample.host = *hostKey;
    sample.poolId = *poolId;
    sample.addr = candidate.addr;
    sample.port = dialPortOf(candidate, originPort);
    sample.success = outcome.ok;
    sample.rttMs = outcome.returnedMs;
    sample.selected = false;
    sample.sampledAt = unixSeconds(time);
    if (!outcome.ok) {
      sample.errorCode = outcome.failureKind;
      sample.diagnostic = nlohmann::ordered_json{{"stage", outcome.failureStage.value_or("unknown")},
                                                 {"reason", outcome.failureKind.value_or("unclassified")},
                                                 {"scope", "path"},
                                                 {"client_version", std::string(build::kAppVersion)}};
    }
    appendSample(std::move(sample));
    if (outcome.ok) {
      if (!chosen) chosen = rotation_.recordFailbackSuccess(*poolId, candidate, time, true);
    } else {
      rotation_.markFailed(*poolId, candidate, time);
    }
  }
  rotation_.scheduleNextFailback(*poolId, now());
  if (laneSplitPools_.contains(*poolId) || !chosen) co_return std::nullopt;
  appLog("[EntryPool] failback pool=" + *poolId + " addr=" + chosen->addr + " priority=" + std::to_string(chosen->priority));
  co_return chosen;
}

}  // namespace kq
