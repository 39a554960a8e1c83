#pragma once
// The deployment data the client trusts: the default airport, the origins its bootstrap may come
// from, further TLS roots, the transport bundle and the DNS-over-HTTPS resolver. A release takes the
// built-in values; a local or test build may name the settings file of a local panel at configure
// time, and then trusts that panel instead (its origins, its CA). The file is never named by the
// environment.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// A DNS-over-HTTPS resolver, reached by its IPv4 address so that no name lookup is needed first.
struct DohEndpoint {
  std::string address;
  std::uint16_t port = 443;
};

struct DeploymentSettings {
  std::string defaultAirportId;
  // In walking order: the built-in default API endpoint, then the default base URLs.
  std::vector<std::string> bootstrapOrigins;
  std::string extraRootsPem;
  std::string transportBundle;  // base64 of {"document", "public_key"}; empty when none is built in
  std::optional<DohEndpoint> dohEndpoint;  // none: the API resolver has no DNS-over-HTTPS stage
  // Derived device ids shared by many machines: id -> label. A local panel may name its own.
  std::map<std::string, std::string> collidedDeviceIds;
  // A local panel standing in for the toolbox's public-IP and download hosts: an https origin.
  std::optional<std::string> toolsOrigin;

  static DeploymentSettings builtIn();
  // The settings a local panel writes ("origins", "airport_id", "ca_pem", "transport_bundle", and
  // optionally "collided_device_ids", a map of texts, without which the built-in table stands, and
  // "tools_origin").
  // Throws FormatException on a document that lacks them.
  static DeploymentSettings fromLocalPanel(const nlohmann::ordered_json& settings);
  // The local panel's file when one is given and it can be read, else the built-in values.
  static DeploymentSettings load(const std::optional<std::filesystem::path>& localPanelFile);
  // The settings of this process: loaded once, from the file the build names, if any.
  static const DeploymentSettings& current();
};

}  // namespace kq
