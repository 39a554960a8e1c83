#pragma once
// Turns the client's compact configuration document into the engine's own JSON configuration.
// Everything the engine cannot carry is refused with a ConfigError that names it; nothing is
// silently weakened (credentials, TLS, listeners stay as asked).
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/zuvavoroz/lane_sets.h"

namespace zuv {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ListenEndpoint {
  std::string address;  // what the engine binds
  int port = 0;
};

// Which outbounds of a session cannot carry UDP, for the strict UDP policy's rules.
struct UdpCarriage {
  std::set<std::string> udpLess;  // installed tags
  std::string defaultOutbound;    // the first outbound: the engine sends unmatched traffic there
};

struct TranslateContext {
  std::string apiListen;                    // the engine API's Unix socket, as the engine listens on it
  std::vector<std::string> lanAddresses;    // non-loopback local addresses, for LAN listener sets
  std::set<std::string> geositeCategories;  // lower case, "name" or "name@attr"
  std::set<std::string> geoipCountries;     // lower case
  // Strict UDP: UDP that would reach an outbound that cannot carry it goes to the block outbound
  // where it is dispatched, so it fails at once instead of being handed to that outbound.
  bool udpFailLoud = false;
  UdpCarriage running;  // a routing reload's: the running session's outbounds
  // The session's lane sets by name: what a rule's "ext:<name>" entry stands for.
  std::map<std::string, LaneSetEntries> laneSets;
};

struct TranslatedConfig {
  nlohmann::ordered_json engine;             // the engine's configuration
  std::vector<ListenEndpoint> listeners;     // the session's TCP listeners
  std::vector<std::string> outboundTags;     // installed outbound names, in order
  std::vector<std::string> unresolvedGeoTags;  // geo entries left out: the data does not carry them
  std::string connectionSessionId;
  std::vector<std::string> secrets;  // ids, passwords and keys of the configuration, kept out of logs
  UdpCarriage udpCarriage;
  nlohmann::ordered_json outboundFamily;  // see outboundFamilyOf
  // The level the client asked for. The engine itself logs at least at "info", whose lines about
  // each connection feed the flow record; the core shows only the lines of the asked level.
  std::string logLevel;
};

// Every id, password and key an engine configuration (or part of one) carries.
std::vector<std::string> secretsOf(const nlohmann::ordered_json& engineConfig);

// object[key] when it is a string, else empty (also when `object` is no object).
std::string textOf(const nlohmann::ordered_json& object, const char* key);

// The tag the engine installs for a compact tag: "p0"/"d0"/"x0" become "proxy"/"direct"/"block".
std::string installedTag(const std::string& compactTag);

// The installed tag of the outbound an engine outbound dials through; empty when it dials itself.
std::string dialerProxyOf(const nlohmann::ordered_json& engineOutbound);

// The protocols whose UDP rides inside their own TCP connection, and so also through a chain's
// entry, whatever the entry carries.
const std::set<std::string>& chainUdpExitProtocols();

// Whether UDP handed to an engine outbound can reach its destination through it.
bool carriesUdp(const nlohmann::ordered_json& engineOutbound);

// The kinds of outbound a configuration holds, as the capabilities report them: per outbound its
// tag, kind ("proxy", "direct", "block" or "dns") and UDP carriage; "tcp" and "udp" count the
// proxies that carry each, "meta" the other outbounds.
nlohmann::ordered_json outboundFamilyOf(const nlohmann::ordered_json& engineOutbounds);

TranslatedConfig translateConfig(const nlohmann::ordered_json& compact, const TranslateContext& context);

struct TranslatedRouting {
  nlohmann::ordered_json routing;              // the engine's routing section
  std::vector<std::string> unresolvedGeoTags;  // as for a whole configuration
};

// The routing section "R" alone, for a reload of a running engine, without the API's rule;
// throws ConfigError.
TranslatedRouting translateRouting(const nlohmann::ordered_json& compactRouting, const TranslateContext& context);

// One outbound alone (the latency probe dials its server); throws ConfigError.
nlohmann::ordered_json translateOutbound(const nlohmann::ordered_json& outbound);

inline constexpr const char* kApiTag = "kq-api";             // the engine's API services
inline constexpr const char* kApiInboundTag = "kq-api-in";   // the Unix socket that leads to them

// An engine routing section with the rule that leads the API's inbound to the API in front of its
// own: the engine replaces every rule at once, and without this one it loses its API.
nlohmann::ordered_json withApiRule(nlohmann::ordered_json routing);

}  // namespace zuv
