#pragma once
// The small pieces the in-place switch paths of the connection service stand on: the capability
// tests that choose among them, the single-outbound swap that carries the connection session id,
// the one reader of the core's transactional switch answer, the normal form of a full core
// configuration (behind the lane-split comparison), the node tests that send a switch to a full
// restart, and the kelvora configuration of the cached profile. Pure functions of their inputs
// (the swap and the core test call the binding); safe on any thread except those two (UI thread).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/connection/node_switch_outcome.h"
#include "client/system_route/egress/egress_switch_result.h"

namespace kq {

class ServerNode;
class ZuvavOroz;

// The capability "rule_preserving_outbound_swap": "schema_version" the integer 1 and
// "preserves_routing", "preserves_existing_flows", "connection_session_id" each the boolean true.
bool supportsRulePreservingOutboundSwap(const std::optional<nlohmann::ordered_json>& capabilities);

// The core binds both functions of the fast outbound swap.
bool canSwapOutboundInPlace(const ZuvavOroz& core);

// A copy of the outbound with "connection_session_id" set to the session id.
nlohmann::ordered_json outboundWithSession(const nlohmann::ordered_json& outbound, const std::string& sessionId);
// That copy, encoded, handed to ZuvavOroz::swapOutbound; the core's return code unchanged.
std::int64_t swapOutboundWithSession(ZuvavOroz& core, const nlohmann::ordered_json& outbound, const std::string& sessionId);

// True when an entry-pool endpoint is given and not empty, or the node's settings carry a
// non-blank text "entry_pool_origin_host"; false for no node. Such a node is not durably pinned,
// so an in-place switch that involves it restarts in full instead.
bool nodeUsesEntryPoolOrigin(const ServerNode* node, const std::optional<std::string>& entryPoolEndpoint = std::nullopt);

// The two nodes' transports are known to survive an in-place egress move: both WireGuard sharing
// the tunnel ("shareTunnel" true), or both "tovaque" with a security other than "none".
bool nodePairHasProvenPreflight(const ServerNode& running, const ServerNode& target);

// The full core configuration without what a lane-split switch may change under a running core:
// outbounds ("O"), routing ("R"), the observability session id and the profile versions.
// FormatException "full config is not an object" for anything else.
nlohmann::ordered_json canonicalFullConfig(const nlohmann::ordered_json& config);
// Equal canonical encodings. Any failure counts as "different" and is logged
// "[MirdCore] lane full-config comparison failed: " + the error's type.
bool laneConfigsMatch(const nlohmann::ordered_json& running, const nlohmann::ordered_json& next,
                      const std::function<void(const std::string&)>& log = {});

// The bundle runtime reports the remote kill switch engaged with a non-blank switch id; while it
// does, no in-place switch is attempted.
bool isRemoteKillSwitchEngaged(bool engaged, const std::optional<std::string>& switchId);

// The kelvora configuration of the cached profile: the typed record's text when not blank, or from
// a raw map the first present of "kelvora", "kelvora_config", "kelvora_config_json" (a value that is
// not a text is JSON-encoded; a blank text is none).
std::optional<std::string> kelvoraConfigFromProfile(const std::optional<std::string>& typedKelvoraConfig);
std::optional<std::string> kelvoraConfigFromProfileMap(const nlohmann::ordered_json& profile);

}  // namespace kq
