/*
 * Decides whether a running session can move to another node without a full reconnect, and
 * prepares the outbound JSON for that swap. The functions keep no state: they read capability
 * maps, node settings and configs, and only the swap itself acts on the core. Capability checks
 * answer no when a value is absent or has the wrong type. The rest compares full configs with
 * their per-session parts removed, and reads kill switch and profile values.
 */
#include "client/connection/egress_switch_support.h"

#include <array>
#include <exception>

#include "client/core/zuvavoroz.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/nodes/model/server_node.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const char* message) { throw FormatException(message); }

// Only a JSON boolean counts; a missing key, the number 1 or the text "true" all read as false.
bool isTrue(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool isNonBlankText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !trimView(it->get_ref<const std::string&>()).empty();
}

std::string protocolOf(const ServerNode& node) { return toLowerAscii(trimView(node.protocol())); }

// "none" and "reality" as given; anything else is TLS.
std::string tovaqueSecurity(const ServerNode& node) {
  std::string security = "tls";
  auto setting = node.settings().find("security");
  // A string in the settings wins over the node's own field, even when it is empty; a value of
  // another type is passed over.
  if (setting != node.settings().end() && setting->is_string()) {
    security = setting->get<std::string>();
  } else if (node.security()) {
    security = *node.security();
  }
  // The match is exact, so "None" reads as TLS and the node then passes the preflight check below.
  return security == "none" || security == "reality" ? security : "tls";
}

}  // namespace

bool supportsRulePreservingOutboundSwap(const std::optional<Json>& capabilities) {
  if (!capabilities || !capabilities->is_object()) return false;
  auto it = capabilities->find("rule_preserving_outbound_swap");
  if (it == capabilities->end() || !it->is_object()) return false;
  auto version = it->find("schema_version");
  // Must be stored as an integer: 1.0 is refused just like 2.
  if (version == it->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) return false;
  return isTrue(*it, "preserves_routing") && isTrue(*it, "preserves_existing_flows") &&
         isTrue(*it, "connection_session_id");
}

bool canSwapOutboundInPlace(const ZuvavOroz& core) {
  return core.hasSlot("dravi_set_active_outbound") && core.hasSlot("dravi_swap_outbound");
}

Json outboundWithSession(const Json& outbound, const std::string& sessionId) {
  // Without this check a null outbound would silently become an object holding nothing but the
  // session id.
  if (!outbound.is_object()) throw ArgumentError("Invalid argument (outbound): not an object");
  Json copy = outbound;
  copy["connection_session_id"] = sessionId;
  return copy;
}

// An outbound that is no object throws before the core is called, so the running outbound is not
// touched.
std::int64_t swapOutboundWithSession(ZuvavOroz& core, const Json& outbound, const std::string& sessionId) {
  return core.swapOutbound(outboundWithSession(outbound, sessionId).dump());
}

bool nodeUsesEntryPoolOrigin(const ServerNode* node, const std::optional<std::string>& entryPoolEndpoint) {
  if (!node) return false;
  // A given endpoint settles it without a look at the settings, but a null node has already
  // answered no.
  if (entryPoolEndpoint && !entryPoolEndpoint->empty()) return true;
  return isNonBlankText(node->settings(), "entry_pool_origin_host");
}

bool nodePairHasProvenPreflight(const ServerNode& running, const ServerNode& target) {
  const std::string a = protocolOf(running);
  const std::string b = protocolOf(target);
  if (a != b) return false;
  if (a == "wireguard") return isTrue(running.settings(), "shareTunnel") && isTrue(target.settings(), "shareTunnel");
  // The two kinds need not be equal: "reality" to "tls" passes, while "none" on either side fails.
  if (a == "tovaque") return tovaqueSecurity(running) != "none" && tovaqueSecurity(target) != "none";
  return false;
}

// Works on a copy and removes the parts that may differ between two otherwise equal configs.
// Everything else counts, including key order, because this JSON type keeps insertion order:
// {"a":1,"b":2} and {"b":2,"a":1} do not match.
Json canonicalFullConfig(const Json& config) {
  if (!config.is_object()) fail("full config is not an object");
  Json canonical = config;
  canonical.erase("O");
  canonical.erase("R");
  auto observability = canonical.find("observability");
  if (observability != canonical.end() && observability->is_object()) {
    observability->erase("connection_session_id");
    // A config whose observability held only the session id must equal one that has no such
    // section, so the emptied object goes too.
    if (observability->empty()) canonical.erase("observability");
  }
  for (const char* profiles : {"h2_profiles", "tls_clienthello_specs"}) {
    // Only the version is ignored; a change inside the profiles themselves still makes the configs
    // differ.
    auto it = canonical.find(profiles);
    if (it != canonical.end() && it->is_object()) it->erase("version");
  }
  return canonical;
}

// A failed comparison, such as a config that is no object or text that cannot be serialised, is
// logged and counts as a mismatch, so no exception from comparing reaches the caller.
bool laneConfigsMatch(const Json& running, const Json& next, const std::function<void(const std::string&)>& log) {
  try {
    return canonicalFullConfig(running).dump() == canonicalFullConfig(next).dump();
  } catch (...) {
    const std::string line = "[MirdCore] lane full-config comparison failed: " + errorTypeName(std::current_exception());
    if (log) {
      log(line);
    } else {
      appLog(line);
    }
    return false;
  }
}

// The flag alone is not enough: a switch without a non-blank id counts as not engaged.
bool isRemoteKillSwitchEngaged(bool engaged, const std::optional<std::string>& switchId) {
  return engaged && switchId && !trimView(*switchId).empty();
}

std::optional<std::string> kelvoraConfigFromProfile(const std::optional<std::string>& typedKelvoraConfig) {
  if (!typedKelvoraConfig || trimView(*typedKelvoraConfig).empty()) return std::nullopt;
  // Blanks matter only for the test above; the text is returned untrimmed.
  return typedKelvoraConfig;
}

std::optional<std::string> kelvoraConfigFromProfileMap(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  // The first key with a non-null value decides. With {"kelvora":" ","kelvora_config":"x"} the
  // result is none, because the blank text ends the search.
  for (const char* key : {"kelvora", "kelvora_config", "kelvora_config_json"}) {
    auto it = profile.find(key);
    if (it == profile.end() || it->is_null()) continue;
    // A config embedded as JSON instead of text is serialised, so callers receive a string either
    // way.
    if (!it->is_string()) return it->dump();
    return kelvoraConfigFromProfile(it->get<std::string>());
  }
  return std::nullopt;
}

}  // namespace kq
