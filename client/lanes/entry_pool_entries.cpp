// EntryPool: adoption into the rotation, lane keys, the entry of a node, attempts, engagements and
// the lane pin of a connect.
#include "client/foundation/log/app_log.h"
#include "client/foundation/build_config.h"
#include "client/lanes/entry_endpoints.h"
#include "client/lanes/entry_pool.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Derived rotation key: pool "p1" gets "p1#" plus the kind's enum name. Lane state sits under
// these keys beside the pool's own key, so a snapshot pool with the same name would collide;
// laneMembersOf guards against that.
std::string laneKey(const std::string& poolId, EntryLaneKind kind) { return poolId + "#" + std::string(enumName(kind)); }

bool contains(const std::vector<EntryAddress>& list, const EntryAddress& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

// --- adoption and lane keys ---

void EntryPool::adoptSnapshot(const EntryPoolSnapshot& snapshot) {
  // Building the map has side effects: rotationPoolMap withdraws lane keys that no longer hold, so
  // their removal from the rotation comes before the reconcile.
  rotation_.reconcile(rotationPoolMap(snapshot), snapshot.policy);
}

void EntryPool::applyReprobe(bool reprobe) {
  if (reprobe) rotation_.resetFailbackRounds(now());
}

// Three outcomes: nullopt when the pool is unknown or the snapshot has no lanes, a split that
// fails valid(), or a usable one. Callers must test both the optional and valid().
// dedicatedEntryForNode passes recordReason as false so that its lookup records no mismatch.
std::optional<LaneMemberSplit> EntryPool::laneMembersOf(const EntryPoolSnapshot& snapshot, const std::string& poolId,
                                                        bool recordReason) {
  const auto* members = snapshot.membersOf(poolId);
  if (!members || !snapshot.lanes) return std::nullopt;
  auto split = snapshot.lanes->splitPool(poolId, *members);
  // A snapshot pool already named like one of the derived keys would share rotation state with the
  // lane, so the split is replaced by empty member lists and a reason.
  if (split && split->valid() &&
      (snapshot.hasPool(laneKey(poolId, EntryLaneKind::dedicated)) || snapshot.hasPool(laneKey(poolId, EntryLaneKind::public_)))) {
    if (recordReason) lanes().recordReason("lanes_members_mismatch", poolId, Json::object(), true);
    return LaneMemberSplit{{}, {}, "lanes_members_mismatch"};
  }
  return split;
}

std::optional<LaneMemberSplit> EntryPool::currentLaneMembers(const std::string& poolId) {
  const auto snapshot = currentSnapshot();
  if (!snapshot) return std::nullopt;
  return laneMembersOf(*snapshot, poolId);
}

// A pool counts as split while it has been pinned by pinLaneEntries and the current snapshot still
// yields a valid split; either one alone is not enough.
bool EntryPool::hasLaneSplit(const std::string& poolId) {
  if (!laneSplitPools_.contains(poolId)) return false;
  const auto split = currentLaneMembers(poolId);
  return split && split->valid();
}

// Snapshot pools go in under their own keys; a pinned pool adds two lane keys. With "p1" pinned
// and still valid, the map holds "p1" and its two "p1#..." keys. If the split no longer holds, the
// lane state is dropped and the plain "p1" stays.
EntryRotation::PoolMap EntryPool::rotationPoolMap(const EntryPoolSnapshot& snapshot) {
  EntryRotation::PoolMap map;
  for (const auto& pool : snapshot.pools) map[pool.key] = pool.members;
  if (!snapshot.lanes) {
    withdrawAllPoolKeys();
    return map;
  }
  // Iterates over a copy because withdrawPoolKeys erases from laneSplitPools_, which would
  // invalidate the loop's iterator and the poolId reference.
  const std::set<std::string> pools = laneSplitPools_;
  for (const auto& poolId : pools) {
    const auto split = laneMembersOf(snapshot, poolId);
    if (!split || !split->valid()) {
      withdrawPoolKeys(poolId);
      continue;
    }
    map[laneKey(poolId, EntryLaneKind::dedicated)] = split->dedicated;
    map[laneKey(poolId, EntryLaneKind::public_)] = split->public_;
  }
  return map;
}

// Forgets a pool's lane split together with its lane keys and public engagement, leaving the
// pool's own key and engagement alone. A pool that is not split is a no-op. poolId is read again
// after the erase, so it must not refer to an element inside laneSplitPools_.
void EntryPool::withdrawPoolKeys(const std::string& poolId) {
  if (!laneSplitPools_.erase(poolId)) return;
  const std::string publicKey = laneKey(poolId, EntryLaneKind::public_);
  rotation_.removeKey(laneKey(poolId, EntryLaneKind::dedicated));
  rotation_.removeKey(publicKey);
  engagements_.erase(publicKey);
  publicEngagedKeys_.erase(publicKey);
}

void EntryPool::withdrawAllPoolKeys() {
  const std::set<std::string> pools = laneSplitPools_;
  for (const auto& poolId : pools) withdrawPoolKeys(poolId);
  // A public engagement can exist for a pool outside laneSplitPools_, since pinLaneEntryOfNode
  // selects a lane entry without registering the pool. The loop above misses those keys, so they
  // are cleared here.
  for (const auto& key : publicEngagedKeys_) engagements_.erase(key);
  publicEngagedKeys_.clear();
}

// --- the entry of a node ---

std::optional<std::string> EntryPool::endpointFor(const ServerNode& node) {
  // Yields the pool id, despite the method's name. It is looked up by the node's origin host and
  // port, and so is the endpoint key in originKeyFor, which ends up as the host of a probe sample.
  const auto snapshot = currentSnapshot();
  const auto host = entryPoolOriginHost(node);
  if (!snapshot || !host) return std::nullopt;
  return snapshot->poolIdFor(*host, entryPoolOriginPort(node));
}

std::optional<std::string> EntryPool::originKeyFor(const ServerNode& node) {
  const auto snapshot = currentSnapshot();
  const auto host = entryPoolOriginHost(node);
  if (!snapshot || !host) return std::nullopt;
  return snapshot->endpointKeyFor(*host, entryPoolOriginPort(node));
}

// Maps a dialled address back to a pool entry. The port compared is the one dialPortOf derives
// from the entry and the origin port, so callers pass the origin port of the session node. It
// searches the rotation, not the snapshot, and the first match wins.
std::optional<EntryAddress> EntryPool::entryForNodeAddress(const std::string& poolKey, const ServerNode& node,
                                                           int originPort) {
  for (const auto& entry : rotation_.entriesOf(poolKey))
    if (entry.addr == node.server() && dialPortOf(entry, originPort) == node.port()) return entry;
  return std::nullopt;
}

// Decides which entry an attempt really used. A dialled node is matched by its address; without
// one, a node carrying entry_pool_origin_host is matched by its own address, and other nodes are
// taken to have used the active entry. An unmatched address gives nullopt instead of the active
// entry, so a failure is not charged to an entry that was not dialled.
std::optional<EntryAddress> EntryPool::entryInUse(const std::string& poolId, const ServerNode& node,
                                                  const std::optional<ServerNode>& dialled) {
  const auto active = rotation_.activeEntry(poolId);
  if (!active) return std::nullopt;
  if (!dialled) {
    if (!node.settings().is_object() || !node.settings().contains("entry_pool_origin_host")) return active;
    return entryForNodeAddress(poolId, node, entryPoolOriginPort(node));
  }
  return entryForNodeAddress(poolId, *dialled, entryPoolOriginPort(node));
}

// A node without a pool or an active member comes back unchanged. Resolving also starts or keeps
// the pool's engagement, through memberForNode.
ServerNode EntryPool::resolveEntryForNode(const ServerNode& node) {
  const auto member = memberForNode(node);
  return member ? ServerNode::withEntryEndpoint(node, *member) : node;
}

std::optional<EntryAddress> EntryPool::memberForNode(const ServerNode& node) {
  const auto poolKey = endpointFor(node);
  if (!poolKey) return std::nullopt;
  const auto member = rotation_.activeEntry(*poolKey);
  if (member) recordEngagement(*poolKey, *member, node);
  return member;
}

// Unlike memberForNode, this peeks and records no engagement, so asking for the entry does not
// start its clock.
std::optional<EntryAddress> EntryPool::activeEntryForNode(const ServerNode& node) {
  const auto poolId = endpointFor(node);
  return poolId ? rotation_.peekActiveEntry(*poolId) : std::nullopt;
}

std::optional<EntryAddress> EntryPool::dedicatedEntryForNode(const ServerNode& node) {
  const auto snapshot = currentSnapshot();
  const auto host = entryPoolOriginHost(node);
  const auto poolId = snapshot && host ? snapshot->poolIdFor(*host, entryPoolOriginPort(node)) : std::nullopt;
  if (!poolId) return std::nullopt;
  const auto split = laneMembersOf(*snapshot, *poolId, false);
  if (!split || !split->valid()) return std::nullopt;
  // Once pinned, the lane has a rotation of its own, and that decides. Before the pin the choice
  // is computed from the split and the pool's recent failures.
  if (laneSplitPools_.contains(*poolId)) return rotation_.peekActiveEntry(laneKey(*poolId, EntryLaneKind::dedicated));
  const auto failed = recentlyFailedKeys(*poolId);
  // A dedicated entry is offered before the pin only if the public lane has a usable member too,
  // as pinLaneEntries needs an entry for both lanes.
  if (!firstUsableMember(split->public_, failed)) return std::nullopt;
  return firstUsableMember(split->dedicated, failed);
}

void EntryPool::recordEngagement(const std::string& poolKey, const EntryAddress& member, const ServerNode& node) {
  const std::string endpoint = formatEntryHostPort(member, dialPortOf(member, entryPoolOriginPort(node)));
  const auto it = engagements_.find(poolKey);
  // The same endpoint keeps its start time and reported flag. Restarting it on each resolve would
  // keep pushing back the age that noteEngagementOf waits for.
  if (it != engagements_.end() && it->second.endpoint == endpoint) return;
  engagements_[poolKey] = EntryEngagement{endpoint, now(), false};
}

// --- attempts and engagements ---

std::optional<EntryAddress> EntryPool::recordAttempt(const EntryAttemptReport& attempt) {
  // The scope set here steers the rest: "local" leaves rotation and engagements untouched, while
  // "unknown" and "path" fail the entry. A local failure still appends a sample although the
  // method then returns nullopt, so an empty result does not mean that nothing was recorded.
  EntryFailureDiagnosis diagnosis;
  const std::string& code = attempt.code;
  if (code == "connect_failed") {
    diagnosis = attempt.connectFailure.value_or(EntryFailureDiagnosis{"connect", code, "unknown"});
  } else if (code == "macos_tun_helper_restarted" || code == "core_unexpected_stop" || code == "dravi_state_stopped") {
    diagnosis = {"local_runtime", code, "local"};
  } else if (!attempt.hasProbeResult) {
    diagnosis = {"liveness", code, "unknown"};
  } else {
    const std::string stage = attempt.probeStage.value_or("unknown");
    // Only the build stage is local. A probe without a stage becomes "unknown" with scope "path",
    // and so marks the entry as failed.
    diagnosis = {stage, attempt.probeReason.value_or(code), stage == "build" ? "local" : "path"};
  }
  const auto hostKey = originKeyFor(attempt.node);
  const auto poolId = endpointFor(attempt.node);
  if (!hostKey || !poolId) return std::nullopt;
  // Has to be settled before markFailed below, because entryInUse may answer with the active entry
  // and a failure can change which one that is.
  const auto entry = entryInUse(*poolId, attempt.node, attempt.dialledNode);
  if (!entry) return std::nullopt;
  const bool local = diagnosis.scope == "local";
  const int originPort = entryPoolOriginPort(attempt.node);
  const Time time = now();
  if (!local) {
    rotation_.markFailed(*poolId, *entry, time);
    markLaneFailed(*poolId, *entry, time, originPort);
    // In a split pool the engagement is dropped only if it belongs to the failed endpoint, as
    // another entry may hold it; in an unsplit pool it goes regardless.
    if (laneSplitPools_.contains(*poolId)) clearEngagementIfSame(*poolId, *entry, originPort);
    else engagements_.erase(*poolId);
  }
  Json diagnostic{{"stage", diagnosis.stage}, {"reason", diagnosis.reason}, {"scope", diagnosis.scope},
                  {"client_version", std::string(build::kAppVersion)}};
  if (attempt.coreVersion) diagnostic["core_version"] = *attempt.coreVersion;
  if (attempt.mode) diagnostic["mode"] = *attempt.mode;
  if (attempt.attemptId) diagnostic["attempt_id"] = *attempt.attemptId;
  if (attempt.elapsedMs) diagnostic["elapsed_ms"] = *attempt.elapsedMs;
  EntryProbeSample sample;
  sample.host = *hostKey;
  sample.poolId = *poolId;
  sample.addr = entry->addr;
  sample.port = dialPortOf(*entry, originPort);
  sample.success = false;
  // Local failures share one error code and keep their cause in the diagnostic:
  // "core_unexpected_stop" is sent as "config_invalid" with that code as the reason.
  sample.errorCode = local ? "config_invalid" : code;
  sample.diagnostic = std::move(diagnostic);
  sample.sampledAt = unixSeconds(time);
  appendSample(std::move(sample));
  if (local) return std::nullopt;
  // Asked after the marking, so it names the successor. The caller gets the failed entry, not this
  // one.
  const auto next = rotation_.activeEntry(*poolId);
  appLog("[EntryPool] entry failed pool=" + *poolId + " addr=" + entry->addr + " next=" +
         (next ? next->addr : std::string("dns-fallback")));
  return entry;
}

// The node is taken by value so that it lives in the coroutine frame; a reference could dangle
// once the coroutine suspends.
QCoro::Task<LivenessProbeOutcome> EntryPool::probeNodeGeneral(ServerNode node) {
  if (!parts_.probeLiveness) co_return LivenessProbeOutcome{false, true, "probe_inconclusive", std::nullopt, std::nullopt};
  co_return co_await parts_.probeLiveness(std::move(node));
}

EntryAttemptReport recoveryAttemptReport(const ServerNode& node, const std::string& trigger, const Json& probeDetail,
                                         std::string mode, std::string coreVersion) {
  EntryAttemptReport report(node, trigger);
  if (!mode.empty()) report.mode = std::move(mode);
  if (!coreVersion.empty()) report.coreVersion = std::move(coreVersion);
  // Without probe detail hasProbeResult stays unset, and recordAttempt then classifies by the
  // trigger code alone.
  if (!probeDetail.is_object() || probeDetail.empty()) return report;
  report.hasProbeResult = true;
  // Non-string and empty values count as absent. For {"stage": "", "tunnel_probe": "timeout"} the
  // stage stays unset, the reason becomes "timeout", and recordAttempt later fills in "unknown" as
  // the stage.
  const auto text = [&probeDetail](const char* key) -> std::optional<std::string> {
    const auto it = probeDetail.find(key);
    if (it == probeDetail.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  report.probeStage = text("stage");
  // The in-tunnel probe names its outcome by label; a probe with a reason of its own says that.
  report.probeReason = text("reason");
  if (!report.probeReason) report.probeReason = text("tunnel_probe");
  if (const auto elapsed = probeDetail.find("elapsed_ms"); elapsed != probeDetail.end() && elapsed->is_number_integer())
    report.elapsedMs = elapsed->get<std::int64_t>();
  return report;
}

// Compares the formatted endpoint, so an engagement that has already moved to another entry
// survives a late failure of the old one.
void EntryPool::clearEngagementIfSame(const std::string& poolKey, const EntryAddress& entry, int originPort) {
  const auto it = engagements_.find(poolKey);
  if (it != engagements_.end() && it->second.endpoint == formatEntryHostPort(entry, dialPortOf(entry, originPort)))
    engagements_.erase(it);
}

// Repeats a pool failure under the lane key, which has its own failure record. It does nothing for
// a pool that is not pinned or an entry in neither lane; an entry listed in both counts as
// dedicated.
void EntryPool::markLaneFailed(const std::string& poolId, const EntryAddress& entry, Time time, int originPort) {
  if (!laneSplitPools_.contains(poolId)) return;
  const auto split = currentLaneMembers(poolId);
  if (!split || !split->valid()) return;
  std::optional<EntryLaneKind> kind;
  if (contains(split->dedicated, entry)) kind = EntryLaneKind::dedicated;
  else if (contains(split->public_, entry)) kind = EntryLaneKind::public_;
  if (!kind) return;
  rotation_.markFailed(laneKey(poolId, *kind), entry, time);
  clearEngagementIfSame(laneKey(poolId, *kind), entry, originPort);
}

// Fails the entry dialled for one lane, under the pool key and, if the pool is pinned, under the
// lane key. node supplies the pool and origin port, laneNode only the address. An entry outside
// the given lane changes nothing and gives nullopt.
std::optional<EntryAddress> EntryPool::failLaneEntry(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind kind) {
  const auto poolId = endpointFor(node);
  if (!poolId) return std::nullopt;
  const auto split = currentLaneMembers(*poolId);
  if (!split || !split->valid()) return std::nullopt;
  const int originPort = entryPoolOriginPort(node);
  const auto entry = entryForNodeAddress(*poolId, laneNode, originPort);
  if (!entry || !contains(kind == EntryLaneKind::dedicated ? split->dedicated : split->public_, *entry)) return std::nullopt;
  const Time time = now();
  rotation_.markFailed(*poolId, *entry, time);
  clearEngagementIfSame(*poolId, *entry, originPort);
  markLaneFailed(*poolId, *entry, time, originPort);
  return entry;
}

// True when laneNode uses the lane's active entry and no other member is left to try. With A
// active, B recently failed and C probe-only the answer is true; if B has not failed it is false.
// A's own failure is not required, so a lane with a single ordinary member is exhausted from the
// start.
bool EntryPool::laneMembersExhausted(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind kind) {
  const auto poolId = endpointFor(node);
  if (!poolId || !laneSplitPools_.contains(*poolId)) return false;
  const auto snapshot = currentSnapshot();
  const std::string key = laneKey(*poolId, kind);
  if (!snapshot || snapshot->hasPool(laneKey(*poolId, EntryLaneKind::dedicated)) ||
      snapshot->hasPool(laneKey(*poolId, EntryLaneKind::public_)))
    return false;
  const auto split = laneMembersOf(*snapshot, *poolId);
  if (!split || !split->valid()) return false;
  const auto entry = entryForNodeAddress(*poolId, laneNode, entryPoolOriginPort(node));
  const auto& members = kind == EntryLaneKind::dedicated ? split->dedicated : split->public_;
  if (!entry || entry->probeOnly || !contains(members, *entry) || rotation_.peekActiveEntry(key) != entry) return false;
  const auto failed = rotation_.recentlyFailedKeys(key, now());
  for (const auto& other : rotation_.entriesOf(key)) {
    if (other == *entry || other.probeOnly) continue;
    if (!failed.contains(other.entryKey())) return false;
  }
  return true;
}

void EntryPool::notePublicLaneEngaged(const ServerNode& node, const ServerNode& publicLaneNode) {
  const auto poolId = endpointFor(node);
  const auto hostKey = originKeyFor(node);
  if (!poolId || !hostKey) return;
  const auto split = currentLaneMembers(*poolId);
  if (!split || !split->valid()) return;
  const int originPort = entryPoolOriginPort(node);
  const auto entry = entryForNodeAddress(*poolId, publicLaneNode, originPort);
  const std::string key = laneKey(*poolId, EntryLaneKind::public_);
  // Use counts only through the lane's current active entry; traffic still on a replaced entry
  // must not restart the clock for the new one.
  if (!entry || !contains(split->public_, *entry) || rotation_.activeEntry(key) != entry) return;
  // Remembered separately so that withdrawAllPoolKeys can find this engagement even when the pool
  // is not in laneSplitPools_.
  publicEngagedKeys_.insert(key);
  noteEngagementOf(key, *hostKey, *poolId, *entry, originPort);
}

void EntryPool::noteEngagedUse(const ServerNode& node, const ServerNode& entryNode) {
  const auto poolId = endpointFor(node);
  const auto hostKey = originKeyFor(node);
  if (!poolId || !hostKey) return;
  const int originPort = entryPoolOriginPort(node);
  const auto entry = entryForNodeAddress(*poolId, entryNode, originPort);
  const auto pinned = rotation_.activeEntry(*poolId);
  // Use through an entry other than the pool's active one is ignored, so the stored engagement
  // keeps its age.
  if (!entry || !pinned || entry->entryKey() != pinned->entryKey()) return;
  // A start time comes back only from the call that reports the success sample, so the log line
  // appears once per engagement.
  if (const auto since = noteEngagementOf(*poolId, *hostKey, *poolId, *entry, originPort)) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now() - *since).count();
    appLog("[EntryPool] engaged pool=" + *poolId + " addr=" + entry->addr + " after " + std::to_string(minutes) + " min");
  }
}

// The first use of an endpoint starts the clock. A use at least kEngagementAge later appends one
// success sample and returns the start time; earlier and later uses return nullopt. Moving from A
// to B and back to A starts again from zero, because one endpoint is kept per key.
std::optional<EntryPool::Time> EntryPool::noteEngagementOf(const std::string& key, const std::string& hostKey,
                                                           const std::string& poolId, const EntryAddress& entry,
                                                           int originPort) {
  const std::string endpoint = formatEntryHostPort(entry, dialPortOf(entry, originPort));
  const Time time = now();
  const auto it = engagements_.find(key);
  if (it == engagements_.end() || it->second.endpoint != endpoint) {
    engagements_[key] = EntryEngagement{endpoint, time, false};
    return std::nullopt;
  }
  if (it->second.reported || time - it->second.since < kEngagementAge) return std::nullopt;
  it->second.reported = true;
  EntryProbeSample sample;
  sample.host = hostKey;
  sample.poolId = poolId;
  sample.addr = entry.addr;
  sample.port = dialPortOf(entry, originPort);
  sample.success = true;
  sample.sampledAt = unixSeconds(time);
  appendSample(std::move(sample));
  return it->second.since;
}

// Every check comes before the first pin, so false means that neither lane was pinned. Both
// entries must be known to the pool's rotation, not probe-only, and members of their own lane.
bool EntryPool::pinLaneEntries(const ServerNode& sessionNode, const ServerNode& dedicatedNode,
                               const ServerNode& publicNode) {
  const Time time = now();
  const auto snapshot = currentSnapshot(time);
  if (!snapshot) return false;
  const auto host = entryPoolOriginHost(sessionNode);
  const int originPort = entryPoolOriginPort(sessionNode);
  const auto poolId = host ? snapshot->poolIdFor(*host, originPort) : std::nullopt;
  if (!poolId) return false;
  const auto split = laneMembersOf(*snapshot, *poolId);
  if (!split || !split->valid()) return false;
  const auto dedicated = entryForNodeAddress(*poolId, dedicatedNode, originPort);
  const auto publicEntry = entryForNodeAddress(*poolId, publicNode, originPort);
  if (!dedicated || !publicEntry || dedicated->probeOnly || publicEntry->probeOnly) return false;
  if (!contains(split->dedicated, *dedicated) || !contains(split->public_, *publicEntry)) return false;
  // The new lane keys take over the pool's recent failures, so that members which just failed
  // there are not treated as fresh in their lane.
  const auto recentlyFailed = rotation_.recentlyFailedKeys(*poolId, time);
  rotation_.pinLaneKey(laneKey(*poolId, EntryLaneKind::dedicated), split->dedicated, *dedicated, recentlyFailed, time);
  rotation_.pinLaneKey(laneKey(*poolId, EntryLaneKind::public_), split->public_, *publicEntry, recentlyFailed, time);
  // An engagement left from an earlier pin would lend its age to the new one, so the public lane
  // starts over.
  engagements_.erase(laneKey(*poolId, EntryLaneKind::public_));
  publicEngagedKeys_.erase(laneKey(*poolId, EntryLaneKind::public_));
  // From here on rotationPoolMap carries the lane keys through new snapshots and markLaneFailed
  // records lane failures.
  laneSplitPools_.insert(*poolId);
  // The pool's own key follows the dedicated entry, which keeps lookups by plain pool id in step
  // with the session.
  rotation_.selectEntry(*poolId, *dedicated);
  return true;
}

// Moves the selection of one lane without registering the pool as split or checking lane
// membership. A dedicated move takes the pool's own key along, as in pinLaneEntries; a public move
// leaves it where it is.
void EntryPool::pinLaneEntryOfNode(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind kind) {
  const auto poolId = endpointFor(node);
  if (!poolId) return;
  const auto entry = entryForNodeAddress(*poolId, laneNode, entryPoolOriginPort(node));
  if (!entry) return;
  rotation_.selectEntry(laneKey(*poolId, kind), *entry, true);
  if (kind == EntryLaneKind::dedicated) rotation_.selectEntry(*poolId, *entry);
}

}  // namespace kq
