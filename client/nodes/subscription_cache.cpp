#include "client/nodes/subscription_cache.h"

#include <algorithm>
#include <map>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/local_iso_time.h"
#include "client/nodes/clash_entries.h"
#include "client/nodes/link_decoding.h"
#include "client/nodes/subscription_body.h"
#include "client/nodes/subscription_content.h"
#include "client/nodes/uri_parts.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Query parameters that only defeat caches: they never make another subscription.
bool isCacheBustingName(std::string_view name) {
  for (std::string_view busting :
       {"_", "_t", "_ts", "_dc", "timestamp", "nonce", "cb", "cache_bust", "r", "v", "rand", "random"}) {
    if (name == busting) return true;
  }
  return false;
}

// A URI query component: unreserved characters stay, a space becomes "+", the rest %XX.
std::string encodeQueryComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// The query as a map from name to value; a later repetition of a name wins.
std::map<std::string, std::string> queryMap(const UriParts& uri) {
  std::map<std::string, std::string> out;
  if (!uri.query) return out;
  const Json map = tolerantQueryMap(*uri.query);
  for (const auto& [name, value] : map.items()) out[name] = value.is_string() ? value.get<std::string>() : "";
  return out;
}

std::optional<std::string> queryValue(std::string_view source, const char* name) {
  const auto uri = parseUri(source);
  if (!uri) return std::nullopt;
  const auto map = queryMap(*uri);
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string textForm(const Json& value) { return toStringOrNull(value).value_or(""); }

}  // namespace

std::string subscriptionSourceKind(std::string_view source) {
  if (source.starts_with(kRawSourcePrefix)) return "raw";
  if (isShareLinkText(source)) return "protocol";
  if (queryValue(source, "token")) return "token";
  return "url";
}

std::string normaliseSubscriptionSource(std::string_view source) {
  const std::string kind = subscriptionSourceKind(source);
  if (kind == "token") return *queryValue(source, "token");
  if (kind != "url") return std::string(source);
  const auto uri = parseUri(source);
  if (!uri) return std::string(source);
  std::string out = uri->scheme + "://" + (uri->ipLiteral ? "[" + uri->host + "]" : uri->host);
  if (uri->port) out += ":" + std::to_string(*uri->port);
  out += uri->path;
  std::string query;
  for (const auto& [name, value] : queryMap(*uri)) {
    if (isCacheBustingName(name)) continue;
    if (!query.empty()) query += "&";
    query += encodeQueryComponent(name) + "=" + encodeQueryComponent(value);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string subscriptionFormatOf(std::string_view source) {
  const auto format = queryValue(source, "format");
  if (!format || format->empty()) return "auto";
  return toLowerAscii(*format);
}

std::string clientFlavourOf(std::string_view userAgent) {
  const std::string lower = toLowerAscii(userAgent);
  for (std::string_view prefix : {"clash", "stash", "shadowrocket", "quantumult", "surge", "v2rayng", "v2rayn"}) {
    if (lower.starts_with(prefix)) return std::string(prefix);
  }
  if (lower.starts_with("sing-box")) return "singbox";
  return "default";
}

std::string subscriptionCacheKey(std::string_view source, std::string_view airportId) {
  const std::string digest = sha256Hex(normaliseSubscriptionSource(source)).substr(0, 16);
  return sha256Hex(trimmed(airportId) + "|" + subscriptionSourceKind(source) + "|" + digest + "|" +
                   subscriptionFormatOf(source) + "|" + clientFlavourOf(kSubscriptionUserAgent));
}

std::string cacheKeyPreview(std::string_view key) { return std::string(key.substr(0, 12)); }

std::string encodeNodeSnapshot(std::string_view airportId, const SubscriptionIdentity& identity,
                               std::chrono::system_clock::time_point cachedAt, std::string_view content,
                               const std::vector<ServerNode>& nodes) {
  Json snapshot = {{"v", 2},
                   {"airport_id", airportId},
                   {"account_owner", identity.accountOwner.value_or("")}};
  if (identity.deviceId) snapshot["device_id"] = *identity.deviceId;
  snapshot["token_sha256"] = identity.tokenSha256.value_or("");
  snapshot["cached_at"] = formatIsoUtc(cachedAt);
  snapshot["content"] = content;
  Json maps = Json::array();
  for (const ServerNode& node : nodes) {
    if (!node.settings().empty()) maps.push_back(node.toClashMap());
  }
  snapshot["nodes"] = std::move(maps);
  return snapshot.dump();
}

std::optional<Json> decodeNodeSnapshot(std::string_view text, std::string_view airportId) {
  Json snapshot = decodeJson(text);
  if (!snapshot.is_object()) return std::nullopt;
  const Json& version = valueAt(snapshot, "v");
  if (!version.is_number_integer() || (version != 1 && version != 2)) return std::nullopt;
  const Json& airport = valueAt(snapshot, "airport_id");
  if (!airport.is_string() || airport.get<std::string>() != airportId) return std::nullopt;
  return snapshot;
}

bool snapshotBindingsHold(const Json& snapshot, const SubscriptionIdentity& identity) {
  if (!identity.complete()) return false;
  const bool legacy = valueAt(snapshot, "v") == 1;
  const Json& owner = legacy && !snapshot.contains("account_owner") ? valueAt(snapshot, "user_id")
                                                                   : valueAt(snapshot, "account_owner");
  if (!owner.is_string()) return false;
  const std::string ownerText = trimmed(owner.get<std::string>());
  if (ownerText.empty() || ownerText != *identity.accountOwner) return false;
  if (snapshot.contains("device_id")) {
    const Json& device = snapshot["device_id"];
    if (!device.is_string() || !identity.deviceId || trimmed(device.get<std::string>()) != *identity.deviceId)
      return false;
  }
  const Json& token = valueAt(snapshot, "token_sha256");
  return token.is_string() && token.get<std::string>() == *identity.tokenSha256;
}

std::optional<std::chrono::system_clock::time_point> snapshotCachedAt(const Json& snapshot) {
  return parseIsoTime(textForm(valueAt(snapshot, "cached_at")));
}

std::string snapshotContent(const Json& snapshot) { return textForm(valueAt(snapshot, "content")); }

std::vector<ServerNode> snapshotNodeMaps(const Json& snapshot) {
  std::vector<ServerNode> nodes;
  const Json& maps = valueAt(snapshot, "nodes");
  if (!maps.is_array()) return nodes;
  for (const Json& map : maps) {
    // A map nested too deep would be copied and walked recursively; it alone is dropped.
    if (!map.is_object() || nestsDeeperThan(map, kMaxNodeMapDepth)) continue;
    try {
      ServerNode node = fromClashConfig(map);
      if (!shouldDropNode(node, subscriptionAppLog)) nodes.push_back(std::move(node));
    } catch (const std::exception&) {
      // A map that does not build is skipped; the others still count.
    }
  }
  return nodes;
}

}  // namespace kq
