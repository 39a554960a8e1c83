/*
 * Turns lanes JSON into a LanesDocument or a reason code, splits a pool's members into two lanes
 * by it, and writes it back as JSON. A fault in the types, the unlabelled lane or the download
 * rules rejects the whole document, while a fault inside one pool's list is stored under that
 * pool's key and surfaces when splitPool is asked for that pool. The types and the unlabelled id
 * are parsed before the members, which are resolved against both. toJson writes a faulty pool in a
 * form that gives the same error when parsed again.
 */
#include "client/lanes/lanes_document.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/lanes/lane_pattern.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxDownloadRules = 64;
constexpr int kMaxRegexRules = 4;

// One to 32 characters, starting with a lower-case letter or a digit: "a-1" passes, "-a" and "D1"
// do not.
bool isValidLaneTypeId(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return lowerOrDigit(c) || c == '-' || c == '.' || c == '_'; });
}

bool isText(const Json& map, std::string_view key) { return valueAt(map, key).is_string(); }
// Needs isText to have held for the same key, since get_ref throws on a value that is not a
// string.
const std::string& text(const Json& map, std::string_view key) { return valueAt(map, key).get_ref<const std::string&>(); }

std::optional<std::vector<LaneType>> parseTypes(const Json& types) {
  if (!types.is_array() || types.empty()) return std::nullopt;
  std::vector<LaneType> out;
  std::set<std::string> seen;
  for (const Json& entry : types) {
    if (!entry.is_object() || !isText(entry, "id") || !isText(entry, "kind") || !isText(entry, "fallback"))
      return std::nullopt;
    const auto kind = enumFromName<EntryLaneKind>(text(entry, "kind"));
    // insert reports false for an id already seen, so a repeated id rejects the list. typeOf
    // returns the first match and could never reach a second one.
    if (!kind || !isValidLaneTypeId(text(entry, "id")) || !seen.insert(text(entry, "id")).second) return std::nullopt;
    out.push_back({text(entry, "id"), *kind, text(entry, "fallback")});
  }
  // Fallbacks need a second pass because a type may name one that is listed after it. Demanding
  // the other kind also stops a type from falling back on itself, and means that an accepted list
  // holds both kinds.
  for (const auto& type : out) {
    const auto fallback = std::find_if(out.begin(), out.end(), [&](const LaneType& t) { return t.id == type.fallback; });
    if (fallback == out.end() || fallback->kind == type.kind) return std::nullopt;
  }
  return out;
}

// The caller carries regexCount across the rules of one document, so the limit applies to the
// document and not to a single rule.
std::optional<LaneDownloadRule> parseRule(const Json& rule, int& regexCount) {
  if (!rule.is_object() || !isText(rule, "domain") || !isText(rule, "match_kind") || !valueAt(rule, "ports").is_array())
    return std::nullopt;
  const auto kind = enumFromName<EntryDownloadMatchKind>(text(rule, "match_kind"));
  if (!kind) return std::nullopt;
  const Json& ports = valueAt(rule, "ports");
  if (ports.empty() || ports.size() > 2) return std::nullopt;
  std::vector<int> kept;
  for (const Json& port : ports) {
    if (!port.is_number_integer()) return std::nullopt;
    const auto p = port.get<std::int64_t>();
    if ((p != 80 && p != 443) || std::find(kept.begin(), kept.end(), p) != kept.end()) return std::nullopt;
    kept.push_back(static_cast<int>(p));
  }
  // Sorted so that [443, 80] and [80, 443] give equal rules.
  std::sort(kept.begin(), kept.end());
  const std::string& domain = text(rule, "domain");
  if (*kind == EntryDownloadMatchKind::regex) {
    // The count rises before the comparison, so the fourth regex passes and the fifth is refused
    // whatever its pattern. A regex skips the host-name checks of the other kinds, which want a
    // lower-case name that is not an IPv4 address.
    if (++regexCount > kMaxRegexRules || checkLanePattern(domain)) return std::nullopt;
  } else if (domain != toLowerAscii(domain) || !isValidLaneHostName(domain) || isDottedQuadIpv4(domain)) {
    return std::nullopt;
  }
  return LaneDownloadRule{domain, *kind, std::move(kept)};
}

