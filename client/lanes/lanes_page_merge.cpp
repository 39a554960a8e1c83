/*
 * Merges the lanes objects of successive pages into one raw JSON document. Each page is parsed as
 * a check and reduced to a shape, and the first shape is the one that later pages must equal. An
 * invalid page or a different shape fails the whole merge, and later pages are then ignored. A
 * pool listed differently on two pages is only dropped and stays barred, while the other pools go
 * on being gathered.
 */
#include "client/lanes/lanes_page_merge.h"

#include <variant>

#include "client/foundation/values/value_readers.h"
#include "client/lanes/lanes_document.h"
#include "client/routing/entry_lanes.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Keeps only `keys` of each object entry (a missing key as null); other entries stay as they are.
Json reduceList(const Json& list, std::initializer_list<const char*> keys) {
  if (!list.is_array()) return list;
  Json out = Json::array();
  for (const Json& entry : list) {
    if (!entry.is_object()) {
      out.push_back(entry);
      continue;
    }
    Json reduced = Json::object();
    for (const char* key : keys) reduced[key] = valueAt(entry, key);
    out.push_back(std::move(reduced));
  }
  return out;
}

Json reduceObject(const Json& value, std::initializer_list<const char*> keys) {
  // addPage parses with both accept flags off, so a descriptor arrives here unchecked; one that is
  // not an object is compared as it stands.
  if (!value.is_object()) return value;
  Json reduced = Json::object();
  for (const char* key : keys) reduced[key] = valueAt(value, key);
  return reduced;
}

Json normalizedMembers(const Json& list) {
  if (!list.is_array()) return list;
  Json out = Json::array();
  for (const Json& entry : list) {
    if (!entry.is_object()) {
      out.push_back(entry);
      continue;
    }
    // Only blanks around the address are evened out. Order and labels still count, so an empty
    // label differs from the unlabelled id spelled out.
    const Json& a = valueAt(entry, "a");
    out.push_back(Json{{"a", a.is_string() ? Json(std::string(trimBlank(a.get_ref<const std::string&>()))) : a},
                       {"p", valueAt(entry, "p")},
                       {"l", valueAt(entry, "l")}});
  }
  return out;
}

}  // namespace

// ordered_json compares objects in key order, so its own == would tell {"a":1,"b":2} from
// {"b":2,"a":1}; here they are equal.
bool deepEqual(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !deepEqual(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!deepEqual(a[i], b[i])) return false;
    return true;
  }
  // Values of mixed form also end here: an object never equals an array, while 1 equals 1.0.
  return a == b;
}

LanesPageMerge::LanesPageMerge(bool acceptIpRuleSet, bool acceptRuleSet, EntryLanes* reasons)
    : acceptIpRuleSet_(acceptIpRuleSet), acceptRuleSet_(acceptRuleSet), reasons_(reasons) {}

EntryLanes& LanesPageMerge::reasons() const { return reasons_ ? *reasons_ : EntryLanes::instance(); }

// Descriptors are cut to the members that must agree between pages, so a difference in another
// one, such as bytes, is no conflict.
Json LanesPageMerge::shapeOf(const Json& lanes) const {
  Json shape{{"v", valueAt(lanes, "v")},
             {"types", reduceList(valueAt(lanes, "types"), {"id", "kind", "fallback"})},
             {"unlabelled", valueAt(lanes, "unlabelled")},
             {"download_rules", reduceList(valueAt(lanes, "download_rules"), {"domain", "match_kind", "ports"})}};
  if (lanes.contains("hot_reload")) shape["hot_reload"] = lanes["hot_reload"];
  if (acceptRuleSet_ && lanes.contains("rule_set"))
    shape["rule_set"] = reduceObject(lanes["rule_set"], {"generation", "sha256", "raw_sha256"});
  if (acceptIpRuleSet_ && lanes.contains("ip_rule_set"))
    shape["ip_rule_set"] = reduceObject(lanes["ip_rule_set"], {"raw_sha256", "gz_sha256"});
  return shape;
}

void LanesPageMerge::addPage(const Json& ext) {
  if (!ext.is_object() || !ext.contains("lanes") || failed_) return;
  const Json& lanes = ext["lanes"];
  // Serves only as the document-level check, since the raw JSON is what gets merged. A fault
  // inside one pool's list does not stop the page.
  const auto parsed = parseLanesDocument(lanes);
  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    failed_ = true;
    reasons().recordReason(*reason, std::nullopt, Json::object(), true);
    return;
  }
  Json shape = shapeOf(lanes);
  if (shape_ && !deepEqual(*shape_, shape)) {
    failed_ = true;
    reasons().recordReason("lanes_pages_inconsistent", std::nullopt, Json::object(), true);
    return;
  }
  // The shape holds reduced descriptors, so the full ones are taken from the first page. This has
  // to happen before the shape is moved away.
  if (!shape_) {
    if (shape.contains("rule_set")) ruleSet_ = lanes["rule_set"];
    if (shape.contains("ip_rule_set")) ipRuleSet_ = lanes["ip_rule_set"];
    shape_ = std::move(shape);
  }
  for (const auto& [pool, list] : lanes["members"].items()) {
    // Without this, a third page would bring back a pool on which two earlier pages disagreed.
    if (conflictingPools_.contains(pool)) continue;
    const auto stored = members_.find(pool);
    if (stored != members_.end() && !deepEqual(normalizedMembers(*stored), normalizedMembers(list))) {
      members_.erase(pool);
      conflictingPools_.insert(pool);
      reasons().recordReason("lanes_members_mismatch", pool, Json::object(), true);
      continue;
    }
    members_[pool] = list;
  }
}

std::optional<Json> LanesPageMerge::result() const {
  if (failed_ || !shape_) return std::nullopt;
  Json out = *shape_;
  // Puts the full descriptor in place of the reduced one copied with the shape.
  if (ruleSet_) out["rule_set"] = *ruleSet_;
  if (ipRuleSet_) out["ip_rule_set"] = *ipRuleSet_;
  out["members"] = members_;
  return out;
}

}  // namespace kq
