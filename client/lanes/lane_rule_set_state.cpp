/*
 * Turns the lane rule set record into version 1 JSON and back, and applies partial changes to it.
 * fromJson checks the record member by member through the read helpers and stops at the first
 * violated rule, so a caller gets a complete state or none. toJson mirrors it through the write
 * helpers, so a key added on one side needs its counterpart on the other. The state's equality
 * compares toJsonText, so a field missing from toJson would not count there either.
 */
#include "client/lanes/lane_rule_set_state.h"

#include <utility>

#include "client/lanes/lane_state_json.h"
#include "client/secure_storage/identity_text.h"

namespace kq {

using json = nlohmann::ordered_json;
namespace ls = lane_state;

namespace {

// Leaves "kind" to the caller, since both sources and the lkg record come through here. A
// generation starts at 1, while engine_bytes may be 0.
LaneRuleSetRef readRef(const json& object) {
  LaneRuleSetRef ref;
  ref.generation = ls::integer(object, "generation");
  ref.engineBytes = ls::integer(object, "engine_bytes");
  ref.rawSha256 = ls::digest(object, "raw_sha256");
  ref.sha256 = ls::digest(object, "sha256");
  if (ref.generation <= 0) ls::invalid("generation is not above 0");
  if (ref.engineBytes < 0) ls::invalid("engine_bytes is negative");
  return ref;
}

// The kind picks the variant alternative and with it the other members that are read. A kind that
// is not a text equals neither literal and is refused as unknown.
LaneRulesSource readSource(const json& object) {
  const json& kind = ls::member(object, "kind");
  if (kind == "embedded") return LaneRulesEmbedded{ls::digest(object, "digest")};
  if (kind == "rule_set") return readRef(object);
  ls::invalid("unknown kind");
}

// Writes "kind" itself because fromJson insists on it for lkg as well. Callers add ready_at to the
// returned object.
json writeRef(const LaneRuleSetRef& ref) {
  return json{{"kind", "rule_set"},
              {"generation", ref.generation},
              {"raw_sha256", ref.rawSha256},
              {"sha256", ref.sha256},
              {"engine_bytes", ref.engineBytes}};
}

json writeSource(const LaneRulesSource& source) {
  if (const auto* embedded = std::get_if<LaneRulesEmbedded>(&source)) {
    return json{{"kind", "embedded"}, {"digest", embedded->digest}};
  }
  // A third alternative in LaneRulesSource would make this std::get throw std::bad_variant_access.
  return writeRef(std::get<LaneRuleSetRef>(source));
}

LaneDownloadRule readRule(const json& value) {
  if (!value.is_object()) ls::invalid("inline rule is not an object");
  const json& domain = ls::member(value, "domain");
  if (!domain.is_string()) ls::invalid("domain is not a text");
  const json& kind = ls::member(value, "match_kind");
  // Stays empty for a wrong type and for an unknown name, so one check covers both. Without the
  // is_string test, get would throw the JSON library's own type error instead.
  std::optional<EntryDownloadMatchKind> matchKind;
  if (kind.is_string()) matchKind = enumFromName<EntryDownloadMatchKind>(kind.get<std::string>());
  if (!matchKind) ls::invalid("unknown match_kind");
  const json& ports = ls::member(value, "ports");
  if (!ports.is_array()) ls::invalid("ports is not an array");
  LaneDownloadRule rule{domain.get<std::string>(), *matchKind, {}};
  for (const auto& port : ports) {
    // Compares at 64 bits before the narrowing to int below, so 2147483648 is refused rather than
    // wrapped.
    if (!port.is_number_integer() || port.get<std::int64_t>() < INT32_MIN || port.get<std::int64_t>() > INT32_MAX) {
      ls::invalid("port is not an integer");
    }
    rule.ports.push_back(port.get<int>());
  }
  return rule;
}

// Ports keep their order and duplicates here; only the digest normalizes them.
json writeRule(const LaneDownloadRule& rule) {
  return json{{"domain", rule.domain}, {"match_kind", std::string(enumName(rule.matchKind))}, {"ports", rule.ports}};
}

}  // namespace

// Filled by position: the two hashes are both strings, so swapping them would still compile.
LaneRuleSetRef LaneRuleSetRef::fromDescriptor(const LaneRuleSetDescriptor& descriptor) {
  return {descriptor.generation, descriptor.rawSha256, descriptor.sha256, descriptor.engineBytes};
}

LaneRuleSetState LaneRuleSetState::fromJson(const json& value) {
  ls::requireVersion1(value);
  LaneRuleSetState state;
  const json& desired = ls::object(value, "desired");
  state.desired.source = readSource(desired);
  // Absent means false, since toJson writes the key only when it is true.
  if (auto it = desired.find("withdrawn"); it != desired.end()) {
    if (!it->is_boolean()) ls::invalid("withdrawn is not a bool");
    state.desired.withdrawn = it->get<bool>();
  }
  if (state.desired.withdrawn && !std::holds_alternative<LaneRulesEmbedded>(state.desired.source)) {
    ls::invalid("withdrawn beside a rule set");
  }
  // Kept only beside withdrawn, as toJson writes it, so a stray time is dropped on reading.
  const auto withdrawnAt = ls::optionalInteger(desired, "withdrawn_at");
  if (state.desired.withdrawn) state.desired.withdrawnAt = withdrawnAt;

  const json& applied = ls::member(value, "applied");
  if (!applied.is_null()) {
    if (!applied.is_object()) ls::invalid("applied is not an object");
    LaneRuleSetApplied record{readSource(applied), ls::integer(applied, "ready_at"), std::nullopt};
    // No reason is fine, but one that enumFromWire does not know fails the whole record.
    if (auto reason = ls::optionalText(applied, "reason")) {
      record.reason = enumFromWire<LaneRuleSetAppliedReason>(*reason);
      if (!record.reason) ls::invalid("unknown reason");
    }
    state.applied = std::move(record);
  }
  const json& lkg = ls::member(value, "lkg");
  if (!lkg.is_null()) {
    if (!lkg.is_object()) ls::invalid("lkg is not an object");
    // readRef does not look at the kind, so an embedded source has to be turned away here.
    if (ls::member(lkg, "kind") != "rule_set") ls::invalid("lkg is not a rule set");
    state.lastKnownGood = LaneRuleSetLastKnownGood{readRef(lkg), ls::integer(lkg, "ready_at")};
  }
  state.version = ls::optionalText(value, "version");
  const json& rules = ls::member(value, "inline_rules");
  if (!rules.is_array()) ls::invalid("inline_rules is not an array");
  for (const auto& rule : rules) state.inlineRules.push_back(readRule(rule));
  const json& reentries = ls::member(ls::object(value, "flap"), "reentries");
  if (!reentries.is_array()) ls::invalid("reentries is not an array");
  // Taken in stored order without sorting, so equality of two states depends on that order.
  for (const auto& at : reentries) {
    if (!at.is_number_integer()) ls::invalid("reentry is not an integer");
    state.flapReentries.push_back(at.get<std::int64_t>());
  }
  state.confirmedAt = ls::integer(value, "confirmed_at");
  const json& hotReload = ls::member(value, "hot_reload");
  if (!hotReload.is_boolean()) ls::invalid("hot_reload is not a bool");
  state.hotReload = hotReload.get<bool>();
  return state;
}

// Empty values take two forms: applied, lkg and version become null, while withdrawn, withdrawn_at
// and reason are left out.
json LaneRuleSetState::toJson() const {
  json desiredJson = writeSource(desired.source);
  if (desired.withdrawn) {
    desiredJson["withdrawn"] = true;
    if (desired.withdrawnAt) desiredJson["withdrawn_at"] = *desired.withdrawnAt;
  }
  json appliedJson = nullptr;
  if (applied) {
    appliedJson = writeSource(applied->source);
    appliedJson["ready_at"] = applied->readyAt;
    if (applied->reason) appliedJson["reason"] = std::string(enumWire(*applied->reason));
  }
  json lkgJson = nullptr;
  if (lastKnownGood) {
    lkgJson = writeRef(lastKnownGood->ref);
    lkgJson["ready_at"] = lastKnownGood->readyAt;
  }
  // An explicit array, because a default json is null and fromJson would refuse that when there
  // are no rules.
  json rules = json::array();
  for (const auto& rule : inlineRules) rules.push_back(writeRule(rule));
  return json{{"v", 1},
              {"desired", std::move(desiredJson)},
              {"applied", std::move(appliedJson)},
              {"lkg", std::move(lkgJson)},
              {"version", version ? json(*version) : json(nullptr)},
              {"confirmed_at", confirmedAt},
              {"inline_rules", std::move(rules)},
              {"hot_reload", hotReload},
              {"flap", json{{"reentries", flapReentries}}}};
}

std::string LaneRuleSetState::toJsonText() const { return canonicalJson(toJson()); }

// An empty outer optional keeps the field. To clear applied, lastKnownGood or version, the outer
// one must hold an empty inner one; assigning plain std::nullopt only means "keep". The rules of
// fromJson are not checked here, so a patch must itself pair withdrawn with an embedded source.
LaneRuleSetState LaneRuleSetState::copyWith(const LaneRuleSetStatePatch& patch) const {
  LaneRuleSetState copy = *this;
  if (patch.desired) copy.desired = *patch.desired;
  if (patch.applied) copy.applied = *patch.applied;
  if (patch.lastKnownGood) copy.lastKnownGood = *patch.lastKnownGood;
  if (patch.version) copy.version = *patch.version;
  if (patch.confirmedAt) copy.confirmedAt = *patch.confirmedAt;
  if (patch.inlineRules) copy.inlineRules = *patch.inlineRules;
  if (patch.hotReload) copy.hotReload = *patch.hotReload;
  if (patch.flapReentries) copy.flapReentries = *patch.flapReentries;
  return copy;
}

}  // namespace kq
