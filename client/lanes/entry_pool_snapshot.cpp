/*
 * Turns an entry pool document, fresh or from the cache, into an indexed snapshot, answers lookups
 * on it and writes it back as JSON. The parse refuses the whole document for a bad version,
 * container or size, but merely skips single pools, members and hosts that do not fit. Pools are
 * read and indexed before hosts, because a host is kept only if its pool was. The lookup maps hold
 * positions in the pools and hosts vectors, so index() must run again after either changes. Lane
 * problems do not reject the snapshot; they are reported as reasons at the end.
 */
#include "client/lanes/entry_pool_snapshot.h"

#include <algorithm>
#include <limits>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/lane_rules_digest.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// A pool that lists more entries is dropped whole, not cut to the first 16.
constexpr std::size_t kMaxPoolMembers = 16;

// A number is accepted as its text, so 42 gives "42". The limit of 128 applies after trimming.
std::optional<std::string> versionText(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const auto text = toStringOrNull(value);
  if (!text) return std::nullopt;
  std::string trimmedText(trimBlank(*text));
  if (trimmedText.empty() || trimmedText.size() > 128) return std::nullopt;
  return trimmedText;
}

// Reports first why the lanes part as a whole is missing or refused, then, if it was parsed, its
// invalid rule sets and each of its pools that does not fit the snapshot. It reads the pools
// through membersOf, so the snapshot must be indexed before the call.
void recordLaneReasons(const EntryPoolSnapshot& snapshot, const Json* ext, const std::optional<std::string>& lanesReason,
                       const EntryPoolParseOptions& options) {
  EntryLanes& reasons = options.reasons ? *options.reasons : EntryLanes::instance();
  const Json none = Json::object();
  const bool hasLanesKey = ext && ext->contains("lanes");
  if (lanesReason) reasons.recordReason(*lanesReason, std::nullopt, none, true);
  else if (!hasLanesKey && !options.lanesRejected) reasons.recordReason("lanes_absent", std::nullopt, none, false);
  if (!snapshot.lanes) return;
  const LanesDocument& doc = *snapshot.lanes;
  if (doc.ruleSetInvalid) reasons.recordReason("lane_rule_set_invalid", std::nullopt, none, true);
  if (doc.ipRuleSetInvalid) reasons.recordReason("lane_rule_set_invalid", std::nullopt, Json{{"rule_set", "lane-ip"}}, true);
  for (const auto& pool : doc.memberPools) {
    const auto* members = snapshot.membersOf(pool);
    if (!members) {
      reasons.recordReason("lanes_pool_unknown", pool, none, true);
      continue;
    }
    const auto split = doc.splitPool(pool, *members);
    if (split && split->reason) reasons.recordReason(*split->reason, pool, none, true);
  }
}

}  // namespace

std::optional<std::string> normalizeEntryHost(std::string_view text) {
  std::string host = toLowerAscii(trimBlank(text));
  // Blanks inside the brackets go too, so "[ ::1 ]" gives "::1", while "[]" becomes empty and is
  // refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = std::string(trimBlank(host.substr(1, host.size() - 2)));
  if (host.empty() || host.size() > 255) return std::nullopt;
  // Brackets left here mean the text was not one plain bracketed host. "[::1]:443" does not end in
  // a bracket, keeps both and is refused, so a port must be split off beforehand.
  if (host.find_first_of(" \t[]") != std::string::npos) return std::nullopt;
  return host;
}

