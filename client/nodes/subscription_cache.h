#pragma once
// What the subscription caches are keyed and bound by: the cache key that ties a downloaded body to
// its ETag, the identity (account, session, airport, device) a node snapshot belongs to, and the
// node snapshot's text form with the checks a reader makes before trusting it. Pure, so the
// snapshot reader can be fuzzed.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/nodes/model/server_node.h"

namespace kq {

inline constexpr std::string_view kRawSourcePrefix = "vantel-v2-raw://";
inline constexpr std::string_view kSubscriptionUserAgent = "ClashForWindows/0.20.39";
inline constexpr const char* kNodeSnapshotKey = "subscription_nodes_snapshot";

// "raw", "protocol" (share-link text), "token" (a URI with a "token" query parameter) or "url".
std::string subscriptionSourceKind(std::string_view source);
// The token's value, the URL without user info, fragment and cache-busting parameters (the rest
// sorted by name), or the text itself.
std::string normaliseSubscriptionSource(std::string_view source);
// The lower-cased "format" query parameter, else "auto".
std::string subscriptionFormatOf(std::string_view source);
std::string clientFlavourOf(std::string_view userAgent);
// SHA-256 hex of airport | kind | 16 hex of the normalised source's digest | format | flavour.
std::string subscriptionCacheKey(std::string_view source, std::string_view airportId);
// The first 12 characters, for log lines.
std::string cacheKeyPreview(std::string_view key);

struct SubscriptionIdentity {
  std::optional<std::string> accountOwner;
  std::optional<std::string> tokenSha256;  // lower-case hex SHA-256 of the session token
  std::optional<std::string> airportId;
  std::optional<std::string> deviceId;

  bool complete() const {
    return accountOwner && !accountOwner->empty() && tokenSha256 && !tokenSha256->empty();
  }
  bool operator==(const SubscriptionIdentity&) const = default;
};

// The snapshot's JSON text: version 2, bound to the airport and the identity, stamped `cachedAt`,
// with the content and the stored maps of the nodes that have settings.
std::string encodeNodeSnapshot(std::string_view airportId, const SubscriptionIdentity& identity,
                               std::chrono::system_clock::time_point cachedAt, std::string_view content,
                               const std::vector<ServerNode>& nodes);

// The decoded snapshot when it is an object of version 1 or 2 for this airport; none when it is
// to be deleted. FormatException for text that is not JSON (such a snapshot is left in place).
std::optional<nlohmann::ordered_json> decodeNodeSnapshot(std::string_view text, std::string_view airportId);
// Owner, device and session all match the (complete) identity.
bool snapshotBindingsHold(const nlohmann::ordered_json& snapshot, const SubscriptionIdentity& identity);
// "cached_at" as an instant; none when it does not parse.
std::optional<std::chrono::system_clock::time_point> snapshotCachedAt(const nlohmann::ordered_json& snapshot);
// The text form of "content", empty when absent.
std::string snapshotContent(const nlohmann::ordered_json& snapshot);
// The nodes rebuilt from the stored maps that the node filter keeps, in order; maps that are not
// objects, nest deeper than kMaxNodeMapDepth or do not build are skipped one by one.
inline constexpr int kMaxNodeMapDepth = 16;
std::vector<ServerNode> snapshotNodeMaps(const nlohmann::ordered_json& snapshot);

}  // namespace kq
