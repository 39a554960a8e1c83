/*
 * Turns the parsed sidecar object into a RoutingPackIdentity and back under the same keys. Reading
 * gives up as soon as a required field is empty, while a bad optional field is merely dropped, so
 * losing a digest or tag does not lose the identity.
 */
#include "client/routing/rules/routing_pack_identity.h"

#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

// Accepts more than strings: the number 7 reads as "7". A missing or null value becomes an empty
// text, which the caller's emptiness check then catches.
std::string textForm(const nlohmann::ordered_json& object, const char* key) {
  return toStringOrNull(valueAt(object, key)).value_or(std::string());
}

// A text that is not empty once trimmed; other types and blank texts read as absent.
std::optional<std::string> trimmedText(const nlohmann::ordered_json& object, const char* key) {
  const nlohmann::ordered_json& value = valueAt(object, key);
  if (!value.is_string()) return std::nullopt;
  std::string text(trimBlank(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<RoutingPackIdentity> RoutingPackIdentity::fromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return std::nullopt;
  RoutingPackIdentity identity;
  identity.airportId = std::string(trimBlank(textForm(json, "airport_id")));
  identity.manifestVersion = std::string(trimBlank(textForm(json, "manifest_version")));
  // Unlike the two identifiers above, the URL and the pack version are kept as read, without
  // trimming.
  identity.url = textForm(json, "url");
  if (identity.airportId.empty() || identity.manifestVersion.empty() || identity.url.empty()) return std::nullopt;
  identity.packVersion = textForm(json, "pack_version");
  if (auto sha = trimmedText(json, "sha256")) identity.sha256 = toLowerAscii(*sha);
  identity.etag = trimmedText(json, "etag");
  return identity;
}

nlohmann::ordered_json RoutingPackIdentity::toJson() const {
  nlohmann::ordered_json json = {
      {"airport_id", airportId}, {"manifest_version", manifestVersion}, {"pack_version", packVersion}, {"url", url}};
  // An absent value writes no key, rather than null or an empty text, and fromJson reads the
  // missing key as absent again.
  if (sha256) json["sha256"] = *sha256;
  if (etag) json["etag"] = *etag;
  return json;
}

}  // namespace kq
