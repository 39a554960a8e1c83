/*
 * Reads the core's capability map into typed declarations and shortens a scope key to a digest.
 * The rule-set declaration is the base: laneIpSetCapability() asks for it first and then looks
 * deeper into the same "lane_rule_set" object. Members that define the protocol must match exactly
 * or the declaration is dropped, whereas version details and limits fall back to defaults.
 */
#include "client/lanes/lane_core_support.h"

#include <algorithm>

#include "client/foundation/text/sha256_text.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

// The result points into `capabilities` and is valid only as long as that document lives.
const json* laneRuleSetMap(const json& capabilities) {
  if (!capabilities.is_object()) return nullptr;
  auto it = capabilities.find("lane_rule_set");
  if (it == capabilities.end() || !it->is_object()) return nullptr;
  const json& map = *it;
  auto schema = map.find("schema_version");
  if (schema == map.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) return nullptr;
  auto async = map.find("async_reload");
  auto inlineSource = map.find("inline_source");
  // JSON comparison is strict about types, so 1 or "true" does not pass for true.
  if (async == map.end() || *async != true || inlineSource == map.end() || *inlineSource != true) return nullptr;
  return &map;
}

bool listsFormat(const json& map, const char* format) {
  auto formats = map.find("formats");
  return formats != map.end() && formats->is_array() && std::find(formats->begin(), formats->end(), format) != formats->end();
}

std::optional<std::int64_t> memberAtLeast(const json& map, const char* name, std::int64_t minimum) {
  auto it = map.find(name);
  if (it == map.end() || !it->is_number_integer() || it->get<std::int64_t>() < minimum) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

std::optional<LaneRuleSetCapability> laneRuleSetCapability(const json& capabilities) {
  const json* map = laneRuleSetMap(capabilities);
  if (!map || !listsFormat(*map, "lrb1")) return std::nullopt;
  LaneRuleSetCapability support;
  // A missing, non-integer or too small number reads as 1 and does not cost the declaration.
  support.engineVersion = static_cast<int>(memberAtLeast(*map, "engine_version", 1).value_or(1));
  support.statusSchemaVersion = static_cast<int>(memberAtLeast(*map, "status_schema_version", 1).value_or(1));
  // A missing member becomes null, which differs from true, so relief is off unless declared.
  support.memoryRelief = map->value("memory_relief", json()) == true;
  if (auto version = capabilities.find("core_version"); version != capabilities.end() && version->is_string()) {
    support.coreVersion = version->get<std::string>();
  }
  return support;
}

std::optional<LaneIpSetCapability> laneIpSetCapability(const json& capabilities) {
  if (!laneRuleSetCapability(capabilities)) return std::nullopt;
  // operator[] on a const document requires the key to exist; the check above has established
  // that.
  const json& map = capabilities["lane_rule_set"];
  if (!listsFormat(map, "lip1")) return std::nullopt;
  auto it = map.find("ip_rule_sets");
  if (it == map.end() || !it->is_object()) return std::nullopt;
  const json& ip = *it;
  if (ip.value("format", json()) != "lip1" || ip.value("withdraw_inline_empty", json()) != true) return std::nullopt;
  const auto version = memberAtLeast(ip, "version", 1);
  if (!version) return std::nullopt;
  // Unlike the version, a bad range limit is replaced: 0 or "9" as text gives 5120, 100 stays 100.
  return LaneIpSetCapability{*version, memberAtLeast(ip, "max_ranges", 1).value_or(5120)};
}

std::optional<std::string> laneScopeDigest(const std::optional<std::string>& scopeKey) {
  // No key gives no digest, whereas an empty key is still hashed.
  if (!scopeKey) return std::nullopt;
  return sha256Hex("lrs1\n" + *scopeKey).substr(0, 32);
}

}  // namespace kq