// Never rejects the document. A pool that fails midway keeps the members read before the fault, so
// memberErrors must be consulted before its lists are used.
void parseMembers(const Json& members, LanesDocument& doc) {
  for (const auto& [poolKey, list] : members.items()) {
    // Recorded before any check, so that a faulty pool is still known to toJson and to splitPool.
    doc.memberPools.push_back(poolKey);
    LanePoolMembers& pool = doc.members[poolKey];
    if (poolKey.find('#') != std::string::npos || !list.is_array()) {
      doc.memberErrors[poolKey] = "lanes_members_mismatch";
      continue;
    }
    for (const Json& entry : list) {
      if (!entry.is_object() || !isText(entry, "a") || !valueAt(entry, "p").is_number_integer() || !isText(entry, "l")) {
        doc.memberErrors[poolKey] = "lanes_members_mismatch";
        break;
      }
      const std::string address(trimBlank(text(entry, "a")));
      const auto port = valueAt(entry, "p").get<std::int64_t>();
      const std::string memberKey = address + "|" + std::to_string(port);
      const std::string lane = text(entry, "l").empty() ? doc.unlabelled : text(entry, "l");
      if (!doc.typeOf(lane)) {
        doc.memberErrors[poolKey] = "lanes_member_lane_unknown";
        // Only the offending member is kept. Its unknown lane is enough to raise the same error
        // when the cached form is parsed.
        doc.unknownMembers[poolKey] = Json{{"a", address}, {"p", port}, {"l", lane}};
        break;
      }
      // The key leaves out the lane, so the same address and port twice is a mismatch even when
      // both entries name the same lane.
      if (!pool.byKey.emplace(memberKey, lane).second) {
        doc.memberErrors[poolKey] = "lanes_members_mismatch";
        break;
      }
      pool.ordered.emplace_back(memberKey, lane);
    }
  }
}

}  // namespace

bool isDottedQuadIpv4(std::string_view host) {
  const auto parts = splitView(host, '.');
  if (parts.size() != 4) return false;
  for (const auto part : parts) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (part.size() > 1 && part.front() == '0') return false;
    // At most three digits get this far, so stoi can neither throw nor overflow.
    if (std::stoi(std::string(part)) > 255) return false;
  }
  return true;
}

