/*
 * Decides whether a connect uses two entries of one pool, and builds both nodes if so.
 * laneSplitReadiness finds the node's pool and an entry for each lane; laneSplitPlan takes that
 * result, checks the local conditions in a fixed order and returns either a plan or the code of
 * the first obstacle. laneSplitCapability turns the core's report into one of the plan's inputs,
 * and probeEntryForNode picks an entry on its own path.
 */
#include "client/lanes/lane_split.h"

#include <algorithm>

#include "client/lanes/entry_endpoints.h"
#include "client/lanes/entry_pool.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using Json = nlohmann::ordered_json;

LaneSplitReadiness laneSplitReadiness(EntryPool& pool, const ServerNode& node, EntryLanes& lanes) {
  const auto snapshot = pool.currentSnapshot();
  // With no snapshot, or a node that belongs to no pool, the result is wholly empty: no reason is
  // set and none is recorded.
  if (!snapshot) return {};
  const auto host = entryPoolOriginHost(node);
  const auto poolId = host ? snapshot->poolIdFor(*host, entryPoolOriginPort(node)) : std::nullopt;
  if (!poolId) return {};
  const auto split = pool.laneMembersOf(*snapshot, *poolId);
  if (!split || !split->valid()) {
    // A split that is not valid must carry a reason, since it is dereferenced here unchecked.
    const std::string reason = split ? *split->reason : "pool_not_split";
    lanes.recordReason(reason, *poolId, Json::object());
    return {poolId, std::nullopt, std::nullopt, {}, reason};
  }
  LaneSplitReadiness readiness{poolId, std::nullopt, std::nullopt, snapshot->lanes->downloadRules, std::nullopt};
  // A pool already split answers with the entries it holds for its lanes; otherwise the first
  // member of each lane that has not failed recently is proposed.
  if (pool.isLaneSplitPool(*poolId)) {
    readiness.dedicated = pool.laneEntryOf(*poolId, EntryLaneKind::dedicated);
    readiness.public_ = pool.laneEntryOf(*poolId, EntryLaneKind::public_);
  } else {
    const auto failed = pool.recentlyFailedKeys(*poolId);
    readiness.dedicated = firstUsableMember(split->dedicated, failed);
    readiness.public_ = firstUsableMember(split->public_, failed);
  }
  // The dedicated lane is tested first, so when both are exhausted its code is the one given.
  readiness.reason = !readiness.dedicated ? "dedicated_exhausted_single_public"
                     : !readiness.public_ ? "public_exhausted_single"
                                          : "split_ready";
  if (readiness.reason != "split_ready") lanes.recordReason(*readiness.reason, *poolId, Json::object());
  return readiness;
}

std::optional<EntryAddress> probeEntryForNode(EntryPool& pool, const ServerNode& node) {
  // Falls through to the active entry both for an unsupported protocol and when the pool has no
  // dedicated entry to offer.
  if (supportsLaneSplitProtocol(node))
    if (auto dedicated = pool.dedicatedEntryForNode(node)) return dedicated;
  return pool.activeEntryForNode(node);
}

// Requires an integer schema_version of 1. A missing or mistyped ABI stays at 4, and a missing,
// mistyped or empty tag stays at "proxy"; any other tag means no capability. Keys are tested with
// contains first because operator[] on a const object must not be given a missing key.
std::optional<LaneSplitCapability> laneSplitCapability(const Json& capabilities) {
  if (!capabilities.is_object() || !capabilities.contains("lane_split")) return std::nullopt;
  const Json& entry = capabilities["lane_split"];
  if (!entry.is_object() || !entry.contains("schema_version") || !entry["schema_version"].is_number_integer() ||
      entry["schema_version"].get<std::int64_t>() != 1)
    return std::nullopt;
  LaneSplitCapability capability{4, "proxy"};
  if (entry.contains("android_jni_abi") && entry["android_jni_abi"].is_number_integer())
    capability.abi = entry["android_jni_abi"].get<int>();
  if (entry.contains("installed_proxy_tag") && entry["installed_proxy_tag"].is_string() &&
      !entry["installed_proxy_tag"].get_ref<const std::string&>().empty())
    capability.installedProxyTag = entry["installed_proxy_tag"].get<std::string>();
  if (capability.installedProxyTag != "proxy") return std::nullopt;
  return capability;
}

bool supportsLaneSplitProtocol(const ServerNode& node) {
  static const std::vector<std::string> protocols{"vmess",   "trojan", "vless",   "shadowsocks", "hysteria2",
                                                  "anytls",  "tovaque", "brisel", "socks",       "http"};
  return std::find(protocols.begin(), protocols.end(), node.protocol()) != protocols.end();
}

LaneSplitDecision laneSplitPlan(const LaneSplitInputs& inputs, const ServerNode& node, const LaneSplitReadiness& readiness,
                                EntryLanes& lanes) {
  // Leaves node and plan empty, so a caller cannot take a refusal for a split.
  const auto refuse = [&](const std::string& code, const Json& extras) {
    lanes.recordReason(code, readiness.pool, extras);
    return LaneSplitDecision{std::nullopt, std::nullopt, code};
  };
  const Json none = Json::object();
  // A node outside every pool arrives without a reason and leaves without one, with nothing
  // recorded.
  if (readiness.reason != "split_ready") {
    if (readiness.reason) lanes.recordReason(*readiness.reason, readiness.pool, none);
    return {std::nullopt, std::nullopt, readiness.reason};
  }
  if (inputs.chainActive) return refuse("disabled_chain", none);
  if (!supportsLaneSplitProtocol(node)) return refuse("disabled_protocol", none);
  // Tests whether the optional is set, not its value: false still allows a split and is handed to
  // the plan below.
  if (!inputs.routingRegexSupported) return refuse("disabled_routing_capability", none);
  const Json extras{{"lane_split_schema", inputs.capability.has_value()},
                    {"jni_abi", inputs.capability ? Json(inputs.capability->abi) : Json("-")}};
  if (!inputs.capability) return refuse("disabled_lane_capability", extras);
  if (!inputs.laneSwapBound) return refuse("lane_capability_inconsistent", extras);
  // laneSplitReadiness sets split_ready only with both entries present; this keeps the
  // dereferences below valid for a readiness built in another way.
  if (!readiness.dedicated || !readiness.public_) return refuse("builder_inputs_inconsistent", extras);
  ServerNode dedicated = ServerNode::withEntryEndpoint(node, *readiness.dedicated);
  ServerNode publicNode = ServerNode::withEntryEndpoint(node, *readiness.public_);
  // Two lanes to the same server and port would not be separate; a difference in either one is
  // enough.
  if (dedicated.server() == publicNode.server() && dedicated.port() == publicNode.port())
    return refuse("disabled_same_address", extras);
  if (inputs.tunBypassCheck && !inputs.tunBypassCheck(publicNode)) return refuse("disabled_tun_bypass", extras);
  // publicNode is moved from here, so checks that need it have to come before.
  LaneSplitPlan plan(std::move(publicNode), readiness.downloadRules, *inputs.routingRegexSupported);
  lanes.recordReason("split_on", readiness.pool, extras);
  return {std::move(dedicated), std::move(plan), "split_on"};
}

}  // namespace kq