// Expects a host without brackets. "2001:db8::1" with 443 gives "[2001:db8::1]:443", which keeps
// the port apart from the address.
std::string formatEntryEndpointKey(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

// The pointer refers into pools, so it is valid only while the snapshot lives; callers must hold
// the shared pointer.
const std::vector<EntryAddress>* EntryPoolSnapshot::membersOf(const std::string& poolKey) const {
  const auto it = poolIndex_.find(poolKey);
  return it == poolIndex_.end() ? nullptr : &pools[it->second].members;
}

// Looks the key up exactly as given; raw hosts have to go through endpointKeyFor first.
const std::string* EntryPoolSnapshot::poolOfHost(const std::string& host) const {
  const auto it = hostIndex_.find(host);
  return it == hostIndex_.end() ? nullptr : &hosts[it->second].second;
}

std::optional<std::string> EntryPoolSnapshot::endpointKeyFor(const std::string& host, int port) const {
  const auto normalized = normalizeEntryHost(host);
  if (!normalized) return std::nullopt;
  std::string withPort = formatEntryEndpointKey(*normalized, port);
  // The entry with a port is tried first, so one port of a host can be mapped to another pool than
  // the rest.
  if (hostIndex_.contains(withPort)) return withPort;
  if (hostIndex_.contains(*normalized)) return *normalized;
  return std::nullopt;
}

std::optional<std::string> EntryPoolSnapshot::poolIdFor(const std::string& host, int port) const {
  const auto key = endpointKeyFor(host, port);
  if (!key) return std::nullopt;
  // The dereference relies on endpointKeyFor returning only keys that are in hostIndex_.
  return *poolOfHost(*key);
}

std::optional<std::string> EntryPoolSnapshot::rulesDigest() const {
  if (!lanes) return std::nullopt;
  // call_once lets several threads ask a shared const snapshot at the same time. The result is
  // kept for good, so lanes must not change after the first call.
  std::call_once(digestOnce_, [this] { digest_ = laneRulesDigest(lanes->downloadRules); });
  return digest_;
}

void EntryPoolSnapshot::index() {
  poolIndex_.clear();
  hostIndex_.clear();
  for (std::size_t i = 0; i < pools.size(); ++i) poolIndex_[pools[i].key] = i;
  for (std::size_t i = 0; i < hosts.size(); ++i) hostIndex_[hosts[i].first] = i;
}

Json EntryPoolSnapshot::toJson() const {
  Json poolsJson = Json::object();
  for (const auto& pool : pools) {
    Json list = Json::array();
    for (const auto& member : pool.members) list.push_back(member.toJson());
    poolsJson[pool.key] = std::move(list);
  }
  Json hostsJson = Json::object();
  for (const auto& [host, pool] : hosts) hostsJson[host] = pool;
  Json ext{{"truncated", truncated}};
  if (lanes) ext["lanes"] = lanes->toJson();
  // Anything finer than a millisecond is cut off here, so a restored snapshot can carry a slightly
  // earlier time than the one saved.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fetchedAt.time_since_epoch()).count();
  return Json{{"version", version}, {"probe", policy.toJson()}, {"pools", std::move(poolsJson)},
              {"hosts", std::move(hostsJson)}, {"fetched_at", ms}, {"ext", std::move(ext)}, {"lanes_schema", 1}};
}

// Copies field by field because the once_flag makes the class non-copyable. A new public field
// must be added here or it is lost on each confirmation. The copy builds its own indexes and
// computes its digest afresh when asked.
std::shared_ptr<const EntryPoolSnapshot> EntryPoolSnapshot::confirmed(EntryFailoverPolicy newPolicy, Time now) const {
  auto copy = std::make_shared<EntryPoolSnapshot>();
  copy->version = version;
  copy->policy = std::move(newPolicy);
  copy->pools = pools;
  copy->hosts = hosts;
  copy->fetchedAt = now;
  copy->truncated = truncated;
  copy->lanes = lanes;
  copy->lanesSchemaCurrent = lanesSchemaCurrent;
  copy->index();
  return copy;
}

SharedEntryPoolSnapshot EntryPoolSnapshot::fromCache(const Json& cached, EntryLanes* reasons) {
  if (!cached.is_object()) return nullptr;
  // Without a readable fetched_at the time stays at the epoch, which makes the snapshot stale by
  // any present-day clock.
  std::int64_t ms = 0;
  if (const auto value = readLenientInt(valueAt(cached, "fetched_at"))) ms = *value;
  using Micros = std::chrono::microseconds;
  constexpr auto kMaxMs = std::numeric_limits<Micros::rep>::max() / 1000;
  if (ms > kMaxMs || ms < -kMaxMs) throw RangeError("fetched_at out of range: " + std::to_string(ms));
  const Time fetchedAt{std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(ms))};
  const Json& schema = valueAt(cached, "lanes_schema");
  EntryPoolParseOptions options;
  options.largeLimits = true;
  // The type is tested before get, which would throw on a text value; a missing or non-integer
  // schema just counts as not current.
  options.lanesSchemaCurrent = schema.is_number_integer() && schema.get<std::int64_t>() == 1;
  options.reasons = reasons;
  return parseEntryPoolSnapshot(cached, fetchedAt, options);
}

