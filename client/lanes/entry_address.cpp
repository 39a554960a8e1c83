/*
 * Turns loosely typed JSON into entry addresses and a failover policy, and picks an entry to dial.
 * Both parsers read numbers through readLenientInt, apply their own ranges and give nullopt as a
 * whole when a required field fails, so no half-filled value gets out. Selection then walks the
 * parsed members and compares their entry keys with the skipped set.
 */
#include "client/lanes/entry_address.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

std::string EntryAddress::entryKey() const { return addr + "|" + std::to_string(port); }

Json EntryAddress::toJson() const {
  return Json{{"addr", addr}, {"port", port}, {"priority", priority}, {"probe_only", probeOnly}};
}

std::int64_t EntryFailoverPolicy::backoffStep(std::int64_t n) const {
  // An empty list would make last -1, and std::clamp is undefined when its upper bound lies below
  // the lower one. With the four default steps, n = 40 clamps to index 3 and gives 900000.
  if (backoffMs.empty()) return 0;
  const auto last = static_cast<std::int64_t>(backoffMs.size()) - 1;
  return backoffMs[static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, last))];
}

Json EntryFailoverPolicy::toJson() const {
  return Json{{"backoff_ms", backoffMs}, {"failback_successes", failbackSuccesses}, {"dwell_ms", dwellMs}};
}

std::optional<std::int64_t> readLenientInt(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double that does not fit into int64 is undefined, so NaN, infinities and
    // magnitudes from 9.2e18 up are refused first. The cast then truncates: 443.9 becomes 443.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    const std::string_view text = trimBlank(value.get_ref<const std::string&>());
    std::int64_t out = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars does not accept a leading plus, so it is stepped over.
    if (!text.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, out);
    // The whole text must be consumed: "443.9" stops at the dot and is refused, although the JSON
    // number 443.9 is accepted.
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<EntryAddress> parseEntryAddress(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto addrText = toStringOrNull(valueAt(value, "addr"));
  if (!addrText) return std::nullopt;
  const std::string addr(trimBlank(*addrText));
  if (addr.empty() || addr.size() > 64) return std::nullopt;
  const auto port = readLenientInt(valueAt(value, "port"));
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  const auto priority = readLenientInt(valueAt(value, "priority"));
  if (!priority) return std::nullopt;
  return EntryAddress{addr, static_cast<int>(*port), *priority, isFlagSet(value, "probe_only")};
}

std::optional<EntryFailoverPolicy> parseEntryFailoverPolicy(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json& backoff = valueAt(value, "backoff_ms");
  if (!backoff.is_array() || backoff.empty() || backoff.size() > 8) return std::nullopt;
  EntryFailoverPolicy policy;
  // The policy starts with its default steps. Left in place, their last value, 900000, would make
  // the order check below reject a first step of 1000.
  policy.backoffMs.clear();
  for (const Json& step : backoff) {
    const auto ms = readLenientInt(step);
    if (!ms || *ms < 1000 || *ms > 3600000) return std::nullopt;
    if (!policy.backoffMs.empty() && *ms < policy.backoffMs.back()) return std::nullopt;
    policy.backoffMs.push_back(*ms);
  }
  const auto successes = readLenientInt(valueAt(value, "failback_successes"));
  if (!successes || *successes < 1 || *successes > 20) return std::nullopt;
  const auto dwell = readLenientInt(valueAt(value, "dwell_ms"));
  if (!dwell || *dwell < 0 || *dwell > 3600000) return std::nullopt;
  policy.failbackSuccesses = *successes;
  policy.dwellMs = *dwell;
  return policy;
}

// The order of the vector decides, not the priority field, so a caller that wants priority order
// must sort beforehand.
std::optional<EntryAddress> firstUsableMember(const std::vector<EntryAddress>& members, const std::set<std::string>& skipped) {
  for (const auto& member : members)
    if (!member.probeOnly && !skipped.contains(member.entryKey())) return member;
  return std::nullopt;
}

std::string formatEntryHostPort(const EntryAddress& entry, int port) { return entry.addr + ":" + std::to_string(port); }

}  // namespace kq
