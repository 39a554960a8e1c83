#pragma once
// The core's bundle status document as the client reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/bundles/bundle_records.h"

namespace kq {

// The core's bundle status; the not-running status by default. A null list: the core did not
// report that kind; an empty one: it reported none.
struct BundleStatus {
  bool running = false;
  std::string activeBundleId;
  bool lkgLoaded = false;  // a last-known-good bundle set is loaded
  std::int64_t lkgAgeSeconds = 0;
  bool legacyFallback = false;
  bool killSwitchEngaged = false;
  std::int64_t lastActivationTimestamp = 0;
  std::string lastActivationResult = "None";
  std::optional<KillSwitchPolicy> killSwitchPolicy;
  std::optional<std::vector<ProtocolTemplateRow>> protocolTemplates;
  std::optional<std::vector<PacketTemplateRow>> packetTemplates;
  std::optional<std::vector<FlowPersonaRow>> flowPersonas;
  std::optional<std::vector<ScenarioPolicyRow>> scenarioPolicies;

  bool operator==(const BundleStatus&) const = default;
};

// Throws FormatException on a wrong scalar type; a broken policy is dropped, a broken list or row
// is logged and left out.
BundleStatus parseBundleStatus(const nlohmann::ordered_json& document);
// The status text read as parseBundleStatus reads its decoded document; none when the text holds
// no map. FormatException for a text that is no JSON, as for a wrong scalar type.
std::optional<BundleStatus> parseBundleStatusText(std::string_view text);

}  // namespace kq
