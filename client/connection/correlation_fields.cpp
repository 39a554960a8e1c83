/*
 * Walks the telemetry's key list instead of the details, so an unlisted key cannot reach the
 * record's top level; promoted keys also stay in the returned details.
 */
#include "client/connection/correlation_fields.h"

#include <string>

namespace kq {

std::optional<nlohmann::ordered_json> promoteCorrelationFields(const std::optional<nlohmann::ordered_json>& details,
                                                               nlohmann::ordered_json& out) {
  if (!details || !details->is_object() || details->empty()) return details;
  std::optional<nlohmann::ordered_json> copy;
  for (const std::string_view name : kCorrelationKeys) {
    const std::string key(name);
    if (!details->contains(key)) continue;
    if (!copy) copy = *details;
    const auto& value = (*copy)[key];
    if (isValidCorrelationField(name, value)) {
      // Done only once a valid value exists, so otherwise the caller's value stays untouched, even
      // when it is null.
      if (!out.is_object()) out = nlohmann::ordered_json::object();
      out[key] = value;
    }
  }
  return copy ? copy : details;
}

}  // namespace kq
