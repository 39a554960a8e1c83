/*
 * Turns JSON objects into typed records and, for the row types, back into JSON. Each fromJson
 * fills its struct by position through the small readers at the top, and those readers decide how
 * forgiving it is: a text of the wrong type throws, a number that can't be read becomes 0 or no
 * value, and a list drops elements that are not text. Each toJson writes the keys its fromJson
 * reads, in a fixed order because ordered_json keeps insertion order.
 */
#include "client/bundles/bundle_records.h"

#include "client/bundles/bundle_envelope.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// A missing key counts as null and gives no value, while an empty text is kept as a value.
// {"user_message": true} throws, which ends the whole fromJson.
std::optional<std::string> optionalText(const json& map, const char* key) {
  const json& value = valueAt(map, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw FormatException(std::string(key) + " is not a text");
  return value.get<std::string>();
}

// Missing becomes "", so a caller can't tell a missing id from an empty one. A wrong type still
// throws, before the fallback applies.
std::string text(const json& map, const char* key) { return optionalText(map, key).value_or(""); }

// 12.7 reads as 12, and the text "9" reads as 0, the same as a real zero.
std::int64_t integer(const json& map, const char* key) { return readBundleInteger(valueAt(map, key)).value_or(0); }

// Keeps "no number" apart from 0, for fields where the difference matters.
std::optional<std::int64_t> optionalInteger(const json& map, const char* key) {
  return readBundleInteger(valueAt(map, key));
}

std::vector<std::string> texts(const json& map, const char* key) {
  std::vector<std::string> out;
  const json& value = valueAt(map, key);
  if (!value.is_array()) return out;
  // ["a", 3, null, "b"] gives a and b. Nothing throws here, unlike a single text.
  for (const json& element : value)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

}  // namespace

KillSwitchPolicy KillSwitchPolicy::fromJson(const json& map) {
  // The values are matched to the fields by position, so their order must follow the declaration.
  // Swapping two texts would still compile and fill the wrong fields.
  return KillSwitchPolicy{text(map, "switch_id"),      text(map, "reason_code"),
                          text(map, "reason_message"), optionalText(map, "user_message"),
                          integer(map, "engaged_at"),  optionalInteger(map, "auto_clear_at"),
                          integer(map, "sequence"),    optionalText(map, "scope"),
                          optionalText(map, "scope_value")};
}

ProtocolTemplateRow ProtocolTemplateRow::fromJson(const json& map) {
  return {text(map, "template_id"), integer(map, "schema_version"), integer(map, "sequence"),
          integer(map, "active_since_unix"), texts(map, "required_capabilities")};
}

json ProtocolTemplateRow::toJson() const {
  return json{{"template_id", templateId},
              {"schema_version", schemaVersion},
              {"sequence", sequence},
              {"active_since_unix", activeSinceUnix},
              {"required_capabilities", requiredCapabilities}};
}

PacketTemplateRow PacketTemplateRow::fromJson(const json& map) {
  return {text(map, "template_id"),      integer(map, "schema_version"), integer(map, "sequence"),
          integer(map, "active_since_unix"), texts(map, "applies_to"),   text(map, "record_size_mode"),
          text(map, "padding_mode")};
}

json PacketTemplateRow::toJson() const {
  return json{{"template_id", templateId},       {"schema_version", schemaVersion},
              {"sequence", sequence},            {"active_since_unix", activeSinceUnix},
              {"applies_to", appliesTo},         {"record_size_mode", recordSizeMode},
              {"padding_mode", paddingMode}};
}

FlowPersonaRow FlowPersonaRow::fromJson(const json& map) {
  return {text(map, "persona_id"),        integer(map, "schema_version"),          integer(map, "sequence"),
          integer(map, "active_since_unix"), text(map, "persona_kind"),
          texts(map, "applies_to_outbound_tags"), optionalInteger(map, "priority")};
}

json FlowPersonaRow::toJson() const {
  json out{{"persona_id", personaId},
           {"schema_version", schemaVersion},
           {"sequence", sequence},
           {"active_since_unix", activeSinceUnix},
           {"persona_kind", personaKind},
           {"applies_to_outbound_tags", appliesToOutboundTags}};
  // Tests presence, not value: a priority of 0 is written, and an unset one leaves the key out
  // instead of writing null.
  if (priority) out["priority"] = *priority;
  return out;
}

ScenarioPolicyRow ScenarioPolicyRow::fromJson(const json& map) {
  return {text(map, "policy_id"),         integer(map, "schema_version"), integer(map, "sequence"),
          integer(map, "active_since_unix"), text(map, "scheduler_kind"), integer(map, "candidate_count"),
          optionalText(map, "fallback_kind")};
}

json ScenarioPolicyRow::toJson() const {
  json out{{"policy_id", policyId},
           {"schema_version", schemaVersion},
           {"sequence", sequence},
           {"active_since_unix", activeSinceUnix},
           {"scheduler_kind", schedulerKind},
           {"candidate_count", candidateCount}};
  // An empty but present fallback is written too, so reading the row back keeps it present.
  if (fallbackKind) out["fallback_kind"] = *fallbackKind;
  return out;
}

}  // namespace kq
