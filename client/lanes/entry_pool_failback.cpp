// EntryPool: the failback probe of a plain pool after a good liveness probe. The pool's
// higher-priority members are probed through the core's own dial; their answers feed the pool's
// selection rule, which may move the pool back to one of them.
#include <algorithm>
#include <set>

#include "client/foundation/build_config.h"
#include "client/foundation/log/app_log.h"
#include "client/lanes/entry_endpoints.h"
#include "client/lanes/entry_pool.h"
#include "client/routing/entry_lanes.h"

namespace kq {

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

EntryProbeSample failbackSample(const std::string& hostKey, const std::string& poolId, const EntryAddress& member,
                                int originPort, const LivenessProbeOutcome& outcome, std::chrono::system_clock::time_point time) {
  EntryProbeSample sample;
  sample.host = hostKey;
  sample.poolId = poolId;
  sample.addr = member.addr;
  sample.port = dialPortOf(member, originPort);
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
  return sample;
}

// A probe that says nothing about the member: counted neither for nor against it.
bool saysNothing(const LivenessProbeOutcome& outcome) {
  return outcome.failureStage == "build" || outcome.failureKind == "config";
}

std::string inconclusiveLabel(const LivenessProbeOutcome& outcome) {
  static const std::set<std::string> stages{"build", "dial", "tls_handshake", "proxy_connect", "tunnel_closed",
                                            "timeout", "target_handshake", "target_http", "internal"};
  static const std::set<std::string> kinds{"target_unreachable", "transport_failed", "probe_inconclusive"};
  const std::string stage = outcome.failureStage.value_or("");
  const std::string kind = outcome.failureKind.value_or("");
  return (stages.contains(stage) ? stage : "unknown") + ":" + (kinds.contains(kind) ? kind : "unknown");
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
    if (isRetryableProbeFailure(outcome) || saysNothing(outcome)) continue;
    const Time time = now();
    appendSample(failbackSample(*hostKey, *poolId, candidate, originPort, outcome, time));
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

QCoro::Task<std::optional<LaneFailbackResult>> EntryPool::probeLaneFailback(ServerNode node, std::set<std::string> excluded,
                                                                            std::set<EntryLaneKind> pending) {
  const auto hostKey = originKeyFor(node);
  const auto poolId = endpointFor(node);
  if (!hostKey || !poolId || !laneSplitPools_.contains(*poolId) || failbackProbing_.contains(*poolId)) co_return std::nullopt;
  const int scopeGeneration = scopeGeneration_;
  const std::optional<std::string> scopeKey = scopeKey_;
  const std::string id = *poolId;
  std::vector<EntryLaneKind> probed;
  struct Target {
    EntryAddress member;
    std::vector<EntryLaneKind> lanes;
  };
  std::vector<Target> targets;
  for (const EntryLaneKind lane : {EntryLaneKind::dedicated, EntryLaneKind::public_}) {
    const std::string key = id + "#" + std::string(enumName(lane));
    if (pending.contains(lane) || !rotation_.isFailbackDue(key, now())) continue;
    probed.push_back(lane);
    for (const EntryAddress& candidate : rotation_.failbackCandidates(key)) {
      auto it = std::find_if(targets.begin(), targets.end(),
                             [&](const Target& t) { return t.member.entryKey() == candidate.entryKey(); });
      if (it == targets.end()) {
        targets.push_back({candidate, {lane}});
      } else {
        it->member = candidate;
        it->lanes.push_back(lane);
      }
    }
  }
  if (targets.empty()) co_return std::nullopt;

  failbackProbing_.insert(id);
  struct Unmark {
    std::set<std::string>& probing;
    std::string id;
    ~Unmark() { probing.erase(id); }
  } unmark{failbackProbing_, id};
  const int originPort = entryPoolOriginPort(node);
  std::int64_t alive = 0, definitive = 0, inconclusive = 0, skipped = 0;
  nlohmann::ordered_json inconclusiveByLane = nlohmann::ordered_json::object();
  LaneFailbackResult result;
  bool chosenAny = false;
  for (const Target& target : targets) {
    auto probe = probeMember(ServerNode::withEntryEndpoint(node, target.member));
    const LivenessProbeOutcome outcome = co_await std::move(probe);
    if (!isScopeCurrent(scopeGeneration, scopeKey) || !laneSplitPools_.contains(id)) co_return std::nullopt;
    if (saysNothing(outcome)) {
      ++skipped;
      continue;
    }
    if (!outcome.ok && isRetryableProbeFailure(outcome)) {
      ++inconclusive;
      for (const EntryLaneKind lane : target.lanes) {
        auto& counts = inconclusiveByLane[std::string(enumName(lane))];
        if (!counts.is_object()) counts = nlohmann::ordered_json::object();
        const std::string label = inconclusiveLabel(outcome);
        counts[label] = counts.value(label, 0) + 1;
      }
      continue;
    }
    const Time time = now();
    appendSample(failbackSample(*hostKey, id, target.member, originPort, outcome, time));
    if (outcome.ok) {
      ++alive;
      for (const EntryLaneKind lane : target.lanes) {
        const auto chosen =
            rotation_.recordFailbackSuccess(id + "#" + std::string(enumName(lane)), target.member, time, true, excluded);
        if (!chosen) continue;
        result.lanes[lane] = *chosen;
        if (!chosenAny) result.first = *chosen;
        chosenAny = true;
        if (lane == EntryLaneKind::dedicated) rotation_.selectEntry(id, *chosen);
      }
      rotation_.recordFailbackSuccess(id, target.member, time, false);
    } else {
      ++definitive;
      for (const EntryLaneKind lane : target.lanes)
        rotation_.markFailed(id + "#" + std::string(enumName(lane)), target.member, time);
      rotation_.markFailed(id, target.member, time);
    }
  }
  std::string laneNames;
  for (const EntryLaneKind lane : probed) {
    rotation_.scheduleNextFailback(id + "#" + std::string(enumName(lane)), now());
    laneNames += (laneNames.empty() ? "" : ",") + std::string(enumName(lane));
  }
  nlohmann::ordered_json summary{{"lanes", laneNames},
                                 {"targets", static_cast<std::int64_t>(targets.size())},
                                 {"alive", alive},
                                 {"definitive", definitive},
                                 {"inconclusive", inconclusive}};
  if (!inconclusiveByLane.empty()) summary["inconclusive_by_lane"] = inconclusiveByLane;
  summary["skipped"] = skipped;
  summary["idle"] = true;
  summary["force"] = false;
  lanes().recordReason("lane_failback_probe", id, summary);
  if (!chosenAny) co_return std::nullopt;
  co_return result;
}

}  // namespace kq
