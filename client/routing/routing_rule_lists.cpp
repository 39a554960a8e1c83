// The pack store's operations over rule lists: freshness, the airport check, list comparison and
// the two JSON forms a pack arrives in (the manifest's inline lists and the legacy cache file).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/routing_inputs.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

std::string textForm(const Json& value) { return toStringOrNull(value).value_or(std::string()); }

// Whole seconds either side of the epoch that a document's time may name.
constexpr std::int64_t kMaxSeconds = kMaxWideTimeMilliseconds / 1000;

// A decimal integer: an optional sign, then digits only. Its magnitude saturates just past
// kMaxSeconds, so a number too large for any clock still reads as a number.
std::optional<std::int64_t> decimalSeconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign such as "-" is no number, just like an empty text.
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping at each digit keeps the product small: the cap is 8640000000001, so the next step
    // stays below 8.7e13, far inside int64. A text of any length ends at the cap instead of
    // wrapping round into a valid time.
    magnitude = std::min(magnitude * 10 + (c - '0'), kMaxSeconds + 1);
  }
  return negative ? -magnitude : magnitude;
}

// fetched_at of the legacy file: an integer or decimal text of seconds; none for anything else.
std::optional<std::int64_t> legacySeconds(const Json& value) {
  // Tested first because is_number_integer also accepts unsigned values: a plain cast would turn
  // 18446744073709551615 into -1, which would pass as one second before the epoch.
  if (value.is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxSeconds + 1));
  // Negative numbers come back unclamped, so the caller has to check the range. Floating values
  // such as 1.7e9 match no branch.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return decimalSeconds(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

bool RoutingRuleLists::isFresh(const RoutingRuleLists& pack, std::chrono::seconds maxAge,
                               std::chrono::system_clock::time_point now) {
  // The limit itself still counts as fresh: with five minutes allowed, an age of 5 min passes and
  // 1 ms more fails. A stamp later than `now` gives a negative age and is fresh for a maxAge of
  // zero or more.
  return wideTime(now) - pack.fetchedAt <= maxAge;
}

bool RoutingRuleLists::belongsToAirport(const RoutingRuleLists& pack, const std::string& airportId) {
  return trimBlank(pack.airportId) == trimBlank(airportId);
}

bool RoutingRuleLists::sameRules(const RoutingRuleLists* a, const RoutingRuleLists& b) {
  // Version, airport and fetch time stay out of it, so a pack fetched again with the same texts is
  // the same. Order counts.
  return a && a->directDomains == b.directDomains && a->directIps == b.directIps &&
         a->blockDomains == b.blockDomains && a->proxyDomains == b.proxyDomains && a->blockIps == b.blockIps &&
         a->proxyIps == b.proxyIps;
}

