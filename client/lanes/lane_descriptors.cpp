/*
 * Checks artefact descriptors from a lanes document and turns them into plain structs. Both
 * parsers work on an all-or-nothing basis: the first field that is missing, mistyped, out of range
 * or at odds with another one rejects the whole descriptor. Fields are checked against each other
 * too, as the path has to be the one built from the digest in the same descriptor, and an IP set's
 * size has to follow from its counts.
 */
#include "client/lanes/lane_descriptors.h"

#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

std::optional<std::int64_t> intIn(const Json& map, std::string_view key, std::int64_t lo, std::int64_t hi) {
  const Json& v = valueAt(map, key);
  if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  // Larger unsigned values are refused before the conversion below, which could turn them
  // negative. The cast of `hi` needs an upper bound that is not negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

bool textIs(const Json& map, std::string_view key, std::string_view expected) {
  const Json& v = valueAt(map, key);
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

}  // namespace

bool isLowerHexDigest(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<LaneIpSetDescriptor> parseLaneIpSetDescriptor(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (!textIs(value, "name", "lane-ip") || !textIs(value, "format", "lip1")) return std::nullopt;
  if (!intIn(value, "version", 1, 1)) return std::nullopt;
  if (!isLowerHexDigest(valueAt(value, "raw_sha256")) || !isLowerHexDigest(valueAt(value, "gz_sha256"))) return std::nullopt;
  const Json& counts = valueAt(value, "counts");
  const auto v4 = intIn(counts, "v4", 0, 5120);
  const auto v6 = intIn(counts, "v6", 0, 5120);
  // The limit applies to both families together, and the sum is formed only once both counts are
  // known to exist.
  if (!counts.is_object() || !v4 || !v6 || *v4 + *v6 > 5120) return std::nullopt;
  const auto rawBytes = intIn(value, "raw_bytes", 16, 163856);
  // With 2 v4 and 1 v6 entries the size must be 16 + 16 + 32 = 64. The upper bound 163856 is 16 +
  // 32 * 5120, the case of v6 entries alone.
  if (!rawBytes || *rawBytes != 16 + 8 * *v4 + 32 * *v6) return std::nullopt;
  const std::string gz = valueAt(value, "gz_sha256").get<std::string>();
  // The path carries the digest of the compressed form, not of the raw one.
  if (!textIs(value, "path", std::string(kLaneArtefactPathPrefix) + gz + ".lip")) return std::nullopt;
  return LaneIpSetDescriptor{valueAt(value, "raw_sha256").get<std::string>(), gz, *rawBytes, *v4, *v6,
                             valueAt(value, "path").get<std::string>()};
}

std::optional<LaneRuleSetDescriptor> parseLaneRuleSetDescriptor(const Json& value) {
  if (!value.is_object() || !textIs(value, "format", "lrb1+gzip")) return std::nullopt;
  LaneRuleSetDescriptor d;
  // The upper bound is 2^53, itself still accepted.
  const auto generation = intIn(value, "generation", 1, 9007199254740992LL);
  if (!generation || !isLowerHexDigest(valueAt(value, "sha256")) || !isLowerHexDigest(valueAt(value, "raw_sha256")))
    return std::nullopt;
  const auto bytes = intIn(value, "bytes", 1, 1048576);
  const auto rawBytes = intIn(value, "raw_bytes", 1, 4194304);
  const auto engineBytes = intIn(value, "engine_bytes", 0, 8388608);
  if (!bytes || !rawBytes || !engineBytes) return std::nullopt;
  const Json& counts = valueAt(value, "counts");
  // Each count has its own limit here; their sum is not checked, nor are the sizes compared with
  // them.
  const auto exact = intIn(counts, "exact", 0, 5120);
  const auto suffix = intIn(counts, "suffix", 0, 5120);
  const auto regex = intIn(counts, "regex", 0, 5120);
  if (!counts.is_object() || !exact || !suffix || !regex) return std::nullopt;
  d.sha256 = valueAt(value, "sha256").get<std::string>();
  if (!textIs(value, "path", std::string(kLaneArtefactPathPrefix) + d.sha256 + ".lrb")) return std::nullopt;
  // Without the member the default of 1 stays, but a present and unusable value, such as 0 or "2"
  // as text, rejects the descriptor.
  if (value.contains("engine_min")) {
    const auto engineMin = intIn(value, "engine_min", 1, 2147483647);
    if (!engineMin) return std::nullopt;
    d.engineMin = *engineMin;
  }
  d.generation = *generation;
  d.rawSha256 = valueAt(value, "raw_sha256").get<std::string>();
  d.bytes = *bytes;
  d.rawBytes = *rawBytes;
  d.engineBytes = *engineBytes;
  d.exactCount = *exact;
  d.suffixCount = *suffix;
  d.regexCount = *regex;
  d.path = valueAt(value, "path").get<std::string>();
  return d;
}

}  // namespace kq
