/*
 * Picks fields out of a JSON document and tests the type of each before using it, so a malformed
 * value is left out instead of throwing. One function gathers redacted report fields, one layers
 * an error code and a failure's fields over a base map, and one turns the data-plane section into
 * a reason text.
 */
#include "client/connection/runtime_status_document.h"

#include "client/foundation/classify/client_error_code.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

// Texts redacted and cut to their first 240 units, at any depth; other values as they are.
json sanitised(const json& value) {
  return LogRedactor::redactTexts(value, [](std::string text) { return truncateUtf16(text, kStatusDetailTextLimit); });
}

}  // namespace

json runtimeStatusDetails(const std::optional<json>& document) {
  json out = json::object();
  if (!document || !document->is_object()) return out;
  const json& doc = *document;
  if (auto it = doc.find("shutdown_phase"); it != doc.end() && it->is_string()) out["shutdown_phase"] = sanitised(*it);
  if (auto it = doc.find("lifecycle_pending"); it != doc.end() && it->is_object()) out["lifecycle_pending"] = sanitised(*it);
  if (auto plane = doc.find("tun_data_plane"); plane != doc.end() && plane->is_object()) {
    if (auto it = plane->find("state"); it != plane->end() && it->is_string()) out["tun_data_plane_state"] = sanitised(*it);
    // State and error are tested apart, so a bad error does not cost the state. An object is kept
    // here, while tunDataPlaneProblem takes a text error only.
    if (auto it = plane->find("error"); it != plane->end() && (it->is_string() || it->is_object()))
      out["tun_data_plane_error"] = sanitised(*it);
  }
  return out;
}

json errorDetailMap(const json& base, const std::optional<CoreFailureDetail>& detail, const std::string& message) {
  // A base of another type is dropped, as writing a key into an array or a text would throw.
  json out = base.is_object() ? base : json::object();
  out["code"] = classifyClientError(message).code;
  if (detail) {
    // Written last, so the failure's fields replace the classified code and base keys of the same
    // name. The map is a named variable because items() refers to it throughout the loop.
    const json map = detail->toMap();
    for (const auto& [key, value] : map.items()) out[key] = value;
  }
  return out;
}

std::optional<std::string> tunDataPlaneProblem(const std::optional<json>& document) {
  if (!document || !document->is_object()) return std::nullopt;
  auto plane = document->find("tun_data_plane");
  if (plane == document->end() || !plane->is_object()) return std::nullopt;
  auto version = plane->find("schema_version");
  // Tested before the state: an inactive plane under schema 1, or with the version as the text
  // "2", gives no verdict.
  if (version == plane->end() || !version->is_number() || *version != 2) return std::nullopt;
  auto state = plane->find("state");
  if (state == plane->end() || !state->is_string()) return std::nullopt;
  if (*state == "inactive") return "Core has no active TUN data plane";
  if (*state == "failed") {
    if (auto error = plane->find("error"); error != plane->end() && error->is_string()) {
      // " tun gone " becomes "tun gone"; a blank text falls to the general sentence below, as does
      // an error that is not a text.
      std::string text = trimmed(error->get<std::string>());
      if (!text.empty()) return text;
    }
    return "Core TUN data-plane task exited unexpectedly";
  }
  return std::nullopt;
}

}  // namespace kq
