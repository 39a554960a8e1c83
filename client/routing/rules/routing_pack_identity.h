#pragma once
// Which blob the cached routing-rules pack came from: the airport, the manifest's version, the
// decoded pack's version, the blob URL, its digest and the entity tag the server sent. It lets a
// refresh skip a download whose manifest names the blob already held, and revalidate with
// If-None-Match otherwise. Stored beside the binary cache as its ".meta.json" sidecar.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

struct RoutingPackIdentity {
  std::string airportId;        // non-empty
  std::string manifestVersion;  // non-empty
  std::string packVersion;
  std::string url;              // non-empty
  std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::string> etag;

  bool operator==(const RoutingPackIdentity&) const = default;

  // The sidecar object: none unless airport_id, manifest_version and url read as non-empty texts.
  // Never throws; values of the wrong type read as absent.
  static std::optional<RoutingPackIdentity> fromJson(const nlohmann::ordered_json& json);
  // "airport_id", "manifest_version", "pack_version", "url", then "sha256" and "etag" when present.
  nlohmann::ordered_json toJson() const;
};

}  // namespace kq