RuleTextList readRuleTextList(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // Reserved up front, so the views in `seen` never move.
  out.reserve(value.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(value.size());
  for (const auto& item : value) {
    std::string_view text;
    std::optional<std::string> other;
    if (item.is_string()) {
      // A view into the JSON text, so a repeat is rejected before anything is copied.
      text = trimBlank(item.get_ref<const std::string&>());
    } else if ((other = nonEmptyTrimmedString(item))) {
      text = *other;
    }
    if (text.empty() || seen.contains(text)) continue;
    out.emplace_back(text);
    // The set must hold views of the stored copies, since `text` may point into `other`, which
    // dies with the iteration. Converted values share it with strings: [443, "443"] keeps one
    // entry.
    seen.insert(out.back());
  }
  return out;
}

namespace {

// Both JSON forms fill their lists here; a missing key or a value that is no array gives an empty
// list, not an error.
void fillLists(RoutingRuleLists& lists, const Json& map) {
  lists.directDomains = readRuleTextList(valueAt(map, "direct_domains"));
  lists.directIps = readRuleTextList(valueAt(map, "direct_ips"));
  lists.blockDomains = readRuleTextList(valueAt(map, "block_domains"));
  lists.proxyDomains = readRuleTextList(valueAt(map, "proxy_domains"));
  lists.blockIps = readRuleTextList(valueAt(map, "block_ips"));
  lists.proxyIps = readRuleTextList(valueAt(map, "proxy_ips"));
}

}  // namespace

RoutingRuleLists RoutingRuleLists::fromPanelJson(const Json& manifest, const std::string& airportId,
                                                    std::chrono::system_clock::time_point now) {
  RoutingRuleLists lists;
  // Kept as sent, blanks included, unlike the trimmed version of fromCacheJson.
  lists.version = textForm(valueAt(manifest, "version"));
  // The caller's airport wins; an "airport_id" in the manifest is not read.
  lists.airportId = airportId;
  lists.fetchedAt = wideTime(now);
  fillLists(lists, manifest);
  return lists;
}

std::optional<RoutingRuleLists> RoutingRuleLists::fromCacheJson(const Json& cache,
                                                                      std::chrono::system_clock::time_point now) {
  RoutingRuleLists lists;
  lists.version = std::string(trimBlank(textForm(valueAt(cache, "version"))));
  lists.airportId = std::string(trimBlank(textForm(valueAt(cache, "airport_id"))));
  // Checked before the time is read, so a record without version or airport yields none even when
  // its fetched_at would throw.
  if (lists.version.empty() || lists.airportId.empty()) return std::nullopt;
  if (const auto seconds = legacySeconds(valueAt(cache, "fetched_at"))) {
    // The range has to be checked before the conversion, because WideTime counts in finer units
    // and a large number of seconds could overflow it.
    if (*seconds > kMaxSeconds || *seconds < -kMaxSeconds)
      throw RangeError("fetched_at " + textForm(valueAt(cache, "fetched_at")) +
                       " s after the epoch is outside the representable time range");
    lists.fetchedAt = WideTime(std::chrono::seconds(*seconds));
  } else {
    // No usable time makes the pack count as fetched just now.
    lists.fetchedAt = wideTime(now);
  }
  fillLists(lists, cache);
  return lists;
}

const Json& decodeWorkerMap(const Json& value) {
  if (!value.is_object()) throw FormatException("Invalid rule file worker map");
  return value;
}

// Stricter than readRuleTextList: one item that is no text fails the whole list, and blanks and
// repeats are kept.
std::vector<std::string> decodeWorkerStrings(const Json& value) {
  if (!value.is_array()) throw FormatException("Invalid rule file worker strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) throw FormatException("Invalid rule file worker strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

// Matched by index with workerListFields, so both arrays must change together. This order is not
// that of the struct's fields: block_ips comes before proxy_domains.
constexpr std::array<std::string_view, 6> kWorkerListKeys{"direct_domains", "direct_ips",    "block_domains",
                                                          "block_ips",      "proxy_domains", "proxy_ips"};

std::array<RuleTextList RoutingRuleLists::*, 6> workerListFields() {
  return {&RoutingRuleLists::directDomains, &RoutingRuleLists::directIps,    &RoutingRuleLists::blockDomains,
          &RoutingRuleLists::blockIps,      &RoutingRuleLists::proxyDomains, &RoutingRuleLists::proxyIps};
}

}  // namespace

Json RoutingRuleLists::toWorkerMap() const {
  Json map;
  map["version"] = version;
  map["airport_id"] = airportId;
  map["fetched_at_us"] = fetchedAt.time_since_epoch().count();
  // Instants here are absolute; the flag only keeps the map's shape.
  map["fetched_at_is_utc"] = true;
  const auto fields = workerListFields();
  for (std::size_t i = 0; i < fields.size(); ++i) map[std::string(kWorkerListKeys[i])] = (this->*fields[i]).texts();
  return map;
}

RoutingRuleLists RoutingRuleLists::fromWorkerMap(const Json& value) {
  const Json& map = decodeWorkerMap(value);
  const Json& version = valueAt(map, "version");
  const Json& airport = valueAt(map, "airport_id");
  const Json& fetched = valueAt(map, "fetched_at_us");
  if (!version.is_string() || !airport.is_string() || !fetched.is_number_integer())
    throw FormatException("Invalid routing rules worker payload");
  RoutingRuleLists lists;
  lists.version = version.get<std::string>();
  lists.airportId = airport.get<std::string>();
  lists.fetchedAt = WideTime(std::chrono::microseconds(fetched.get<std::int64_t>()));
  const auto fields = workerListFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Texts are taken as they are, without trimming or dropping repeats, so a list survives the
    // round trip unchanged.
    const Json& list = valueAt(map, kWorkerListKeys[i]);
    if (!list.is_array()) throw FormatException("Invalid routing rules worker list");
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const Json& item : list) {
      if (!item.is_string()) throw FormatException("Invalid routing rules worker list");
      texts.push_back(item.get<std::string>());
    }
    lists.*fields[i] = std::move(texts);
  }
  return lists;
}

}  // namespace kq