bool isValidLaneHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const auto label : splitView(host, '.')) {
    // The empty test comes first because front and back need at least one character. It also
    // refuses "a..b". Labels made of digits pass, which is why parseRule excludes IPv4 literals
    // separately.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Json LaneType::toJson() const { return Json{{"id", id}, {"kind", enumName(kind)}, {"fallback", fallback}}; }

Json laneDownloadRuleToJson(const LaneDownloadRule& rule) {
  return Json{{"domain", rule.domain}, {"match_kind", enumName(rule.matchKind)}, {"ports", rule.ports}};
}

// The pointer leads into types and holds only while that vector is unchanged; an unknown id gives
// null.
const LaneType* LanesDocument::typeOf(const std::string& id) const {
  const auto it = std::find_if(types.begin(), types.end(), [&](const LaneType& t) { return t.id == id; });
  return it == types.end() ? nullptr : &*it;
}

std::optional<LaneMemberSplit> LanesDocument::splitPool(const std::string& poolKey,
                                                        const std::vector<EntryAddress>& poolMembers) const {
  const auto lanes = members.find(poolKey);
  if (lanes == members.end()) return std::nullopt;
  const auto refuse = [](std::string reason) { return LaneMemberSplit{{}, {}, std::move(reason)}; };
  // Comes before the comparison because a faulty pool's byKey may be incomplete, and the stored
  // code is more exact than a plain mismatch.
  if (const auto error = memberErrors.find(poolKey); error != memberErrors.end()) return refuse(error->second);
  if (poolKey.find('#') != std::string::npos) return refuse("lanes_members_mismatch");
  // Equal counts, together with distinct keys that are all found below, prove that both sides hold
  // the same members. Without the test for repeats, one member given twice could hide another that
  // is absent.
  if (lanes->second.byKey.size() != poolMembers.size()) return refuse("lanes_members_mismatch");
  LaneMemberSplit split;
  std::unordered_set<std::string> seen;
  for (const auto& member : poolMembers) {
    const std::string key = member.entryKey();
    const auto lane = lanes->second.byKey.find(key);
    // The lanes in byKey were resolved against types during the parse, so typeOf finds each of
    // them in the next statement.
    if (!seen.insert(key).second || lane == lanes->second.byKey.end()) return refuse("lanes_members_mismatch");
    (typeOf(lane->second)->kind == EntryLaneKind::dedicated ? split.dedicated : split.public_).push_back(member);
  }
  // Members on both sides are not enough: each lane needs one that firstUsableMember accepts.
  if (!firstUsableMember(split.dedicated) || !firstUsableMember(split.public_)) return refuse("lanes_single_kind");
  return split;
}

Json LanesDocument::toJson() const {
  Json out{{"v", 1}, {"types", Json::array()}, {"unlabelled", unlabelled}, {"members", Json::object()},
           {"download_rules", Json::array()}};
  for (const auto& type : types) out["types"].push_back(type.toJson());
  // Goes through memberPools because members is unordered and would lose the document order.
  for (const auto& pool : memberPools) {
    if (const auto unknown = unknownMembers.find(pool); unknown != unknownMembers.end()) {
      out["members"][pool] = Json::array({unknown->second});
    } else if (memberErrors.contains(pool)) {
      out["members"][pool] = nullptr;
    } else {
      Json list = Json::array();
      for (const auto& [key, lane] : members.at(pool).ordered) {
        // The last bar is the separator, so an address with a bar of its own survives: "a|b|443"
        // gives "a|b" and 443. The lane is written resolved, so an empty label comes out as the
        // unlabelled id.
        const auto bar = key.rfind('|');
        list.push_back(Json{{"a", key.substr(0, bar)}, {"p", std::stoll(key.substr(bar + 1))}, {"l", lane}});
      }
      out["members"][pool] = std::move(list);
    }
  }
  for (const auto& rule : downloadRules) out["download_rules"].push_back(laneDownloadRuleToJson(rule));
  // Written only when off, since an absent hot_reload reads as on.
  if (!hotReload) out["hot_reload"] = 0;
  return out;
}

LanesParseResult parseLanesDocument(const Json& value, bool acceptRuleSet, bool acceptIpRuleSet) {
  if (!value.is_object()) return std::string("lanes_shape_invalid");
  const Json& v = valueAt(value, "v");
  if (!(v.is_number_integer() || v.is_number_unsigned()) || v.get<std::int64_t>() != 1) return std::string("lanes_version_unknown");
  LanesDocument doc;
  auto types = parseTypes(valueAt(value, "types"));
  if (!types) return std::string("lanes_types_invalid");
  doc.types = std::move(*types);
  const Json& unlabelled = valueAt(value, "unlabelled");
  if (!unlabelled.is_string()) return std::string("lanes_unlabelled_invalid");
  const LaneType* unlabelledType = doc.typeOf(unlabelled.get<std::string>());
  // Members without a label take this lane, so it has to exist and be dedicated; they can never
  // end up in the public lane.
  if (!unlabelledType || unlabelledType->kind != EntryLaneKind::dedicated) return std::string("lanes_unlabelled_invalid");
  doc.unlabelled = unlabelled.get<std::string>();
  const Json& rules = valueAt(value, "download_rules");
  if (!rules.is_array() || rules.size() > kMaxDownloadRules) return std::string("lanes_rules_invalid");
  int regexCount = 0;
  for (const Json& rule : rules) {
    auto parsed = parseRule(rule, regexCount);
    if (!parsed) return std::string("lanes_rules_invalid");
    doc.downloadRules.push_back(std::move(*parsed));
  }
  const Json& members = valueAt(value, "members");
  if (!members.is_object()) return std::string("lanes_shape_invalid");
  parseMembers(members, doc);
  // An unreadable descriptor does not reject the document. The flag lets the caller tell it from
  // an absent one, as ruleSet is empty in both cases. The contains test must stay, because reading
  // a missing key from a const object is undefined.
  if (acceptRuleSet && value.contains("rule_set")) {
    doc.ruleSet = parseLaneRuleSetDescriptor(value["rule_set"]);
    doc.ruleSetInvalid = !doc.ruleSet;
  }
  if (acceptIpRuleSet && value.contains("ip_rule_set")) {
    doc.ipRuleSet = parseLaneIpSetDescriptor(value["ip_rule_set"]);
    doc.ipRuleSetInvalid = !doc.ipRuleSet;
  }
  const Json& hot = valueAt(value, "hot_reload");
  // Only a numeric zero, 0 or 0.0, switches it off.
  doc.hotReload = !(hot.is_number() && hot.get<double>() == 0.0);
  return doc;
}

}  // namespace kq