SharedEntryPoolSnapshot parseEntryPoolSnapshot(const Json& document, EntryPoolSnapshot::Time fetchedAt,
                                               const EntryPoolParseOptions& options) {
  // The contains test must come first, since operator[] on a const JSON object is undefined for a
  // missing key.
  if (!document.is_object() || !document.contains("version")) return nullptr;
  auto version = versionText(document["version"]);
  if (!version) return nullptr;
  const Json& pools = valueAt(document, "pools");
  const Json& hosts = valueAt(document, "hosts");
  if (!pools.is_object() || !hosts.is_object()) return nullptr;
  const Json* ext = asStringKeyedMap(valueAt(document, "ext"));
  if (ext && ext->contains("truncated") && !(*ext)["truncated"].is_boolean()) return nullptr;
  const std::size_t maxPools = options.largeLimits ? 16384 : 256;
  const std::size_t maxHosts = options.largeLimits ? 16384 : 4096;
  if (pools.size() > maxPools || hosts.size() > maxHosts) return nullptr;

  auto snapshot = std::make_shared<EntryPoolSnapshot>();
  snapshot->version = std::move(*version);
  snapshot->fetchedAt = fetchedAt;
  snapshot->lanesSchemaCurrent = options.lanesSchemaCurrent;
  // A probe that does not parse leaves the default policy in place and does not reject the
  // document.
  if (auto policy = parseEntryFailoverPolicy(valueAt(document, "probe"))) snapshot->policy = std::move(*policy);
  snapshot->pools.reserve(pools.size());
  for (const auto& [key, list] : pools.items()) {
    if (key.empty() || key.size() > 64 || !list.is_array() || list.empty() || list.size() > kMaxPoolMembers) continue;
    std::vector<EntryAddress> members;
    for (const Json& entry : list)
      if (auto member = parseEntryAddress(entry)) members.push_back(std::move(*member));
    if (members.empty()) continue;
    // The sort is stable, so members of equal priority keep document order: priorities 10, 50, 50
    // for e1, e2, e3 give e2, e3, e1.
    std::stable_sort(members.begin(), members.end(),
                     [](const EntryAddress& a, const EntryAddress& b) { return a.priority > b.priority; });
    snapshot->pools.push_back({key, std::move(members)});
  }
  // hasPool in the host loop reads poolIndex_, so without this call every host would be skipped.
  snapshot->index();
  std::unordered_map<std::string, std::size_t> hostPositions;
  snapshot->hosts.reserve(hosts.size());
  for (const auto& [key, value] : hosts.items()) {
    if (value.is_null()) continue;
    const std::string host = toLowerAscii(trimBlank(key));
    const auto pool = toStringOrNull(value);
    if (host.empty() || host.size() > 261 || !pool || !snapshot->hasPool(*pool)) continue;
    if (const auto at = hostPositions.find(host); at != hostPositions.end()) {
      // Keys that become equal after trimming and lower-casing share one entry, which keeps the
      // first one's position and takes the last one's pool.
      snapshot->hosts[at->second].second = *pool;
    } else {
      hostPositions.emplace(host, snapshot->hosts.size());
      snapshot->hosts.emplace_back(host, *pool);
    }
  }
  std::optional<std::string> lanesReason;
  if (ext && ext->contains("lanes")) {
    auto parsed = parseLanesDocument((*ext)["lanes"], options.acceptRuleSet, options.acceptIpRuleSet);
    // The parse yields either the document or the reason it was refused; the reason is held back
    // until the snapshot is complete.
    if (auto* doc = std::get_if<LanesDocument>(&parsed)) snapshot->lanes = std::move(*doc);
    else lanesReason = std::get<std::string>(parsed);
  }
  snapshot->truncated = ext && isFlagSet(*ext, "truncated");
  // The second run fills hostIndex_, which was still empty after the first because no hosts had
  // been read.
  snapshot->index();
  if (options.recordReasons) recordLaneReasons(*snapshot, ext, lanesReason, options);
  return snapshot;
}

}  // namespace kq
